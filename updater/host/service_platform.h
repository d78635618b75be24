#pragma once
// What the service host needs of the platform: the service control
// manager's dispatcher, handler registration and status reports, and a
// wait that a control request can cut short. The Windows side
// (service_platform_win.cpp) makes the real calls; the Linux side
// (service_platform_posix.cpp) stands in for the dispatcher in a
// foreground program; tests use a fake.
#include <cstdint>

// The service status record, field for field as the service control
// manager takes it.
struct ServiceStatus {
    uint32_t dwServiceType;
    uint32_t dwCurrentState;
    uint32_t dwControlsAccepted;
    uint32_t dwWin32ExitCode;
    uint32_t dwServiceSpecificExitCode;
    uint32_t dwCheckPoint;
    uint32_t dwWaitHint;
};

using ServiceMainRoutine = void (*)(uint32_t argc, wchar_t** argv);
using ServiceControlRoutine = void (*)(uint32_t control);
using ServiceStatusHandle = void*;

inline constexpr uint32_t kWaitForever = 0xFFFFFFFF;

class ServicePlatform {
public:
    virtual ~ServicePlatform() = default;

    // Hands the calling thread to the dispatcher: it runs serviceMain on a
    // thread of its own and calls the registered handler on this one for
    // every control request. Returns true once the service has reported
    // itself stopped, or false at once when the process was not started as
    // a service.
    virtual bool startDispatcher(const wchar_t* serviceName, ServiceMainRoutine serviceMain) = 0;
    // Null on failure.
    virtual ServiceStatusHandle registerControlHandler(const wchar_t* serviceName, ServiceControlRoutine handler) = 0;
    virtual bool reportStatus(ServiceStatusHandle handle, const ServiceStatus& status) = 0;
    // After the dispatcher has returned: true once serviceMain has returned
    // (at once when it never ran), false when it still runs after the given
    // time.
    virtual bool waitForServiceMainEnd(uint32_t milliseconds) = 0;
    // Ends the process at once, every thread with it, without the exit's
    // clean-up of the program's own objects or any DLL's (TerminateProcess).
    virtual void endProcess(uint32_t exitCode) = 0;

    // Waits until wake() is called or the time has passed (kWaitForever: no
    // limit). A wake that comes while nobody waits ends the next wait at
    // once, so none is lost between a test of the state and the wait.
    virtual void waitForWake(uint32_t milliseconds) = 0;
    virtual void wake() = 0;
    // A clock that only goes forward, in milliseconds.
    virtual uint64_t monotonicMilliseconds() = 0;
};

// The real platform of this build.
ServicePlatform& systemServicePlatform();
