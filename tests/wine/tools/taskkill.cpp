// Test stand-in for taskkill.exe (Wine's rejects /t): `taskkill /f [/t] /im
// <name>` ends every process of that image name, with /t its descendants
// too.
#include <cstdio>
#include <set>
#include <string>

#include "process_list.h"

namespace {

// The process's creation time, or 0 when it cannot be read.
ULONGLONG creationTime(DWORD pid) {
    HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (handle == nullptr) return 0;
    FILETIME created{}, exited{}, kernel{}, user{};
    ULONGLONG time = 0;
    if (GetProcessTimes(handle, &created, &exited, &kernel, &user))
        time = (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    CloseHandle(handle);
    return time;
}

bool createdAfter(DWORD child, DWORD parent) {
    const ULONGLONG childTime = creationTime(child);
    const ULONGLONG parentTime = creationTime(parent);
    return childTime != 0 && parentTime != 0 && childTime >= parentTime;
}

}  // namespace

int main(int argc, char** argv) {
    std::string image;
    bool tree = false;
    for (int i = 1; i < argc; ++i) {
        if (_stricmp(argv[i], "/IM") == 0 && i + 1 < argc)
            image = argv[++i];
        else if (_stricmp(argv[i], "/T") == 0)
            tree = true;
    }
    if (image.empty()) {
        std::fputs("ERROR: Invalid syntax.\n", stderr);
        return 1;
    }

    const auto processes = snapshotProcesses();
    std::set<DWORD> doomed;
    for (const ProcessEntry& process : processes)
        if (sameImage(process.image, image)) doomed.insert(process.pid);
    if (doomed.empty()) {
        std::fprintf(stderr, "ERROR: The process \"%s\" not found.\n", image.c_str());
        return 128;
    }
    // A process names the id its parent had when it was made; once the
    // parent has ended, that id may be given to a later process. Only a
    // process made after the one now holding its parent's id is its child:
    // without this test a client that got the id of the program that once
    // started services.exe would take the service manager, and the service
    // with it, into its tree.
    for (bool grew = tree; grew;) {
        grew = false;
        for (const ProcessEntry& process : processes)
            if (doomed.count(process.parent) && !doomed.count(process.pid) &&
                createdAfter(process.pid, process.parent)) {
                doomed.insert(process.pid);
                grew = true;
            }
    }
    int status = 0;
    for (DWORD pid : doomed) {
        HANDLE handle = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
        if (handle != nullptr && TerminateProcess(handle, 1)) {
            std::printf("SUCCESS: The process with PID %lu has been terminated.\n", pid);
        } else {
            std::fprintf(stderr, "ERROR: The process with PID %lu could not be terminated.\n", pid);
            status = 1;
        }
        if (handle != nullptr) CloseHandle(handle);
    }
    return status;
}
