/*
 * Builds zip packages with chosen and even broken entries, and turns a folder into a sorted list
 * that tests can compare. The packages are made by a Python script that reads the entries from a
 * JSON file, so unusual names and contents need no quoting on the command line.
 */
#include "update_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "fake_interpreter.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

// Replaces an archive already at path. False means that python3 could not be run or the script
// failed, for instance on a kind its table does not know.
bool writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
    TempDir dir;
    std::string listing = "[";
    for (size_t i = 0; i < entries.size(); ++i) {
        listing += (i ? "," : "") + std::string("[") + jsonQuote(entries[i].name) + "," +
                   jsonQuote(entries[i].content) + "," + jsonQuote(entries[i].kind) + "]";
    }
    listing += "]";
    writeFile(dir.path() / "entries.json", listing);
    // Setting create_system to 3 marks the entries as made on Unix, so the upper 16 bits of
    // external_attr count as file mode and 0o120777 gives a symbolic link. A corrupt entry has its
    // compressed data overwritten, starting after the 30 fixed header bytes, the name and the
    // extra field. The directory at the end stays intact, so the archive can be listed but fails
    // while unpacking.
    writeFile(dir.path() / "make.py",
              "import json, sys, zipfile\n"
              "entries = json.load(open(sys.argv[2]))\n"
              "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
              "    for name, content, kind in entries:\n"
              "        info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))\n"
              "        info.create_system = 3\n"
              "        info.compress_type = zipfile.ZIP_DEFLATED\n"
              "        mode = {'file': 0o100644, 'folder': 0o040755, 'link': 0o120777, 'corrupt': 0o100644}[kind]\n"
              "        info.external_attr = mode << 16\n"
              "        if kind == 'folder': info.external_attr |= 0x10\n"
              "        z.writestr(info, content)\n"
              "if any(kind == 'corrupt' for _, _, kind in entries):\n"
              "    # Spoil the data of each such entry after its local header.\n"
              "    data = bytearray(open(sys.argv[1], 'rb').read())\n"
              "    z = zipfile.ZipFile(sys.argv[1])\n"
              "    for (name, content, kind), info in zip(entries, z.infolist()):\n"
              "        if kind == 'corrupt':\n"
              "            start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)\n"
              "            for i in range(start, start + info.compress_size): data[i] = 0xff\n"
              "    z.close()\n"
              "    open(sys.argv[1], 'wb').write(bytes(data))\n");
    const std::string command = "python3 \"" + (dir.path() / "make.py").string() + "\" \"" + path + "\" \"" +
                                (dir.path() / "entries.json").string() + "\"";
    return std::system(command.c_str()) == 0;
}

std::vector<std::pair<std::string, std::string>> treeOf(const std::string& top) {
    std::vector<std::pair<std::string, std::string>> found;
    std::error_code error;
    // A missing folder gives the same empty list as an empty one.
    if (!fs::exists(top, error)) return found;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(top).generic_string();
        // Must come before the folder test, because is_directory follows links and would report a
        // link to a folder as a folder.
        if (it->is_symlink()) {
            found.emplace_back(relative, "-> " + fs::read_symlink(it->path()).string());
        } else if (it->is_directory()) {
            found.emplace_back(relative, "<folder>");
        } else {
            found.emplace_back(relative, readFile(it->path()));
        }
    }
    // Directory iteration has no fixed order. Sorting goes by bytes, so "Zintrex Dodeda
    // Capture.exe" precedes "kept.txt", and "lib" precedes "lib/helper.dll".
    std::sort(found.begin(), found.end());
    return found;
}
