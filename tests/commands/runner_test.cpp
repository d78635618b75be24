// The command runner through real child processes: the fake interpreter
// records every command text it is handed and answers with scripted output.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_runner.h"
#include "env_override.h"
#include "fake_interpreter.h"
#include "log.h"
#include "running_commands.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

class Runner : public ::testing::Test {
protected:
    void SetUp() override { root.openTestLog(); }

    ProductRootFixture root;
    FakeInterpreter interpreter;
};

TEST_F(Runner, TemplatesGiveTheirExactCommandTexts) {
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string command;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"makeDir, quoted folder", [] { makeDir("\"C:/Program Files (x86)/Zintrex Orvanta/Up\""); },
         "mkdir \"C:/Program Files (x86)/Zintrex Orvanta/Up\"", ""},
        {"makeDir, bare folder", [] { makeDir("C:/bare/folder"); }, "mkdir C:/bare/folder", ""},
        {"removeDir", [] { removeDir("C:/Program Files (x86)/Zintrex Orvanta/ZaDizariZoredezeDavadi/tmp"); },
         "rmdir /s /q \"C:/Program Files (x86)/Zintrex Orvanta/ZaDizariZoredezeDavadi/tmp\"",
         "INFO: execute removeDir: rmdir /s /q \"C:/Program Files (x86)/Zintrex "
         "Orvanta/ZaDizariZoredezeDavadi/tmp\"\n"},
        {"killProcess", [] { killProcess("Zintrex Dodeda Capture.exe"); },
         "taskkill /f /t /im \"Zintrex Dodeda Capture.exe\"", ""},
    };
    std::vector<std::string> expectedCommands;
    std::string expectedLog;
    for (const Case& c : cases) {
        c.run();
        expectedCommands.push_back(c.command);
        expectedLog += c.log;
    }
    EXPECT_EQ(interpreter.commands(), expectedCommands);
    EXPECT_EQ(root.logText(), expectedLog);
}

TEST_F(Runner, TextsAreCutAtTheirCapacity) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> run;
        std::string prefix, suffix;
        size_t capacity;
    };
    const std::vector<Case> cases = {
        {"makeDir", [](const std::string& a) { makeDir(a.c_str()); }, "mkdir ", "", 2000},
        {"removeDir", [](const std::string& a) { removeDir(a.c_str()); }, "rmdir /s /q \"", "\"", 2000},
        {"killProcess", [](const std::string& a) { killProcess(a.c_str()); }, "taskkill /f /t /im \"", "\"", 200},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        const size_t fitting = c.capacity - 1 - c.prefix.size() - c.suffix.size();
        const std::string whole(fitting, 'a');
        const std::string longer = whole + "b";
        c.run(whole);
        c.run(longer);
        // capacity - 1 characters run whole; one more and the last is lost.
        expected.push_back(c.prefix + whole + c.suffix);
        expected.push_back((c.prefix + longer + c.suffix).substr(0, c.capacity - 1));
        EXPECT_EQ(expected.back().size(), c.capacity - 1) << c.name;
        EXPECT_NE(expected.back(), c.prefix + longer + c.suffix) << c.name;
    }
    EXPECT_EQ(interpreter.commands(), expected);
}

TEST_F(Runner, RunCommandGivesTheInterpreterExitCode) {
    interpreter.addRule({"failing", "", 7});
    EXPECT_EQ(runCommand("failing tool"), 7);
    EXPECT_EQ(runCommand("quiet tool"), 0);
    EXPECT_EQ(interpreter.commands(), (std::vector<std::string>{"failing tool", "quiet tool"}));
}

TEST_F(Runner, WithoutCOMSPECCmdExeIsTakenFromThePath) {
    TempDir bin;
    fs::create_symlink(OV_FAKE_CMD, bin.path() / "cmd.exe");
    EnvOverride comspec("COMSPEC", (bin.path() / "no-such-interpreter").string());
    EnvOverride path("PATH", bin.str() + ":/usr/bin:/bin");
    EXPECT_EQ(makeDir("x"), 0);
    EXPECT_EQ(interpreter.commands(), std::vector<std::string>{"mkdir x"});
}

TEST_F(Runner, LogLinesComeInOrderWhateverTheCommandDoes) {
    interpreter.addRule({"rmdir", "", 2});
    interpreter.addRule({"curl", "", 22});
    EXPECT_EQ(removeDir("C:/x"), 2);
    downloadPackage("https://example.invalid/p.zip", "C:/x/tmp");
    const std::string failing = root.logText();
    {
        NoInterpreter none;
        EXPECT_EQ(makeDir("\"C:/x\""), -1);
        EXPECT_EQ(removeDir("C:/x"), -1);
        EXPECT_EQ(killProcess("a.exe"), -1);
        downloadPackage("https://example.invalid/p.zip", "C:/x/tmp");
    }
    const std::string lines =
        "INFO: execute removeDir: rmdir /s /q \"C:/x\"\n"
        "INFO: download Started\nINFO: download Finished\n";
    EXPECT_EQ(failing, lines);
    EXPECT_EQ(root.logText(), lines + lines);
    // The failing commands ran; nothing ran without an interpreter.
    const std::vector<std::string> ran = interpreter.commands();
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[1].rfind("curl ", 0), 0u);
}

TEST_F(Runner, NoPipeWithoutAnInterpreter) {
    NoInterpreter none;
    EXPECT_EQ(openCommandPipe("tasklist"), nullptr);
    EXPECT_EQ(runCommand("tasklist"), -1);
}

// Reads the whole output with the given capacity, one read a line.
std::vector<std::string> readAll(const char* command, size_t capacity, int32_t* status = nullptr) {
    CommandPipe* pipe = openCommandPipe(command);
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return {};
    std::vector<std::string> reads;
    std::vector<char> buffer(capacity);
    while (readPipeLine(pipe, buffer.data(), capacity)) reads.emplace_back(buffer.data());
    const int32_t result = closeCommandPipe(pipe);
    if (status != nullptr) *status = result;
    return reads;
}

TEST_F(Runner, ReadPipeLineStopsAtLineEndsAndCapacity) {
    interpreter.addRule({"lines", "first\r\nsecond\nlast"});
    interpreter.addRule({"long", "abcdefghij\n"});
    interpreter.addRule({"status", "x", 5});
    // Bytes as they come: a lone CR stays, and a CTRL+Z (0x1A) ends nothing.
    interpreter.addRule({"bytes", "a\rb\r\n{\"v\":\"1\0322\"}\r\nab\r\ncd"});
    EXPECT_EQ(readAll("lines", 100), (std::vector<std::string>{"first\n", "second\n", "last"}));
    EXPECT_EQ(readAll("long", 5), (std::vector<std::string>{"abcd", "efgh", "ij\n"}));
    EXPECT_EQ(readAll("bytes", 100), (std::vector<std::string>{"a\rb\n", "{\"v\":\"1\0322\"}\n", "ab\n", "cd"}));
    // A CR LF cut by the capacity still arrives as one line feed.
    EXPECT_EQ(readAll("bytes", 3),
              (std::vector<std::string>{"a\r", "b\n", "{\"", "v\"", ":\"", "1\032", "2\"", "}\n", "ab", "\n", "cd"}));
    int32_t status = 0;
    EXPECT_EQ(readAll("status", 10, &status), std::vector<std::string>{"x"});
    EXPECT_EQ(status, 5);
}

TEST_F(Runner, ReadPipeLineLeavesTheBufferAloneWhenNothingComes) {
    CommandPipe* pipe = openCommandPipe("silent");
    ASSERT_NE(pipe, nullptr);
    char buffer[3] = {'p', 'q', '\0'};
    EXPECT_FALSE(readPipeLine(pipe, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "pq");
    EXPECT_EQ(closeCommandPipe(pipe), 0);
}

TEST_F(Runner, ClosingAfterTwoCharactersOfMuchOutputReturns) {
    // Far more than a pipe holds: the command is still writing when the
    // reader closes.
    std::string lots;
    for (int i = 0; i < 40000; ++i) lots += "\"Zintrex Dodeda Capture.exe\",\"1234\"\n";
    interpreter.addRule({"tasklist", lots});
    CommandPipe* pipe = openCommandPipe("tasklist /FO CSV");
    ASSERT_NE(pipe, nullptr);
    char buffer[3] = {};
    EXPECT_TRUE(readPipeLine(pipe, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "\"Z");
    closeCommandPipe(pipe);
}

// An interpreter that runs the text with the shell, for commands that
// must start processes of their own.
class ShellInterpreter {
public:
    ShellInterpreter() {
        writeFile(dir_.path() / "sh-cmd", "#!/bin/sh\nexec /bin/sh -c \"$2\"\n");
        fs::permissions(dir_.path() / "sh-cmd", fs::perms::owner_all);
        comspec_.emplace("COMSPEC", (dir_.path() / "sh-cmd").string());
    }
    std::string path(const char* name) const { return (dir_.path() / name).string(); }

private:
    TempDir dir_;
    std::optional<EnvOverride> comspec_;
};

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// Reads a pid that a command writes, once it is there.
pid_t waitForPid(const std::string& file) {
    for (int i = 0; i < 400; ++i) {
        const std::string text = fs::exists(file) ? readFile(file) : "";
        if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return 0;
}

class RunnerStop : public Runner {
protected:
    void TearDown() override { allowCommands(); }
    ShellInterpreter shell;
};

TEST_F(RunnerStop, CancelEndsTheWholeTreeOfTheCommandAndEveryLaterOne) {
    const std::string pidFile = shell.path("grandchild");
    // The interpreter waits on a child of its own, as cmd.exe waits on curl.
    const std::string text = "sleep 120 & echo $! > '" + pidFile + "'; wait";
    for (const bool throughPipe : {false, true}) {
        SCOPED_TRACE(throughPipe ? "openCommandPipe" : "runCommand");
        fs::remove(pidFile);
        allowCommands();
        std::thread stopper([&] {
            const pid_t grandchild = waitForPid(pidFile);
            EXPECT_TRUE(grandchild > 0 && alive(grandchild));
            cancelCommands();
        });
        const auto start = std::chrono::steady_clock::now();
        int32_t status = 0;
        if (throughPipe) {
            CommandPipe* pipe = openCommandPipe(text.c_str());
            ASSERT_NE(pipe, nullptr);
            char buffer[16];
            EXPECT_FALSE(readPipeLine(pipe, buffer, sizeof buffer));  // the end, not a hang
            status = closeCommandPipe(pipe);
        } else {
            status = runCommand(text.c_str());
        }
        stopper.join();
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);
        EXPECT_EQ(status, -1);
        const pid_t grandchild = waitForPid(pidFile);
        for (int i = 0; i < 200 && alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(alive(grandchild)) << "the command's child outlived the stop";
        EXPECT_TRUE(commandsCancelled());

        // Nothing starts after the stop.
        const std::string marker = shell.path("ran-after-stop");
        EXPECT_EQ(runCommand(("touch '" + marker + "'").c_str()), -1);
        EXPECT_EQ(openCommandPipe(("touch '" + marker + "'").c_str()), nullptr);
        EXPECT_EQ(makeDir(("'" + marker + "'").c_str()), -1);
        EXPECT_FALSE(fs::exists(marker));
    }
    allowCommands();
    EXPECT_EQ(runCommand("exit 3"), 3);
}

TEST_F(RunnerStop, CommandsReadEndOfFileAndInheritNoLog) {
    ASSERT_NE(logStream, nullptr);
    // A prompt meets end-of-file at once instead of waiting.
    EXPECT_EQ(readAll("read answer; echo status=$?", 64), std::vector<std::string>{"status=1\n"});
    // The command's open descriptors: its standard three, and no log.
    const std::vector<std::string> open = readAll("for f in /proc/$$/fd/*; do readlink \"$f\"; done", 4096);
    for (const std::string& target : open) EXPECT_EQ(target.find("log.txt"), std::string::npos) << target;
    EXPECT_GE(open.size(), 3u);
}

// The record of the commands under way, which the control handler's thread
// cancels while the service thread starts and waits for commands: the
// handler never waits, and no command escapes a stop.
TEST(RunningCommandsRecord, AStopDuringASlowStartReturnsAtOnceAndTheStartedCommandIsNotKept) {
    RunningCommands<int> running;
    std::promise<void> starting;
    std::promise<void> finishStart;
    std::shared_future<void> mayFinish = finishStart.get_future().share();
    std::vector<int> endedByStop;
    auto service = std::async(std::launch::async, [&] {
        if (running.cancelled()) return true;
        starting.set_value();
        mayFinish.wait();  // inside CreateProcessW, say
        return running.add(7);
    });
    starting.get_future().wait();
    // Returns while the start is still under way: it is held until then.
    running.cancel([&](int tree) { endedByStop.push_back(tree); });
    finishStart.set_value();
    ASSERT_EQ(service.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The start sees the stop and ends its command itself.
    EXPECT_FALSE(service.get());
    EXPECT_TRUE(endedByStop.empty());
    EXPECT_FALSE(running.add(8));
    running.allow();
    EXPECT_TRUE(running.add(9));
    EXPECT_FALSE(running.finished(9));
}

TEST(RunningCommandsRecord, AStopEndsEachCommandUnderWayOnceAndItsResultCountsForNothing) {
    RunningCommands<int> running;
    ASSERT_TRUE(running.add(3));
    ASSERT_TRUE(running.add(4));
    EXPECT_FALSE(running.finished(3));
    std::vector<int> ended;
    running.cancel([&](int tree) { ended.push_back(tree); });
    running.cancel([&](int tree) { ended.push_back(tree); });
    EXPECT_EQ(ended, (std::vector<int>{4, 4}));
    EXPECT_TRUE(running.finished(4));
    ended.clear();
    running.cancel([&](int tree) { ended.push_back(tree); });
    EXPECT_TRUE(ended.empty());
}

TEST(RunningCommandsRecord, ACommandIsNotReleasedWhileTheStopIsEndingIt) {
    // The service thread closes a command's handles once finished() has
    // returned; a stop that is ending that command must be done by then.
    RunningCommands<int> running;
    ASSERT_TRUE(running.add(5));
    std::promise<void> inEnd;
    std::promise<void> finishEnd;
    std::shared_future<void> mayFinish = finishEnd.get_future().share();
    auto handler = std::async(std::launch::async, [&] {
        running.cancel([&](int) {
            inEnd.set_value();
            mayFinish.wait();
        });
    });
    inEnd.get_future().wait();
    auto finished = std::async(std::launch::async, [&] { return running.finished(5); });
    EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    finishEnd.set_value();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(finished.get());
    handler.get();
}

}  // namespace
