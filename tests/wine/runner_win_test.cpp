// The Windows half of the command runner against the real cmd.exe: the
// runtime's system, _popen and _pclose as the service uses them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "command_runner.h"
#include "log.h"
#include "product_config.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Every line the pipe gives, read with a roomy buffer.
std::vector<std::string> pipeLines(const std::string& command, int32_t* status) {
    std::vector<std::string> lines;
    CommandPipe* pipe = openCommandPipe(command.c_str());
    EXPECT_NE(pipe, nullptr) << command;
    if (pipe == nullptr) return lines;
    char buffer[256];
    while (readPipeLine(pipe, buffer, sizeof buffer)) lines.emplace_back(buffer);
    *status = closeCommandPipe(pipe);
    return lines;
}

}  // namespace

TEST(WinRunCommand, ReturnsTheInterpretersExitCode) {
    struct Case {
        const char* text;
        int32_t status;
    };
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 7", 7},
        {"exit 300", 300},           // wider than a byte: nothing is cut
        {"echo quiet>NUL", 0},
        {"nosuch_tool_4711 /x", 9009},  // cmd.exe's "not recognized"
    };
    for (const Case& c : cases) EXPECT_EQ(runCommand(c.text), c.status) << c.text;
}

TEST(WinCommandPipe, ReadsStandardOutputInTextMode) {
    int32_t status = -1;
    // cmd.exe ends each echo with CR LF; the text-mode stream gives LF.
    EXPECT_EQ(pipeLines("echo first&echo second line", &status),
              (std::vector<std::string>{"first\n", "second line\n"}));
    EXPECT_EQ(status, 0);

    // Standard error stays the service's own; the exit code comes back.
    EXPECT_EQ(pipeLines("echo hidden 1>&2&echo shown&exit 4", &status), (std::vector<std::string>{"shown\n"}));
    EXPECT_EQ(status, 4);
}

TEST(WinCommandPipe, PipelineOfTwoTools) {
    TempDir dir;
    writeFile(dir.path() / "list.txt", "alpha\r\nbeta\r\n\"Zintrex Dodeda Capture.exe\",\"42\"\r\n");
    int32_t status = -1;
    const std::string command = "type \"" + dir.str() + "/list.txt\" | find \"Dodeda\"";
    EXPECT_EQ(pipeLines(command, &status),
              (std::vector<std::string>{"\"Zintrex Dodeda Capture.exe\",\"42\"\n"}));
    EXPECT_EQ(status, 0);
}

TEST(WinCommandPipe, NothingReadLeavesTheBufferAsItWas) {
    for (const char* command : {"exit 0", "nosuch_tool_4711"}) {
        CommandPipe* pipe = openCommandPipe(command);
        ASSERT_NE(pipe, nullptr);
        char buffer[8];
        std::memcpy(buffer, "keepme", 7);
        EXPECT_FALSE(readPipeLine(pipe, buffer, sizeof buffer)) << command;
        EXPECT_STREQ(buffer, "keepme");
        closeCommandPipe(pipe);
    }
}

TEST(WinCommandPipe, LongLineComesInPieces) {
    CommandPipe* pipe = openCommandPipe("echo abcdefghij");
    ASSERT_NE(pipe, nullptr);
    char buffer[5];
    std::vector<std::string> pieces;
    while (readPipeLine(pipe, buffer, sizeof buffer)) pieces.emplace_back(buffer);
    EXPECT_EQ(pieces, (std::vector<std::string>{"abcd", "efgh", "ij\n"}));
    EXPECT_EQ(closeCommandPipe(pipe), 0);
}

TEST(WinCommandPipe, ClosedEarlyOnALargeOutput) {
    // Far more than a pipe holds: the command only ends once the reader
    // has gone, so a close that waited first would never return.
    TempDir dir;
    std::string big;
    for (int i = 0; i < 40000; ++i) big += "line of output " + std::to_string(i) + "\r\n";
    writeFile(dir.path() / "big.txt", big);
    CommandPipe* pipe = openCommandPipe(("type \"" + dir.str() + "/big.txt\"").c_str());
    ASSERT_NE(pipe, nullptr);
    char buffer[3];
    ASSERT_TRUE(readPipeLine(pipe, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "li");
    closeCommandPipe(pipe);  // returns: that is the test
}

class WinCommandTemplates : public ::testing::Test {
protected:
    ProductRootFixture root;
    void SetUp() override { root.openTestLog(); }
};

TEST_F(WinCommandTemplates, MakeAndRemoveAFolderWithBlanks) {
    // Forward slashes and a blank, as the service's paths have them.
    const std::string folder = root.root() + "/ZaDizariZoredezeDavadi";
    fs::create_directories(folder);
    const std::string tmp = folder + "/tmp dir";
    makeDir(("\"" + tmp + "\"").c_str());
    ASSERT_TRUE(fs::is_directory(tmp));
    writeFile(fs::path(tmp) / "inner" / "OvDodedaDadorodu.zip", "zip");

    removeDir(tmp.c_str());
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(root.logText(), "INFO: execute removeDir: rmdir /s /q \"" + tmp + "\"\n");
}

TEST_F(WinCommandTemplates, MakeDirOfAnExistingFolderChangesNothing) {
    const std::string folder = root.root() + "/kept";
    fs::create_directories(folder);
    writeFile(fs::path(folder) / "file.txt", "content");
    makeDir(("\"" + folder + "\"").c_str());
    EXPECT_EQ(readFile(fs::path(folder) / "file.txt"), "content");
}

TEST_F(WinCommandTemplates, MissingToolStillWritesBothLines) {
    // A bare prefix has neither curl nor tar, and nothing answers on port 9
    // when the road's stand-ins are there: the lines come all the same.
    downloadPackage("http://127.0.0.1:9/none.zip", (root.root() + "/nowhere").c_str());
    unzipPackage((root.root() + "/nowhere").c_str());
    EXPECT_EQ(root.logText(),
              "INFO: download Started\nINFO: download Finished\nINFO: unzip Started\nINFO: unzip Finished\n");
}
