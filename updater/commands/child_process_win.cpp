#include "child_process_win.h"

bool setKillOnCloseLimit(HANDLE job, bool allowBreakaway) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof limits);
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (allowBreakaway ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) != FALSE;
}

HANDLE makeKillOnCloseJob() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    if (!setKillOnCloseLimit(job)) {
        const DWORD error = GetLastError();
        CloseHandle(job);
        SetLastError(error);
        return nullptr;
    }
    return job;
}

ChildStartup::ChildStartup(HANDLE job) : job_(job) {
    startup_.StartupInfo.cb = sizeof startup_;
    makeLists(0);
}

ChildStartup::ChildStartup(HANDLE job, HANDLE input, HANDLE output, HANDLE error) : job_(job) {
    startup_.StartupInfo.cb = sizeof startup_;
    startup_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup_.StartupInfo.hStdInput = input;
    startup_.StartupInfo.hStdOutput = output;
    startup_.StartupInfo.hStdError = error;
    // Each handle once: the list takes no handle twice.
    DWORD count = 0;
    for (HANDLE handle : {input, output, error}) {
        bool listed = false;
        for (DWORD i = 0; i < count; ++i) listed = listed || handles_[i] == handle;
        if (!listed) handles_[count++] = handle;
    }
    makeLists(count);
}

void ChildStartup::makeLists(DWORD handleCount) {
    const DWORD attributes = handleCount > 0 ? 2 : 1;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, attributes, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    initialized_ = InitializeProcThreadAttributeList(list, attributes, 0, &size) != FALSE;
    // The values are read at the creation: they are members, not locals.
    ready_ = initialized_ && UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_, sizeof job_,
                                                       nullptr, nullptr) != FALSE;
    if (ready_ && handleCount > 0) {
        ready_ = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                           handleCount * sizeof(HANDLE), nullptr, nullptr) != FALSE;
    }
    startup_.lpAttributeList = list;
}

ChildStartup::~ChildStartup() {
    if (initialized_) DeleteProcThreadAttributeList(startup_.lpAttributeList);
}
