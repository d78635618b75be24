// The unpacking command run for real: a shell in place of the command
// interpreter and bsdtar (the tar of Windows) in place of tar.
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
#include "product_config.h"
#include "program_search_posix.h"
#include "staged_package.h"
#include "temp_dir.h"
#include "update_files.h"

namespace fs = std::filesystem;

namespace {

class PackageUnpack : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string bsdtar = findProgramOnPath("bsdtar");
        if (bsdtar.empty()) GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed";
        fs::create_symlink(bsdtar, tools.path() / "tar");
        savedPath = std::getenv("PATH");
        setenv("PATH", (tools.str() + ":" + savedPath).c_str(), 1);
        setenv("COMSPEC", OV_SHELL_CMD, 1);
        fs::create_directories(clientFolder() + "/tmp/staging");
        root.openTestLog();
    }
    void TearDown() override {
        if (!savedPath.empty()) setenv("PATH", savedPath.c_str(), 1);
        unsetenv("COMSPEC");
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
    std::string savedPath;
};

}  // namespace

TEST_F(PackageUnpack, UnpacksIntoTheNewBuildsFolderOnly) {
    writeFile(clientExePath(), "old build");
    makePackage("Zintrex Dodeda Capture.exe|lib/helper.dll");
    const std::string staging = newBuildFolder();
    fs::create_directories(staging);
    EXPECT_EQ(unzipPackage(clientFolder().c_str(), staging.c_str()), 0);
    EXPECT_EQ(readFile(clientExePath()), "old build");
    EXPECT_EQ(readFile(staging + "/Zintrex Dodeda Capture.exe"), "from Zintrex Dodeda Capture.exe");
    EXPECT_EQ(readFile(staging + "/lib/helper.dll"), "from lib/helper.dll");
    EXPECT_EQ(root.logText(), "INFO: unzip Started\nINFO: unzip Finished\n");
}

// The check refuses such packages before they are unpacked; tar itself
// keeps them inside all the same.
TEST_F(PackageUnpack, EntriesNeverLeaveTheNewBuildsFolder) {
    const fs::path outside = fs::path(root.root()) / "outside.txt";
    const std::string absolute = (fs::path(root.root()) / "absolute.txt").generic_string();
    makePackage("ok.txt|../outside.txt|sub/../../outside.txt|" + absolute);

    // Entries that try to leave are refused, and tar says so in its status.
    fs::create_directories(newBuildFolder());
    EXPECT_NE(unzipPackage(clientFolder().c_str(), newBuildFolder().c_str()), 0);
    EXPECT_TRUE(fs::exists(newBuildFolder() + "/ok.txt"));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(clientFolder() + "/outside.txt"));
    EXPECT_FALSE(fs::exists(clientFolder() + "/tmp/outside.txt"));
    EXPECT_FALSE(fs::exists(absolute));
    // A leading "/" is dropped: the entry lands inside the client folder.
    EXPECT_TRUE(fs::exists(newBuildFolder() + "/" + absolute.substr(1)));
}

// What tar made is the truth: anything beside what the check listed, a link
// above all, refuses the package before the client is touched.
TEST_F(PackageUnpack, WhatTarMadeMustBeWhatWasListed) {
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
        ASSERT_EQ(unzipPackage(clientFolder().c_str(), staging.c_str()), 0);
        EXPECT_FALSE(verifyStagedPackage(clientFolder(), staging, listing));
        const std::string log = root.logText().substr(before);
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
    }
}

// The walk reads each file's size: a file that tar made longer or shorter
// than its entry stated refuses the package.
TEST_F(PackageUnpack, WhatTarMadeMustHaveTheListedSizes) {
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

// The package tar is handed is the one the check wrote: bsdtar's own
// listing of it says what the check listed, names, kinds and sizes, and
// unpacked it is exactly that.
TEST_F(HonestPackages, BsdtarListsTheRewrittenPackageAsTheCheckDid) {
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
        EXPECT_EQ(readFile(staging() + "/lib/deep/more/data.bin"), std::string(70000, 'd') + std::string(500, 'x'));
    }
}

// Archives honest and mutated, through the check and the real tar: whatever
// the check lets through, tar makes nothing beyond the listing, no file
// larger than listed, and when tar succeeds, exactly the listing.
TEST_F(HonestPackages, WhatTheCheckPassesTarUnpacksToTheListing) {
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
            const int32_t status = unzipPackage(clientFolder().c_str(), staging().c_str());
            const std::vector<Listed> listed = checkedListing(listing);
            const std::vector<Listed> made = treeOf(staging());
            for (const Listed& item : made) {
                const auto it = std::lower_bound(listed.begin(), listed.end(), item);
                ASSERT_TRUE(it != listed.end() && it->name == item.name) << "not listed: " << item;
                EXPECT_EQ(it->folder, item.folder) << item;
                EXPECT_LE(item.size, it->size) << item;
            }
            if (status == 0) {
                EXPECT_EQ(made, listed);
            }
        }
    }
    EXPECT_EQ(archives, 40);
    // The honest ones at least.
    EXPECT_GE(accepted, 8);
}

// Tar stops a file at the size its entry states: a deflate stream that
// unpacks to far more writes no more than that before tar fails, so the
// bound on the listing's bytes holds while tar runs.
TEST_F(HonestPackages, TarWritesNoMoreThanTheStatedSize) {
    const std::string script = R"(import struct, sys, zipfile, zlib
out = sys.argv[1]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("a.txt", "first")
    z.writestr("big.bin", b"\0" * 1000000)
data = bytearray(open(out, "rb").read())
info = zipfile.ZipFile(out).getinfo("big.bin")
crc = struct.pack("<I", zlib.crc32(b"\0" * 5))
data[info.header_offset + 14:info.header_offset + 18] = crc
data[info.header_offset + 22:info.header_offset + 26] = struct.pack("<I", 5)
central = data.rindex(b"PK\x01\x02")
data[central + 16:central + 20] = crc
data[central + 24:central + 28] = struct.pack("<I", 5)
open(out, "wb").write(data)
)";
    writeFile(tools.path() / "beyond.py", script);
    ASSERT_EQ(std::system(("python3 \"" + (tools.path() / "beyond.py").string() + "\" \"" + package() + "\"").c_str()),
              0);
    PackageListing listing;
    ASSERT_TRUE(checkPackage(clientFolder().c_str(), listing)) << root.logText();
    EXPECT_EQ(listing.bytes, 10u);
    fs::create_directories(staging());
    EXPECT_NE(unzipPackage(clientFolder().c_str(), staging().c_str()), 0);
    for (const Listed& item : treeOf(staging())) EXPECT_LE(item.size, 5u) << item;
}
