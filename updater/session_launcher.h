#pragma once
// Starts a command line as the user of the first active session, on that
// user's desktop, inside a job that ends it when the service's process
// ends, and ends it on a stop (the job cannot hold a process of another
// session).
#include <cstdint>

#include "session_platform.h"

inline constexpr uint32_t kNoActiveSession = 0xFFFFFFFF;

// CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS
inline constexpr uint32_t kClientCreationFlags = 0x08000420;
inline constexpr const char* kInteractiveDesktop = "winsta0\\default";

// Starts the command line in the active session and logs the outcome.
void startProcess(const char* commandLine);
// The first active session in the platform's order, or kNoActiveSession.
uint32_t activeSessionId();
// True when the process was created; logs its own failures.
bool startInteractiveProcess(const char* commandLine, uint32_t sessionId);
// Puts the process into the service's kill-on-close job, made on first
// use; a failed step is logged with its error number.
void assignKillOnCloseJob(OsHandle process);
// Keeps the handle of a client the service started (ownership passes).
void keepStartedClient(OsHandle process);
// On a stop or shutdown: ends every client this service started that still
// runs, each waited for a few seconds at most, and lets the handles go.
void endStartedClients();

// The platform the launcher works through (the system's unless set).
// Setting one also forgets the job made through the former one.
SessionPlatform& sessionPlatform();
void setSessionPlatform(SessionPlatform* platform);
