#pragma once
// How the service and the installer's own steps start a child: inside a job
// that ends it, and whatever it starts, when the job's last handle closes,
// and with exactly the standard handles it is given, whatever else of the
// starter's is inheritable. Windows builds only.
#include <windows.h>

#include <vector>

// Gives the job the kill-on-close limit; with allowBreakaway, a process in
// it may start one outside it with CREATE_BREAKAWAY_FROM_JOB (without, that
// creation fails with access denied).
bool setKillOnCloseLimit(HANDLE job, bool allowBreakaway = false);

// A new job with that limit; null when either step failed (GetLastError
// tells why).
HANDLE makeKillOnCloseJob();

// The startup information for CreateProcessW (with bInheritHandles TRUE and
// EXTENDED_STARTUPINFO_PRESENT) that hands the child these three standard
// handles, each inheritable, and no other handle. Lives until the process
// is created: the system reads the handle list from it.
class StandardHandlesOnly {
public:
    StandardHandlesOnly(HANDLE input, HANDLE output, HANDLE error);
    ~StandardHandlesOnly();
    StandardHandlesOnly(const StandardHandlesOnly&) = delete;
    StandardHandlesOnly& operator=(const StandardHandlesOnly&) = delete;

    // False when the list could not be made (GetLastError tells why).
    bool ready() const { return ready_; }
    STARTUPINFOW* startup() { return &startup_.StartupInfo; }

private:
    std::vector<unsigned char> buffer_;
    HANDLE handles_[3] = {};
    STARTUPINFOEXW startup_{};
    bool initialized_ = false;
    bool ready_ = false;
};
