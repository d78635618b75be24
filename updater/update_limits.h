#pragma once
// Bounds of one update, compiled in. The shipped service uses these values
// as they stand; test builds of the service may lower them before the first
// cycle (tests/e2e/sandbox_seam.cpp), so that a test needs no gigabyte file
// and no half-hour wait.
#include <cstdint>

// The client is a desktop program of some hundred megabytes; a package ten
// times that is no client build but a full disk in the making.
inline constexpr uint64_t kPackageByteLimit = 1ull << 30;   // 1 GiB downloaded
inline constexpr uint64_t kUnpackedByteLimit = 2ull << 30;  // 2 GiB, the entries' sizes summed
// 1 GiB over a slow office line (about 1 MB/s) takes some 17 minutes; the
// cycle, and with it the client's supervision, waits no longer than 30.
inline constexpr uint32_t kDownloadSecondLimit = 30 * 60;
// taskkill returns before the process has gone and released its files.
inline constexpr uint32_t kClientExitWaitMilliseconds = 30000;
// Antivirus scanners hold a new file open for seconds, indexers for a
// moment: a move is tried again after 0.1 s, then after waits that double,
// 7 attempts in all, so that a held file is given some 6 s before the swap
// (or its undoing) gives up on it for this cycle.
inline constexpr int kMoveAttempts = 7;
inline constexpr uint32_t kMoveRetryFirstMilliseconds = 100;

struct UpdateLimits {
    uint64_t packageBytes = kPackageByteLimit;
    uint64_t unpackedBytes = kUnpackedByteLimit;
    uint32_t downloadSeconds = kDownloadSecondLimit;
    uint32_t clientExitWaitMilliseconds = kClientExitWaitMilliseconds;
    uint32_t moveRetryFirstMilliseconds = kMoveRetryFirstMilliseconds;
};

UpdateLimits& updateLimits();

// Called with the name of each step of an update as it is reached; null in
// the shipped service. Test builds use it to stop the service at a chosen
// point of the road.
using UpdateStepHook = void (*)(const char* step);
extern UpdateStepHook updateStepHook;

inline void reachedUpdateStep(const char* step) {
    if (updateStepHook != nullptr) updateStepHook(step);
}
