#include "service.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "client_supervision.h"
#include "command_runner.h"
#include "log.h"
#include "product_config.h"
#include "session_launcher.h"
#include "swap_recovery.h"
#include "update_procedure.h"

uint64_t cycleCount = 200;
uint32_t cyclePauseMilliseconds = kCyclePauseMilliseconds;

namespace {

ServicePlatform* platform = nullptr;
std::atomic<ServiceStatusHandle> statusHandle{nullptr};

// The record is changed and reported under one lock by both threads, so
// that reports reach the service control manager in the order the state
// changed and nothing is reported after the final stop.
std::mutex statusLock;
ServiceStatus status{};

CycleSteps cycleSteps = defaultCycleSteps();

bool reportLocked() { return platform->reportStatus(statusHandle.load(), status); }

uint32_t currentState() {
    std::lock_guard<std::mutex> lock(statusLock);
    return status.dwCurrentState;
}

bool stopRequested(uint32_t state) { return state == kServiceStopPending || state == kServiceStopped; }

// The pause after a cycle; a pause or stop request ends it at once.
void pauseAfterCycle() {
    const uint64_t start = platform->monotonicMilliseconds();
    for (;;) {
        if (currentState() != kServiceRunning) return;
        const uint64_t elapsed = platform->monotonicMilliseconds() - start;
        if (elapsed >= cyclePauseMilliseconds) return;
        platform->waitForWake(static_cast<uint32_t>(cyclePauseMilliseconds - elapsed));
    }
}

// Runs cycles while running and sleeps while paused, until a stop.
void runLoop() {
    for (;;) {
        const uint32_t state = currentState();
        if (stopRequested(state)) return;
        if (state == kServiceRunning) {
            loopRun();
            pauseAfterCycle();
        } else {
            platform->waitForWake(kWaitForever);
        }
    }
}

}  // namespace

CycleSteps defaultCycleSteps() { return CycleSteps{ensureClientRunning, runUpdate}; }

void setCycleSteps(const CycleSteps& steps) { cycleSteps = steps; }

ServiceStatus serviceStatus() {
    std::lock_guard<std::mutex> lock(statusLock);
    return status;
}

int runServiceProcess(ServicePlatform& servicePlatform) {
    platform = &servicePlatform;
    // Outside the service control manager this fails at once; nothing else
    // is done then.
    platform->startDispatcher(kServiceName, serviceMain);
    return 0;
}

void serviceMain(uint32_t /*argc*/, wchar_t** /*argv*/) {
    {
        std::lock_guard<std::mutex> lock(statusLock);
        status = ServiceStatus{kServiceWin32OwnProcess, kServiceRunning, kServiceAcceptedControls, 0, 0, 0, 0};
    }
    statusHandle.store(nullptr);
    allowCommands();
    const ServiceStatusHandle handle = platform->registerControlHandler(kServiceName, serviceControlHandler);
    if (handle == nullptr) return;
    statusHandle.store(handle);
    {
        std::lock_guard<std::mutex> lock(statusLock);
        if (!reportLocked()) return;
    }

    // The folder holds the log; when it exists already the command fails
    // without effect.
    char quotedFolder[2000];
    formatBounded(quotedFolder, sizeof quotedFolder, "\"%s\"", updaterFolder().c_str());
    makeDir(quotedFolder);
    openLog();
    // Before the first cycle can start the client from a half-swapped folder.
    settleInterruptedUpdate();

    runLoop();

    // The last cycle has wound down; the stop goes on with the client,
    // which the job may not hold (it runs in another session).
    {
        std::lock_guard<std::mutex> lock(statusLock);
        ++status.dwCheckPoint;
        reportLocked();
    }
    endStartedClients();

    // The log is complete before the service control manager may let the
    // process end.
    if (logStream != nullptr) std::fflush(logStream);
    std::lock_guard<std::mutex> lock(statusLock);
    status.dwCurrentState = kServiceStopped;
    status.dwCheckPoint = 0;
    status.dwWaitHint = 0;
    reportLocked();
}

void serviceControlHandler(uint32_t control) {
    std::lock_guard<std::mutex> lock(statusLock);
    const uint32_t before = status.dwCurrentState;
    // The stopped report was the last one the status handle takes: a
    // request that waited for the record meanwhile is not answered.
    if (before == kServiceStopped) return;
    // Once a stop is under way no request brings the service back.
    if (!stopRequested(before)) {
        switch (control) {
            case kServiceControlStop:
            case kServiceControlShutdown:
                // The command under way ends now and none starts after it,
                // so the cycle under way winds down at once (an update in
                // progress fails its step and is abandoned); the loop then
                // ends the client and reports the stop.
                status.dwCurrentState = kServiceStopPending;
                status.dwCheckPoint = 1;
                status.dwWaitHint = kStopWaitHintMilliseconds;
                cancelCommands();
                break;
            case kServiceControlPause:
                status.dwCurrentState = kServicePaused;
                break;
            case kServiceControlContinue:
                status.dwCurrentState = kServiceRunning;
                break;
            default:
                break;
        }
    }
    reportLocked();
    if (status.dwCurrentState != before) platform->wake();
}

void loopRun() {
    logPrint("INFO:  ===== loop run start =====\n");
    cycleSteps.ensureClientRunning();
    if (cycleCount == 200) {
        cycleCount = 0;
        cycleSteps.runUpdate();
    }
    ++cycleCount;
    if (logStream != nullptr) std::fflush(logStream);
    rotateLogIfNeeded();
}
