// Linux stand-in for the service control manager, so that the service runs
// as a foreground program: the main thread plays the dispatcher, runs
// serviceMain on a thread of its own and turns signals into control
// requests (SIGTERM and SIGINT: stop; SIGUSR1: pause; SIGUSR2: continue)
// for the same handler that the Windows dispatcher would call.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "service_platform.h"

namespace {

// Written by the signal handler, read by the dispatcher loop. Byte 0 means
// "look again" (the service stopped, ended or registered its handler);
// any other byte is the number of the signal that arrived.
int notifyRead = -1;
int notifyWrite = -1;

constexpr int kControlSignals[] = {SIGTERM, SIGINT, SIGUSR1, SIGUSR2};

void onControlSignal(int signalNumber) {
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = write(notifyWrite, &byte, 1);
    errno = savedErrno;
}

void notifyDispatcher() {
    const unsigned char byte = 0;
    [[maybe_unused]] const ssize_t written = write(notifyWrite, &byte, 1);
}

uint32_t controlForSignal(int signalNumber) {
    switch (signalNumber) {
        case SIGUSR1: return 2;  // pause
        case SIGUSR2: return 3;  // continue
        default: return 1;       // stop
    }
}

class PosixServicePlatform final : public ServicePlatform {
public:
    bool startDispatcher(const wchar_t* /*serviceName*/, ServiceMainRoutine serviceMain) override {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        notifyRead = fds[0];
        notifyWrite = fds[1];
        // The handler only writes; a full pipe must not block it.
        fcntl(notifyWrite, F_SETFL, O_NONBLOCK);

        struct sigaction previous[std::size(kControlSignals)];
        struct sigaction action {};
        action.sa_handler = onControlSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kControlSignals); ++i) {
            sigaction(kControlSignals[i], &action, &previous[i]);
        }

        {
            std::lock_guard<std::mutex> lock(mutex_);
            handler_ = nullptr;
            stopped_ = false;
            serviceEnded_ = false;
        }
        {
            std::lock_guard<std::mutex> lock(wakeMutex_);
            wakePending_ = false;
        }
        std::thread serviceThread([this, serviceMain] {
            serviceMain(0, nullptr);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                serviceEnded_ = true;
            }
            notifyDispatcher();
        });

        dispatch();

        serviceThread.join();
        for (size_t i = 0; i < std::size(kControlSignals); ++i) {
            sigaction(kControlSignals[i], &previous[i], nullptr);
        }
        close(notifyRead);
        close(notifyWrite);
        notifyRead = notifyWrite = -1;
        return true;
    }

    // The dispatcher has joined the service thread before it returns.
    bool waitForServiceMainEnd(uint32_t /*milliseconds*/) override { return true; }

    void endProcess(uint32_t exitCode) override { _exit(static_cast<int>(exitCode)); }

    ServiceStatusHandle registerControlHandler(const wchar_t* /*serviceName*/, ServiceControlRoutine handler) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handler_ = handler;
        }
        // Requests that came before the handler are delivered now.
        notifyDispatcher();
        return this;
    }

    bool reportStatus(ServiceStatusHandle handle, const ServiceStatus& status) override {
        if (handle != this) return false;
        if (status.dwCurrentState == 1) {  // stopped
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stopped_ = true;
            }
            notifyDispatcher();
        }
        return true;
    }

    void waitForWake(uint32_t milliseconds) override {
        std::unique_lock<std::mutex> lock(wakeMutex_);
        if (milliseconds == kWaitForever) {
            wakeCondition_.wait(lock, [this] { return wakePending_; });
        } else {
            wakeCondition_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return wakePending_; });
        }
        wakePending_ = false;
    }

    void wake() override {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        wakePending_ = true;
        wakeCondition_.notify_all();
    }

    uint64_t monotonicMilliseconds() override {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }

private:
    // Runs on the main thread until the service has reported itself
    // stopped or its thread has ended.
    void dispatch() {
        std::vector<uint32_t> waiting;
        for (;;) {
            ServiceControlRoutine handler;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopped_ || serviceEnded_) return;
                handler = handler_;
            }
            if (handler != nullptr) {
                for (const uint32_t control : waiting) handler(control);
                waiting.clear();
            }
            unsigned char byte = 0;
            const ssize_t got = read(notifyRead, &byte, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            if (byte != 0) waiting.push_back(controlForSignal(byte));
        }
    }

    std::mutex mutex_;
    ServiceControlRoutine handler_ = nullptr;
    bool stopped_ = false;
    bool serviceEnded_ = false;

    std::mutex wakeMutex_;
    std::condition_variable wakeCondition_;
    bool wakePending_ = false;
};

}  // namespace

ServicePlatform& systemServicePlatform() {
    static PosixServicePlatform platform;
    return platform;
}
