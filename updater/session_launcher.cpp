#include "session_launcher.h"

#include <vector>

#include "command_runner.h"
#include "log.h"

namespace {

SessionPlatform* platform = nullptr;

// The clients this service started and that may still run. The job alone
// cannot be relied on to end them: Windows puts no process of another
// session into the service's job, and the client runs in the user's.
std::vector<OsHandle> startedClients;

// How long a stop waits for each client to end after terminating it.
constexpr uint32_t kClientEndWaitMilliseconds = 5000;

// One job for the service's lifetime: every client joins it, and the
// system ends them all when the service's process ends and the handle goes.
// It is never closed, since closing it would end the clients at once.
OsHandle serviceJob = nullptr;

// Error numbers go out as "%ld" of a 32-bit long, as on Windows, so a
// number with its top bit set reads the same on every platform.
long errorNumber(uint32_t error) { return static_cast<long>(static_cast<int32_t>(error)); }

void logTokenQueryError(uint32_t error) {
    switch (error) {
        case 2: logPrint("ERROR: startInteractiveProcess - ERROR_FILE_NOT_FOUND\n"); break;
        case 5: logPrint("ERROR: startInteractiveProcess - ERROR_ACCESS_DENIED\n"); break;
        case 87: logPrint("ERROR: startInteractiveProcess - ERROR_INVALID_PARAMETER\n"); break;
        case 1008: logPrint("ERROR: startInteractiveProcess - ERROR_NO_TOKEN\n"); break;
        case 1314: logPrint("ERROR: startInteractiveProcess - ERROR_PRIVILEGE_NOT_HELD\n"); break;
        default: logPrint("ERROR: startInteractiveProcess - %ld\n", errorNumber(error)); break;
    }
}

}  // namespace

SessionPlatform& sessionPlatform() { return platform != nullptr ? *platform : systemSessionPlatform(); }

void setSessionPlatform(SessionPlatform* newPlatform) {
    platform = newPlatform;
    serviceJob = nullptr;
    startedClients.clear();
}

void startProcess(const char* commandLine) {
    // A stop under way ends clients; it does not start one (the process
    // check fails then, since no command runs any more).
    if (commandsCancelled()) {
        logPrint("ERROR: could not start process: %s\n", commandLine);
        return;
    }
    const uint32_t sessionId = activeSessionId();
    // Tried even without an active session: the token query then says why.
    if (startInteractiveProcess(commandLine, sessionId)) {
        logPrint("INFO: process started: %s\n", commandLine);
    } else {
        logPrint("ERROR: could not start process: %s\n", commandLine);
    }
}

uint32_t activeSessionId() {
    SessionPlatform& p = sessionPlatform();
    uint32_t result = kNoActiveSession;
    void* list = nullptr;
    uint32_t count = 0;
    if (!p.enumerateSessions(&list, &count)) return result;
    for (uint32_t i = 0; i < count; ++i) {
        const SessionRecord record = p.sessionAt(list, i);
        if (record.State == kWtsActive) {
            result = record.SessionId;
            break;
        }
    }
    p.freeSessionList(list);
    return result;
}

bool startInteractiveProcess(const char* commandLine, uint32_t sessionId) {
    SessionPlatform& p = sessionPlatform();
    OsHandle userToken = nullptr;
    if (!p.queryUserToken(sessionId, &userToken)) {
        logTokenQueryError(p.lastError());
        return false;
    }

    // Each error number is taken before any release can change it.
    OsHandle primaryToken = nullptr;
    if (!p.duplicateToken(userToken, &primaryToken)) {
        const uint32_t error = p.lastError();
        p.closeHandle(userToken);
        logPrint("ERROR: startInteractiveProcess DuplicateTokenEx, GetLastError=%ld\n", errorNumber(error));
        return false;
    }

    void* environment = nullptr;
    if (!p.createEnvironmentBlock(&environment, primaryToken)) {
        const uint32_t error = p.lastError();
        p.closeHandle(userToken);
        p.closeHandle(primaryToken);
        logPrint("ERROR: startInteractiveProcess CreateEnvironmentBlock, GetLastError=%ld\n",
                 errorNumber(error));
        return false;
    }

    ProcessHandles process;
    const bool created = p.createProcessAsUser(primaryToken, commandLine, kClientCreationFlags, environment,
                                               kInteractiveDesktop, &process);
    const uint32_t error = created ? 0 : p.lastError();
    if (created) {
        assignKillOnCloseJob(process.hProcess);
        // The process handle is kept so that a stop can end the client.
        keepStartedClient(process.hProcess);
        p.closeHandle(process.hThread);
    }
    p.destroyEnvironmentBlock(environment);
    p.closeHandle(primaryToken);
    p.closeHandle(userToken);
    if (!created) {
        logPrint("ERROR: startInteractiveProcess CreateProcessAsUser, GetLastError=%ld\n", errorNumber(error));
    }
    return created;
}

void assignKillOnCloseJob(OsHandle process) {
    SessionPlatform& p = sessionPlatform();
    // A failed step is logged; the client then runs without the job, and
    // only the end on a stop (endStartedClients) goes with the service.
    if (serviceJob == nullptr) {
        const OsHandle job = p.createJob();
        if (job == nullptr) {
            logPrint("ERROR: assignKillOnCloseJob CreateJobObject, GetLastError=%ld\n", errorNumber(p.lastError()));
            return;
        }
        if (!p.setKillOnCloseLimit(job)) {
            const uint32_t error = p.lastError();
            // A job without the limit would hold nothing; the next start
            // tries again.
            p.closeHandle(job);
            logPrint("ERROR: assignKillOnCloseJob SetInformationJobObject, GetLastError=%ld\n", errorNumber(error));
            return;
        }
        serviceJob = job;
    }
    if (!p.assignProcessToJob(serviceJob, process)) {
        logPrint("ERROR: assignKillOnCloseJob AssignProcessToJobObject, GetLastError=%ld\n",
                 errorNumber(p.lastError()));
    }
}

void keepStartedClient(OsHandle process) {
    SessionPlatform& p = sessionPlatform();
    // Clients that have ended by themselves are let go.
    std::vector<OsHandle> running;
    for (const OsHandle client : startedClients) {
        if (p.processEnded(client)) {
            p.closeHandle(client);
        } else {
            running.push_back(client);
        }
    }
    running.push_back(process);
    startedClients = running;
}

void endStartedClients() {
    SessionPlatform& p = sessionPlatform();
    for (const OsHandle client : startedClients) {
        if (!p.processEnded(client)) {
            if (p.terminateProcess(client, kClientEndWaitMilliseconds)) {
                logPrint("INFO: client ended with the service\n");
            } else {
                logPrint("ERROR: could not end the client, GetLastError=%ld\n", errorNumber(p.lastError()));
            }
        }
        p.closeHandle(client);
    }
    startedClients.clear();
}
