// Test stand-in for taskkill.exe (Wine's rejects /t): `taskkill /f [/t] /im
// <name>` ends every process of that image name, with /t its descendants
// too.
#include <cstdio>
#include <set>
#include <string>

#include "process_list.h"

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
    for (bool grew = tree; grew;) {
        grew = false;
        for (const ProcessEntry& process : processes)
            if (doomed.count(process.parent) && doomed.insert(process.pid).second) grew = true;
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
