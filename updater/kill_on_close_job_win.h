#pragma once
// Jobs that end every process in them when their last handle closes: the
// service's commands and clients, and the installer's run of OvCleaner, so
// that nothing they start outlives whoever started it. Windows builds only.
#include <windows.h>

// Gives the job the kill-on-close limit.
bool setKillOnCloseLimit(HANDLE job);

// A new job with that limit; null when either step failed (GetLastError
// tells why).
HANDLE makeKillOnCloseJob();
