#pragma once
// The service's bounds and pauses, and the two points where a test may step
// in: one settings object. The shipped service reads the values below as
// they stand. A test changes them only through a ScopedTuning, which puts
// the former values back when it goes out of scope, a failed assertion
// included; the sandbox builds of the service hold one for the whole run
// (tests/e2e/sandbox_seam.cpp), so that a test needs no gigabyte file and
// no half-hour wait.
#include <cstdint>
#include <system_error>

#include "scoped_values.h"

namespace files {
class Path;
}

// The client is a desktop program of some hundred megabytes; a package ten
// times that is no client build but a full disk in the making.
inline constexpr uint64_t kPackageByteLimit = 1ull << 30;   // 1 GiB downloaded
inline constexpr uint64_t kUnpackedByteLimit = 2ull << 30;  // 2 GiB, the entries' sizes summed
// 1 GiB over a slow office line (about 1 MB/s) takes some 17 minutes; the
// cycle, and with it the client's supervision, waits no longer than 30.
inline constexpr uint32_t kDownloadSecondLimit = 30 * 60;
// A transfer cut short is tried again after 3 s, then after pauses that
// double, at most 10 minutes apart.
inline constexpr uint32_t kDownloadRetryFirstMilliseconds = 3000;
inline constexpr uint32_t kDownloadRetryLastMilliseconds = 10 * 60 * 1000;
// A download's progress line comes at each tenth of the file or each 30 s,
// whichever comes later: ten lines at most, and none of a quick download.
inline constexpr uint32_t kProgressSeconds = 30;
// The part of a download on the disk is recorded after every 8 MiB: a
// power cut costs that much at most, and a 1 GiB package 128 flushes.
inline constexpr uint64_t kDownloadCheckpointBytes = 8ull << 20;
// A package fetched in part: its end records and directory, then the
// entries the installed build lacks, in at most this many ranges (near ones
// merged first, then the closest until they are few enough), each a curl
// request of its own; two ranges this close are always one.
inline constexpr uint32_t kRangeRequestLimit = 256;
inline constexpr uint64_t kRangeMergeBytes = 64 * 1024;
// The first request asks for the package's last bytes: the end records with
// the longest comment and padding a package may have and the zip64 records
// before them, with room to spare; for most packages the whole directory.
inline constexpr uint64_t kRangeTailBytes = 64 * 1024;
// taskkill returns before the process has gone and released its files.
inline constexpr uint32_t kClientExitWaitMilliseconds = 30000;
// Antivirus scanners hold a new file open for seconds, indexers for a
// moment: a move is tried again after 0.1 s, then after waits that double,
// 7 attempts in all, so that a held file is given some 6 s before the swap
// (or its undoing) gives up on it for this cycle.
inline constexpr int kMoveAttempts = 7;
inline constexpr uint32_t kMoveRetryFirstMilliseconds = 100;
// What one try of a move may take (a scanner may look at the file first):
// with the pauses above, the longest single step of a swap or its undoing.
inline constexpr uint32_t kMoveTryMilliseconds = 500;
// A stop's wait hint at the least: the cycle under way winds down at once
// (its command ended), ending a client takes a few seconds at most.
inline constexpr uint32_t kStopWaitHintMilliseconds = 10000;
// A long removal (a build of tens of thousands of files) reports a stop's or
// pause's progress once every this many entries.
inline constexpr uint32_t kRemovalReportEntries = 256;
// The run loop's pause between two cycles.
inline constexpr uint32_t kCyclePauseMilliseconds = 3000;

// The one move of the update's swap and of its undoing.
using MoveFunction = bool (*)(const files::Path& from, const files::Path& to);
// The flush of everything written on the volume that holds the folder.
using VolumeFlushFunction = std::error_code (*)(const files::Path& folder);
// Told the name of each step of an update as it is reached.
using UpdateStepHook = void (*)(const char* step);

struct Tuning {
    uint64_t packageBytes = kPackageByteLimit;
    uint64_t unpackedBytes = kUnpackedByteLimit;
    uint32_t downloadSeconds = kDownloadSecondLimit;
    uint32_t clientExitWaitMilliseconds = kClientExitWaitMilliseconds;
    uint32_t downloadRetryFirstMilliseconds = kDownloadRetryFirstMilliseconds;
    uint32_t downloadRetryLastMilliseconds = kDownloadRetryLastMilliseconds;
    uint32_t progressSeconds = kProgressSeconds;
    uint64_t downloadCheckpointBytes = kDownloadCheckpointBytes;
    uint32_t rangeRequests = kRangeRequestLimit;  // 0: always the whole package (tests of the whole road)
    uint64_t rangeMergeBytes = kRangeMergeBytes;
    uint64_t rangeTailBytes = kRangeTailBytes;  // at least the end records' reach (zip_structure.h)
    uint32_t moveRetryFirstMilliseconds = kMoveRetryFirstMilliseconds;
    uint32_t cyclePauseMilliseconds = kCyclePauseMilliseconds;
    uint32_t moveTryMilliseconds = kMoveTryMilliseconds;
    uint32_t stopWaitHintMilliseconds = kStopWaitHintMilliseconds;
    // Tests hold files or slow moves down through it; null is the file
    // layer's move without replacing (updateMove() in package_swap.h).
    MoveFunction move = nullptr;
    // Tests refuse the volume's flush of the swap through it, so that each
    // file and folder is flushed by its own handle; null is the file
    // layer's files::flushVolume.
    VolumeFlushFunction flushVolume = nullptr;
    // Tests stop the service at a chosen point of the road through it.
    UpdateStepHook stepReached = nullptr;
};

namespace tuning_store {
// Written through ScopedTuning alone.
Tuning& inForce();
}  // namespace tuning_store

// The values in force.
inline const Tuning& tuning() { return tuning_store::inForce(); }

// Puts other values in force for its lifetime, then the former ones back.
class ScopedTuning : public ScopedValues<Tuning, tuning_store::inForce> {
public:
    using ScopedValues::ScopedValues;
};

// One move with all its retries: every try and every pause between two.
inline uint32_t longestMoveMilliseconds() {
    const Tuning& values = tuning();
    return values.moveRetryFirstMilliseconds * ((1u << (kMoveAttempts - 1)) - 1) +
           values.moveTryMilliseconds * static_cast<uint32_t>(kMoveAttempts);
}

inline void reachedUpdateStep(const char* step) {
    if (tuning().stepReached != nullptr) tuning().stepReached(step);
}
