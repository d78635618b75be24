// What the uninstall writes to the installer's log about its run of
// OvCleaner. The tool ends with 0 even when a folder could not be removed,
// so its own "Can't remove path=" lines are what tell a failed cleanup.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The uninstall waits this long for the tool, then ends it.
constexpr unsigned kCleanerTimeoutSeconds = 300;
// Bytes of the tool's output kept for the log; the rest is read and dropped.
constexpr std::size_t kCleanerOutputLimit = 256 * 1024;

struct CleanerRun {
    enum class End { Exited, NotStarted, TimedOut };
    End end = End::Exited;
    unsigned long exitCode = 0;  // End::Exited
    unsigned long error = 0;     // End::NotStarted: the Windows error number
    std::string output;          // standard output and error, as far as kept
    bool outputCut = false;
};

struct CleanupReport {
    std::vector<std::string> lines;
    bool failed = false;
};

CleanupReport reportCleanerRun(const CleanerRun& run, std::string_view cleanerPath);
