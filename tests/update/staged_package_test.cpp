// The staging of a package, the service's own unpacking and the walk of
// what it made, against honest archives as common tools write them and
// bsdtar's own unpacking of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "command_runner.h"
#include "package_check.h"
#include "package_staging.h"
#include "staged_package.h"
#include "package_unpack.h"
#include "product_config.h"
#include "program_search_posix.h"
#include "temp_dir.h"
#include "update_files.h"

namespace fs = std::filesystem;

namespace {

class PackageUnpack : public ::testing::Test {
protected:
    void SetUp() override {
        if (findProgramOnPath("bsdtar").empty()) GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed";
        fs::create_directories(clientFolder() + "/tmp");
        root.openTestLog();
    }

    // Writes the package with python's zipfile, which stores any entry name.
    void makePackage(const std::string& entries) {
        const std::string script =
            "import sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
            "for name in sys.argv[2].split('|'):\n"
            "    z.writestr(name, 'from ' + name)\n"
            "z.close()\n";
        writeFile(tools.path() / "make_zip.py", script);
        const std::string command = "python3 \"" + (tools.path() / "make_zip.py").string() + "\" \"" + clientFolder() +
                                    "/tmp/OvDodedaDadorodu.zip\" \"" + entries + "\"";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    ProductRootFixture root;
    TempDir tools;
};

}  // namespace

TEST_F(PackageUnpack, UnpacksIntoTheNewBuildsFolderOnly) {
    writeFile(clientExePath(), "old build");
    makePackage("Zintrex Dodeda Capture.exe|lib/helper.dll");
    PackageListing listing;
    ASSERT_TRUE(checkPackage(clientFolder().c_str(), listing));
    SwapPlan plan;
    ASSERT_TRUE(stagePackage(clientFolder(), newBuildFolder(), listing, plan)) << root.logText();
    EXPECT_EQ(readFile(clientExePath()), "old build");
    const std::string staging = newBuildFolder();
    EXPECT_EQ(readFile(staging + "/Zintrex Dodeda Capture.exe"), "from Zintrex Dodeda Capture.exe");
    EXPECT_EQ(readFile(staging + "/lib/helper.dll"), "from lib/helper.dll");
    EXPECT_EQ(root.logText(),
              "INFO: package checked: 2 files, 50 bytes unpacked\nINFO: unzip Started\n"
              "INFO: unzip Finished: 2 entries, 50 bytes\n");
}

// The staged tree is looked at again once unpacked (a scanner or another
// program may have touched it): anything beside what the check listed, a
// link above all, refuses the package before the client is touched.
TEST_F(PackageUnpack, TheStagedTreeMustBeWhatWasListed) {
    const std::string staging = newBuildFolder();
    const struct {
        const char* what;
        void (*plant)(const std::string& staging);
        const char* error;
    } cases[] = {
        {"a file more", [](const std::string& at) { writeFile(at + "/extra.txt", "x"); },
         "ERROR: package refused: an unpacked entry that the listing does not hold: extra.txt\n"},
        {"a link", [](const std::string& at) { fs::create_directory_symlink("/etc", at + "/data"); },
         "ERROR: package refused: a link or special file once unpacked: data\n"},
    };
    makePackage("Zintrex Dodeda Capture.exe|lib/helper.dll");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(staging);
        fs::create_directories(staging);
        c.plant(staging);
        PackageListing listing;
        ASSERT_TRUE(checkPackage(clientFolder().c_str(), listing));
        const size_t before = root.logText().size();
        ASSERT_TRUE(unpackPackage(clientFolder(), staging, listing.entries, [] { return true; }));
        EXPECT_FALSE(verifyStagedPackage(clientFolder(), staging, listing));
        const std::string log = root.logText().substr(before);
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
    }
}

// The walk reads each file's size: a staged file longer or shorter than
// its entry stated refuses the package.
TEST_F(PackageUnpack, TheStagedFilesMustHaveTheListedSizes) {
    makePackage("Zintrex Dodeda Capture.exe|lib/helper.dll");
    PackageListing listing;
    ASSERT_TRUE(checkPackage(clientFolder().c_str(), listing));
    for (PackageItem& item : listing.items) {
        if (item.name == "lib/helper.dll") item.size -= 1;
    }
    SwapPlan plan;
    EXPECT_FALSE(stagePackage(clientFolder(), newBuildFolder(), listing, plan));
    EXPECT_NE(root.logText().find("ERROR: package refused: an unpacked file of another size than listed: "
                                  "lib/helper.dll\n"),
              std::string::npos)
        << root.logText();
}

// On Windows the entry would replace the installed file whatever its case;
// it does so here too, under the installed name.
TEST_F(PackageUnpack, EntriesTakeTheSpellingOfTheInstalledFiles) {
    writeFile(clientFolder() + "/lib/a.dll", "old a");
    writeFile(clientFolder() + "/README.TXT", "old readme");
    makePackage("Lib/A.DLL|Lib/new.dll|readme.txt");
    PackageListing listing;
    ASSERT_TRUE(checkPackage(clientFolder().c_str(), listing));
    SwapPlan plan;
    ASSERT_TRUE(stagePackage(clientFolder(), newBuildFolder(), listing, plan));
    std::vector<std::string> planned = plan.fileNames();
    std::sort(planned.begin(), planned.end());
    EXPECT_EQ(planned, (std::vector<std::string>{"README.TXT", "lib/a.dll", "lib/new.dll"}));
    EXPECT_EQ(readFile(newBuildFolder() + "/lib/a.dll"), "from Lib/A.DLL");
    EXPECT_EQ(readFile(newBuildFolder() + "/README.TXT"), "from readme.txt");
}

namespace {

// Honest packages as common tools make them, from one small tree: bsdtar
// (Windows' own tar) to a file and to a pipe, Info-ZIP's zip streaming and
// with zip64 records, python's zipfile (UTF-8 names, folders without entries
// of their own, zip64 end records, data descriptors when it cannot seek).
const char* const kMakeZip = R"(import io, os, struct, sys, zipfile
mode, out = sys.argv[1], sys.argv[2]
names = sorted(os.path.relpath(os.path.join(d, f)) for d, _, fs in os.walk(".") for f in fs)
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
with open(out, "wb") as f:
    target = Unseekable(f) if mode == "stream" else f
    method = zipfile.ZIP_STORED if mode == "stored" else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(target, "w", method) as z:
        for name in names:
            z.write(name, name)
if mode == "zip64end":
    data = open(out, "rb").read()
    end = data.rindex(b"PK\x05\x06")
    count, size, offset = struct.unpack("<HII", data[end + 10:end + 20])
    zip64 = b"PK\x06\x06" + struct.pack("<QHHIIQQQQ", 44, 45, 45, 0, 0, count, count, size, offset)
    locator = b"PK\x06\x07" + struct.pack("<IQI", 0, end, 1)
    record = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    open(out, "wb").write(data[:end] + zip64 + locator + record)
)";

struct HonestTool {
    const char* what;
    const char* command;  // run in the tree; $OUT is the package
    bool asciiNames;      // Info-ZIP marks no name as UTF-8
};

const HonestTool kHonestTools[] = {
    {"bsdtar to a file", "bsdtar --format zip -cf \"$OUT\" *", false},
    {"bsdtar to a pipe, padded", "bsdtar --format zip -cf - * | cat > \"$OUT\"", false},
    {"Info-ZIP streaming", "zip -q -r - * | cat > \"$OUT\"", true},
    {"Info-ZIP zip64", "zip -q -fz -r \"$OUT\" *", true},
    {"zipfile, folders without entries", "python3 \"$MAKE\" plain \"$OUT\"", false},
    {"zipfile, stored", "python3 \"$MAKE\" stored \"$OUT\"", false},
    {"zipfile with zip64 end records", "python3 \"$MAKE\" zip64end \"$OUT\"", false},
    {"zipfile, data descriptors", "python3 \"$MAKE\" stream \"$OUT\"", false},
};

struct Listed {
    std::string name;
    bool folder;
    uint64_t size;
    bool operator<(const Listed& o) const { return name < o.name; }
    bool operator==(const Listed& o) const { return name == o.name && folder == o.folder && size == o.size; }
};

std::ostream& operator<<(std::ostream& out, const Listed& l) {
    return out << l.name << (l.folder ? "/" : "") << " " << l.size;
}

std::vector<Listed> checkedListing(const PackageListing& listing) {
    std::vector<Listed> out;
    for (const PackageItem& item : listing.items) out.push_back({item.name, item.folder, item.folder ? 0 : item.size});
    return out;
}

// What a command prints on its standard output.
std::string outputOf(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        pclose(pipe);
    }
    return out;
}

// bsdtar's own listing of the package (`bsdtar -tvf`), with the folders its
// paths imply, as the check lists them.
std::vector<Listed> bsdtarListing(const std::string& package) {
    std::map<std::string, Listed> items;
    std::istringstream lines(outputOf("LC_ALL=C.UTF-8 bsdtar -tvf \"" + package + "\""));
    std::string line;
    while (std::getline(lines, line)) {
        // mode, links, owner, group, size, three parts of the date, the name
        std::istringstream fields(line);
        std::string mode, links, owner, group, month, day, time;
        uint64_t size = 0;
        fields >> mode >> links >> owner >> group >> size >> month >> day >> time;
        std::string name;
        std::getline(fields >> std::ws, name);
        const bool folder = !mode.empty() && mode[0] == 'd';
        if (folder && !name.empty() && name.back() == '/') name.pop_back();
        items[name] = Listed{name, folder, size};
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            items.try_emplace(name.substr(0, slash), Listed{name.substr(0, slash), true, 0});
        }
    }
    std::vector<Listed> out;
    for (const auto& [name, item] : items) out.push_back(item);
    return out;
}

// Every entry of the tree: its name, kind, contents and execute bit.
std::map<std::string, std::string> contentsOf(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).generic_string();
        if (entry.is_symlink()) {
            out[name] = "<link>";
        } else if (entry.is_directory()) {
            out[name] = "<folder>";
        } else {
            const bool executable = (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
            out[name] = (executable ? "<executable>" : "<file>") + readFile(entry.path());
        }
    }
    return out;
}

// Every file and folder in the tree, with the files' sizes.
std::vector<Listed> treeOf(const std::string& folder) {
    std::vector<Listed> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).generic_string();
        const bool isFolder = entry.is_directory() && !entry.is_symlink();
        out.push_back({name, isFolder,
                       isFolder ? 0
                                : static_cast<uint64_t>(
                                      entry.is_regular_file() && !entry.is_symlink() ? entry.file_size() : 1u << 31)});
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

class HonestPackages : public PackageUnpack {
protected:
    // Makes the package with the tool, in a fresh tree.
    void makeWith(const HonestTool& tool) {
        const fs::path tree = tools.path() / "tree";
        fs::remove_all(tree);
        writeFile(tree / "Zintrex Dodeda Capture.exe", "#!/bin/sh\necho client\n");
        fs::permissions(tree / "Zintrex Dodeda Capture.exe", fs::perms::owner_exec, fs::perm_options::add);
        writeFile(tree / "lib/helper.dll", std::string(3000, 'h'));
        writeFile(tree / "lib/deep/more/data.bin", std::string(70000, 'd') + std::string(500, 'x'));
        writeFile(tree / "lib/empty.txt", "");
        writeFile(tree / (tool.asciiNames ? "Notes/readme.txt"
                                          : "Notes/\xC3\x9C"
                                            "ber \xD0\xB4\xD0\xB0\xD0\xBD.txt"),
                  "notes\n");
        writeFile(tools.path() / "make_zip.py", kMakeZip);
        const std::string command = "cd \"" + tree.string() + "\" && OUT=\"" + package() + "\" MAKE=\"" +
                                    (tools.path() / "make_zip.py").string() + "\" sh -c '" + tool.command + "'";
        fs::remove(package());
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    std::string package() const { return clientFolder() + "/tmp/OvDodedaDadorodu.zip"; }
    std::string staging() const { return newBuildFolder(); }
};

// An honest package staged by the service is what bsdtar (Windows' own
// tar) unpacks from it, byte for byte: the same names, kinds and contents,
// and the execute bits where bsdtar sets them; and what the check listed.
TEST_F(HonestPackages, TheStagedTreeIsWhatBsdtarUnpacks) {
    const std::string reference = (tools.path() / "bsdtar").string();
    for (const HonestTool& tool : kHonestTools) {
        SCOPED_TRACE(tool.what);
        makeWith(tool);
        PackageListing listing;
        ASSERT_TRUE(checkPackage(clientFolder().c_str(), listing)) << root.logText();
        EXPECT_EQ(bsdtarListing(package()), checkedListing(listing));
        fs::remove_all(staging());
        SwapPlan plan;
        ASSERT_TRUE(stagePackage(clientFolder(), newBuildFolder(), listing, plan)) << root.logText();
        EXPECT_EQ(treeOf(staging()), checkedListing(listing));
        fs::remove_all(reference);
        fs::create_directories(reference);
        ASSERT_EQ(std::system(("LC_ALL=C.UTF-8 bsdtar -xf \"" + package() + "\" -C \"" + reference + "\"").c_str()), 0);
        EXPECT_EQ(contentsOf(staging()), contentsOf(reference));
    }
}

// Archives honest and mutated, through the check and the service's
// unpacking: whatever the check lets through unpacks to exactly the
// listing or is refused, and no file is ever larger than listed.
TEST_F(HonestPackages, WhatTheCheckPassesUnpacksToTheListing) {
    std::mt19937 random(27);
    int accepted = 0;
    int archives = 0;
    for (const HonestTool& tool : kHonestTools) {
        makeWith(tool);
        const std::string honest = readFile(package());
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(tool.what) + ", mutation " + std::to_string(round));
            std::string bytes = honest;
            const auto at = [&](size_t size) { return std::uniform_int_distribution<size_t>(0, size - 1)(random); };
            switch (round) {
                case 0: break;  // as made
                case 1: bytes[at(bytes.size())] ^= static_cast<char>(1 + at(255)); break;
                case 2: {
                    // A size or offset field made a placeholder.
                    const size_t where = at(bytes.size() - 4);
                    bytes.replace(where, 4, "\xFF\xFF\xFF\xFF");
                    break;
                }
                case 3: {
                    // An entry's bytes copied into the middle.
                    const size_t from = at(bytes.size() / 2);
                    bytes.insert(at(bytes.size()), bytes.substr(from, 30 + at(200)));
                    break;
                }
                default:
                    for (int i = 0; i < 8; ++i) bytes[at(bytes.size())] = static_cast<char>(at(256));
                    break;
            }
            ++archives;
            writeFile(package(), bytes);
            PackageListing listing;
            if (!checkPackage(clientFolder().c_str(), listing)) continue;
            ++accepted;
            fs::remove_all(staging());
            fs::create_directories(staging());
            const bool unpacked = unpackPackage(clientFolder(), staging(), listing.entries, [] { return true; });
            const std::vector<Listed> listed = checkedListing(listing);
            const std::vector<Listed> made = treeOf(staging());
            for (const Listed& item : made) {
                const auto it = std::lower_bound(listed.begin(), listed.end(), item);
                ASSERT_TRUE(it != listed.end() && it->name == item.name) << "not listed: " << item;
                EXPECT_EQ(it->folder, item.folder) << item;
                EXPECT_LE(item.size, it->size) << item;
            }
            if (unpacked) {
                EXPECT_EQ(made, listed);
            }
        }
    }
    EXPECT_EQ(archives, 40);
    // The honest ones at least.
    EXPECT_GE(accepted, 8);
}
