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

// The startup information for CreateProcessW or CreateProcessAsUserW (with
// EXTENDED_STARTUPINFO_PRESENT) that puts the child into `job` as it is
// created (PROC_THREAD_ATTRIBUTE_JOB_LIST, Windows 10 and later). A child
// created first and put into its job afterwards is in no job between the
// two calls: were the starter to end there, a child created suspended would
// stay suspended for ever, outside every job (and a client would count as
// running). In its job from the start, it ends with the job's last handle.
// Given standard handles (and bInheritHandles TRUE), the child gets those
// three, each inheritable, and no other handle. Lives until the process is
// created: the system reads the lists from it.
class ChildStartup {
public:
    explicit ChildStartup(HANDLE job);
    ChildStartup(HANDLE job, HANDLE input, HANDLE output, HANDLE error);
    ~ChildStartup();
    ChildStartup(const ChildStartup&) = delete;
    ChildStartup& operator=(const ChildStartup&) = delete;

    // False when the lists could not be made (GetLastError tells why).
    bool ready() const { return ready_; }
    STARTUPINFOW* startup() { return &startup_.StartupInfo; }

private:
    void makeLists(DWORD handleCount);

    std::vector<unsigned char> buffer_;
    HANDLE job_ = nullptr;
    HANDLE handles_[3] = {};
    STARTUPINFOEXW startup_{};
    bool initialized_ = false;
    bool ready_ = false;
};
