// Linux stand-in for the session launcher's Windows calls. There is one
// active session, the current user's; the "token" stands for that user,
// and the process created "as the user" is a real child process running
// the command line's first item (quoted or bare) with the rest as its
// arguments. A child is ended when the thread that started it (the
// service's thread) or the whole process ends, however it ends, SIGKILL
// included: the kernel sends it SIGKILL then (PR_SET_PDEATHSIG), as
// Windows ends the processes of a kill-on-close job whose last handle
// goes. Only the client itself is covered, not processes it starts. The
// service ends its client on a stop through terminateProcess (SIGKILL).
// A process created suspended waits, before its exec, for resumeThread; a
// thread handle closed without it ends the process instead.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "program_search_posix.h"
#include "session_platform.h"

extern char** environ;

namespace {

constexpr uint32_t kTheSession = 1;
constexpr uint32_t kCreateSuspendedFlag = 0x00000004;

// Windows error numbers the stand-in reports.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorBadExeFormat = 193;
constexpr uint32_t kErrorWaitTimeout = 258;
constexpr uint32_t kErrorDirectory = 267;

thread_local uint32_t lastErrorNumber = 0;

bool fail(uint32_t error) {
    lastErrorNumber = error;
    return false;
}

uint32_t errorForErrno(int error) {
    switch (error) {
        case ENOENT: return kErrorFileNotFound;
        case ENOTDIR: return kErrorPathNotFound;
        case EACCES:
        case EPERM: return kErrorAccessDenied;
        case ENOEXEC: return kErrorBadExeFormat;
        case ENOMEM:
        case EAGAIN: return kErrorNotEnoughMemory;
        default: return kErrorGenFailure;
    }
}

// Windows' way of splitting a command line, as far as the client's needs
// go: blanks separate items, double quotes group.
std::vector<std::string> splitCommandLine(const char* commandLine) {
    std::vector<std::string> items;
    std::string item;
    bool inItem = false;
    bool quoted = false;
    for (const char* c = commandLine; *c != '\0'; ++c) {
        if (*c == '"') {
            quoted = !quoted;
            inItem = true;
        } else if ((*c == ' ' || *c == '\t') && !quoted) {
            if (inItem) items.push_back(item);
            item.clear();
            inItem = false;
        } else {
            item += *c;
            inItem = true;
        }
    }
    if (inItem) items.push_back(item);
    return items;
}

// A bare program name is looked for along the service's PATH.
std::string resolveProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    return findProgramOnPath(program);
}

// The user's own environment, without the service's.
std::vector<std::string> userEnvironment() {
    std::string home = "/", name, shell = "/bin/sh";
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        if (found->pw_dir != nullptr) home = found->pw_dir;
        if (found->pw_name != nullptr) name = found->pw_name;
        if (found->pw_shell != nullptr && *found->pw_shell != '\0') shell = found->pw_shell;
    }
    return {"HOME=" + home, "USER=" + name, "LOGNAME=" + name, "SHELL=" + shell, "PATH=/usr/local/bin:/usr/bin:/bin"};
}

// A started client as its process handle stands for it. `ended` turns true
// before the child is reaped, so that its pid is never signalled once it
// may belong to another process.
struct Child {
    pid_t pid;
    std::mutex mutex;
    std::condition_variable endedChanged;
    bool ended = false;
};

void reapWhenEnded(const std::shared_ptr<Child>& child) {
    std::thread([child] {
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard<std::mutex> lock(child->mutex);
            child->ended = true;
        }
        child->endedChanged.notify_all();
        int status = 0;
        while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

class PosixSessionPlatform final : public SessionPlatform {
public:
    bool enumerateSessions(void** list, uint32_t* count) override {
        *list = new SessionRecord[1]{{kTheSession, kWtsActive}};
        *count = 1;
        return true;
    }

    SessionRecord sessionAt(const void* list, uint32_t index) override {
        return static_cast<const SessionRecord*>(list)[index];
    }

    void freeSessionList(void* list) override { delete[] static_cast<SessionRecord*>(list); }

    bool queryUserToken(uint32_t sessionId, OsHandle* token) override {
        if (sessionId != kTheSession) return fail(kErrorFileNotFound);
        *token = add(Kind::token);
        return true;
    }

    bool duplicateToken(OsHandle token, OsHandle* primaryToken) override {
        if (!holds(token, Kind::token)) return fail(kErrorInvalidHandle);
        *primaryToken = add(Kind::token);
        return true;
    }

    bool createEnvironmentBlock(void** environment, OsHandle token) override {
        if (!holds(token, Kind::token)) return fail(kErrorInvalidHandle);
        *environment = new std::vector<std::string>(userEnvironment());
        return true;
    }

    void destroyEnvironmentBlock(void* environment) override {
        delete static_cast<std::vector<std::string>*>(environment);
    }

    bool createProcessAsUser(OsHandle token, const char* commandLine, uint32_t creationFlags, void* environment,
                             const char* currentFolder, const char* /*desktop*/, OsHandle job,
                             ProcessHandles* process) override {
        if (!holds(token, Kind::token)) return fail(kErrorInvalidHandle);
        if (job != nullptr && !holds(job, Kind::job)) return fail(kErrorInvalidHandle);
        std::vector<std::string> items = splitCommandLine(commandLine);
        if (items.empty()) return fail(kErrorFileNotFound);
        const std::string program = resolveProgram(items[0]);
        if (program.empty()) return fail(kErrorFileNotFound);
        const bool suspended = (creationFlags & kCreateSuspendedFlag) != 0;
        // A suspended child cannot report its exec before it is resumed: what
        // the exec would refuse is refused here, as Windows refuses it at
        // creation.
        if (suspended && access(program.c_str(), X_OK) != 0) return fail(errorForErrno(errno));
        // A current folder that cannot be entered fails the creation, as
        // on Windows (ERROR_DIRECTORY).
        struct stat folderStatus {};
        if (currentFolder != nullptr && (stat(currentFolder, &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode) ||
                                         access(currentFolder, X_OK) != 0)) {
            return fail(kErrorDirectory);
        }

        // Everything the child needs is made before the fork: between fork
        // and exec only async-signal-safe calls are allowed.
        std::vector<char*> argv;
        for (std::string& item : items) argv.push_back(item.data());
        argv.push_back(nullptr);
        std::vector<std::string>* block = static_cast<std::vector<std::string>*>(environment);
        std::vector<char*> envp;
        if (block != nullptr) {
            for (std::string& entry : *block) envp.push_back(entry.data());
        }
        envp.push_back(nullptr);

        const char* programPath = program.c_str();

        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) return fail(errorForErrno(errno));
        int resume[2] = {-1, -1};
        if (suspended && pipe2(resume, O_CLOEXEC) != 0) {
            const int error = errno;
            close(report[0]);
            close(report[1]);
            return fail(errorForErrno(error));
        }
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child < 0) {
            const int error = errno;
            close(report[0]);
            close(report[1]);
            if (suspended) {
                close(resume[0]);
                close(resume[1]);
            }
            return fail(errorForErrno(error));
        }
        if (child == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The service may have ended before the line above took hold.
            if (getppid() != parent) _exit(127);
            setsid();
            // No standard handles are passed to the client.
            const int devNull = open("/dev/null", O_RDWR);
            if (devNull >= 0) {
                dup2(devNull, STDIN_FILENO);
                dup2(devNull, STDOUT_FILENO);
                dup2(devNull, STDERR_FILENO);
                if (devNull > STDERR_FILENO) close(devNull);
            }
            // Nor any other descriptor of the service (the log among them).
            if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
                for (int fd = 3; fd < 1024; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
            if (suspended) {
                // Nothing runs before the resume; no resume, no run.
                close(resume[1]);
                char go = 0;
                ssize_t resumed;
                while ((resumed = read(resume[0], &go, 1)) < 0 && errno == EINTR) {
                }
                if (resumed != 1) _exit(127);
            }
            if (currentFolder != nullptr && chdir(currentFolder) != 0) _exit(127);
            execve(programPath, argv.data(), envp.data());
            const int error = errno;
            if (!suspended) {
                [[maybe_unused]] const ssize_t written = write(report[1], &error, sizeof error);
            }
            _exit(127);
        }
        close(report[1]);
        if (suspended) {
            // The exec comes after the resume; its end is seen as the
            // process's end.
            close(report[0]);
            close(resume[0]);
        } else {
            int execError = 0;
            ssize_t got;
            do {
                got = read(report[0], &execError, sizeof execError);
            } while (got < 0 && errno == EINTR);
            close(report[0]);
            if (got == static_cast<ssize_t>(sizeof execError)) {
                int status = 0;
                while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
                return fail(errorForErrno(execError));
            }
        }

        // Reaped as soon as it ends, so that an ended client never lingers
        // in the process list.
        auto started = std::make_shared<Child>();
        started->pid = child;
        reapWhenEnded(started);
        process->hProcess = add(Kind::process);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            children_[reinterpret_cast<uintptr_t>(process->hProcess)] = started;
        }
        process->hThread = add(Kind::thread);
        if (suspended) {
            std::lock_guard<std::mutex> lock(mutex_);
            resumeFds_[reinterpret_cast<uintptr_t>(process->hThread)] = resume[1];
        }
        return true;
    }

    bool resumeThread(OsHandle thread) override {
        if (!holds(thread, Kind::thread)) return fail(kErrorInvalidHandle);
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = resumeFds_.find(reinterpret_cast<uintptr_t>(thread));
        if (found == resumeFds_.end()) return true;  // not suspended
        const char go = 1;
        ssize_t written;
        while ((written = write(found->second, &go, 1)) < 0 && errno == EINTR) {
        }
        close(found->second);
        resumeFds_.erase(found);
        return written == 1 ? true : fail(kErrorGenFailure);
    }

    OsHandle createJob() override { return add(Kind::job); }

    bool setClientJobLimits(OsHandle job) override { return holds(job, Kind::job) ? true : fail(kErrorInvalidHandle); }
    // The stand-in's jobs are its own records: the service is in none.
    bool serviceProcessInJob(bool* inJob) override {
        *inJob = false;
        return true;
    }

    // The stand-in's job holds nothing that could outlive the client.
    bool jobHasProcesses(OsHandle job) override { return holds(job, Kind::job) ? false : fail(kErrorInvalidHandle); }

    bool processEnded(OsHandle process) override { return waitForProcessEnd(process, 0); }

    bool waitForProcessEnd(OsHandle process, uint32_t milliseconds) override {
        const std::shared_ptr<Child> child = childOf(process);
        if (child == nullptr) return fail(kErrorInvalidHandle);
        std::unique_lock<std::mutex> lock(child->mutex);
        return child->endedChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                            [&child] { return child->ended; });
    }

    bool terminateProcess(OsHandle process, uint32_t waitMilliseconds) override {
        const std::shared_ptr<Child> child = childOf(process);
        if (child == nullptr) return fail(kErrorInvalidHandle);
        std::unique_lock<std::mutex> lock(child->mutex);
        if (!child->ended) kill(child->pid, SIGKILL);
        if (child->endedChanged.wait_for(lock, std::chrono::milliseconds(waitMilliseconds),
                                         [&child] { return child->ended; })) {
            return true;
        }
        return fail(kErrorWaitTimeout);
    }

    void closeHandle(OsHandle handle) override {
        std::lock_guard<std::mutex> lock(mutex_);
        handles_.erase(reinterpret_cast<uintptr_t>(handle));
        children_.erase(reinterpret_cast<uintptr_t>(handle));
        const auto resume = resumeFds_.find(reinterpret_cast<uintptr_t>(handle));
        if (resume != resumeFds_.end()) {
            close(resume->second);
            resumeFds_.erase(resume);
        }
    }

    uint32_t lastError() override { return lastErrorNumber; }

private:
    enum class Kind { token, process, thread, job };

    OsHandle add(Kind kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        const uintptr_t id = nextHandle_;
        nextHandle_ += 4;
        handles_[id] = kind;
        return reinterpret_cast<OsHandle>(id);
    }

    bool holds(OsHandle handle, Kind kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = handles_.find(reinterpret_cast<uintptr_t>(handle));
        return found != handles_.end() && found->second == kind;
    }

    std::shared_ptr<Child> childOf(OsHandle process) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = children_.find(reinterpret_cast<uintptr_t>(process));
        return found != children_.end() ? found->second : nullptr;
    }

    std::mutex mutex_;
    std::map<uintptr_t, Kind> handles_;
    std::map<uintptr_t, std::shared_ptr<Child>> children_;
    // The write end that resumes a suspended child, by its thread handle.
    std::map<uintptr_t, int> resumeFds_;
    uintptr_t nextHandle_ = 0x100;
};

}  // namespace

SessionPlatform& systemSessionPlatform() {
    static PosixSessionPlatform platform;
    return platform;
}
