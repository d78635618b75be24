#pragma once
// The service host: the entry routine, the service's main routine and
// control handler, the run loop and its cycle.
#include <cstdint>

#include "service_platform.h"

inline constexpr wchar_t kServiceName[] = L"OvDodedaDadoroduUpdater";

// Values of the service control manager (SERVICE_* in <winsvc.h>).
inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServicePausePending = 6;
inline constexpr uint32_t kServicePaused = 7;
// Stop, pause and continue, shutdown.
inline constexpr uint32_t kServiceAcceptedControls = 1 | 2 | 4;

inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlPause = 2;
inline constexpr uint32_t kServiceControlContinue = 3;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;

// Announced with a pause, which takes effect once the cycle under way has
// ended: its download's bound and a minute for the rest.
inline constexpr uint32_t kPauseWaitHintMilliseconds = (30 * 60 + 60) * 1000;
// A stop's wait hint is the longer of the bound in tuning.h and the longest
// single step of a swap (stopWaitHintMilliseconds()); the checkpoint
// advances at every step. At a shutdown the swap stops before its next
// move, so one try of a move and the cycle's wind-down is all there is to
// wait for.
inline constexpr uint32_t kShutdownWaitHintMilliseconds = 3000;
// After the service thread's stopped report, its last act, how long the
// process waits for the thread's return before it ends.
inline constexpr uint32_t kShutdownWindDownMilliseconds = 3000;

// The wait hint of a stop with the bounds in force.
uint32_t stopWaitHintMilliseconds();

// 200 at start, so that the first cycle runs the update procedure.
extern uint64_t cycleCount;

// The entry routine: hands the main thread to the platform's dispatcher and
// returns 0 whatever happens (after a shutdown it ends the process at once
// instead: the system is going down, and nothing of the exit's clean-up
// is needed).
int runServiceProcess(ServicePlatform& platform);

void serviceMain(uint32_t argc, wchar_t** argv);
void serviceControlHandler(uint32_t control);
// One cycle.
void loopRun();
// A cycle's supervision of the client, once what an update left is settled
// enough for it to start.
void superviseClient();

// A copy of the status record as it stands.
ServiceStatus serviceStatus();

// The work a cycle hands to other parts of the service; tests put counters
// in their place.
struct CycleSteps {
    void (*superviseClient)();
    void (*runUpdate)();
    // At the cycles between two checks: a cut download's next try.
    void (*retryDownload)() = nullptr;
};
CycleSteps defaultCycleSteps();
void setCycleSteps(const CycleSteps& steps);
