// Linked into the end-to-end build of the service only: lowers the update's
// bounds (so that a test needs no gigabyte package and no half-hour
// download) and, when OV_E2E_PAUSE_AT names a step of the update, makes the
// file named by OV_E2E_PAUSE_MARKER when the step is reached and then waits
// there, so that a test can kill the service at that point.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "update_limits.h"

namespace {

void pauseAt(const char* step) {
    const char* wanted = std::getenv("OV_E2E_PAUSE_AT");
    if (wanted == nullptr || std::strcmp(wanted, step) != 0) return;
    if (const char* marker = std::getenv("OV_E2E_PAUSE_MARKER")) {
        if (FILE* file = std::fopen(marker, "w")) std::fclose(file);
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

struct SandboxSeam {
    SandboxSeam() {
        UpdateLimits& limits = updateLimits();
        limits.packageBytes = OV_E2E_PACKAGE_BYTES;
        limits.unpackedBytes = OV_E2E_UNPACKED_BYTES;
        limits.downloadSeconds = OV_E2E_DOWNLOAD_SECONDS;
        updateStepHook = pauseAt;
    }
};

const SandboxSeam seam;

}  // namespace
