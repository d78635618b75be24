// Test stand-in for the screen-recording client, installed as "Zintrex
// Dodeda Capture.exe": records each start (process id, the desktop it was
// given and the version.txt beside it) in starts.txt beside it, then waits
// until it is ended.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    folder.erase(folder.find_last_of("\\/"));

    char version[64] = "none";
    if (FILE* file = std::fopen((folder + "\\version.txt").c_str(), "r")) {
        if (std::fgets(version, sizeof version, file) != nullptr) version[std::strcspn(version, "\r\n")] = '\0';
        std::fclose(file);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    GetStartupInfoA(&startup);
    if (FILE* starts = std::fopen((folder + "\\starts.txt").c_str(), "a")) {
        std::fprintf(starts, "pid=%lu desktop=%s version=%s\n", GetCurrentProcessId(),
                     startup.lpDesktop != nullptr ? startup.lpDesktop : "", version);
        std::fclose(starts);
    }
    Sleep(INFINITE);
    return 0;
}
