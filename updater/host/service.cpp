#include "service.h"

#include <atomic>
#include <cstdio>

#include "client_supervision.h"
#include "command_runner.h"
#include "log.h"
#include "product_config.h"
#include "session_launcher.h"
#include "stop_progress.h"
#include "swap_recovery.h"
#include "tuning.h"
#include "update_procedure.h"

uint64_t cycleCount = 200;

namespace {

ServicePlatform* platform = nullptr;
std::atomic<ServiceStatusHandle> statusHandle{nullptr};

// The fields of the status record that change, each a whole 32-bit value:
// the control handler writes them without waiting for anything, the loop
// reads them afresh at every test.
std::atomic<uint32_t> currentState{kServiceRunning};
std::atomic<uint32_t> checkPoint{0};
std::atomic<uint32_t> waitHint{0};
// A stop's wait hint, fixed at the start with the bounds in force: the
// handler reads no more than an atomic value.
std::atomic<uint32_t> stopHint{kStopWaitHintMilliseconds};

// The reports. Both threads report, and the handler may not wait for the
// service thread, which may be inside SetServiceStatus: a report asked for
// while another is being made is made by that other thread, with the record
// as it then stands, once its own call returns. So the last report always
// carries the last change, and nothing is reported after the final stop.
std::atomic<bool> reportWanted{false};
std::atomic<bool> reporting{false};
std::atomic<bool> finalReported{false};

CycleSteps cycleSteps = defaultCycleSteps();

ServiceStatus statusRecord() {
    const uint32_t state = currentState.load();
    // "The value is not valid and should be zero when the service does not
    // have a start, stop, pause, or continue operation pending."
    const bool pending = state == kServiceStopPending || state == kServicePausePending;
    return ServiceStatus{
        kServiceWin32OwnProcess,      state, kServiceAcceptedControls, 0, 0, pending ? checkPoint.load() : 0,
        pending ? waitHint.load() : 0};
}

// False only when a report made by this call failed.
bool reportStatus() {
    bool ok = true;
    reportWanted.store(true);
    while (!reporting.exchange(true)) {
        while (reportWanted.exchange(false)) {
            if (finalReported.load()) break;
            const ServiceStatus record = statusRecord();
            // The stopped report is the last one the status handle takes.
            if (record.dwCurrentState == kServiceStopped) finalReported.store(true);
            if (!platform->reportStatus(statusHandle.load(), record)) ok = false;
        }
        reporting.store(false);
        // A request that came between the last look and the hand-back is
        // reported here, unless another thread has taken it on.
        if (!reportWanted.load()) break;
    }
    return ok;
}

bool stopRequested(uint32_t state) { return state == kServiceStopPending || state == kServiceStopped; }

// The pause after a cycle; a pause or stop request ends it at once.
void pauseAfterCycle() {
    const uint64_t start = platform->monotonicMilliseconds();
    for (;;) {
        if (currentState.load() != kServiceRunning) return;
        const uint64_t elapsed = platform->monotonicMilliseconds() - start;
        const uint32_t pause = tuning().cyclePauseMilliseconds;
        if (elapsed >= pause) return;
        platform->waitForWake(static_cast<uint32_t>(pause - elapsed));
    }
}

// Runs cycles while running and sleeps while paused, until a stop. A pause
// asked for during a cycle is in force, and reported, once that cycle has
// ended; a continue that comes first leaves the service running.
void runLoop() {
    for (;;) {
        const uint32_t state = currentState.load();
        if (stopRequested(state)) return;
        if (state == kServiceRunning) {
            loopRun();
            pauseAfterCycle();
        } else if (state == kServicePausePending) {
            uint32_t pending = kServicePausePending;
            if (currentState.compare_exchange_strong(pending, kServicePaused)) reportStatus();
        } else {
            platform->waitForWake(kWaitForever);
        }
    }
}

// The host's word to the long steps of a stop or a pause
// (stop_progress.h): "the service should increment this value periodically
// to report its progress during a lengthy start, stop, pause, or continue
// operation".
void reportStopStep() {
    if (platform == nullptr || statusHandle.load() == nullptr) return;
    const uint32_t state = currentState.load();
    if (state != kServiceStopPending && state != kServicePausePending) return;
    checkPoint.fetch_add(1);
    reportStatus();
}

}  // namespace

uint32_t stopWaitHintMilliseconds() {
    const uint32_t least = tuning().stopWaitHintMilliseconds;
    const uint32_t step = longestMoveMilliseconds();
    return step > least ? step : least;
}

void superviseClient() {
    // A swap that could not be undone at once leaves part of each build in
    // the client folder: the client starts only from a whole one.
    if (settleBeforeClientStart() == Settlement::Unsettled) return;
    ensureClientRunning();
}

CycleSteps defaultCycleSteps() { return CycleSteps{superviseClient, runUpdate, retryCutDownload}; }

void setCycleSteps(const CycleSteps& steps) { cycleSteps = steps; }

ServiceStatus serviceStatus() { return statusRecord(); }

int runServiceProcess(ServicePlatform& servicePlatform) {
    platform = &servicePlatform;
    // Outside the service control manager this fails at once; nothing else
    // is done then.
    platform->startDispatcher(kServiceName, serviceMain);
    // After a shutdown the service thread has written its log out and
    // reported stopped as its last act. "If you do not know the state of all
    // threads in your process, it is better to call TerminateProcess than
    // ExitProcess": the process ends without any DLL's detach code, once
    // the thread has returned or its moment has passed.
    if (shutdownUnderWay()) {
        platform->waitForServiceMainEnd(kShutdownWindDownMilliseconds);
        platform->endProcess(0);
    }
    return 0;
}

void serviceMain(uint32_t /*argc*/, wchar_t** /*argv*/) {
    currentState.store(kServiceRunning);
    checkPoint.store(0);
    waitHint.store(0);
    markShutdownUnderWay(false);
    installStopProgressReporter(reportStopStep);
    stopHint.store(stopWaitHintMilliseconds());
    reportWanted.store(false);
    reporting.store(false);
    finalReported.store(false);
    statusHandle.store(nullptr);
    allowCommands();
    forgetPendingDownload();
    const ServiceStatusHandle handle = platform->registerControlHandler(kServiceName, serviceControlHandler);
    if (handle == nullptr) return;
    statusHandle.store(handle);
    if (!reportStatus()) return;

    // The folder holds the log; when it exists already the command fails
    // without effect.
    char quotedFolder[2000];
    formatBounded(quotedFolder, sizeof quotedFolder, "\"%s\"", updaterFolder().c_str());
    makeDir(quotedFolder);
    openLog();
    // Before the first cycle can start the client from a half-swapped folder.
    settleInterruptedUpdate();

    runLoop();

    if (!shutdownUnderWay()) {
        // The last cycle has wound down; the stop goes on with the client,
        // which its job would end only with the service's process. At a
        // shutdown the users' programs are ending with the system, and the
        // clients' jobs end them with this process.
        checkPoint.fetch_add(1);
        reportStatus();
        endStartedClients();
    }

    // The log is complete before the service control manager may let the
    // process end: "Do not attempt to perform any additional work after
    // calling SetServiceStatus with SERVICE_STOPPED". The stopped report
    // is this thread's last act.
    if (logStream != nullptr) std::fflush(logStream);
    checkPoint.store(0);
    waitHint.store(0);
    currentState.store(kServiceStopped);
    reportStatus();
}

void serviceControlHandler(uint32_t control) {
    // "The control handler function is intended to receive notification and
    // return immediately ... a control handler should avoid operations that
    // might block, such as taking a lock." So it only changes the record,
    // cancels the command under way (which never waits: RunningCommands),
    // reports (or leaves the report to a thread already reporting) and
    // wakes the loop.
    const uint32_t before = currentState.load();
    // The stopped report was the last one the status handle takes.
    if (before == kServiceStopped) return;
    // Once a stop is under way no request brings the service back.
    if (!stopRequested(before)) {
        switch (control) {
            case kServiceControlStop:
                // The command under way ends now and none starts after it,
                // so the cycle under way winds down at once (an update in
                // progress fails its step and is abandoned); the loop then
                // ends the client and reports the stop.
                checkPoint.store(1);
                waitHint.store(stopHint.load());
                currentState.store(kServiceStopPending);
                cancelCommands();
                break;
            case kServiceControlShutdown:
                // "The SERVICE_CONTROL_SHUTDOWN control code should only be
                // processed by services that must absolutely clean up during
                // shutdown, because there is a limited time (about 20
                // seconds) available for service shutdown." Nothing here
                // must: the command under way ends, a swap stops before its
                // next move, the service thread reports stopped once it has
                // written its log out, and the clients end with this process
                // (their jobs).
                markShutdownUnderWay(true);
                checkPoint.store(1);
                waitHint.store(kShutdownWaitHintMilliseconds);
                currentState.store(kServiceStopPending);
                cancelCommands();
                break;
            case kServiceControlPause:
                // The cycle under way (a download, a swap) goes on: paused
                // is reported by the loop once it has ended.
                if (before == kServiceRunning) {
                    checkPoint.store(1);
                    waitHint.store(kPauseWaitHintMilliseconds);
                    currentState.store(kServicePausePending);
                }
                break;
            case kServiceControlContinue: currentState.store(kServiceRunning); break;
            default: break;
        }
    }
    const uint32_t after = currentState.load();
    reportStatus();
    if (after != before) platform->wake();
}

void loopRun() {
    logPrint("INFO:  ===== loop run start =====\n");
    cycleSteps.superviseClient();
    if (cycleCount == 200) {
        cycleCount = 0;
        cycleSteps.runUpdate();
    } else if (cycleSteps.retryDownload != nullptr) {
        cycleSteps.retryDownload();
    }
    ++cycleCount;
    if (logStream != nullptr) std::fflush(logStream);
    rotateLogIfNeeded();
}
