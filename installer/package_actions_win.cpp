// The package's own steps, custom actions in one DLL that the package
// carries, each deferred and run as LocalSystem:
// - WaitForServiceExit, after the service's stop: its process has ended;
// - RunUninstallCleanup, at uninstall once the service is stopped and
//   deleted and before the installer removes its own files: OvCleaner runs
//   and every line of it goes to the installer's log, then what the service
//   left in its folder (config.txt, the logs, an update's record) is
//   removed, so that the installer can remove the emptied folders.
// Nothing here fails an install or uninstall: a failure is written to the
// installer's log and the installer goes on.
//
// Windows Installer hands a deferred action only its CustomActionData, set
// by the package (for the uninstall step "<OvCleaner.exe path>|<updater
// folder>"; '|' cannot occur in a Windows path).
#include <windows.h>

#include <msi.h>
#include <msiquery.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "cleanup_report.h"
#include "installer_message.h"
#include "child_process_win.h"

namespace {

std::wstring widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::wstring result(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr, nullptr);
    return result;
}

// One line in the installer's log (an informational message: it never
// stops or asks anything, whatever the user interface level), exactly as
// given: field 0 is formatted.
void logLine(MSIHANDLE install, const std::wstring& text) {
    PMSIHANDLE record = MsiCreateRecord(1);
    MsiRecordSetStringW(record, 0, installerMessageText(L"OvPackageActions: " + text).c_str());
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
}

std::wstring customActionData(MSIHANDLE install) {
    DWORD size = 0;
    wchar_t empty[1] = L"";
    if (MsiGetPropertyW(install, L"CustomActionData", empty, &size) != ERROR_MORE_DATA) {
        return {};
    }
    std::wstring value(static_cast<size_t>(size) + 1, L'\0');
    size = static_cast<DWORD>(value.size());
    if (MsiGetPropertyW(install, L"CustomActionData", value.data(), &size) != ERROR_SUCCESS) {
        return {};
    }
    value.resize(size);
    return value;
}

struct OutputReader {
    HANDLE pipe;
    CleanerRun* run;
};

// Reads the tool's output until the pipe ends, that is once every process
// holding its write end has ended.
DWORD WINAPI readOutput(void* parameter) {
    auto* reader = static_cast<OutputReader*>(parameter);
    CleanerRun& run = *reader->run;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(reader->pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        const size_t room = kCleanerOutputLimit - run.output.size();
        run.output.append(buffer, got < room ? got : room);
        run.outputCut = run.outputCut || got > room;
    }
    return 0;
}

// Starts the tool with its output on a pipe and input on NUL, no window,
// only those two handles inherited, inside a kill-on-close job; reads its
// output (kept up to the limit) while waiting at most the timeout.
CleanerRun runCleaner(const std::wstring& cleaner) {
    CleanerRun run;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        run.end = CleanerRun::End::NotStarted;
        run.error = GetLastError();
        return run;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
    HANDLE job = makeKillOnCloseJob();

    PROCESS_INFORMATION process{};
    DWORD error = 0;
    bool ready = false;
    {
        // In its job from its creation, so that neither it nor anything it
        // starts outlives the end of the installer's process.
        ChildStartup startup(job, nul, writeEnd, writeEnd);
        ready = nul != INVALID_HANDLE_VALUE && job != nullptr && startup.ready();
        error = ready ? 0 : GetLastError();
        if (ready) {
            // The path in quotes and nothing else: the tool takes no arguments.
            std::wstring commandLine = L"\"" + cleaner + L"\"";
            ready = CreateProcessW(cleaner.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, startup.startup(),
                                   &process) != 0;
            error = ready ? 0 : GetLastError();
        }
    }
    CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE) {
        CloseHandle(nul);
    }
    if (!ready) {
        CloseHandle(readEnd);
        if (job != nullptr) {
            CloseHandle(job);
        }
        run.end = CleanerRun::End::NotStarted;
        run.error = error;
        return run;
    }
    CloseHandle(process.hThread);

    // The output is read beside the wait, so that a full pipe cannot stall
    // the tool.
    OutputReader reader{readEnd, &run};
    HANDLE readerThread = CreateThread(nullptr, 0, readOutput, &reader, 0, nullptr);
    if (WaitForSingleObject(process.hProcess, kCleanerTimeoutSeconds * 1000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &run.exitCode);
    } else {
        run.end = CleanerRun::End::TimedOut;
    }
    TerminateJobObject(job, 1);
    if (readerThread == nullptr) {
        readOutput(&reader);
    } else {
        if (WaitForSingleObject(readerThread, 10000) != WAIT_OBJECT_0) {
            CancelSynchronousIo(readerThread);
            WaitForSingleObject(readerThread, INFINITE);
        }
        CloseHandle(readerThread);
    }
    CloseHandle(readEnd);
    CloseHandle(process.hProcess);
    CloseHandle(job);
    return run;
}

// The files the service made in its folder. Its own executable is the
// installer's to remove. Links are removed as links, and a folder that is
// itself a link is left alone, so that nothing outside it is touched.
void removeServiceFiles(MSIHANDLE install, const std::wstring& folder) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        logLine(install, L"ERROR: " + folder + L" is not a plain folder; left as it is");
        return;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        const std::wstring name = found.cFileName;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
            CompareStringOrdinal(name.c_str(), -1, L"OvDodedaDadoroduUpdater.exe", -1, TRUE) == CSTR_EQUAL) {
            continue;
        }
        const std::wstring path = folder + name;
        if (DeleteFileW(path.c_str())) {
            logLine(install, L"removed " + path);
        } else {
            logLine(install,
                    L"ERROR: could not remove " + path + L", Windows error " + std::to_wstring(GetLastError()));
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// The processes whose image is the given file, opened to wait on.
std::vector<HANDLE> processesOfImage(const std::wstring& image) {
    std::vector<HANDLE> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return found;
    }
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (process == nullptr) {
            continue;
        }
        wchar_t path[MAX_PATH * 2];
        DWORD size = MAX_PATH * 2;
        if (QueryFullProcessImageNameW(process, 0, path, &size) &&
            CompareStringOrdinal(path, static_cast<int>(size), image.c_str(), static_cast<int>(image.size()), TRUE) ==
                CSTR_EQUAL) {
            found.push_back(process);
        } else {
            CloseHandle(process);
        }
    }
    CloseHandle(snapshot);
    return found;
}

}  // namespace

// The installer's StopServices returns once the service reports itself
// stopped; its process may still be ending then, and holds its executable,
// which the installer's next step removes or replaces (an executable in use
// is left for a restart). So after StopServices this waits, for a bounded
// time, until no process of the service's executable is left.
// CustomActionData: the executable's path.
extern "C" __declspec(dllexport) UINT __stdcall WaitForServiceExit(MSIHANDLE install) {
    constexpr DWORD kWaitMilliseconds = 30000;
    const std::wstring image = customActionData(install);
    if (image.empty()) {
        return ERROR_SUCCESS;
    }
    const ULONGLONG deadline = GetTickCount64() + kWaitMilliseconds;
    for (HANDLE process : processesOfImage(image)) {
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        if (WaitForSingleObject(process, left) != WAIT_OBJECT_0) {
            logLine(install, L"ERROR: a process of " + image + L" still runs " +
                                 std::to_wstring(kWaitMilliseconds / 1000) + L" s after the service's stop");
        }
        CloseHandle(process);
    }
    return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall RunUninstallCleanup(MSIHANDLE install) {
    const std::wstring data = customActionData(install);
    const size_t bar = data.find(L'|');
    if (bar == std::wstring::npos || bar == 0 || bar + 1 == data.size()) {
        logLine(install, L"ERROR: no OvCleaner path and updater folder given; nothing cleaned up");
        return ERROR_SUCCESS;
    }
    const std::wstring cleaner = data.substr(0, bar);
    std::wstring updaterFolder = data.substr(bar + 1);
    if (updaterFolder.back() != L'\\') {
        updaterFolder += L'\\';
    }

    logLine(install, L"running \"" + cleaner + L"\"");
    const CleanupReport report = reportCleanerRun(runCleaner(cleaner), narrow(cleaner));
    for (const std::string& line : report.lines) {
        logLine(install, widen(line));
    }
    removeServiceFiles(install, updaterFolder);
    return ERROR_SUCCESS;
}
