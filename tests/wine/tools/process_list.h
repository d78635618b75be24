#pragma once
// The process snapshot that the tasklist and taskkill stand-ins share.
#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

struct ProcessEntry {
    DWORD pid;
    DWORD parent;
    std::string image;
};

inline std::vector<ProcessEntry> snapshotProcesses() {
    std::vector<ProcessEntry> list;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return list;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        list.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
    CloseHandle(snapshot);
    return list;
}

inline bool sameImage(const std::string& a, const std::string& b) { return _stricmp(a.c_str(), b.c_str()) == 0; }
