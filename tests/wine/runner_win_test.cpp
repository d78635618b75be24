// The Windows half of the command runner against the real cmd.exe, from a
// GUI-subsystem test program without standard handles, as the service is:
// texts, exit statuses, pipe reads, what a command inherits, and a stop
// that ends a command's whole tree.
#include <gtest/gtest.h>

#include <windows.h>

#include <io.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "command_runner.h"
#include "log.h"
#include "product_config.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A service has no standard handles: none is there to be passed on. The
// runtime's streams keep theirs, so the test's own output still goes out.
class NoStandardHandles : public ::testing::Environment {
public:
    void SetUp() override {
        SetStdHandle(STD_INPUT_HANDLE, nullptr);
        SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
        SetStdHandle(STD_ERROR_HANDLE, nullptr);
    }
};
::testing::Environment* const noStandardHandles = ::testing::AddGlobalTestEnvironment(new NoStandardHandles);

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
        {"exit 0", 0},         {"exit 7", 7},
        {"exit 300", 300},                                     // wider than a byte: nothing is cut
        {"echo quiet>NUL", 0}, {"nosuch_tool_4711 /x", 9009},  // cmd.exe's "not recognized"
    };
    for (const Case& c : cases) EXPECT_EQ(runCommand(c.text), c.status) << c.text;
}

TEST(WinCommandPipe, ReadsStandardOutputLinesAsText) {
    int32_t status = -1;
    // cmd.exe ends each echo with CR LF; the line read gives LF.
    EXPECT_EQ(pipeLines("echo first&echo second line", &status),
              (std::vector<std::string>{"first\n", "second line\n"}));
    EXPECT_EQ(status, 0);

    // Standard error goes to NUL; the exit code comes back.
    EXPECT_EQ(pipeLines("echo hidden 1>&2&echo shown&exit 4", &status), (std::vector<std::string>{"shown\n"}));
    EXPECT_EQ(status, 4);
}

TEST(WinCommandPipe, AReplyHoldingACtrlZReadsWhole) {
    // In text mode "CTRL+Z is interpreted as an end-of-file character on
    // input": a 0x1A in a reply (a JSON string may hold one) would end it.
    TempDir dir;
    writeFile(dir.path() / "reply.txt", "{\"version\":\"1\0322\"}\r\nafter\r\n");
    int32_t status = -1;
    EXPECT_EQ(pipeLines("type \"" + dir.str() + "/reply.txt\"", &status),
              (std::vector<std::string>{"{\"version\":\"1\0322\"}\n", "after\n"}));
    EXPECT_EQ(status, 0);
}

TEST(WinCommandPipe, PipelineOfTwoTools) {
    TempDir dir;
    writeFile(dir.path() / "list.txt", "alpha\r\nbeta\r\n\"Zintrex Dodeda Capture.exe\",\"42\"\r\n");
    int32_t status = -1;
    const std::string command = "type \"" + dir.str() + "/list.txt\" | find \"Dodeda\"";
    EXPECT_EQ(pipeLines(command, &status), (std::vector<std::string>{"\"Zintrex Dodeda Capture.exe\",\"42\"\n"}));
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
    // A bare prefix has no curl, and nothing answers on port 9 when the
    // road's stand-ins are there: the lines come all the same.
    downloadPackage("http://127.0.0.1:9/none.zip", (root.root() + "/nowhere").c_str());
    EXPECT_EQ(root.logText(), "INFO: download Started\nINFO: download Finished\n");
}

namespace {

std::string handleValue(HANDLE handle) { return std::to_string(reinterpret_cast<uintptr_t>(handle)); }

}  // namespace

TEST_F(WinCommandTemplates, ACommandInheritsNoHandleOfTheService) {
    // The log's handle is not inheritable at all.
    ASSERT_NE(logStream, nullptr);
    const HANDLE log = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(logStream)));
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(log, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    // And one that is inheritable still stays with the service: only the
    // runner's own handles go to a command.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const fs::path other = fs::path(root.root()) / "inheritable.txt";
    HANDLE open = CreateFileW(other.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(open, INVALID_HANDLE_VALUE);

    int32_t status = -1;
    std::string probe = quoted(OV_HANDLE_PROBE);
    probe += ' ';
    probe += handleValue(log);
    probe += ' ';
    probe += handleValue(open);
    EXPECT_EQ(pipeLines(probe, &status), (std::vector<std::string>{"none\n", "none\n"}));
    EXPECT_EQ(status, 0);
    CloseHandle(open);
}

TEST(WinCommandInput, ACommandThatReadsStandardInputGetsEndOfFileAtOnce) {
    int32_t status = -1;
    const auto start = std::chrono::steady_clock::now();
    std::string probe = quoted(OV_HANDLE_PROBE);
    probe += " stdin";
    EXPECT_EQ(pipeLines(probe, &status), std::vector<std::string>{"read ok=1 bytes=0\n"});
    // cmd.exe's own prompt meets the same end.
    EXPECT_EQ(pipeLines("set /p answer=Password: >NUL&echo after", &status), std::vector<std::string>{"after\n"});
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30.0);
}

TEST(WinInterpreter, WithoutAUsableCOMSPECTheSystemsCmdExeRuns) {
    for (const char* comspec : {"C:\\nowhere\\cmd.exe", static_cast<const char*>(nullptr)}) {
        char saved[MAX_PATH];
        const DWORD length = GetEnvironmentVariableA("COMSPEC", saved, sizeof saved);
        SetEnvironmentVariableA("COMSPEC", comspec);
        EXPECT_EQ(runCommand("exit 5"), 5) << (comspec != nullptr ? comspec : "no COMSPEC");
        SetEnvironmentVariableA("COMSPEC", length > 0 && length < sizeof saved ? saved : nullptr);
    }
}

// A command that runs until it is ended: the sleeping stand-in (it records
// its process id in starts.txt beside it) started by cmd.exe, as curl is.
class WinCommandStop : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "sleeper");
        sleeper = dir.path() / "sleeper" / "sleeper.exe";
        fs::copy_file(OV_CLIENT_STUB, sleeper);
    }
    void TearDown() override {
        allowCommands();
        for (DWORD pid : pids()) {
            if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
                TerminateProcess(process, 1);
                WaitForSingleObject(process, 5000);
                CloseHandle(process);
            }
        }
    }
    std::vector<DWORD> pids() const {
        std::vector<DWORD> found;
        const std::string text = readTextModeFile(dir.path() / "sleeper" / "starts.txt");
        for (size_t at = text.find("pid="); at != std::string::npos; at = text.find("pid=", at + 1)) {
            found.push_back(std::stoul(text.substr(at + 4)));
        }
        return found;
    }
    // Cancels once the stand-in runs; true when it was seen running.
    std::thread stopOnceRunning(bool* seen) {
        return std::thread([this, seen] {
            for (int i = 0; i < 300 && pids().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            *seen = !pids().empty();
            cancelCommands();
        });
    }
    bool ended(DWORD pid) const {
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
        if (process == nullptr) return true;
        const bool gone = WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
        CloseHandle(process);
        return gone;
    }
    TempDir dir;
    fs::path sleeper;
};

TEST_F(WinCommandStop, AStopEndsTheCommandsWholeTreeAndEveryLaterCommandFails) {
    for (const bool throughPipe : {false, true}) {
        SCOPED_TRACE(throughPipe ? "openCommandPipe" : "runCommand");
        allowCommands();
        std::filesystem::remove(dir.path() / "sleeper" / "starts.txt");
        bool seen = false;
        std::thread stopper = stopOnceRunning(&seen);
        const auto start = std::chrono::steady_clock::now();
        std::string text = "echo waiting&";
        text += quoted(sleeper);
        text += "&echo done";
        int32_t status = 0;
        if (throughPipe) {
            CommandPipe* pipe = openCommandPipe(text.c_str());
            ASSERT_NE(pipe, nullptr);
            char buffer[64];
            std::vector<std::string> lines;
            while (readPipeLine(pipe, buffer, sizeof buffer)) lines.emplace_back(buffer);
            EXPECT_EQ(lines, std::vector<std::string>{"waiting\n"});
            status = closeCommandPipe(pipe);
        } else {
            status = runCommand(text.c_str());
        }
        stopper.join();
        EXPECT_TRUE(seen);
        EXPECT_EQ(status, -1);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);
        for (DWORD pid : pids()) EXPECT_TRUE(ended(pid)) << "the command's child " << pid << " outlived the stop";

        const fs::path marker = dir.path() / "after-stop";
        std::string mkdir = "mkdir ";
        mkdir += quoted(marker);
        EXPECT_EQ(runCommand(mkdir.c_str()), -1);
        EXPECT_EQ(openCommandPipe(mkdir.c_str()), nullptr);
        EXPECT_FALSE(fs::exists(marker));
    }
    allowCommands();
    EXPECT_EQ(runCommand("exit 3"), 3);
}
