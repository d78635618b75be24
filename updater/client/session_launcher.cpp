#include "session_launcher.h"

#include <vector>

#include "command_runner.h"
#include "log.h"
#include "stop_progress.h"

namespace {

SessionPlatform* platform = nullptr;

// A client this service started, with its own job (null when a job step
// failed). The handles are kept so that a stop can end the client and an
// update can wait for its end on the handle itself.
struct StartedClient {
    OsHandle process;
    OsHandle job;
};
std::vector<StartedClient> startedClients;
// Whether the service's own job has been looked at in this run.
bool serviceJobNoted = false;

// How long a stop waits for each client to end after terminating it.
constexpr uint32_t kClientEndWaitMilliseconds = 5000;
// The wait for the clients' end goes in steps of this length, so that a
// stop is seen between them.
constexpr uint32_t kClientWaitStepMilliseconds = 250;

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

// Once per run: a service started inside a job (by whatever started it)
// hands that job to every process it starts, and a job takes no process of
// another session, so the client's creation then fails with error 5.
void noteServiceJobOnce() {
    if (serviceJobNoted) return;
    serviceJobNoted = true;
    bool inJob = false;
    if (sessionPlatform().serviceProcessInJob(&inJob) && inJob) {
        logPrint(
            "INFO: the service's process is in a job: what it starts joins that job, and a client in a user's "
            "session cannot be started (error 5)\n");
    }
}

}  // namespace

SessionPlatform& sessionPlatform() { return platform != nullptr ? *platform : systemSessionPlatform(); }

ScopedSessionPlatform::ScopedSessionPlatform(SessionPlatform& replacement) : former_(platform) {
    platform = &replacement;
    startedClients.clear();
    serviceJobNoted = false;
}

ScopedSessionPlatform::~ScopedSessionPlatform() {
    platform = former_;
    startedClients.clear();
    serviceJobNoted = false;
}

void startProcess(const char* commandLine, const char* currentFolder) {
    // A stop under way ends clients; it does not start one. Nothing failed,
    // so nothing is reported.
    if (commandsCancelled()) return;
    noteServiceJobOnce();
    const uint32_t sessionId = activeSessionId();
    // Tried even without an active session: the token query then says why.
    if (startInteractiveProcess(commandLine, currentFolder, sessionId)) {
        logPrint("INFO: process started: %s\n", commandLine);
    } else if (!commandsCancelled()) {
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

bool startInteractiveProcess(const char* commandLine, const char* currentFolder, uint32_t sessionId) {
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
        logPrint("ERROR: startInteractiveProcess CreateEnvironmentBlock, GetLastError=%ld\n", errorNumber(error));
        return false;
    }

    // The client is in its job from its creation on. Created first and put
    // into its job afterwards, it would be in none between the two calls:
    // were the service's process to end there, a client created suspended
    // would stay suspended for ever, outside every job, and count as
    // running. In its job, created suspended ("does not run until the
    // ResumeThread function is called"), it runs nothing until the start has
    // succeeded; the service's end before that ends it with the job.
    // Without a job, a suspended client could be stranded: it runs at once.
    const OsHandle job = assignKillOnCloseJob();
    const uint32_t flags = kClientCreationFlags | (job != nullptr ? kCreateSuspended : 0);
    ProcessHandles process;
    const bool created = p.createProcessAsUser(primaryToken, commandLine, flags, environment, currentFolder,
                                               kInteractiveDesktop, job, &process);
    const uint32_t error = created ? 0 : p.lastError();
    bool running = false;
    uint32_t resumeError = 0;
    if (created) {
        running = job == nullptr || p.resumeThread(process.hThread);
        if (running) {
            keepStartedClient(process.hProcess, job);
        } else {
            // A client that never runs would count as running for ever.
            resumeError = p.lastError();
            p.terminateProcess(process.hProcess, kClientEndWaitMilliseconds);
            p.closeHandle(process.hProcess);
            p.closeHandle(job);
        }
        p.closeHandle(process.hThread);
    } else if (job != nullptr) {
        p.closeHandle(job);
    }
    p.destroyEnvironmentBlock(environment);
    p.closeHandle(primaryToken);
    p.closeHandle(userToken);
    if (!created) {
        logPrint("ERROR: startInteractiveProcess CreateProcessAsUser, GetLastError=%ld\n", errorNumber(error));
    } else if (!running) {
        logPrint("ERROR: startInteractiveProcess ResumeThread, GetLastError=%ld\n", errorNumber(resumeError));
    }
    return running;
}

OsHandle assignKillOnCloseJob() {
    SessionPlatform& p = sessionPlatform();
    // One job per client: "A job is associated with the session of the first
    // process to be assigned to the job", so a job shared by all clients
    // would refuse every client of a later session. A failed step is
    // logged; the client then runs without a job, and only the end on a
    // stop (endStartedClients) goes with the service.
    const OsHandle job = p.createJob();
    if (job == nullptr) {
        logPrint("ERROR: assignKillOnCloseJob CreateJobObject, GetLastError=%ld\n", errorNumber(p.lastError()));
        return nullptr;
    }
    if (!p.setClientJobLimits(job)) {
        const uint32_t error = p.lastError();
        p.closeHandle(job);
        logPrint("ERROR: assignKillOnCloseJob SetInformationJobObject, GetLastError=%ld\n", errorNumber(error));
        return nullptr;
    }
    return job;
}

namespace {

// Lets go of the clients that have ended. A job is closed only once it
// holds no process: closing it would end what the client left running,
// which the job keeps until the service ends.
void releaseEndedClients() {
    SessionPlatform& p = sessionPlatform();
    std::vector<StartedClient> kept;
    for (StartedClient& client : startedClients) {
        if (client.process != nullptr && p.processEnded(client.process)) {
            p.closeHandle(client.process);
            client.process = nullptr;
        }
        if (client.process == nullptr && client.job != nullptr && !p.jobHasProcesses(client.job)) {
            p.closeHandle(client.job);
            client.job = nullptr;
        }
        if (client.process != nullptr || client.job != nullptr) kept.push_back(client);
    }
    startedClients = kept;
}

}  // namespace

void keepStartedClient(OsHandle process, OsHandle job) {
    releaseEndedClients();
    startedClients.push_back(StartedClient{process, job});
}

void endStartedClients() {
    SessionPlatform& p = sessionPlatform();
    for (const StartedClient& client : startedClients) {
        if (client.process == nullptr) continue;
        // Each client's end is a step of the stop.
        reportStopProgress();
        if (!p.processEnded(client.process)) {
            if (p.terminateProcess(client.process, kClientEndWaitMilliseconds)) {
                logPrint("INFO: client ended with the service\n");
            } else {
                logPrint("ERROR: could not end the client, GetLastError=%ld\n", errorNumber(p.lastError()));
            }
        }
        p.closeHandle(client.process);
    }
    // The jobs stay until the service's process ends: what a client left
    // running in its job ends with it then.
    std::vector<StartedClient> jobs;
    for (const StartedClient& client : startedClients) {
        if (client.job != nullptr) jobs.push_back(StartedClient{nullptr, client.job});
    }
    startedClients = jobs;
}

StartedClientsWait waitForStartedClientsToEnd(uint32_t milliseconds) {
    SessionPlatform& p = sessionPlatform();
    // taskkill, as TerminateProcess, "initiates termination and returns
    // immediately": the end is seen on the process handle itself.
    uint32_t stepsLeft = (milliseconds + kClientWaitStepMilliseconds - 1) / kClientWaitStepMilliseconds;
    for (const StartedClient& client : startedClients) {
        if (client.process == nullptr) continue;
        for (;;) {
            if (commandsCancelled()) return StartedClientsWait::Stopped;
            if (p.waitForProcessEnd(client.process, stepsLeft > 0 ? kClientWaitStepMilliseconds : 0)) break;
            if (stepsLeft == 0) return StartedClientsWait::StillRunning;
            --stepsLeft;
        }
    }
    releaseEndedClients();
    return StartedClientsWait::Ended;
}
