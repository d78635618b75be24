// The service host's logic, driven through a fake service control manager:
// scripted control requests, recorded status reports, and a clock that only
// moves when the loop waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_runner.h"
#include "file_replace.h"
#include "package_staging.h"
#include "package_swap.h"
#include "swap_record.h"
#include "swap_recovery.h"
#include "tuning.h"
#include "update_files.h"
#include "log.h"
#include "fake_session_platform.h"
#include "product_config.h"
#include "service.h"
#include "session_launcher.h"
#include "temp_dir.h"
#ifndef _WIN32
#include "fake_interpreter.h"
#endif

namespace fs = std::filesystem;

namespace {

// Runs the service host on the test's own thread against a fake platform that records status
// reports and waits, and checks the order in which things happen. Control requests come in from
// inside a wait (onWait), from inside a cycle (onCycle) or from an extra thread, and cycles, waits
// and reports are added to one event list that a test compares as a whole. The cycle steps are
// plain functions without arguments, so they reach the fake through the global currentFake, which
// has to point at the platform in use before a run starts. Later tests put real folder swaps and
// slow steps inside a cycle.
std::string stateName(uint32_t state) {
    switch (state) {
        case kServiceStopped: return "stopped";
        case kServiceStopPending: return "stop pending";
        case kServiceRunning: return "running";
        case kServicePausePending: return "pause pending";
        case kServicePaused: return "paused";
        default: return "state " + std::to_string(state);
    }
}

// A pending wake is a flag and not a count, so several requests made before a wait end only that
// one wait. Waiting takes no real time: the wait methods return at once and only move the fake's
// clock.
class FakeServicePlatform final : public ServicePlatform {
public:
    bool dispatcherFails = false;
    bool registrationFails = false;
    bool firstReportFails = false;

    // Called at every wait that is not ended by a wake already pending;
    // it may send control requests, as the dispatcher thread would.
    std::function<void(uint32_t milliseconds)> onWait;

    std::vector<ServiceStatus> reports;
    // Each time more than the wait hint passed between a stop or pause
    // pending report and the next.
    std::vector<std::string> hintsOutlasted;
    // Real time, unlike clock_. The slow steps of the update tests really sleep inside a cycle,
    // where clock_ stands still, so only the real clock can show that a wait hint was outlasted.
    std::chrono::steady_clock::time_point lastReportAt;
    // Cycles, reports and waits, in the order they happened.
    std::vector<std::string> events;
    std::wstring dispatchedName;
    std::wstring registeredName;
    // Null until the service registers its routine. Tests may send a request through it or call
    // serviceControlHandler directly.
    ServiceControlRoutine handler = nullptr;
    // The log as it stood on disk when the stop was reported.
    std::string logAtStoppedReport;
    // Called when the stop is reported, before it is recorded.
    std::function<void()> atStoppedReport;

    // serviceMain runs on the caller's thread, so it has returned when the
    // dispatcher does.
    bool startDispatcher(const wchar_t* serviceName, ServiceMainRoutine serviceMain) override {
        dispatchedName = serviceName;
        // The name is recorded before the failure, and serviceMain is not called at all, so
        // nothing of the service's own start may have happened when this returns false.
        if (dispatcherFails) return false;
        serviceMain(0, nullptr);
        return true;
    }
    // The answer that waitForServiceMainEnd gives at once. A test sets it to false to play a wait
    // that ran out.
    bool serviceMainEnded = true;
    // endProcess only notes the exit code and returns, so the code after it still runs here, and a
    // test can check both that the end was asked for and how often.
    std::vector<uint32_t> endedWith;

    ServiceStatusHandle registerControlHandler(const wchar_t* serviceName, ServiceControlRoutine routine) override {
        registeredName = serviceName;
        handler = routine;
        // The fake's own address serves as the status handle, and reportStatus checks that it gets
        // the same one back. Null is the failed registration.
        return registrationFails ? nullptr : this;
    }

    bool reportStatus(ServiceStatusHandle handle, const ServiceStatus& status) override {
        EXPECT_EQ(handle, this);
        // SERVICE_STATUS: "If the amount of time specified by dwWaitHint
        // passes, and dwCheckPoint has not been incremented ... the service
        // control manager ... can assume that an error has occurred".
        const auto now = std::chrono::steady_clock::now();
        // 0 stands for no report yet, so the first report is not measured against a hint. Only the
        // gap after a pending report counts: a running or stopped service owes no further report.
        const uint32_t before = reports.empty() ? 0 : reports.back().dwCurrentState;
        if (before == kServiceStopPending || before == kServicePausePending) {
            const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastReportAt).count();
            if (passed > static_cast<long long>(reports.back().dwWaitHint)) {
                hintsOutlasted.push_back(std::to_string(passed) + " ms after a hint of " +
                                         std::to_string(reports.back().dwWaitHint));
            }
        }
        lastReportAt = now;
        reports.push_back(status);
        events.push_back("report " + stateName(status.dwCurrentState));
        if (status.dwCurrentState == kServiceStopped) {
            // Read from the file and not from the stream, so text still held in the stream's
            // buffer would be missing here. That is how the tests see that the log was written out
            // before the stop was reported.
            logAtStoppedReport = readTextModeFile(logPath());
            // The report is already in reports and events at this point; the service has not yet
            // had its answer.
            if (atStoppedReport) atStoppedReport();
        }
        // A failing first report is still recorded, which is why the failed start in
        // FailedStartsLeaveNoTrace expects one report and not zero.
        return !(firstReportFails && reports.size() == 1);
    }

    void waitForWake(uint32_t milliseconds) override {
        // A wake left over from before the wait ends it at once: no event, no call of onWait and
        // no movement of the clock. A pause that is then waited for anew is still whole, so it
        // shows as "wait 3000".
        if (wakePending_) {
            wakePending_ = false;
            return;
        }
        const std::string what = milliseconds == kWaitForever ? "wait forever" : "wait " + std::to_string(milliseconds);
        if (onWait) onWait(milliseconds);
        // The hook above may have sent a request that called wake(). The event is added only now,
        // so in the list a report made by the hook stands before the wait that it ended.
        if (wakePending_) {
            wakePending_ = false;
            // A woken wait costs one millisecond, so that time moves on without using up the
            // pause; a wait that nobody ends moves the clock by its whole length.
            clock_ += 1;
            events.push_back(what + ", woken");
            return;
        }
        events.push_back(what);
        // An endless wait that returned without a request could go round for ever. The test is
        // marked as failed and a stop is sent, so that the run ends instead of hanging. The wake
        // from that stop is dropped because this return already answers it.
        if (milliseconds == kWaitForever) {
            ADD_FAILURE() << "the loop waits for a request that the test never sends";
            handler(kServiceControlStop);
            wakePending_ = false;
            return;
        }
        clock_ += milliseconds;
    }

    bool waitForServiceMainEnd(uint32_t /*milliseconds*/) override { return serviceMainEnded; }
    void endProcess(uint32_t exitCode) override { endedWith.push_back(exitCode); }

    void wake() override { wakePending_ = true; }

    uint64_t monotonicMilliseconds() override { return clock_; }

private:
    bool wakePending_ = false;
    uint64_t clock_ = 1000000;
};

// The cycle's steps of other parts, replaced by counters.
FakeServicePlatform* currentFake = nullptr;
// Starts at 0 and is raised at the start of the client step, so the first cycle is number 1. It is
// not reset by a new run, only by SetUp or by a test that asks for it.
int cycleNumber = 0;
std::vector<int> updateCycles;
std::function<void(int cycle)> onCycle;

// Raises the number before calling the hook, so a request sent from onCycle belongs to the cycle
// whose number the hook is given. The event is added first too, so reports caused by the hook come
// after their "cycle" line.
void countingEnsureClientRunning() {
    ++cycleNumber;
    currentFake->events.push_back("cycle " + std::to_string(cycleNumber));
    if (onCycle) onCycle(cycleNumber);
}

// Notes the number that the client step has just set, so the expected lists rely on the client
// step running before the update step within a cycle.
void countingRunUpdate() { updateCycles.push_back(cycleNumber); }

class ServiceHost : public ::testing::Test {
protected:
    void SetUp() override {
        currentFake = &fake;
        cycleNumber = 0;
        updateCycles.clear();
        onCycle = nullptr;
        // The count at which an update is due, so the first cycle of each test runs one. The
        // update starts the count again, and tests that check cycleCount later see only the cycles
        // since then.
        cycleCount = 200;
        setCycleSteps(CycleSteps{countingEnsureClientRunning, countingRunUpdate});
    }

    void TearDown() override {
        // Covers the fixture's own fake only. A test that runs a local platform has to check that
        // one's list itself.
        EXPECT_EQ(fake.hintsOutlasted, std::vector<std::string>{});
        // A stop keeps further commands from starting in the whole process, as the stop test with
        // the slow download shows, so the block is lifted here for whatever test comes next.
        allowCommands();
        setCycleSteps(defaultCycleSteps());
        onCycle = nullptr;
        currentFake = nullptr;
    }

    // Stops the service in the pause after the given cycle.
    void stopAfterCycle(int cycle) {
        // The cycle number is captured by value because the hook outlives this call. The stop is
        // sent inside the wait that follows the cycle, so stopAfterCycle(402) gives exactly 402
        // cycles, 401 whole pauses and one that is woken.
        fake.onWait = [cycle](uint32_t) {
            if (cycleNumber >= cycle) serviceControlHandler(kServiceControlStop);
        };
    }

    int run() { return runServiceProcess(fake); }

    // Empty on Windows, where the fixture has no fake interpreter. Comparisons with a list of
    // expected commands therefore stand inside the same condition.
    std::vector<std::string> commands() const {
#ifndef _WIN32
        return interpreter.commands();
#else
        return {};
#endif
    }

    size_t bannerCount() const {
        const std::string text = root.logText();
        const std::string banner = "INFO:  ===== loop run start =====\n";
        size_t count = 0;
        for (size_t at = text.find(banner); at != std::string::npos; at = text.find(banner, at + 1)) ++count;
        return count;
    }

    ProductRootFixture root;
#ifndef _WIN32
    FakeInterpreter interpreter;
#endif
    FakeServicePlatform fake;
};

// The arguments are in another order than the fields: here the wait hint comes before the check
// point, in ServiceStatus after it. Both exit codes are expected to be 0, and the accepted
// controls to be the same in each state, pending and stopped included.
ServiceStatus record(uint32_t state, uint32_t waitHint = 0, uint32_t checkPoint = 0) {
    return ServiceStatus{kServiceWin32OwnProcess, state, kServiceAcceptedControls, 0, 0, checkPoint, waitHint};
}

// The reports of a stop while it is pending: on the request, then once the
// loop has ended.
ServiceStatus stopRequested() { return record(kServiceStopPending, kStopWaitHintMilliseconds, 1); }
ServiceStatus loopEnded() { return record(kServiceStopPending, kStopWaitHintMilliseconds, 2); }

// Compares field by field so that a failure names the field that differs, with the state's name
// added where a bare number would say little.
void expectRecord(const ServiceStatus& actual, const ServiceStatus& expected) {
    EXPECT_EQ(actual.dwServiceType, expected.dwServiceType);
    EXPECT_EQ(actual.dwCurrentState, expected.dwCurrentState) << stateName(actual.dwCurrentState);
    EXPECT_EQ(actual.dwControlsAccepted, expected.dwControlsAccepted);
    EXPECT_EQ(actual.dwWin32ExitCode, expected.dwWin32ExitCode);
    EXPECT_EQ(actual.dwServiceSpecificExitCode, expected.dwServiceSpecificExitCode);
    EXPECT_EQ(actual.dwCheckPoint, expected.dwCheckPoint);
    EXPECT_EQ(actual.dwWaitHint, expected.dwWaitHint);
}

using Events = std::vector<std::string>;

TEST_F(ServiceHost, StartsRunningMakesItsFolderAndStopsAfterTheCycle) {
    stopAfterCycle(1);
    EXPECT_EQ(run(), 0);

    EXPECT_EQ(fake.dispatchedName, L"OvDodedaDadoroduUpdater");
    EXPECT_EQ(fake.registeredName, L"OvDodedaDadoroduUpdater");
    ASSERT_EQ(fake.reports.size(), 4u);
    expectRecord(fake.reports[0], record(kServiceRunning));
    expectRecord(fake.reports[1], stopRequested());
    expectRecord(fake.reports[2], loopEnded());
    expectRecord(fake.reports[3], record(kServiceStopped));
    // The stop is sent from inside the wait, so "report stop pending" stands before "wait 3000,
    // woken". The second pending report comes from the end of the loop, with check point 2.
    EXPECT_EQ(fake.events, (Events{"report running", "cycle 1", "report stop pending", "wait 3000, woken",
                                   "report stop pending", "report stopped"}));
#ifndef _WIN32
    EXPECT_EQ(commands(), std::vector<std::string>{"mkdir \"" + updaterFolder() + "\""});
#endif
    EXPECT_EQ(root.logText(), "INFO:  ===== loop run start =====\n");
}

TEST_F(ServiceHost, UpdateRunsOnTheFirstCycleAndEvery200thAfterIt) {
    stopAfterCycle(402);
    run();
    // With the count at 200 the update runs in cycle 1 and the count starts again; 200 cycles
    // later it is due in cycle 201, then in 401. Cycle 401 leaves the count at 1 and cycle 402 at
    // 2, which is the value checked below.
    EXPECT_EQ(updateCycles, (std::vector<int>{1, 201, 401}));
    EXPECT_EQ(cycleNumber, 402);
    EXPECT_EQ(cycleCount, 2u);
    EXPECT_EQ(bannerCount(), 402u);
    // Every cycle but the last is followed by the whole pause.
    size_t fullPauses = 0;
    for (const std::string& event : fake.events) fullPauses += event == "wait 3000";
    EXPECT_EQ(fullPauses, 401u);
}

TEST_F(ServiceHost, PauseDuringACycleLetsItFinishThenNothingRunsUntilContinue) {
    uint64_t countWhenPaused = 0;
    onCycle = [&](int cycle) {
        if (cycle == 2) {
            serviceControlHandler(kServiceControlPause);
            // Pending while the cycle (a download, a swap) goes on.
            expectRecord(fake.reports.back(), record(kServicePausePending, kPauseWaitHintMilliseconds, 1));
            fake.events.push_back("cycle 2 goes on");
        }
        // Asked for inside the cycle, so the run ends without another wait in the event list.
        if (cycle == 3) serviceControlHandler(kServiceControlStop);
    };
    fake.onWait = [&](uint32_t milliseconds) {
        // The ordinary pause after cycle 1 passes untouched. Only a paused service waits for ever,
        // so the continue is sent exactly when the service is known to be paused.
        if (milliseconds != kWaitForever) return;
        countWhenPaused = cycleCount;
        // Paused is reported by the loop once the cycle has ended.
        expectRecord(fake.reports.back(), record(kServicePaused));
        serviceControlHandler(kServiceControlContinue);
    };
    run();
    EXPECT_EQ(fake.events, (Events{"report running", "cycle 1", "wait 3000", "cycle 2", "report pause pending",
                                   "cycle 2 goes on", "report paused", "report running", "wait forever, woken",
                                   "cycle 3", "report stop pending", "report stop pending", "report stopped"}));
    // The paused cycle had counted itself; the pause added nothing.
    EXPECT_EQ(countWhenPaused, 2u);
    EXPECT_EQ(cycleCount, 3u);
}

TEST_F(ServiceHost, PauseAndStopDuringThePauseTakeEffectAtOnce) {
    fake.onWait = [&](uint32_t milliseconds) {
        if (milliseconds == kWaitForever) {
            // An interrogation is answered with the state as it stands. Of the two "report paused"
            // lines expected below, the first comes from the loop and the second from this
            // request. The continue then leads straight to cycle 2, without the rest of the pause.
            serviceControlHandler(kServiceControlInterrogate);
            serviceControlHandler(kServiceControlContinue);
        } else {
            serviceControlHandler(cycleNumber == 1 ? kServiceControlPause : kServiceControlStop);
        }
    };
    run();
    EXPECT_EQ(fake.events,
              (Events{"report running", "cycle 1", "report pause pending", "wait 3000, woken", "report paused",
                      "report paused", "report running", "wait forever, woken", "cycle 2", "report stop pending",
                      "wait 3000, woken", "report stop pending", "report stopped"}));
}

// Before the cycle under way has ended, a continue or a stop takes the
// pending pause's place: it is never reported paused.
TEST_F(ServiceHost, AContinueOrStopBeforeTheCycleEndsTakesThePendingPausesPlace) {
    struct Case {
        uint32_t control;
        Events events;
    };
    const Case cases[] = {
        {kServiceControlContinue,
         {"report running", "cycle 1", "report pause pending", "report running", "wait 3000", "cycle 2",
          "report stop pending", "report stop pending", "report stopped"}},
        {kServiceControlStop,
         {"report running", "cycle 1", "report pause pending", "report stop pending", "report stop pending",
          "report stopped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        FakeServicePlatform local;
        // The steps write to whatever currentFake points at, so each case has to move it to its
        // own platform before the run. The cycle number goes back to 0 with it, because the hooks
        // choose by number.
        currentFake = &local;
        cycleNumber = 0;
        onCycle = [&c](int cycle) {
            if (cycle == 1) {
                serviceControlHandler(kServiceControlPause);
                serviceControlHandler(kServiceControlPause);  // no second report of a change
                serviceControlHandler(c.control);
            } else {
                // Reached in the continue case only, where a second cycle follows; the stop case
                // ends after cycle 1.
                serviceControlHandler(kServiceControlStop);
            }
        };
        runServiceProcess(local);
        // The second pause is reported as it stands, pending.
        Events expected = c.events;
        // The table lists the pending pause once, at index 2, after "report running" and "cycle
        // 1". The repeated request is answered by one more report of the same kind, which goes in
        // at index 3 for both cases.
        expected.insert(expected.begin() + 3, "report pause pending");
        EXPECT_EQ(local.events, expected);
        for (const ServiceStatus& report : local.reports) EXPECT_NE(report.dwCurrentState, kServicePaused);
        // A continue leaves no pending operation in the record.
        if (c.control == kServiceControlContinue) expectRecord(local.reports.at(3), record(kServiceRunning));
    }
}

TEST_F(ServiceHost, StopDuringACycleLetsTheCycleFinishBeforeStoppedIsReported) {
    onCycle = [&](int cycle) {
        if (cycle != 2) return;
        serviceControlHandler(kServiceControlStop);
        expectRecord(fake.reports.back(), stopRequested());
        // Written after the stop was asked for, so its presence in the log file at the stopped
        // report shows that the cycle ran to its end first.
        logPrint("INFO: still working\n");
    };
    run();
    EXPECT_EQ(fake.events, (Events{"report running", "cycle 1", "wait 3000", "cycle 2", "report stop pending",
                                   "report stop pending", "report stopped"}));
    expectRecord(fake.reports.back(), record(kServiceStopped));
    EXPECT_EQ(cycleCount, 2u);
    // The log was complete on disk when the stop was reported.
    EXPECT_EQ(fake.logAtStoppedReport,
              "INFO:  ===== loop run start =====\nINFO:  ===== loop run start =====\nINFO: still working\n");
}

TEST_F(ServiceHost, ShutdownAndStopWhilePausedEndTheLoopAtOnce) {
    struct Case {
        uint32_t control;
        Events events;
    };
    const Case cases[] = {
        {kServiceControlStop,
         {"report running", "cycle 1", "report pause pending", "report paused", "report stop pending",
          "wait forever, woken", "report stop pending", "report stopped"}},
        // A shutdown waits for no client: the loop's end reports stopped.
        {kServiceControlShutdown,
         {"report running", "cycle 1", "report pause pending", "report paused", "report stop pending",
          "wait forever, woken", "report stopped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        FakeServicePlatform local;
        currentFake = &local;
        cycleNumber = 0;
        // Pauses in whatever cycle runs. There is only one, since the request that comes during
        // the pause ends the loop.
        onCycle = [](int) { serviceControlHandler(kServiceControlPause); };
        local.onWait = [&c](uint32_t milliseconds) {
            if (milliseconds == kWaitForever) serviceControlHandler(c.control);
        };
        runServiceProcess(local);
        EXPECT_EQ(local.events, c.events);
        EXPECT_EQ(local.hintsOutlasted, std::vector<std::string>{});
        expectRecord(local.reports.back(), record(kServiceStopped));
    }
}

TEST_F(ServiceHost, RequestsThatChangeNothingAreReportedAndLeaveThePauseWhole) {
    onCycle = [&](int cycle) {
        if (cycle == 1) {
            serviceControlHandler(kServiceControlInterrogate);
            serviceControlHandler(kServiceControlContinue);
            // Each of these three requests leaves the service running and is answered by one
            // report, hence the three "report running" lines before an undisturbed "wait 3000".
            serviceControlHandler(200);  // a code of no meaning here
        }
        if (cycle == 2) {
            serviceControlHandler(kServiceControlStop);
            // Nothing brings a stopping service back.
            serviceControlHandler(kServiceControlContinue);
            // The four requests of this cycle give four pending reports, all with check point 1:
            // repeated answers do not count as progress. The fifth pending report is the loop's
            // end, with check point 2.
            serviceControlHandler(kServiceControlPause);
            serviceControlHandler(kServiceControlInterrogate);
        }
    };
    run();
    EXPECT_EQ(fake.events,
              (Events{"report running", "cycle 1", "report running", "report running", "report running", "wait 3000",
                      "cycle 2", "report stop pending", "report stop pending", "report stop pending",
                      "report stop pending", "report stop pending", "report stopped"}));
    // Leaves out the first report and the last two. Of the ten reports, indexes 1 to 7 are checked
    // here; 8 is the loop's end, checked below, and 9 is the stop. Adding 2 to i instead of taking
    // 2 from the size keeps the unsigned arithmetic from wrapping round.
    for (size_t i = 1; i + 2 < fake.reports.size(); ++i) {
        const bool stopping = fake.reports[i].dwCurrentState == kServiceStopPending;
        expectRecord(fake.reports[i], stopping ? stopRequested() : record(kServiceRunning));
    }
    expectRecord(fake.reports[fake.reports.size() - 2], loopEnded());
}

TEST_F(ServiceHost, StopEndsTheClientBeforeStoppedIsReported) {
    FakeSessionPlatform sessions;
    const ScopedSessionPlatform sessionsInPlace(sessions);
    const char* client = "\"C:/Client/Zintrex Dodeda Capture.exe\"";
    onCycle = [client](int cycle) {
        if (cycle == 1) startProcess(client, "C:/Client");
    };
    std::vector<std::string> callsAtStoppedReport;
    // A copy of the calls made up to the stopped report. Calls made later would not be in it, so
    // the two checks on its end prove that the client was ended before the report and not just at
    // some time during the run.
    fake.atStoppedReport = [&] { callsAtStoppedReport = sessions.calls; };
    stopAfterCycle(2);
    run();

    ASSERT_GE(callsAtStoppedReport.size(), 2u);
    EXPECT_EQ(callsAtStoppedReport[callsAtStoppedReport.size() - 2], "TerminateProcess process1 5000");
    EXPECT_EQ(callsAtStoppedReport.back(), "CloseHandle process1");
    // The job goes with the service's process.
    EXPECT_TRUE(sessions.openHandles() == std::set<std::string>{"job1"});
    // 36 is the length of the expected line with its newline, so this asks for that line to be the
    // very last in the log when the stop is reported.
    EXPECT_EQ(fake.logAtStoppedReport.substr(fake.logAtStoppedReport.size() - 36),
              "INFO: client ended with the service\n");
}

TEST_F(ServiceHost, AStopIsAnsweredWhileTheServiceThreadIsInsideASlowStart) {
    // The client's creation takes long (a loaded machine, an antivirus
    // looking at the executable); the dispatcher's thread asks for a stop
    // meanwhile and must not wait for it.
    FakeSessionPlatform sessions;
    const ScopedSessionPlatform sessionsInPlace(sessions);
    std::promise<void> creating;
    std::promise<void> finishCreating;
    // Shared so that the hook can hold a copy of its own; a plain future can only be moved.
    std::shared_future<void> mayFinish = finishCreating.get_future().share();
    // Runs on the service thread in the middle of startProcess. It first lets the dispatcher
    // thread go ahead, then holds the start open until that thread has its answer.
    sessions.duringCreate = [&creating, mayFinish] {
        creating.set_value();
        mayFinish.wait();
    };
    bool answered = false;
    ServiceStatus answer{};
    onCycle = [&](int cycle) {
        if (cycle != 1) return;
        std::thread dispatcher([&] {
            creating.get_future().wait();
            // The handler gets a thread of its own so that the wait for it can have a limit.
            auto handled = std::async(std::launch::async, [] { serviceControlHandler(kServiceControlStop); });
            // A generous bound: it only keeps a deadlock from hanging the test.
            answered = handled.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
            // Taken while the client's creation is still held up, so it is the handler's own
            // report and cannot come from the service thread.
            answer = fake.reports.back();
            // Has to come before handled goes out of scope, because the future of std::async waits
            // for its task when it is destroyed. A handler stuck behind the start is released
            // here, so the test fails and does not hang.
            finishCreating.set_value();
        });
        startProcess("\"C:/Client/Zintrex Dodeda Capture.exe\"", "C:/Client");
        dispatcher.join();
    };
    run();
    EXPECT_TRUE(answered);
    expectRecord(answer, stopRequested());
    // The loop's end, then the client's end: each a step of the stop.
    EXPECT_EQ(fake.events, (Events{"report running", "cycle 1", "report stop pending", "report stop pending",
                                   "report stop pending", "report stopped"}));
}

#ifndef _WIN32
TEST_F(ServiceHost, StopEndsTheCommandUnderWayAndNoCommandStartsAfterIt) {
    interpreter.addRule({"slow download", "", 0, -1, 60});
    int32_t slowStatus = 0, laterStatus = 0;
    bool laterPipe = true;
    double slowSeconds = 0;
    onCycle = [&](int cycle) {
        if (cycle != 1) return;
        // The dispatcher thread's request, once the command runs.
        std::thread dispatcher([this] {
            // The first command is the mkdir of the start, so two commands mean that the download
            // is running. 400 rounds of 50 ms limit the wait to about 20 seconds, after which the
            // stop is sent anyway.
            for (int i = 0; i < 400 && commands().size() < 2; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            serviceControlHandler(kServiceControlStop);
        });
        const auto start = std::chrono::steady_clock::now();
        slowStatus = runCommand("curl slow download");
        slowSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        dispatcher.join();
        // Still in the cycle that was told to stop: the command is refused with -1 and the pipe
        // with null, and neither appears in the interpreter's list below.
        laterStatus = runCommand("rmdir /s /q later");
        CommandPipe* pipe = openCommandPipe("tasklist later");
        laterPipe = pipe != nullptr;
        if (pipe != nullptr) closeCommandPipe(pipe);
    };
    run();
    EXPECT_NE(slowStatus, 0);
    EXPECT_LT(slowSeconds, 10.0);
    EXPECT_EQ(laterStatus, -1);
    EXPECT_FALSE(laterPipe);
    EXPECT_EQ(commands(), (std::vector<std::string>{"mkdir \"" + updaterFolder() + "\"", "curl slow download"}));
    EXPECT_EQ(fake.events,
              (Events{"report running", "cycle 1", "report stop pending", "report stop pending", "report stopped"}));
    // A new start runs commands again.
    fake.onWait = nullptr;
    // The cycle number goes on from the first run, so the first cycle of this run is number 2. The
    // hook above does nothing for it, and the stop follows in the wait after it.
    stopAfterCycle(2);
    run();
    EXPECT_EQ(commands().back(), "mkdir \"" + updaterFolder() + "\"");
}
#endif

#ifndef _WIN32
TEST_F(ServiceHost, ShutdownEndsTheCommandUnderWayReportsStoppedLastAndWaitsForNoClient) {
    interpreter.addRule({"slow download", "", 0, -1, 60});
    FakeSessionPlatform sessions;
    const ScopedSessionPlatform sessionsInPlace(sessions);
    const char* client = "\"C:/Client/Zintrex Dodeda Capture.exe\"";
    bool answered = false;
    ServiceStatus answer{};
    int32_t slowStatus = 0;
    double slowSeconds = 0;
    onCycle = [&](int cycle) {
        if (cycle != 1) return;
        startProcess(client, "C:/Client");
        std::thread dispatcher([&] {
            for (int i = 0; i < 400 && commands().size() < 2; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            auto handled = std::async(std::launch::async, [] { serviceControlHandler(kServiceControlShutdown); });
            answered = handled.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
            // Reported by the handler itself, before it returned.
            answer = fake.reports.back();
            // Written by the dispatcher thread after the handler has returned, while the service
            // thread may still be ending the command. It must be in the file when the stop is
            // reported.
            logPrint("INFO: after the shutdown request\n");
        });
        const auto start = std::chrono::steady_clock::now();
        slowStatus = runCommand("curl slow download");
        slowSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        dispatcher.join();
    };
    run();
    EXPECT_TRUE(answered);
    expectRecord(answer, record(kServiceStopPending, kShutdownWaitHintMilliseconds, 1));
    // The command was ended, not waited for (it would take a minute).
    EXPECT_EQ(slowStatus, -1);
    EXPECT_LT(slowSeconds, 30.0);
    // The service thread reports stopped as its last act, with the log
    // written out; the client is left to its job, which ends it with the
    // service's process, ended at once.
    EXPECT_EQ(fake.events, (Events{"report running", "cycle 1", "report stop pending", "report stopped"}));
    // The file holds the same text after the run as it did at the stopped report, so nothing was
    // logged after it.
    EXPECT_EQ(fake.logAtStoppedReport, readTextModeFile(logPath()));
    EXPECT_NE(fake.logAtStoppedReport.find("INFO: after the shutdown request\n"), std::string::npos);
    for (const std::string& call : sessions.calls) EXPECT_EQ(call.find("TerminateProcess"), std::string::npos);
    EXPECT_EQ(fake.endedWith, std::vector<uint32_t>{0});
    // Plays the end of the service's process. The client ends only now, through its job, which is
    // why no call to TerminateProcess was expected above.
    sessions.endServiceProcess();
    EXPECT_TRUE(sessions.hasEnded("process1"));
}

namespace {

// The old build installed and a new build made beside it, as an update
// leaves them just before its swap.
SwapRecord prepareSwap(int files) {
    fs::remove_all(clientFolder());
    fs::remove_all(newBuildFolder());
    fs::remove_all(setAsideFolder());
    for (int i = 0; i < files; ++i) {
        const std::string name = "/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".dll";
        writeFile(clientFolder() + name, "old");
        writeFile(newBuildFolder() + name, "new");
    }
    return swapRecordFor("2.0@test", "2.0", "id");
}

// One file stands for the whole build, because the swap renames folders as a whole: it holds "old"
// or "new". prepareSwap makes it only when asked for at least four files.
std::string buildIn(const std::string& folder) {
    const std::string text = readFile(folder + "/d3/f3.dll");
    return text;
}

// Counted from 1, as movesMade is raised before the comparison. -1 is never reached and so means
// no shutdown.
int shutdownAtMove = -1;
int movesMade = 0;
// The event is added before the shutdown is sent, and the rename asked for is still carried out. A
// move that stands after "report stop pending" in the event list is therefore one that was begun
// after the shutdown.
bool countedMove(const files::Path& from, const files::Path& to) {
    currentFake->events.push_back("move");
    if (++movesMade == shutdownAtMove) serviceControlHandler(kServiceControlShutdown);
    return moveWithoutReplacing(from, to);
}

}  // namespace

TEST_F(ServiceHost, AShutdownDuringASwapStopsBeforeTheNextStepAndTheNextStartMakesOneBuildWhole) {
    Tuning values;
    values.moveRetryFirstMilliseconds = 1;
    const ScopedTuning lowered(values);
    struct Case {
        const char* what;
        int shutdownAtMove;
        const char* build;  // in the client folder after the next start
    };
    // At the first rename: the new build is not renamed in, the next start
    // puts the old one back. At the second: the swap is complete, and the
    // set-aside build's removal is left to the next start.
    for (const Case& c : {Case{"between the renames", 1, "old"}, Case{"before the removal", 2, "new"}}) {
        SCOPED_TRACE(c.what);
        FakeServicePlatform local;
        currentFake = &local;
        cycleNumber = 0;
        shutdownAtMove = c.shutdownAtMove;
        movesMade = 0;
        onCycle = [](int cycle) {
            if (cycle != 1) {
                // A second cycle means that the planned shutdown never came. The stop ends the
                // loop so that the case fails and does not run on.
                ADD_FAILURE() << "no shutdown";
                serviceControlHandler(kServiceControlStop);
                return;
            }
            const SwapRecord record = prepareSwap(600);
            // finishUpdate runs only after a complete swap. With the shutdown at the first rename
            // the swap does not complete and this is skipped; at the second it is called, but must
            // leave the set-aside build where it is.
            if (swapFolders(record, countedMove) == SwapOutcome::Swapped) finishUpdate(record);
            logPrint("INFO: the cycle goes on\n");
        };
        runServiceProcess(local);
        const auto shutdown = std::find(local.events.begin(), local.events.end(), "report stop pending");
        ASSERT_NE(shutdown, local.events.end());
        // Counts from the first pending report onwards, so the rename during which the shutdown
        // came is not included.
        EXPECT_EQ(std::count(shutdown, local.events.end(), "move"), 0);
        EXPECT_EQ(local.events.back(), "report stopped");
        EXPECT_EQ(local.logAtStoppedReport, readTextModeFile(logPath()));
        EXPECT_EQ(local.endedWith, std::vector<uint32_t>{0});
        // The record makes the point safe.
        EXPECT_TRUE(fs::exists(swapRecordPath()));
        EXPECT_TRUE(fs::exists(setAsideFolder()));

        // A fresh platform over the same folders plays the next start of the service. Its one
        // cycle asks for a stop and does nothing to the folders, so what the checks below find is
        // the work of the start's recovery.
        FakeServicePlatform next;
        currentFake = &next;
        cycleNumber = 0;
        onCycle = [](int cycle) {
            if (cycle == 1) serviceControlHandler(kServiceControlStop);
        };
        runServiceProcess(next);
        EXPECT_EQ(buildIn(clientFolder()), c.build);
        EXPECT_FALSE(fs::exists(newBuildFolder()));
        EXPECT_FALSE(fs::exists(setAsideFolder()));
        EXPECT_FALSE(fs::exists(swapRecordPath()));
        shutdownAtMove = -1;
    }
    // The local platforms are gone, so the pointer goes back to the fixture's own.
    currentFake = &fake;
}

namespace {

// A flush slow enough that two in a row outlast the wait hint, and a
// removal whose every few hundred entries take nearly as long.
uint32_t slowStepMilliseconds = 0;
std::string stopAtStep;
uint32_t controlAtStep = kServiceControlStop;
int flushes = 0;
int removalSteps = 0;
// The request is sent before the sleep, so the whole slow step lies inside the pending state. It
// is sent again at each flush, and each of those must be harmless. The empty error code means
// success.
std::error_code slowFlush(const files::Path& /*folder*/) {
    ++flushes;
    if (stopAtStep == "flush") serviceControlHandler(controlAtStep);
    std::this_thread::sleep_for(std::chrono::milliseconds(slowStepMilliseconds));
    return {};
}
// Only the step named "removal-step" is slowed down and counted; other step names pass without
// delay. The request goes out before the sleep, as in slowFlush.
void slowStep(const char* step) {
    if (std::string(step) != "removal-step") return;
    ++removalSteps;
    if (stopAtStep == "removal") serviceControlHandler(controlAtStep);
    std::this_thread::sleep_for(std::chrono::milliseconds(slowStepMilliseconds));
}

}  // namespace

TEST_F(ServiceHost, AStopOrPauseDuringAnUpdateSeesEveryLongStepWithinTheWaitHint) {
    struct Case {
        const char* what;
        const char* at;
        uint32_t control;
        uint32_t pending;
    };
    const Case cases[] = {
        {"a stop during a slow removal", "removal", kServiceControlStop, kServiceStopPending},
        {"a stop during slow flushes", "flush", kServiceControlStop, kServiceStopPending},
        {"a pause during an update", "flush", kServiceControlPause, kServicePausePending},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tuning values;
        values.moveRetryFirstMilliseconds = 5;
        values.moveTryMilliseconds = 40;
        values.stopWaitHintMilliseconds = 100;
        values.flushVolume = slowFlush;
        values.stepReached = slowStep;
        const ScopedTuning lowered(values);
        // One step of 70 ms stays within the stop hint of 100 ms, but two without a report between
        // them take 140 ms and land in hintsOutlasted. So a step that forgets to report is noticed
        // in the stop cases.
        slowStepMilliseconds = 70;
        stopAtStep = c.at;
        controlAtStep = c.control;
        flushes = removalSteps = 0;
        FakeServicePlatform local;
        currentFake = &local;
        cycleNumber = 0;
        onCycle = [](int cycle) {
            if (cycle != 1) {
                serviceControlHandler(kServiceControlStop);
                return;
            }
            const SwapRecord record = prepareSwap(3000);
            SwapPlan plan;
            // The planned size of 3 is the length of "new", the text that prepareSwap wrote to
            // this file.
            plan.files.push_back(PlannedFile{"d3/f3.dll", 3});
            if (!flushNewBuild(newBuildFolder(), plan)) ADD_FAILURE() << "no flush";
            if (swapFolders(record, moveWithoutReplacing) == SwapOutcome::Swapped) finishUpdate(record);
        };
        local.onWait = [&local, &c](uint32_t) {
            // Only the pause case gets this far: its update ends, the service reports paused, and
            // this stop lets the run finish. The stop cases leave the loop by themselves.
            if (c.control == kServiceControlPause && serviceStatus().dwCurrentState == kServicePaused) {
                local.handler(kServiceControlStop);
            }
        };
        runServiceProcess(local);
        EXPECT_EQ(local.hintsOutlasted, std::vector<std::string>{});
        // The update went on to its end, every step reported.
        EXPECT_EQ(buildIn(clientFolder()), "new");
        EXPECT_FALSE(fs::exists(setAsideFolder()));
        EXPECT_GE(flushes, 2);
        EXPECT_GE(removalSteps, 8);
        std::vector<uint32_t> checkPoints;
        // Takes only the reports of the state under test. In the pause case the later stop has
        // pending reports too, with check points of their own, which would break the rising order
        // checked below.
        for (const ServiceStatus& report : local.reports) {
            if (report.dwCurrentState == c.pending) checkPoints.push_back(report.dwCheckPoint);
        }
        // Advanced at every step (a report asked for by both threads at
        // once may carry the same one twice).
        ASSERT_GT(checkPoints.size(), 8u);
        for (size_t i = 1; i < checkPoints.size(); ++i) EXPECT_GE(checkPoints[i], checkPoints[i - 1]);
        EXPECT_GT(checkPoints.back(), 8u);
        if (c.control == kServiceControlPause) {
            for (const ServiceStatus& report : local.reports) {
                if (report.dwCurrentState == kServicePausePending) {
                    EXPECT_EQ(report.dwWaitHint, kPauseWaitHintMilliseconds);
                }
            }
        }
        expectRecord(local.reports.back(), record(kServiceStopped));
        // An empty name matches neither step, so the hooks send no request until the next case
        // sets one.
        stopAtStep.clear();
    }
    currentFake = &fake;
}

TEST_F(ServiceHost, AShutdownEndsTheProcessOnceTheServiceThreadHasWrittenItsLogAndReportedStopped) {
    // The wait for the service's main routine answers that it has not ended. The process must be
    // ended all the same, once and with exit code 0.
    fake.serviceMainEnded = false;
    onCycle = [](int cycle) {
        if (cycle != 1) return;
        serviceControlHandler(kServiceControlShutdown);
        logPrint("INFO: still swapping\n");
    };
    run();
    EXPECT_EQ(fake.endedWith, std::vector<uint32_t>{0});
    EXPECT_EQ(fake.logAtStoppedReport, "INFO:  ===== loop run start =====\nINFO: still swapping\n");
}
#endif

TEST_F(ServiceHost, NothingIsReportedAfterTheFinalStop) {
    // A request that the dispatcher hands over while the stop is being
    // reported runs once the record is free; the status handle is spent by
    // then.
    stopAfterCycle(1);
    run();
    const size_t reports = fake.reports.size();
    ASSERT_EQ(fake.reports.back().dwCurrentState, kServiceStopped);
    // While the service runs, each of these is answered by at least one report, so an unchanged
    // number of reports shows that the handler now keeps silent.
    for (const uint32_t control : {kServiceControlInterrogate, kServiceControlContinue, kServiceControlStop}) {
        serviceControlHandler(control);
    }
    EXPECT_EQ(fake.reports.size(), reports);
    EXPECT_EQ(serviceStatus().dwCurrentState, kServiceStopped);
}

TEST_F(ServiceHost, FailedStartsLeaveNoTrace) {
    struct Case {
        const char* name;
        bool dispatcherFails, registrationFails, firstReportFails;
        size_t reports;
    };
    const Case cases[] = {
        {"outside the service control manager", true, false, false, 0},
        {"registration fails", false, true, false, 0},
        {"first report fails", false, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServicePlatform local;
        currentFake = &local;
        local.dispatcherFails = c.dispatcherFails;
        local.registrationFails = c.registrationFails;
        local.firstReportFails = c.firstReportFails;
        // The result is 0 for each kind of failed start, so a caller cannot tell them from a
        // normal run by it. What sets them apart from one is that no cycle ran, no log was made
        // and no command was started.
        EXPECT_EQ(runServiceProcess(local), 0);
        EXPECT_EQ(local.reports.size(), c.reports);
        EXPECT_EQ(cycleNumber, 0);
        EXPECT_EQ(logStream, nullptr);
        EXPECT_FALSE(fs::exists(logPath()));
        EXPECT_TRUE(commands().empty());
    }
}

}  // namespace
