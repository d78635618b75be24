#pragma once
// What the session launcher needs of the platform: the sessions of this
// machine, the logged-on user's token, the user's environment, a process
// created as that user, and a job that ends its processes with the
// service. Each call reports failure by its result, with the reason in
// lastError(). The Windows side (session_platform_win.cpp) makes the real
// calls; the Linux side (session_platform_posix.cpp) stands in with one
// session of the current user; tests use a fake.
#include <cstdint>

using OsHandle = void*;

// One entry of the session list.
struct SessionRecord {
    uint32_t SessionId;
    uint32_t State;
};
inline constexpr uint32_t kWtsActive = 0;  // WTSActive: a user is connected

struct ProcessHandles {
    OsHandle hProcess = nullptr;
    OsHandle hThread = nullptr;
};

class SessionPlatform {
public:
    virtual ~SessionPlatform() = default;

    // WTSEnumerateSessionsA on this machine; the list stays the platform's
    // until freeSessionList.
    virtual bool enumerateSessions(void** list, uint32_t* count) = 0;
    virtual SessionRecord sessionAt(const void* list, uint32_t index) = 0;
    virtual void freeSessionList(void* list) = 0;  // WTSFreeMemory

    virtual bool queryUserToken(uint32_t sessionId, OsHandle* token) = 0;  // WTSQueryUserToken
    // DuplicateTokenEx: TOKEN_ALL_ACCESS, SecurityImpersonation, TokenPrimary.
    virtual bool duplicateToken(OsHandle token, OsHandle* primaryToken) = 0;
    // CreateEnvironmentBlock without the caller's environment.
    virtual bool createEnvironmentBlock(void** environment, OsHandle token) = 0;
    virtual void destroyEnvironmentBlock(void* environment) = 0;
    // CreateProcessAsUserW with no application name (the program is the
    // command line's first item), no inherited handles, the given creation
    // flags, environment and current folder, and a startup record that is
    // zero but for its size and the desktop. A job given is the process's
    // from its creation on (PROC_THREAD_ATTRIBUTE_JOB_LIST); a creation that
    // the job refuses fails as a whole. With CREATE_SUSPENDED the process
    // runs nothing until resumeThread.
    virtual bool createProcessAsUser(OsHandle token, const char* commandLine, uint32_t creationFlags, void* environment,
                                     const char* currentFolder, const char* desktop, OsHandle job,
                                     ProcessHandles* process) = 0;
    virtual bool resumeThread(OsHandle thread) = 0;  // ResumeThread

    virtual OsHandle createJob() = 0;  // CreateJobObjectW, anonymous; null on failure
    // JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE and JOB_OBJECT_LIMIT_BREAKAWAY_OK:
    // the job ends what the client starts, but for what it starts with
    // CREATE_BREAKAWAY_FROM_JOB, as it may when a user starts it.
    virtual bool setClientJobLimits(OsHandle job) = 0;
    // IsProcessInJob for the service's own process, with any job.
    virtual bool serviceProcessInJob(bool* inJob) = 0;
    // QueryInformationJobObject's count of active processes; true when it
    // cannot be read.
    virtual bool jobHasProcesses(OsHandle job) = 0;
    // WaitForSingleObject(process, 0): true once the process has ended.
    virtual bool processEnded(OsHandle process) = 0;
    // WaitForSingleObject(process, milliseconds): true once it has ended.
    virtual bool waitForProcessEnd(OsHandle process, uint32_t milliseconds) = 0;
    // TerminateProcess, then a wait of at most the given time for the end;
    // true once the process has ended.
    virtual bool terminateProcess(OsHandle process, uint32_t waitMilliseconds) = 0;
    virtual void closeHandle(OsHandle handle) = 0;
    virtual uint32_t lastError() = 0;  // GetLastError
};

// The real platform of this build.
SessionPlatform& systemSessionPlatform();
