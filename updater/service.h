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

// Announced with a stop. A stop ends the command under way at once, so the
// cycle winds down in well under a second; ending the client takes a few
// seconds at most. Windows gives services about 20 s at shutdown.
inline constexpr uint32_t kStopWaitHintMilliseconds = 10000;
// Announced with a pause, which takes effect once the cycle under way has
// ended: its download's bound and a minute for the rest.
inline constexpr uint32_t kPauseWaitHintMilliseconds = (30 * 60 + 60) * 1000;
// After a shutdown has been reported, how long the process waits for the
// service thread to wind down before it ends where the thread stands.
inline constexpr uint32_t kShutdownWindDownMilliseconds = 3000;

// 200 at start, so that the first cycle runs the update procedure.
extern uint64_t cycleCount;

// The entry routine: hands the main thread to the platform's dispatcher and
// returns 0 whatever happens (or ends the process at once, after a
// shutdown whose wind-down outlasts its moment).
int runServiceProcess(ServicePlatform& platform);

void serviceMain(uint32_t argc, wchar_t** argv);
void serviceControlHandler(uint32_t control);
// One cycle.
void loopRun();

// A copy of the status record as it stands.
ServiceStatus serviceStatus();

// The work a cycle hands to other parts of the service; tests put counters
// in their place.
struct CycleSteps {
    void (*ensureClientRunning)();
    void (*runUpdate)();
};
CycleSteps defaultCycleSteps();
void setCycleSteps(const CycleSteps& steps);
