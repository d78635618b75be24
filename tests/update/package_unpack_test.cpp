// The unpacking command run for real: a shell in place of the command
// interpreter and bsdtar (the tar of Windows) in place of tar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "command_runner.h"
#include "package_check.h"
#include "package_staging.h"
#include "product_config.h"
#include "program_search_posix.h"
#include "temp_dir.h"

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

TEST_F(PackageUnpack, UnpacksIntoTheStagingFolderOnly) {
    writeFile(clientExePath(), "old build");
    makePackage("Zintrex Dodeda Capture.exe|lib/helper.dll");
    EXPECT_EQ(unzipPackage(clientFolder().c_str()), 0);
    EXPECT_EQ(readFile(clientExePath()), "old build");
    const std::string staging = clientFolder() + "/tmp/staging";
    EXPECT_EQ(readFile(staging + "/Zintrex Dodeda Capture.exe"), "from Zintrex Dodeda Capture.exe");
    EXPECT_EQ(readFile(staging + "/lib/helper.dll"), "from lib/helper.dll");
    EXPECT_EQ(root.logText(), "INFO: unzip Started\nINFO: unzip Finished\n");
}

// The check refuses such packages before they are unpacked; tar itself
// keeps them inside all the same.
TEST_F(PackageUnpack, EntriesNeverLeaveTheStagingFolder) {
    const fs::path outside = fs::path(root.root()) / "outside.txt";
    const std::string absolute = (fs::path(root.root()) / "absolute.txt").generic_string();
    makePackage("ok.txt|../outside.txt|sub/../../outside.txt|" + absolute);

    // Entries that try to leave are refused, and tar says so in its status.
    EXPECT_NE(unzipPackage(clientFolder().c_str()), 0);
    EXPECT_TRUE(fs::exists(clientFolder() + "/tmp/staging/ok.txt"));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(clientFolder() + "/outside.txt"));
    EXPECT_FALSE(fs::exists(clientFolder() + "/tmp/outside.txt"));
    EXPECT_FALSE(fs::exists(absolute));
    // A leading "/" is dropped: the entry lands inside the client folder.
    EXPECT_TRUE(fs::exists(clientFolder() + "/tmp/staging/" + absolute.substr(1)));
}

// What tar made is the truth: anything beside what the check listed, a link
// above all, refuses the package before the client is touched.
TEST_F(PackageUnpack, WhatTarMadeMustBeWhatWasListed) {
    const std::string staging = clientFolder() + "/tmp/staging";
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
        SwapPlan plan;
        EXPECT_FALSE(stagePackage(clientFolder(), listing, plan));
        const std::string log = root.logText().substr(before);
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
    }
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
    ASSERT_TRUE(stagePackage(clientFolder(), listing, plan));
    std::vector<std::pair<std::string, bool>> planned;
    for (const PlannedFile& file : plan.files) planned.emplace_back(file.name, file.replaces);
    std::sort(planned.begin(), planned.end());
    EXPECT_EQ(planned, (std::vector<std::pair<std::string, bool>>{
                           {"README.TXT", true}, {"lib/a.dll", true}, {"lib/new.dll", false}}));
    EXPECT_TRUE(plan.newFolders.empty());
    EXPECT_EQ(readFile(clientFolder() + "/tmp/staging/lib/a.dll"), "from Lib/A.DLL");
    EXPECT_EQ(readFile(clientFolder() + "/tmp/staging/README.TXT"), "from readme.txt");
}
