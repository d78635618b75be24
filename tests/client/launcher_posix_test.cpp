// The Linux stand-in of the launcher's platform, for real: the client is a
// real child process, reaped when it ends, and ended with the process that
// started it, SIGKILL included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "log.h"
#include "session_launcher.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

struct ProcState {
    bool exists = false;
    char state = '?';
    pid_t parent = 0;
};

ProcState procState(pid_t pid) {
    // Read with read(2): a process that ends between the open and the read
    // fails the read with ESRCH, which the stream library would throw.
    std::string text;
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[1024];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) text.assign(buffer, static_cast<size_t>(got));
        close(fd);
    }
    ProcState result;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return result;
    result.exists = true;
    result.state = text[close + 2];
    result.parent = static_cast<pid_t>(std::stol(text.substr(close + 4)));
    return result;
}

// Waits for something that happens at once in a sound build; the limit only
// keeps a broken one from hanging.
template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class LinuxLauncher : public ::testing::Test {
protected:
    void SetUp() override {
        root.openTestLog();
        client = dir.path() / "Zintrex Dodeda Capture.exe";
        // Writes its pid, arguments, environment and current folder, then
        // sleeps as the same process.
        writeFile(client,
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$@\" > '" +
                      dir.str() +
                      "/args'\n"
                      "pwd > '" +
                      dir.str() +
                      "/cwd'\n"
                      "env > '" +
                      dir.str() +
                      "/env'\n"
                      "echo $$ > '" +
                      dir.str() + "/pid.tmp' && mv '" + dir.str() + "/pid.tmp' '" + dir.str() +
                      "/pid'\n"
                      "exec sleep 300\n");
        fs::permissions(client, fs::perms::owner_all);
    }

    void TearDown() override {
        if (clientPid > 0) kill(clientPid, SIGKILL);
    }

    pid_t waitForClient() {
        const fs::path pidFile = dir.path() / "pid";
        EXPECT_TRUE(eventually([&] { return fs::exists(pidFile); }));
        clientPid = static_cast<pid_t>(std::atol(readFile(pidFile).c_str()));
        return clientPid;
    }

    std::string quotedClient() const { return "\"" + client.string() + "\""; }

    ProductRootFixture root;
    TempDir dir;
    fs::path client;
    pid_t clientPid = 0;
};

TEST_F(LinuxLauncher, OneActiveSessionAndNoOther) {
    const uint32_t session = activeSessionId();
    EXPECT_NE(session, kNoActiveSession);
    EXPECT_FALSE(startInteractiveProcess(quotedClient().c_str(), dir.str().c_str(), kNoActiveSession));
    EXPECT_EQ(root.logText(), "ERROR: startInteractiveProcess - ERROR_FILE_NOT_FOUND\n");
    EXPECT_FALSE(fs::exists(dir.path() / "args"));
}

TEST_F(LinuxLauncher, StartedClientIsALiveChildWithTheUsersEnvironment) {
    setenv("OV_SERVICE_ONLY", "1", 1);
    const std::string commandLine = quotedClient() + " one \"two words\"";
    const fs::path folder = dir.path() / "client folder";
    fs::create_directory(folder);
    startProcess(commandLine.c_str(), folder.c_str());
    unsetenv("OV_SERVICE_ONLY");
    EXPECT_EQ(root.logText(), "INFO: process started: " + commandLine + "\n");

    const pid_t pid = waitForClient();
    const ProcState state = procState(pid);
    EXPECT_TRUE(state.exists);
    EXPECT_NE(state.state, 'Z');
    EXPECT_EQ(state.parent, getpid());
    EXPECT_EQ(readFile(dir.path() / "args"), "one\ntwo words\n");
    // In the folder given, not the service's.
    EXPECT_EQ(readFile(dir.path() / "cwd"), folder.string() + "\n");
    const std::string environment = readFile(dir.path() / "env");
    EXPECT_NE(environment.find("HOME="), std::string::npos);
    EXPECT_EQ(environment.find("OV_SERVICE_ONLY"), std::string::npos);

    // An ended client is reaped at once: it does not linger as a zombie
    // that a process list could still show.
    kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !procState(pid).exists; }));
    clientPid = 0;
}

TEST_F(LinuxLauncher, ProgramThatCannotRunGivesTheCreationError) {
    const fs::path notExecutable = dir.path() / "plain file.exe";
    writeFile(notExecutable, "no program\n");
    fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
    const std::string missing = "\"" + (dir.path() / "missing.exe").string() + "\"";
    const std::string plain = "\"" + notExecutable.string() + "\"";
    const std::string folder = dir.str();
    startProcess(missing.c_str(), folder.c_str());
    startProcess(plain.c_str(), folder.c_str());
    // A current folder that is not there fails the creation, as on Windows.
    startProcess(quotedClient().c_str(), (dir.path() / "no folder").c_str());
    EXPECT_EQ(root.logText(),
              "ERROR: startInteractiveProcess CreateProcessAsUser, GetLastError=2\n"
              "ERROR: could not start process: " +
                  missing +
                  "\n"
                  "ERROR: startInteractiveProcess CreateProcessAsUser, GetLastError=5\n"
                  "ERROR: could not start process: " +
                  plain +
                  "\n"
                  "ERROR: startInteractiveProcess CreateProcessAsUser, GetLastError=267\n"
                  "ERROR: could not start process: " +
                  quotedClient() + "\n");
}

TEST_F(LinuxLauncher, ClientEndsWhenTheServiceProcessIsKilled) {
    const std::string commandLine = quotedClient();
    char* argv[] = {const_cast<char*>(OV_LAUNCHER_PROBE), const_cast<char*>(commandLine.c_str()), nullptr};
    pid_t service = 0;
    ASSERT_EQ(posix_spawn(&service, OV_LAUNCHER_PROBE, nullptr, nullptr, argv, environ), 0);

    const pid_t pid = waitForClient();
    EXPECT_EQ(procState(pid).parent, service);
    EXPECT_NE(procState(pid).state, 'Z');

    kill(service, SIGKILL);
    int status = 0;
    waitpid(service, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    // Gone, or only a zombie left for whoever adopted it.
    EXPECT_TRUE(eventually([&] {
        const ProcState state = procState(pid);
        return !state.exists || state.state == 'Z';
    }));
}

TEST_F(LinuxLauncher, AStopEndsTheClientItStarted) {
    startProcess(quotedClient().c_str(), dir.str().c_str());
    const pid_t pid = waitForClient();
    EXPECT_NE(procState(pid).state, 'Z');
    endStartedClients();
    // Ended when the call returns; reaped right after.
    const ProcState after = procState(pid);
    EXPECT_TRUE(!after.exists || after.state == 'Z');
    EXPECT_TRUE(eventually([&] { return !procState(pid).exists; }));
    EXPECT_EQ(root.logText(), "INFO: process started: " + quotedClient() + "\nINFO: client ended with the service\n");
    clientPid = 0;
}

}  // namespace
