// Test tool: sends a control to a service through ControlService (Wine's sc
// lacks pause, continue and interrogate) or queries it, and prints the state
// the service reports: `service_control pause|continue|interrogate|stop|query
// <service>`. Exit 0 on success, else the error number is printed.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

const char* stateName(DWORD state) {
    switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: service_control pause|continue|interrogate|stop|query <service>\n", stderr);
        return 2;
    }
    const char* verb = argv[1];
    DWORD control = 0;
    if (std::strcmp(verb, "pause") == 0) control = SERVICE_CONTROL_PAUSE;
    else if (std::strcmp(verb, "continue") == 0) control = SERVICE_CONTROL_CONTINUE;
    else if (std::strcmp(verb, "interrogate") == 0) control = SERVICE_CONTROL_INTERROGATE;
    else if (std::strcmp(verb, "stop") == 0) control = SERVICE_CONTROL_STOP;
    else if (std::strcmp(verb, "query") != 0) return 2;

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        std::printf("OpenSCManager failed: %lu\n", GetLastError());
        return 1;
    }
    SC_HANDLE service = OpenServiceA(manager, argv[2],
                                     SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        std::printf("OpenService failed: %lu\n", GetLastError());
        CloseServiceHandle(manager);
        return 1;
    }
    SERVICE_STATUS status{};
    const BOOL ok = control != 0 ? ControlService(service, control, &status) : QueryServiceStatus(service, &status);
    const DWORD error = GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (!ok) {
        std::printf("%s failed: %lu\n", verb, error);
        return 1;
    }
    std::printf("%s %lu\n", stateName(status.dwCurrentState), status.dwWin32ExitCode);
    return 0;
}
