#pragma once
// Starts a command line as the user of the first active session, on that
// user's desktop, inside a kill-on-close job of its own that ends it, and
// whatever it starts, when the service's process ends. Keeps the client's
// handles, so that a stop ends it and an update waits for its end.
#include <cstdint>

#include "session_platform.h"

inline constexpr uint32_t kNoActiveSession = 0xFFFFFFFF;

// CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS
inline constexpr uint32_t kClientCreationFlags = 0x08000420;
// CREATE_SUSPENDED, added at the start of a client in its job: it runs
// once its start has succeeded.
inline constexpr uint32_t kCreateSuspended = 0x00000004;
inline constexpr const char* kInteractiveDesktop = "winsta0\\default";

// Starts the command line in the active session, in the given current
// folder (the program's own, not the service's), and logs the outcome.
void startProcess(const char* commandLine, const char* currentFolder);
// The first active session in the platform's order, or kNoActiveSession.
uint32_t activeSessionId();
// True when the process was created; logs its own failures.
bool startInteractiveProcess(const char* commandLine, const char* currentFolder, uint32_t sessionId);
// Makes the kill-on-close job of one client, which the client is put into
// at its creation; null when a step failed, which is logged with its error
// number.
OsHandle assignKillOnCloseJob();
// Keeps the handles of a client the service started (ownership passes; the
// job may be null).
void keepStartedClient(OsHandle process, OsHandle job);
// On a stop: ends every client this service started that still runs, each
// waited for a few seconds at most, and lets the handles go.
void endStartedClients();
// After the client was told to end: waits, at most the given time, for
// every client this service started to end. A stop cuts the wait short.
enum class StartedClientsWait { Ended, StillRunning, Stopped };
StartedClientsWait waitForStartedClientsToEnd(uint32_t milliseconds);

// The platform the launcher works through: the system's, unless a test has
// put a fake in place for a scope.
SessionPlatform& sessionPlatform();

// Puts another platform in place for its lifetime, then the former one back.
// Either change forgets the clients started through the platform before it.
class ScopedSessionPlatform {
public:
    explicit ScopedSessionPlatform(SessionPlatform& platform);
    ~ScopedSessionPlatform();
    ScopedSessionPlatform(const ScopedSessionPlatform&) = delete;
    ScopedSessionPlatform& operator=(const ScopedSessionPlatform&) = delete;

private:
    SessionPlatform* former_;
};
