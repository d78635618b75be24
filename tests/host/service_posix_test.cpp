// The Linux stand-in for the dispatcher, for real: the service runs on its
// own thread and signals sent to this process become control requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_interpreter.h"
#include "log.h"
#include "product_config.h"
#include "service.h"
#include "temp_dir.h"

namespace {

std::mutex cycleMutex;
std::condition_variable cycleSeen;
int cycles = 0;

void countCycle() {
    std::lock_guard<std::mutex> lock(cycleMutex);
    ++cycles;
    cycleSeen.notify_all();
}

void noUpdate() {}

class PosixDispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        cycles = 0;
        cycleCount = 200;
        setCycleSteps(CycleSteps{countCycle, noUpdate});
    }
    void TearDown() override { setCycleSteps(defaultCycleSteps()); }

    void waitForCycles(int count) {
        std::unique_lock<std::mutex> lock(cycleMutex);
        ASSERT_TRUE(cycleSeen.wait_for(lock, std::chrono::seconds(30), [&] { return cycles >= count; }));
    }

    // Polls the status record until it shows the state.
    void waitForState(uint32_t state) {
        // 3000 polls of 10 ms give the state about 30 seconds, the same limit as waitForCycles.
        // The assertion after the loop tells a timeout from success.
        for (int i = 0; i < 3000 && serviceStatus().dwCurrentState != state; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(serviceStatus().dwCurrentState, state);
    }

    ProductRootFixture root;
    FakeInterpreter interpreter;
};

TEST_F(PosixDispatcher, SignalsBecomeControlRequests) {
    int result = -1;
    std::thread dispatcher([&] { result = runServiceProcess(systemServicePlatform()); });

    waitForCycles(1);
    kill(getpid(), SIGUSR1);
    waitForState(kServicePaused);
    kill(getpid(), SIGUSR2);
    // The next cycle follows the continue without the rest of the pause.
    waitForCycles(2);
    EXPECT_EQ(serviceStatus().dwCurrentState, kServiceRunning);
    kill(getpid(), SIGTERM);
    dispatcher.join();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(serviceStatus().dwCurrentState, kServiceStopped);
    EXPECT_EQ(interpreter.commands(), std::vector<std::string>{"mkdir \"" + updaterFolder() + "\""});
    const std::string log = root.logText();
    EXPECT_EQ(log.find("INFO:  ===== loop run start =====\n"), 0u);
}

TEST_F(PosixDispatcher, InterruptWhilePausedStops) {
    int result = -1;
    std::thread dispatcher([&] { result = runServiceProcess(systemServicePlatform()); });
    waitForCycles(1);
    kill(getpid(), SIGUSR1);
    waitForState(kServicePaused);
    kill(getpid(), SIGINT);
    dispatcher.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(serviceStatus().dwCurrentState, kServiceStopped);
    // Read without the mutex, since join has ended the thread that counted. The 1 shows that the
    // interrupt ended the pause without another cycle.
    EXPECT_EQ(cycles, 1);
}

}  // namespace
