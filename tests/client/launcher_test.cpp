// The session launcher's logic through a scripted platform: which session
// is chosen, which calls are made and released in which order, and which
// line each outcome writes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "command_runner.h"
#include "fake_session_platform.h"
#include "log.h"
#include "session_launcher.h"
#include "temp_dir.h"

namespace {

using Calls = std::vector<std::string>;
using Names = std::set<std::string>;

const char* const kClient =
    "\"C:/Program Files (x86)/Zintrex Orvanta/ZaDizariZoredezeDavadi/Zintrex Dodeda Capture.exe\"";
const char* const kClientFolder = "C:/Program Files (x86)/Zintrex Orvanta/ZaDizariZoredezeDavadi";

class Launcher : public ::testing::Test {
protected:
    void SetUp() override { root.openTestLog(); }

    // The calls of one start after the session lookup.
    Calls startCalls() const {
        Calls rest(fake.calls);
        while (!rest.empty() && rest.front().rfind("WTSQueryUserToken", 0) != 0) rest.erase(rest.begin());
        return rest;
    }

    ProductRootFixture root;
    FakeSessionPlatform fake;
    const ScopedSessionPlatform fakeInPlace{fake};
};

TEST_F(Launcher, FirstActiveSessionIsChosenAndTheListReleased) {
    struct Case {
        const char* name;
        std::vector<SessionRecord> sessions;
        uint32_t expected;
    };
    const Case cases[] = {
        {"several active", {{0, 4}, {3, 1}, {7, kWtsActive}, {9, kWtsActive}}, 7},
        {"only the first", {{2, kWtsActive}, {5, 4}}, 2},
        {"none active", {{0, 4}, {3, 1}, {6, 2}}, kNoActiveSession},
        {"empty list", {}, kNoActiveSession},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSessionPlatform local;
        local.sessions = c.sessions;
        const ScopedSessionPlatform localInPlace(local);
        EXPECT_EQ(activeSessionId(), c.expected);
        EXPECT_EQ(local.calls, (Calls{"WTSEnumerateSessionsA", "WTSFreeMemory"}));
    }
}

TEST_F(Launcher, FailedEnumerationGivesNoSessionAndReleasesNothing) {
    fake.enumerationFails = true;
    EXPECT_EQ(activeSessionId(), kNoActiveSession);
    EXPECT_EQ(fake.calls, Calls{"WTSEnumerateSessionsA"});
}

TEST_F(Launcher, EachTokenQueryErrorWritesItsLine) {
    struct Case {
        uint32_t error;
        const char* line;
    };
    const Case cases[] = {
        {2, "ERROR: startInteractiveProcess - ERROR_FILE_NOT_FOUND\n"},
        {5, "ERROR: startInteractiveProcess - ERROR_ACCESS_DENIED\n"},
        {87, "ERROR: startInteractiveProcess - ERROR_INVALID_PARAMETER\n"},
        {1008, "ERROR: startInteractiveProcess - ERROR_NO_TOKEN\n"},
        {1314, "ERROR: startInteractiveProcess - ERROR_PRIVILEGE_NOT_HELD\n"},
        {1315, "ERROR: startInteractiveProcess - 1315\n"},
        {4294967295u, "ERROR: startInteractiveProcess - -1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        ProductRootFixture fresh;
        fresh.openTestLog();
        FakeSessionPlatform local;
        local.sessions = {{4, kWtsActive}};
        local.tokenError = c.error;
        const ScopedSessionPlatform localInPlace(local);
        startProcess(kClient, kClientFolder);
        EXPECT_EQ(fresh.logText(), std::string(c.line) + "ERROR: could not start process: " + kClient + "\n");
        EXPECT_EQ(local.calls, (Calls{"WTSEnumerateSessionsA", "WTSFreeMemory", "WTSQueryUserToken 4"}));
        EXPECT_TRUE(local.openHandles().empty());
    }
}

TEST_F(Launcher, WithoutAnActiveSessionTheTokenQuerySaysWhy) {
    fake.sessions = {{0, 4}};
    fake.tokenError = 2;
    startProcess(kClient, kClientFolder);
    EXPECT_EQ(fake.calls, (Calls{"WTSEnumerateSessionsA", "WTSFreeMemory", "WTSQueryUserToken 4294967295"}));
    EXPECT_EQ(root.logText(), std::string("ERROR: startInteractiveProcess - ERROR_FILE_NOT_FOUND\n") +
                                  "ERROR: could not start process: " + kClient + "\n");
}

TEST_F(Launcher, FailuresReleaseWhatWasMadeInOrderAndGoNoFurther) {
    struct Case {
        const char* name;
        uint32_t FakeSessionPlatform::*error;
        uint32_t number;
        Calls calls;
        std::string line;
    };
    const std::string create = std::string("CreateProcessAsUserW primaryToken1 [") + kClient +
                               "] 0x08000424 environment1 winsta0\\default in [" + kClientFolder + "] in job1";
    const Case cases[] = {
        {"duplication",
         &FakeSessionPlatform::duplicateError,
         1346,
         {"WTSQueryUserToken 1", "DuplicateTokenEx userToken1", "CloseHandle userToken1"},
         "ERROR: startInteractiveProcess DuplicateTokenEx, GetLastError=1346\n"},
        {"environment",
         &FakeSessionPlatform::environmentError,
         1300,
         {"WTSQueryUserToken 1", "DuplicateTokenEx userToken1", "CreateEnvironmentBlock primaryToken1",
          "CloseHandle userToken1", "CloseHandle primaryToken1"},
         "ERROR: startInteractiveProcess CreateEnvironmentBlock, GetLastError=1300\n"},
        {"creation",
         &FakeSessionPlatform::createError,
         2,
         {"WTSQueryUserToken 1", "DuplicateTokenEx userToken1", "CreateEnvironmentBlock primaryToken1",
          "CreateJobObjectW", "SetInformationJobObject job1", create, "CloseHandle job1",
          "DestroyEnvironmentBlock environment1", "CloseHandle primaryToken1", "CloseHandle userToken1"},
         "ERROR: startInteractiveProcess CreateProcessAsUser, GetLastError=2\n"},
        // The job is the client's from its creation: a job that refuses it
        // fails the creation, and nothing runs.
        {"the job refuses the client",
         &FakeSessionPlatform::jobAssignError,
         5,
         {"WTSQueryUserToken 1", "DuplicateTokenEx userToken1", "CreateEnvironmentBlock primaryToken1",
          "CreateJobObjectW", "SetInformationJobObject job1", create, "CloseHandle job1",
          "DestroyEnvironmentBlock environment1", "CloseHandle primaryToken1", "CloseHandle userToken1"},
         "ERROR: startInteractiveProcess CreateProcessAsUser, GetLastError=5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProductRootFixture fresh;
        fresh.openTestLog();
        FakeSessionPlatform local;
        local.*c.error = c.number;
        const ScopedSessionPlatform localInPlace(local);
        startProcess(kClient, kClientFolder);
        Calls rest(local.calls.begin() + 2, local.calls.end());
        EXPECT_EQ(rest, c.calls);
        EXPECT_TRUE(local.openHandles().empty());
        EXPECT_EQ(fresh.logText(), c.line + "ERROR: could not start process: " + kClient + "\n");
    }
}

TEST_F(Launcher, SuccessCreatesTheSuspendedClientInItsJobAndWritesOneLine) {
    startProcess(kClient, kClientFolder);
    EXPECT_EQ(startCalls(),
              (Calls{"WTSQueryUserToken 1", "DuplicateTokenEx userToken1", "CreateEnvironmentBlock primaryToken1",
                     "CreateJobObjectW", "SetInformationJobObject job1",
                     std::string("CreateProcessAsUserW primaryToken1 [") + kClient +
                         "] 0x08000424 environment1 winsta0\\default in [" + kClientFolder + "] in job1",
                     "ResumeThread thread1", "CloseHandle thread1", "DestroyEnvironmentBlock environment1",
                     "CloseHandle primaryToken1", "CloseHandle userToken1"}));
    EXPECT_TRUE(fake.ranOutsideAJob.empty());
    // The job and the client's handle stay for as long as the client runs.
    EXPECT_EQ(fake.openHandles(), (Names{"job1", "process1"}));
    EXPECT_EQ(root.logText(), std::string("INFO: process started: ") + kClient + "\n");
    // The system ends the service's process: the job ends the client.
    fake.endServiceProcess();
    EXPECT_TRUE(fake.hasEnded("process1"));
}

TEST_F(Launcher, AClientOfEachSessionGetsAJobOfItsOwnAndEndsWithIt) {
    // A user logs on, then a second one; the first one's client still runs.
    fake.sessions = {{1, kWtsActive}};
    startProcess(kClient, kClientFolder);
    fake.sessions = {{1, 4}, {2, kWtsActive}};
    startProcess(kClient, kClientFolder);
    Calls jobsGiven;
    for (const std::string& call : fake.calls) {
        if (call.rfind("CreateProcessAsUserW", 0) == 0) jobsGiven.push_back(call.substr(call.rfind(' ') + 1));
    }
    EXPECT_EQ(jobsGiven, (Calls{"job1", "job2"}));
    EXPECT_TRUE(fake.ranOutsideAJob.empty());
    const std::string started = std::string("INFO: process started: ") + kClient + "\n";
    EXPECT_EQ(root.logText(), started + started);
    fake.endServiceProcess();
    EXPECT_TRUE(fake.hasEnded("process1"));
    EXPECT_TRUE(fake.hasEnded("process2"));
}

TEST_F(Launcher, EndedClientsAreLetGoWithTheirJobOnceItIsEmpty) {
    startProcess(kClient, kClientFolder);
    fake.endProcess("process1");
    fake.calls.clear();
    startProcess(kClient, kClientFolder);
    Calls releases;
    for (const std::string& call : fake.calls) {
        if (call.find("job1") != std::string::npos || call.find("process1") != std::string::npos) {
            releases.push_back(call);
        }
    }
    EXPECT_EQ(releases, (Calls{"WaitForSingleObject process1 0", "CloseHandle process1",
                               "QueryInformationJobObject job1", "CloseHandle job1"}));
    EXPECT_EQ(fake.openHandles(), (Names{"job2", "process2"}));
}

TEST_F(Launcher, AClientThatCannotBeResumedIsEndedAndNotCountedAsStarted) {
    fake.resumeError = 5;
    startProcess(kClient, kClientFolder);
    const Calls calls = startCalls();
    const Calls expectedTail{"ResumeThread thread1",      "TerminateProcess process1 5000",
                             "CloseHandle process1",      "CloseHandle job1",
                             "CloseHandle thread1",       "DestroyEnvironmentBlock environment1",
                             "CloseHandle primaryToken1", "CloseHandle userToken1"};
    ASSERT_GE(calls.size(), expectedTail.size());
    EXPECT_EQ(Calls(calls.end() - static_cast<long>(expectedTail.size()), calls.end()), expectedTail);
    EXPECT_TRUE(fake.openHandles().empty());
    EXPECT_EQ(root.logText(), std::string("ERROR: startInteractiveProcess ResumeThread, GetLastError=5\n") +
                                  "ERROR: could not start process: " + kClient + "\n");
}

// The service's process may end between any two calls of a start (a kill,
// a crash). No client may be left behind that has neither ended nor run: a
// client created suspended outside every job would stay so for ever, and
// count as running.
TEST_F(Launcher, TheServicesEndAtAnyPointOfAStartStrandsNoClient) {
    for (const bool jobFails : {false, true}) {
        size_t callsOfAStart = 0;
        {
            FakeSessionPlatform whole;
            whole.jobFails = jobFails;
            const ScopedSessionPlatform inPlace(whole);
            startProcess(kClient, kClientFolder);
            callsOfAStart = whole.calls.size();
        }
        for (size_t before = 1; before <= callsOfAStart + 1; ++before) {
            SCOPED_TRACE(std::string(jobFails ? "without a job" : "in a job") + ", the end before call " +
                         std::to_string(before));
            FakeSessionPlatform local;
            local.jobFails = jobFails;
            local.serviceEndsBeforeCall = before;
            const ScopedSessionPlatform inPlace(local);
            try {
                startProcess(kClient, kClientFolder);
            } catch (const FakeSessionPlatform::ServiceProcessEnded&) {
            }
            local.endServiceProcess();
            EXPECT_EQ(local.strandedProcesses(), Names{});
        }
    }
}

TEST_F(Launcher, EachFailedJobStepIsLoggedOnceWithItsNumber) {
    struct Case {
        const char* name;
        bool FakeSessionPlatform::*failure;
        Calls firstJobCalls;
        Names openAfterFirst;
        Calls secondJobCalls;
        std::string line;
    };
    const Case cases[] = {
        {"no job",
         &FakeSessionPlatform::jobFails,
         {"CreateJobObjectW"},
         {"process1"},
         {"CreateJobObjectW"},
         "ERROR: assignKillOnCloseJob CreateJobObject, GetLastError=1450\n"},
        {"no limit",
         &FakeSessionPlatform::limitFails,
         {"CreateJobObjectW", "SetInformationJobObject job1", "CloseHandle job1"},
         {"process1"},
         {"CreateJobObjectW", "SetInformationJobObject job2", "CloseHandle job2"},
         "ERROR: assignKillOnCloseJob SetInformationJobObject, GetLastError=87\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProductRootFixture fresh;
        fresh.openTestLog();
        FakeSessionPlatform local;
        local.*c.failure = true;
        const ScopedSessionPlatform localInPlace(local);
        const auto jobCalls = [&local] {
            Calls found;
            for (const std::string& call : local.calls) {
                if (call.find("Job") != std::string::npos || call.find("CloseHandle job") == 0) found.push_back(call);
            }
            local.calls.clear();
            return found;
        };
        startProcess(kClient, kClientFolder);
        EXPECT_EQ(jobCalls(), c.firstJobCalls);
        EXPECT_EQ(local.openHandles(), c.openAfterFirst);
        startProcess(kClient, kClientFolder);
        EXPECT_EQ(jobCalls(), c.secondJobCalls);
        // The client runs all the same: each start logs the failed step
        // once, then its start.
        const std::string started = c.line + "INFO: process started: " + kClient + "\n";
        EXPECT_EQ(fresh.logText(), started + started);
    }
}

TEST_F(Launcher, AClientOutsideAJobIsStillEndedOnStop) {
    fake.jobFails = true;
    startProcess(kClient, kClientFolder);
    // Not created suspended: without a job nothing would end it unresumed.
    EXPECT_EQ(fake.ranOutsideAJob, (Names{"process1"}));
    fake.calls.clear();
    endStartedClients();
    EXPECT_EQ(fake.calls,
              (Calls{"WaitForSingleObject process1 0", "TerminateProcess process1 5000", "CloseHandle process1"}));
    EXPECT_TRUE(fake.openHandles().empty());
    EXPECT_EQ(root.logText(), std::string("ERROR: assignKillOnCloseJob CreateJobObject, GetLastError=1450\n") +
                                  "INFO: process started: " + kClient + "\nINFO: client ended with the service\n");
    // Nothing is left to end a second time.
    fake.calls.clear();
    endStartedClients();
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(Launcher, OnStopOnlyRunningClientsAreEndedAndAFailureIsLogged) {
    startProcess(kClient, kClientFolder);
    startProcess(kClient, kClientFolder);  // process1 still runs: a second client
    fake.endProcess("process2");
    fake.terminateError = 5;
    fake.calls.clear();
    const std::string before = root.logText();
    endStartedClients();
    EXPECT_EQ(fake.calls, (Calls{"WaitForSingleObject process1 0", "TerminateProcess process1 5000",
                                 "CloseHandle process1", "WaitForSingleObject process2 0", "CloseHandle process2"}));
    EXPECT_EQ(root.logText(), before + "ERROR: could not end the client, GetLastError=5\n");
    // The jobs stay until the service's process ends.
    EXPECT_EQ(fake.openHandles(), (Names{"job1", "job2"}));
}

TEST_F(Launcher, TheWaitForTheClientsEndIsOnTheirHandlesAndBounded) {
    struct Case {
        const char* name;
        int waitsOfFirst, waitsOfSecond;  // 0: ends at once; -1: never
        StartedClientsWait expected;
        size_t waits;
    };
    const Case cases[] = {
        {"both gone at once", 0, 0, StartedClientsWait::Ended, 2},
        {"each after a while", 3, 2, StartedClientsWait::Ended, 5},
        {"one never ends", 1, -1, StartedClientsWait::StillRunning, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSessionPlatform local;
        const ScopedSessionPlatform localInPlace(local);
        startProcess(kClient, kClientFolder);
        startProcess(kClient, kClientFolder);
        for (const auto& [name, waits] : {std::pair{"process1", c.waitsOfFirst}, {"process2", c.waitsOfSecond}}) {
            if (waits == 0) local.endProcess(name);
            if (waits > 0) local.endAfterWaits(name, waits);
        }
        local.calls.clear();
        // 1000 ms: four steps of 250 ms in all, shared by the clients.
        EXPECT_EQ(waitForStartedClientsToEnd(1000), c.expected);
        size_t waits = 0;
        for (const std::string& call : local.calls) waits += call.rfind("WaitForSingleObject", 0) == 0;
        EXPECT_EQ(waits, c.expected == StartedClientsWait::Ended ? c.waits + 2 : c.waits);
        if (c.expected == StartedClientsWait::Ended) {
            EXPECT_TRUE(local.openHandles().empty());
        }
    }
}

TEST_F(Launcher, AStopCutsTheWaitForTheClientsEndShort) {
    startProcess(kClient, kClientFolder);
    cancelCommands();
    EXPECT_EQ(waitForStartedClientsToEnd(30000), StartedClientsWait::Stopped);
    allowCommands();
}

TEST_F(Launcher, NoClientStartsWhileTheServiceStops) {
    cancelCommands();
    startProcess(kClient, kClientFolder);
    allowCommands();
    EXPECT_TRUE(fake.calls.empty());
    // Nothing failed: no ERROR line.
    EXPECT_EQ(root.logText(), "");
}

// A service started inside a job hands it to the client, which then cannot
// run in the user's session: said once per run, before the failure it
// explains.
TEST_F(Launcher, AServiceInAJobIsSaidOnceAndTheClientsCreationFails) {
    fake.serviceInJob = true;
    startProcess(kClient, kClientFolder);
    startProcess(kClient, kClientFolder);
    const std::string failure = std::string("ERROR: startInteractiveProcess CreateProcessAsUser, GetLastError=5\n") +
                                "ERROR: could not start process: " + kClient + "\n";
    EXPECT_EQ(root.logText(),
              "INFO: the service's process is in a job: what it starts joins that job, and a client in a user's "
              "session cannot be started (error 5)\n" +
                  failure + failure);
    EXPECT_TRUE(fake.openHandles().empty());
}

}  // namespace
