// The Windows service control manager: the real dispatcher, registration
// and status reports; the wait is an auto-reset event that a control
// request sets.
#include <windows.h>

#include <cwchar>

#include "service_platform.h"

namespace {

ServiceMainRoutine serviceMainRoutine = nullptr;
ServiceControlRoutine controlRoutine = nullptr;
// Set once serviceMain has returned; made before the dispatcher starts.
HANDLE serviceMainEnded = nullptr;

VOID WINAPI serviceMainEntry(DWORD argc, LPWSTR* argv) {
    serviceMainRoutine(static_cast<uint32_t>(argc), argv);
    if (serviceMainEnded != nullptr) SetEvent(serviceMainEnded);
}

VOID WINAPI controlHandlerEntry(DWORD control) { controlRoutine(static_cast<uint32_t>(control)); }

class WindowsServicePlatform final : public ServicePlatform {
public:
    WindowsServicePlatform() : wakeEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

    bool startDispatcher(const wchar_t* serviceName, ServiceMainRoutine serviceMain) override {
        serviceMainRoutine = serviceMain;
        wchar_t name[64];
        wcsncpy(name, serviceName, 63);
        name[63] = L'\0';
        SERVICE_TABLE_ENTRYW table[2] = {{name, serviceMainEntry}, {nullptr, nullptr}};
        serviceMainEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        const bool dispatched = StartServiceCtrlDispatcherW(table) != FALSE;
        serviceMainStarted_ = dispatched;
        return dispatched;
    }

    bool waitForServiceMainEnd(uint32_t milliseconds) override {
        if (!serviceMainStarted_) return true;
        // Without the event the thread cannot be seen: it is given its
        // moment all the same.
        if (serviceMainEnded == nullptr) {
            Sleep(milliseconds);
            return false;
        }
        return WaitForSingleObject(serviceMainEnded, milliseconds) == WAIT_OBJECT_0;
    }

    void endProcess(uint32_t exitCode) override {
        // Not ExitProcess, which runs every DLL's detach code after ending
        // threads that may hold the heap's lock.
        TerminateProcess(GetCurrentProcess(), exitCode);
    }

    ServiceStatusHandle registerControlHandler(const wchar_t* serviceName, ServiceControlRoutine handler) override {
        controlRoutine = handler;
        return reinterpret_cast<ServiceStatusHandle>(RegisterServiceCtrlHandlerW(serviceName, controlHandlerEntry));
    }

    bool reportStatus(ServiceStatusHandle handle, const ServiceStatus& status) override {
        SERVICE_STATUS record;
        record.dwServiceType = status.dwServiceType;
        record.dwCurrentState = status.dwCurrentState;
        record.dwControlsAccepted = status.dwControlsAccepted;
        record.dwWin32ExitCode = status.dwWin32ExitCode;
        record.dwServiceSpecificExitCode = status.dwServiceSpecificExitCode;
        record.dwCheckPoint = status.dwCheckPoint;
        record.dwWaitHint = status.dwWaitHint;
        return SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &record) != FALSE;
    }

    void waitForWake(uint32_t milliseconds) override {
        if (wakeEvent_ == nullptr) {
            // Without the event, poll: a request is then seen within 200 ms.
            Sleep(milliseconds < 200 ? milliseconds : 200);
            return;
        }
        WaitForSingleObject(wakeEvent_, milliseconds == kWaitForever ? INFINITE : milliseconds);
    }

    void wake() override {
        if (wakeEvent_ != nullptr) SetEvent(wakeEvent_);
    }

    uint64_t monotonicMilliseconds() override { return GetTickCount64(); }

private:
    HANDLE wakeEvent_;
    bool serviceMainStarted_ = false;
};

}  // namespace

ServicePlatform& systemServicePlatform() {
    static WindowsServicePlatform platform;
    return platform;
}
