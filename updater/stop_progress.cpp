#include "stop_progress.h"

#include <atomic>

namespace {

// Both are read on the service thread and written by the host: the reporter
// when the service starts, the flag from the control handler too.
std::atomic<StopProgressReporter> reporterInPlace{nullptr};
std::atomic<bool> shuttingDown{false};

}  // namespace

void installStopProgressReporter(StopProgressReporter reporter) { reporterInPlace.store(reporter); }

void reportStopProgress() {
    if (const StopProgressReporter reporter = reporterInPlace.load()) reporter();
}

void markShutdownUnderWay(bool underWay) { shuttingDown.store(underWay); }

bool shutdownUnderWay() { return shuttingDown.load(); }
