// The session launcher's Windows calls: Remote Desktop Services sessions,
// user tokens, environment blocks, process creation as another user and
// job objects.
#include <windows.h>
// After <windows.h>:
#include <userenv.h>
#include <wtsapi32.h>

#include <optional>
#include <string>

#include "child_process_win.h"
#include "session_platform.h"

namespace {

// The service's UTF-8 text as the wide calls take it; false when it is not
// UTF-8.
bool wideOf(const char* text, std::wstring& wide) {
    wide.clear();
    if (text[0] == '\0') return true;
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (size <= 0) return false;
    wide.assign(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.data(), size);
    wide.resize(static_cast<size_t>(size - 1));
    return true;
}

class WindowsSessionPlatform final : public SessionPlatform {
public:
    bool enumerateSessions(void** list, uint32_t* count) override {
        PWTS_SESSION_INFOA sessions = nullptr;
        DWORD sessionCount = 0;
        if (!WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &sessionCount)) return false;
        *list = sessions;
        *count = sessionCount;
        return true;
    }

    SessionRecord sessionAt(const void* list, uint32_t index) override {
        const WTS_SESSION_INFOA& session = static_cast<const WTS_SESSION_INFOA*>(list)[index];
        return SessionRecord{session.SessionId, static_cast<uint32_t>(session.State)};
    }

    void freeSessionList(void* list) override { WTSFreeMemory(list); }

    bool queryUserToken(uint32_t sessionId, OsHandle* token) override {
        HANDLE userToken = nullptr;
        if (!WTSQueryUserToken(sessionId, &userToken)) return false;
        *token = userToken;
        return true;
    }

    bool duplicateToken(OsHandle token, OsHandle* primaryToken) override {
        HANDLE duplicate = nullptr;
        if (!DuplicateTokenEx(token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &duplicate)) {
            return false;
        }
        *primaryToken = duplicate;
        return true;
    }

    bool createEnvironmentBlock(void** environment, OsHandle token) override {
        return CreateEnvironmentBlock(environment, token, FALSE) != FALSE;
    }

    void destroyEnvironmentBlock(void* environment) override { DestroyEnvironmentBlock(environment); }

    bool createProcessAsUser(OsHandle token, const char* commandLine, uint32_t creationFlags, void* environment,
                             const char* currentFolder, const char* desktop, OsHandle job,
                             ProcessHandles* process) override {
        // The wide call: the service's texts are UTF-8, which the ANSI call
        // would read in the ANSI code page, and its environment block has
        // no ANSI size limit. The command line must be writable. The texts
        // are members (one start at a time, on the service thread), so that
        // no release after a failure can change the error number.
        std::wstring& command = command_;
        std::wstring& folder = folder_;
        std::wstring& desktopName = desktop_;
        if (!wideOf(commandLine, command) || (currentFolder != nullptr && !wideOf(currentFolder, folder)) ||
            !wideOf(desktop, desktopName)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        STARTUPINFOW plain;
        ZeroMemory(&plain, sizeof plain);
        plain.cb = sizeof plain;
        std::optional<ChildStartup> inJob;
        if (job != nullptr) {
            inJob.emplace(job);
            if (!inJob->ready()) return false;
        }
        STARTUPINFOW* startup = inJob ? inJob->startup() : &plain;
        startup->lpDesktop = desktopName.data();
        const DWORD flags = creationFlags | (job != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0);
        PROCESS_INFORMATION created;
        ZeroMemory(&created, sizeof created);
        if (!CreateProcessAsUserW(token, nullptr, command.data(), nullptr, nullptr, FALSE, flags, environment,
                                  currentFolder != nullptr ? folder.c_str() : nullptr, startup, &created)) {
            return false;
        }
        process->hProcess = created.hProcess;
        process->hThread = created.hThread;
        return true;
    }

    bool resumeThread(OsHandle thread) override { return ResumeThread(thread) != static_cast<DWORD>(-1); }

    // CreateJobObject: "All processes associated with a job must run in the
    // same session. A job is associated with the session of the first
    // process to be assigned to the job." So each client gets a job of its
    // own, whatever session it runs in.
    OsHandle createJob() override { return CreateJobObjectW(nullptr, nullptr); }

    bool setClientJobLimits(OsHandle job) override { return ::setKillOnCloseLimit(job, true); }

    bool serviceProcessInJob(bool* inJob) override {
        BOOL result = FALSE;
        if (!IsProcessInJob(GetCurrentProcess(), nullptr, &result)) return false;
        *inJob = result != FALSE;
        return true;
    }

    bool jobHasProcesses(OsHandle job) override {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting;
        ZeroMemory(&accounting, sizeof accounting);
        if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                       nullptr)) {
            return true;
        }
        return accounting.ActiveProcesses != 0;
    }

    bool processEnded(OsHandle process) override { return waitForProcessEnd(process, 0); }

    bool waitForProcessEnd(OsHandle process, uint32_t milliseconds) override {
        return WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
    }

    bool terminateProcess(OsHandle process, uint32_t waitMilliseconds) override {
        // "TerminateProcess is asynchronous; it initiates termination and
        // returns immediately. If you need to be sure the process has
        // terminated, call the WaitForSingleObject function with a handle to
        // the process."
        if (!TerminateProcess(process, 1)) {
            // An ended process cannot be terminated; that is no failure.
            const DWORD error = GetLastError();
            if (processEnded(process)) return true;
            SetLastError(error);
            return false;
        }
        if (WaitForSingleObject(process, waitMilliseconds) == WAIT_OBJECT_0) return true;
        SetLastError(WAIT_TIMEOUT);
        return false;
    }

    void closeHandle(OsHandle handle) override { CloseHandle(handle); }

    uint32_t lastError() override { return GetLastError(); }

private:
    std::wstring command_;
    std::wstring folder_;
    std::wstring desktop_;
};

}  // namespace

SessionPlatform& systemSessionPlatform() {
    static WindowsSessionPlatform platform;
    return platform;
}
