// Test stand-in for the screen-recording client, installed as "Zintrex
// Dodeda Capture.exe": records each start (process id, the desktop it was
// given, the version.txt beside it, whether it runs in a job and, last, its
// current folder) in starts.txt beside it, then waits until it is ended.
// When start-detached.txt lies beside it, it first starts the command line
// it holds outside its job (CREATE_BREAKAWAY_FROM_JOB), as a client may,
// and writes "ok <pid>" or "error <number>" to detached.txt. Its folder
// may have any name (wide calls); the texts it writes are UTF-8.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    result.resize(static_cast<size_t>(size - 1));
    return result;
}

}  // namespace

int main() {
    wchar_t path[32768];
    const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
    std::wstring folder(path, length);
    folder.erase(folder.find_last_of(L"\\/"));

    char version[64] = "none";
    if (FILE* file = _wfopen((folder + L"\\version.txt").c_str(), L"r")) {
        if (std::fgets(version, sizeof version, file) != nullptr) version[std::strcspn(version, "\r\n")] = '\0';
        std::fclose(file);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    wchar_t current[32768] = L"";
    GetCurrentDirectoryW(32768, current);
    BOOL inJob = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &inJob);
    if (FILE* request = _wfopen((folder + L"\\start-detached.txt").c_str(), L"r")) {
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
        if (FILE* result = _wfopen((folder + L"\\detached.txt").c_str(), L"w")) {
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
    if (FILE* starts = _wfopen((folder + L"\\starts.txt").c_str(), L"a")) {
        std::fprintf(starts, "pid=%lu desktop=%s version=%s job=%s cwd=%s\n", GetCurrentProcessId(),
                     startup.lpDesktop != nullptr ? utf8(startup.lpDesktop).c_str() : "", version, inJob ? "yes" : "no",
                     utf8(current).c_str());
        std::fclose(starts);
    }
    Sleep(INFINITE);
    return 0;
}
