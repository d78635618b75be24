// Test tool: sends a control to a service through ControlService (Wine's sc
// lacks pause, continue and interrogate) or queries it, and prints the state
// the service reports: `service_control pause|continue|interrogate|stop|query
// <service>`. Exit 0 on success, else the error number is printed.
// `service_control config <service>` prints the registration as the Service
// Control Manager holds it, one "NAME value" line each (Wine's sc lacks qc,
// qdescription and qfailure).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const char* actionName(SC_ACTION_TYPE type) {
    switch (type) {
        case SC_ACTION_NONE: return "none";
        case SC_ACTION_RESTART: return "restart";
        case SC_ACTION_REBOOT: return "reboot";
        case SC_ACTION_RUN_COMMAND: return "run";
        default: return "unknown";
    }
}

// The buffer a QueryServiceConfig* call asks for, or an empty one.
template <typename Query>
std::vector<BYTE> queried(Query query) {
    DWORD needed = 0;
    query(nullptr, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
    std::vector<BYTE> buffer(needed);
    if (!query(buffer.data(), needed, &needed)) return {};
    return buffer;
}

int printConfig(SC_HANDLE service) {
    const std::vector<BYTE> config = queried([&](BYTE* data, DWORD size, DWORD* needed) {
        return QueryServiceConfigA(service, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(data), size, needed);
    });
    if (config.empty()) {
        std::printf("QueryServiceConfig failed: %lu\n", GetLastError());
        return 1;
    }
    const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGA*>(config.data());
    std::printf("START_TYPE %lu\nBINARY_PATH_NAME %s\nDISPLAY_NAME %s\nSERVICE_START_NAME %s\n", c->dwStartType,
                c->lpBinaryPathName, c->lpDisplayName, c->lpServiceStartName ? c->lpServiceStartName : "");

    const std::vector<BYTE> description = queried([&](BYTE* data, DWORD size, DWORD* needed) {
        return QueryServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, data, size, needed);
    });
    const auto* d = reinterpret_cast<const SERVICE_DESCRIPTIONA*>(description.data());
    std::printf("DESCRIPTION %s\n", d != nullptr && d->lpDescription != nullptr ? d->lpDescription : "");

    const std::vector<BYTE> failure = queried([&](BYTE* data, DWORD size, DWORD* needed) {
        return QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, data, size, needed);
    });
    const auto* f = reinterpret_cast<const SERVICE_FAILURE_ACTIONSA*>(failure.data());
    if (f == nullptr) {
        std::printf("FAILURE_ACTIONS unavailable %lu\n", GetLastError());
        return 0;
    }
    std::printf("RESET_PERIOD %lu\nACTIONS", f->dwResetPeriod);
    for (DWORD i = 0; i < f->cActions; ++i) {
        std::printf("%s%s/%lu", i == 0 ? " " : "/", actionName(f->lpsaActions[i].Type), f->lpsaActions[i].Delay);
    }
    std::printf("\n");
    return 0;
}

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
        std::fputs("usage: service_control pause|continue|interrogate|stop|query|config <service>\n", stderr);
        return 2;
    }
    const char* verb = argv[1];
    DWORD control = 0;
    if (std::strcmp(verb, "pause") == 0)
        control = SERVICE_CONTROL_PAUSE;
    else if (std::strcmp(verb, "continue") == 0)
        control = SERVICE_CONTROL_CONTINUE;
    else if (std::strcmp(verb, "interrogate") == 0)
        control = SERVICE_CONTROL_INTERROGATE;
    else if (std::strcmp(verb, "stop") == 0)
        control = SERVICE_CONTROL_STOP;
    else if (std::strcmp(verb, "query") != 0 && std::strcmp(verb, "config") != 0)
        return 2;

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        std::printf("OpenSCManager failed: %lu\n", GetLastError());
        return 1;
    }
    SC_HANDLE service = OpenServiceA(
        manager, argv[2],
        SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    if (service == nullptr) {
        std::printf("OpenService failed: %lu\n", GetLastError());
        CloseServiceHandle(manager);
        return 1;
    }
    if (std::strcmp(verb, "config") == 0) {
        const int result = printConfig(service);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return result;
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
