// Test stand-in for the screen-recording client, installed as "Zintrex
// Dodeda Capture.exe": records each start (process id, the desktop it was
// given, the version.txt beside it, whether it runs in a job and, last, its
// current folder) in starts.txt beside it, then waits until it is ended.
// When start-detached.txt lies beside it, it first starts the command line
// it holds outside its job (CREATE_BREAKAWAY_FROM_JOB), as a client may,
// and writes "ok <pid>" or "error <number>" to detached.txt.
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
    char current[MAX_PATH] = "";
    GetCurrentDirectoryA(MAX_PATH, current);
    BOOL inJob = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &inJob);
    if (FILE* request = std::fopen((folder + "\\start-detached.txt").c_str(), "r")) {
        char commandLine[1024] = "";
        if (std::fgets(commandLine, sizeof commandLine, request) == nullptr) commandLine[0] = '\0';
        std::fclose(request);
        commandLine[std::strcspn(commandLine, "\r\n")] = '\0';
        STARTUPINFOA detachedStartup{};
        detachedStartup.cb = sizeof detachedStartup;
        PROCESS_INFORMATION detached{};
        const bool started =
            CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, CREATE_BREAKAWAY_FROM_JOB | CREATE_NO_WINDOW,
                           nullptr, nullptr, &detachedStartup, &detached) != 0;
        const DWORD error = started ? 0 : GetLastError();
        if (FILE* result = std::fopen((folder + "\\detached.txt").c_str(), "w")) {
            if (started) {
                std::fprintf(result, "ok %lu\n", detached.dwProcessId);
            } else {
                std::fprintf(result, "error %lu\n", error);
            }
            std::fclose(result);
        }
        if (started) {
            CloseHandle(detached.hProcess);
            CloseHandle(detached.hThread);
        }
    }
    if (FILE* starts = std::fopen((folder + "\\starts.txt").c_str(), "a")) {
        std::fprintf(starts, "pid=%lu desktop=%s version=%s job=%s cwd=%s\n", GetCurrentProcessId(),
                     startup.lpDesktop != nullptr ? startup.lpDesktop : "", version, inJob ? "yes" : "no", current);
        std::fclose(starts);
    }
    Sleep(INFINITE);
    return 0;
}
