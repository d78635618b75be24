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

StandardHandlesOnly::StandardHandlesOnly(HANDLE input, HANDLE output, HANDLE error) {
    // Each handle once: the list takes no handle twice.
    DWORD count = 0;
    for (HANDLE handle : {input, output, error}) {
        bool listed = false;
        for (DWORD i = 0; i < count; ++i) listed = listed || handles_[i] == handle;
        if (!listed) handles_[count++] = handle;
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    initialized_ = InitializeProcThreadAttributeList(list, 1, 0, &size) != FALSE;
    ready_ = initialized_ && UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                                       count * sizeof(HANDLE), nullptr, nullptr) != FALSE;
    startup_.StartupInfo.cb = sizeof startup_;
    startup_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup_.StartupInfo.hStdInput = input;
    startup_.StartupInfo.hStdOutput = output;
    startup_.StartupInfo.hStdError = error;
    startup_.lpAttributeList = list;
}

StandardHandlesOnly::~StandardHandlesOnly() {
    if (initialized_) DeleteProcThreadAttributeList(startup_.lpAttributeList);
}
