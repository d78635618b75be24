// Client supervision through the real command runner and the fake
// interpreter (the process list), with the session launcher's platform
// scripted.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_supervision.h"
#include "command_runner.h"
#include "env_override.h"
#include "fake_interpreter.h"
#include "fake_session_platform.h"
#include "log.h"
#include "product_config.h"
#include "session_launcher.h"
#include "service.h"
#include "temp_dir.h"
#include "tuning.h"
#include "update_files.h"

namespace fs = std::filesystem;

namespace {

const std::string kCheck =
    "tasklist /FI \"IMAGENAME eq Zintrex Dodeda Capture.exe\" /FO CSV | findstr \"Zintrex Dodeda Capture.exe\"";
const std::string kKill = "taskkill /f /t /im \"Zintrex Dodeda Capture.exe\"";

class Supervision : public ::testing::Test {
protected:
    void SetUp() override { root.openTestLog(); }

    void installClient() { writeFile(clientExePath(), "client\n"); }

    std::string quotedClient() const { return "\"" + clientExePath() + "\""; }

    bool clientStartAttempted() const {
        for (const std::string& call : launcher.calls) {
            if (call.rfind("CreateProcessAsUserW", 0) == 0) return true;
        }
        return false;
    }

    ProductRootFixture root;
    FakeInterpreter interpreter;
    FakeSessionPlatform launcher;
    const ScopedSessionPlatform launcherInPlace{launcher};
};

TEST_F(Supervision, MissingExecutableEndsTheCheck) {
    ensureClientRunning();
    EXPECT_EQ(root.logText(), "INFO: Dodeda Dadorodu exe does not exist: " + clientExePath() + "\n");
    EXPECT_TRUE(interpreter.commands().empty());
    EXPECT_TRUE(launcher.calls.empty());
}

TEST_F(Supervision, NoStartWhileNeitherBuildIsInTheClientFoldersPlace) {
    // A record that cannot be read, no client folder and only a new build
    // beside its place: nothing says that build is whole and recorded, so
    // the host's cycle neither starts a client nor asks for one.
    installClient();
    std::filesystem::rename(clientFolder(), newBuildFolder());
    writeFile(swapRecordPath(), "garbage");
    superviseClient();
    EXPECT_FALSE(clientStartAttempted());
    EXPECT_TRUE(interpreter.commands().empty());
    EXPECT_NE(root.logText().find("ERROR: the client folder is not there and its build could not be put back"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(newBuildFolder()));
}

TEST_F(Supervision, AStopMakesNoErrorLineAndStartsNothing) {
    // A stop cuts the process check short: nothing failed, and the client
    // is neither started nor reported as not started.
    installClient();
    cancelCommands();
    ensureClientRunning();
    allowCommands();
    EXPECT_FALSE(clientStartAttempted());
    EXPECT_EQ(root.logText().find("ERROR: "), std::string::npos) << root.logText();
    EXPECT_EQ(root.logText().find("INFO: start screen dadorodu"), std::string::npos) << root.logText();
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
    for (int i = 0; i < 20000; ++i)
        many += "\"Zintrex Dodeda Capture.exe\",\"" + std::to_string(i) + "\",\"Console\"\r\n";
    for (const std::string& output :
         {std::string("\"Zintrex Dodeda Capture.exe\",\"4242\",\"Console\",\"1\"\r\n"), std::string("x"), many}) {
        SCOPED_TRACE(output.substr(0, 40));
        ProductRootFixture fresh;
        fresh.openTestLog();
        FakeInterpreter recorder;
        recorder.addRule({"tasklist", output});
        FakeSessionPlatform local;
        const ScopedSessionPlatform localInPlace(local);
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
    EXPECT_EQ(root.logText(), "INFO: check process is alive: " + kCheck +
                                  "\n"
                                  "INFO: screen Client is not running\n"
                                  "INFO: start screen dadorodu\n"
                                  "INFO: process started: " +
                                  quotedClient() + "\n");
    EXPECT_NE(std::find(launcher.calls.begin(), launcher.calls.end(),
                        "CreateProcessAsUserW primaryToken1 [" + quotedClient() +
                            "] 0x08000424 environment1 winsta0\\default in [" + clientFolder() + "] in job1"),
              launcher.calls.end());
}

TEST_F(Supervision, FailedStartIsReportedAndTriedAgainNextCycle) {
    installClient();
    launcher.tokenError = 1008;
    ensureClientRunning();
    ensureClientRunning();
    const std::string cycle = "INFO: check process is alive: " + kCheck +
                              "\n"
                              "INFO: screen Client is not running\n"
                              "INFO: start screen dadorodu\n"
                              "ERROR: startInteractiveProcess - ERROR_NO_TOKEN\n"
                              "ERROR: could not start process: " +
                              quotedClient() + "\n";
    EXPECT_EQ(root.logText(), cycle + cycle);
    EXPECT_EQ(interpreter.commands(), (std::vector<std::string>{kCheck, kCheck}));
}

TEST_F(Supervision, PipeFailureCountsAsNotRunning) {
    installClient();
    NoInterpreter noInterpreter;
    ensureClientRunning();
    EXPECT_EQ(root.logText(), "INFO: check process is alive: " + kCheck +
                                  "\n"
                                  "ERROR: could not open pipe for command: " +
                                  kCheck +
                                  "\n"
                                  "INFO: start screen dadorodu\n"
                                  "INFO: process started: " +
                                  quotedClient() + "\n");
    EXPECT_TRUE(clientStartAttempted());
}

// The wait after the kill: the clients this service started are waited for
// on their handles, then the process list shows whether one that someone
// else started still runs.
class ClientEndWait : public Supervision {
protected:
    void SetUp() override {
        Supervision::SetUp();
        Tuning values;
        values.clientExitWaitMilliseconds = 1000;
        tuning_ = std::make_unique<ScopedTuning>(values);
    }
    void TearDown() override {
        tuning_.reset();
        Supervision::TearDown();
    }
    size_t handleWaits() const {
        size_t waits = 0;
        for (const std::string& call : launcher.calls) waits += call.rfind("WaitForSingleObject process1 250", 0) == 0;
        return waits;
    }
    std::unique_ptr<ScopedTuning> tuning_;
};

TEST_F(ClientEndWait, TheServicesClientIsWaitedForOnItsHandleThenTheListIsAsked) {
    startProcess(quotedClient().c_str(), clientFolder().c_str());
    launcher.endAfterWaits("process1", 3);
    EXPECT_TRUE(waitUntilClientGone());
    EXPECT_EQ(handleWaits(), 3u);
    // Once: the list was asked only after the handle said the client had ended.
    EXPECT_EQ(interpreter.commands(), std::vector<std::string>{kCheck});
    // No line of its own on the way.
    EXPECT_EQ(root.logText(), "INFO: process started: " + quotedClient() + "\n");
}

TEST_F(ClientEndWait, AClientStartedBySomeoneElseIsSeenInTheList) {
    interpreter.addRule({"tasklist", "\"Zintrex Dodeda Capture.exe\",\"77\"\r\n", 0, 2});
    // Room for three looks at the list, half a second apart, on a loaded machine.
    Tuning values;
    values.clientExitWaitMilliseconds = 60000;
    const ScopedTuning longer(values);
    // Ended again each time it shows (still ending, or started again), and
    // said once.
    EXPECT_TRUE(waitUntilClientGone());
    EXPECT_EQ(interpreter.commands(), (std::vector<std::string>{kCheck, kKill, kCheck, kKill, kCheck}));
    EXPECT_TRUE(launcher.calls.empty());
    const std::string log = root.logText();
    const std::string again = "INFO: the client was started again during the update; ending it\n";
    EXPECT_NE(log.find(again), std::string::npos);
    EXPECT_EQ(log.find(again, log.find(again) + 1), std::string::npos);
}

TEST_F(ClientEndWait, AClientThatOutlastsTheLimitFailsTheWaitWithOneLine) {
    struct Case {
        const char* name;
        bool startedByTheService;
    };
    for (const Case c : {Case{"on its handle", true}, Case{"in the list", false}}) {
        SCOPED_TRACE(c.name);
        ProductRootFixture fresh;
        fresh.openTestLog();
        FakeInterpreter recorder;
        FakeSessionPlatform local;
        const ScopedSessionPlatform localInPlace(local);
        if (c.startedByTheService) {
            startProcess(quotedClient().c_str(), clientFolder().c_str());
        } else {
            recorder.addRule({"tasklist", "\"Zintrex Dodeda Capture.exe\",\"77\"\r\n"});
        }
        EXPECT_FALSE(waitUntilClientGone());
        const std::string log = fresh.logText();
        const std::string line = "ERROR: the client is still running 1000 ms after it was killed\n";
        EXPECT_EQ(log.substr(log.size() - std::min(log.size(), line.size())), line);
        EXPECT_EQ(log.find(line), log.rfind(line));
        // The list is not asked while the service's own client still runs.
        if (c.startedByTheService) {
            EXPECT_TRUE(recorder.commands().empty());
        }
    }
}

}  // namespace
