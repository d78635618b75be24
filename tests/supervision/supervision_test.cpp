// Client supervision through the real command runner and the fake
// interpreter (the process list), with the session launcher's platform
// scripted.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client_supervision.h"
#include "env_override.h"
#include "fake_interpreter.h"
#include "fake_session_platform.h"
#include "log.h"
#include "product_config.h"
#include "session_launcher.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kCheck =
    "tasklist /FI \"IMAGENAME eq Zintrex Dodeda Capture.exe\" /FO CSV | findstr \"Zintrex Dodeda Capture.exe\"";

class Supervision : public ::testing::Test {
protected:
    void SetUp() override {
        setSessionPlatform(&launcher);
        root.openTestLog();
    }
    void TearDown() override { setSessionPlatform(nullptr); }

    void installClient() { writeFile(clientExePath(), "client\n"); }

    std::string quotedClient() const { return "\"" + clientExePath() + "\""; }

    bool clientStartAttempted() const {
        for (const std::string& call : launcher.calls) {
            if (call.rfind("CreateProcessAsUserA", 0) == 0) return true;
        }
        return false;
    }

    ProductRootFixture root;
    FakeInterpreter interpreter;
    FakeSessionPlatform launcher;
};

TEST_F(Supervision, MissingExecutableEndsTheCheck) {
    ensureClientRunning();
    EXPECT_EQ(root.logText(), "INFO: Dodeda Dadorodu exe does not exist: " + clientExePath() + "\n");
    EXPECT_TRUE(interpreter.commands().empty());
    EXPECT_TRUE(launcher.calls.empty());
}

TEST_F(Supervision, NoStartWhileASwapIsLeftUndone) {
    // A swap record that cannot be read: which build each file belongs to
    // is unknown, so the client is not started from that folder.
    installClient();
    writeFile(clientFolder() + "/tmp/swap-record.txt", "garbage");
    ensureClientRunning();
    EXPECT_FALSE(clientStartAttempted());
    EXPECT_TRUE(interpreter.commands().empty());
    EXPECT_NE(root.logText().find("ERROR: the swap record of an interrupted update cannot be read"), std::string::npos);
}

TEST_F(Supervision, UnreadableExecutableCountsAsMissing) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    installClient();
    fs::permissions(clientExePath(), fs::perms::none);
    EXPECT_FALSE(fileExists(clientExePath().c_str()));
    EXPECT_EQ(root.logText(), "INFO: Dodeda Dadorodu exe does not exist: " + clientExePath() + "\n");
}

TEST_F(Supervision, AnyOutputOfTheCheckMeansRunning) {
    std::string many;
    for (int i = 0; i < 20000; ++i) many += "\"Zintrex Dodeda Capture.exe\",\"" + std::to_string(i) + "\",\"Console\"\r\n";
    for (const std::string& output : {std::string("\"Zintrex Dodeda Capture.exe\",\"4242\",\"Console\",\"1\"\r\n"),
                                      std::string("x"), many}) {
        SCOPED_TRACE(output.substr(0, 40));
        ProductRootFixture fresh;
        fresh.openTestLog();
        FakeInterpreter recorder;
        recorder.addRule({"tasklist", output});
        FakeSessionPlatform local;
        setSessionPlatform(&local);
        installClient();
        ensureClientRunning();
        EXPECT_EQ(recorder.commands(), std::vector<std::string>{kCheck});
        EXPECT_EQ(fresh.logText(), "INFO: check process is alive: " + kCheck + "\nINFO: screen Client is running\n");
        EXPECT_TRUE(local.calls.empty());
    }
}

TEST_F(Supervision, ClientNotRunningIsStartedWithItsQuotedPath) {
    installClient();
    ensureClientRunning();
    EXPECT_EQ(interpreter.commands(), std::vector<std::string>{kCheck});
    EXPECT_EQ(root.logText(), "INFO: check process is alive: " + kCheck + "\n"
                              "INFO: screen Client is not running\n"
                              "INFO: start screen dadorodu\n"
                              "INFO: process started: " + quotedClient() + "\n");
    EXPECT_NE(std::find(launcher.calls.begin(), launcher.calls.end(),
                        "CreateProcessAsUserA primaryToken1 [" + quotedClient() +
                            "] 0x08000420 environment1 winsta0\\default"),
              launcher.calls.end());
}

TEST_F(Supervision, FailedStartIsReportedAndTriedAgainNextCycle) {
    installClient();
    launcher.tokenError = 1008;
    ensureClientRunning();
    ensureClientRunning();
    const std::string cycle = "INFO: check process is alive: " + kCheck + "\n"
                              "INFO: screen Client is not running\n"
                              "INFO: start screen dadorodu\n"
                              "ERROR: startInteractiveProcess - ERROR_NO_TOKEN\n"
                              "ERROR: could not start process: " + quotedClient() + "\n";
    EXPECT_EQ(root.logText(), cycle + cycle);
    EXPECT_EQ(interpreter.commands(), (std::vector<std::string>{kCheck, kCheck}));
}

TEST_F(Supervision, PipeFailureCountsAsNotRunning) {
    installClient();
    NoInterpreter noInterpreter;
    ensureClientRunning();
    EXPECT_EQ(root.logText(), "INFO: check process is alive: " + kCheck + "\n"
                              "ERROR: could not open pipe for command: " + kCheck + "\n"
                              "INFO: start screen dadorodu\n"
                              "INFO: process started: " + quotedClient() + "\n");
    EXPECT_TRUE(clientStartAttempted());
}

}  // namespace
