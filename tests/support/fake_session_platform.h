#pragma once
// A scriptable stand-in for the session launcher's Windows calls: chosen
// results and error numbers, and a record of every call and release in
// the order made. Handles carry names ("userToken1", "job1", ...) so that
// the record reads like the calls.
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "session_platform.h"

class FakeSessionPlatform final : public SessionPlatform {
public:
    // Scripted outcomes; an error number of 0 means the call succeeds.
    bool enumerationFails = false;
    uint32_t enumerationError = 1722;
    std::vector<SessionRecord> sessions{{1, kWtsActive}};
    uint32_t tokenError = 0;
    uint32_t duplicateError = 0;
    uint32_t environmentError = 0;
    uint32_t createError = 0;
    bool jobFails = false;
    bool limitFails = false;
    // The job given to CreateProcessAsUserW refuses the process.
    uint32_t jobAssignError = 0;
    uint32_t resumeError = 0;
    uint32_t terminateError = 0;
    // The service's own process is in a job (of whatever started it).
    bool serviceInJob = false;

    // Windows' rules, always in force here:
    // - CreateJobObject: "All processes associated with a job must run in
    //   the same session. A job is associated with the session of the first
    //   process to be assigned to the job." A process runs in the session of
    //   the token it was created with; another session's is refused (5).
    // - A process created without CREATE_SUSPENDED runs at once, and one
    //   created with it runs from ResumeThread on: one that runs before it
    //   is in a job is noted in ranOutsideAJob.
    // - Closing the last handle of a job with JOB_OBJECT_LIMIT_KILL_ON_JOB_
    //   CLOSE ends every process in it; so does the end of the service's
    //   process, which closes every handle it holds (endServiceProcess).
    // - A suspended process outside every job outlives the service's
    //   process, and never runs: strandedProcesses() names them.
    std::set<std::string> ranOutsideAJob;
    // Runs inside CreateProcessAsUserW, as a slow creation would.
    std::function<void()> duringCreate;
    // The service's process ends before the call of this number (from 1),
    // as a kill would end it: the call throws ServiceProcessEnded, and the
    // test then calls endServiceProcess. 0: never.
    size_t serviceEndsBeforeCall = 0;
    struct ServiceProcessEnded {};

    // Marks a started process as ended by itself.
    void endProcess(const std::string& name) { ended_.insert(name); }
    // Marks a process as ended at the given wait on its handle from now.
    void endAfterWaits(const std::string& name, int waits) { waitsLeft_[name] = waits; }
    bool hasEnded(const std::string& name) const { return ended_.count(name) != 0; }
    // Processes that have neither ended nor ever run.
    std::set<std::string> strandedProcesses() const {
        std::set<std::string> stranded;
        for (const auto& [handle, label] : names_) {
            if (label.rfind("process", 0) == 0 && ended_.count(label) == 0 && running_.count(label) == 0) {
                stranded.insert(label);
            }
        }
        return stranded;
    }
    // The system's part when the service's process ends.
    void endServiceProcess() {
        std::vector<OsHandle> handles;
        for (const auto& [handle, name] : open_) handles.push_back(handle);
        for (const OsHandle handle : handles) release(handle);
    }

    std::vector<std::string> calls;

    // Handles made and not yet released, by name.
    std::set<std::string> openHandles() const {
        std::set<std::string> names;
        for (const auto& [handle, name] : open_) names.insert(name);
        return names;
    }

    bool enumerateSessions(void** list, uint32_t* count) override {
        record("WTSEnumerateSessionsA");
        if (enumerationFails) return fail(enumerationError);
        *list = &sessions;
        *count = static_cast<uint32_t>(sessions.size());
        listOut_ = true;
        return true;
    }

    SessionRecord sessionAt(const void* list, uint32_t index) override {
        return (*static_cast<const std::vector<SessionRecord>*>(list))[index];
    }

    void freeSessionList(void* list) override {
        record(list == &sessions && listOut_ ? "WTSFreeMemory" : "WTSFreeMemory of something else");
        listOut_ = false;
        succeed();
    }

    bool queryUserToken(uint32_t sessionId, OsHandle* token) override {
        record("WTSQueryUserToken " + std::to_string(sessionId));
        if (tokenError != 0) return fail(tokenError);
        *token = make("userToken");
        sessions_[*token] = sessionId;
        return succeed();
    }

    bool duplicateToken(OsHandle token, OsHandle* primaryToken) override {
        record("DuplicateTokenEx " + name(token));
        if (duplicateError != 0) return fail(duplicateError);
        *primaryToken = make("primaryToken");
        sessions_[*primaryToken] = sessions_[token];
        return succeed();
    }

    bool createEnvironmentBlock(void** environment, OsHandle token) override {
        record("CreateEnvironmentBlock " + name(token));
        if (environmentError != 0) return fail(environmentError);
        *environment = make("environment");
        return succeed();
    }

    void destroyEnvironmentBlock(void* environment) override {
        record("DestroyEnvironmentBlock " + name(environment));
        release(environment);
    }

    bool createProcessAsUser(OsHandle token, const char* commandLine, uint32_t creationFlags, void* environment,
                             const char* currentFolder, const char* desktop, OsHandle job,
                             ProcessHandles* process) override {
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%08X", creationFlags);
        record("CreateProcessAsUserW " + name(token) + " [" + commandLine + "] " + flags + " " + name(environment) +
               " " + desktop + " in [" + (currentFolder != nullptr ? currentFolder : "the caller's folder") + "]" +
               (job != nullptr ? " in " + name(job) : ""));
        if (duringCreate) duringCreate();
        if (createError != 0) return fail(createError);
        // The new process joins the creator's job, which takes no process of
        // another session than the service's (0); so does a job given.
        if (serviceInJob && sessions_[token] != 0) return fail(5);
        if (job != nullptr) {
            if (jobAssignError != 0) return fail(jobAssignError);
            const auto session = jobSessions_.find(job);
            if (session != jobSessions_.end() && session->second != sessions_[token]) return fail(5);
            jobSessions_[job] = sessions_[token];
        }
        process->hProcess = make("process");
        process->hThread = make("thread");
        sessions_[process->hProcess] = sessions_[token];
        processOfThread_[process->hThread] = process->hProcess;
        if (job != nullptr) jobOf_[process->hProcess] = job;
        if ((creationFlags & 0x4) == 0) startRunning(process->hProcess);
        return succeed();
    }

    bool resumeThread(OsHandle thread) override {
        record("ResumeThread " + name(thread));
        if (resumeError != 0) return fail(resumeError);
        startRunning(processOfThread_[thread]);
        return succeed();
    }

    OsHandle createJob() override {
        record("CreateJobObjectW");
        if (jobFails) {
            fail(1450);
            return nullptr;
        }
        OsHandle job = make("job");
        succeed();
        return job;
    }

    bool setClientJobLimits(OsHandle job) override {
        record("SetInformationJobObject " + name(job));
        if (limitFails) return fail(87);
        killOnClose_.insert(job);
        return succeed();
    }

    bool serviceProcessInJob(bool* inJob) override {
        *inJob = serviceInJob;
        return true;
    }

    bool jobHasProcesses(OsHandle job) override {
        record("QueryInformationJobObject " + name(job));
        succeed();
        for (const auto& [process, itsJob] : jobOf_) {
            if (itsJob == job && ended_.count(name(process)) == 0) return true;
        }
        return false;
    }

    bool processEnded(OsHandle process) override {
        record("WaitForSingleObject " + name(process) + " 0");
        succeed();
        return ended_.count(name(process)) != 0;
    }

    bool waitForProcessEnd(OsHandle process, uint32_t milliseconds) override {
        record("WaitForSingleObject " + name(process) + " " + std::to_string(milliseconds));
        succeed();
        const std::string label = name(process);
        if (ended_.count(label) != 0) return true;
        const auto left = waitsLeft_.find(label);
        if (left != waitsLeft_.end() && --left->second <= 0) {
            ended_.insert(label);
            waitsLeft_.erase(left);
            return true;
        }
        return false;
    }

    bool terminateProcess(OsHandle process, uint32_t waitMilliseconds) override {
        record("TerminateProcess " + name(process) + " " + std::to_string(waitMilliseconds));
        if (terminateError != 0) return fail(terminateError);
        ended_.insert(name(process));
        return succeed();
    }

    void closeHandle(OsHandle handle) override {
        record("CloseHandle " + name(handle));
        release(handle);
    }

    uint32_t lastError() override { return lastError_; }

private:
    bool fail(uint32_t error) {
        lastError_ = error;
        return false;
    }
    // A successful call may clear the error number, as Windows calls may.
    bool succeed() {
        lastError_ = 0;
        return true;
    }

    OsHandle make(const std::string& kind) {
        const std::string label = kind + std::to_string(++counts_[kind]);
        OsHandle handle = reinterpret_cast<OsHandle>(nextHandle_);
        nextHandle_ += 8;
        names_[handle] = label;
        open_[handle] = label;
        return handle;
    }

    void release(OsHandle handle) {
        open_.erase(handle);
        if (killOnClose_.erase(handle) != 0) {
            for (const auto& [process, job] : jobOf_) {
                if (job == handle) ended_.insert(name(process));
            }
        }
        succeed();
    }

    void startRunning(OsHandle process) {
        running_.insert(name(process));
        if (jobOf_.count(process) == 0) ranOutsideAJob.insert(name(process));
    }

    void record(const std::string& call) {
        if (serviceEndsBeforeCall != 0 && calls.size() + 1 == serviceEndsBeforeCall) throw ServiceProcessEnded{};
        calls.push_back(call);
    }

    std::string name(OsHandle handle) const {
        const auto found = names_.find(handle);
        return found != names_.end() ? found->second : "unknown";
    }

    uint32_t lastError_ = 0;
    bool listOut_ = false;
    uintptr_t nextHandle_ = 0x1000;
    std::map<std::string, int> counts_;
    std::map<OsHandle, std::string> names_;
    std::map<OsHandle, std::string> open_;
    std::map<OsHandle, uint32_t> sessions_;
    std::map<OsHandle, OsHandle> processOfThread_;
    std::map<OsHandle, OsHandle> jobOf_;
    std::map<OsHandle, uint32_t> jobSessions_;
    std::set<OsHandle> killOnClose_;
    std::map<std::string, int> waitsLeft_;
    std::set<std::string> ended_;
    std::set<std::string> running_;
};
