// Linked into the end-to-end builds of the service only: lowers the update's
// bounds (so that a test needs no gigabyte package and no half-hour
// download); when OV_E2E_PAUSE_AT names a step of the update, makes the file
// named by OV_E2E_PAUSE_MARKER when the step is reached and waits there (up
// to 60 s) until the test removes it or kills the service; and when
// OV_E2E_MOVE_CONTROL names a file, reads it at every move of the update:
// "hold <text>" lines make moves whose source or target holds the text fail,
// as a file held open by another program does on Windows, and a
// "slow <ms>" line makes every move take that long, so that a kill lands
// mid-swap, and a "refuse-flush" line makes the volume's flush fail, as
// the system refuses it to a program without the right. A build whose environment the test does not set (a service
// started by Wine's service manager) names that file at compile time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "file_replace.h"
#include "tuning.h"

namespace {

bool exists(const char* path) {
    if (FILE* file = std::fopen(path, "r")) {
        std::fclose(file);
        return true;
    }
    return false;
}

void pauseAt(const char* step) {
    const char* wanted = std::getenv("OV_E2E_PAUSE_AT");
    if (wanted == nullptr || std::strcmp(wanted, step) != 0) return;
    const char* marker = std::getenv("OV_E2E_PAUSE_MARKER");
    if (marker != nullptr) {
        if (FILE* file = std::fopen(marker, "w")) std::fclose(file);
    }
    for (int i = 0; i < 600; ++i) {
        if (marker != nullptr && !exists(marker)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The lines of the control file, if any.
std::vector<std::string> controlLines() {
    std::vector<std::string> lines;
    const char* control = std::getenv("OV_E2E_MOVE_CONTROL");
#ifdef OV_E2E_MOVE_CONTROL_PATH
    if (control == nullptr) control = OV_E2E_MOVE_CONTROL_PATH;
#endif
    if (control == nullptr) return lines;
    if (FILE* file = std::fopen(control, "r")) {
        char line[1000];
        while (std::fgets(line, sizeof line, file) != nullptr) {
            std::string text = line;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            lines.push_back(text);
        }
        std::fclose(file);
    }
    return lines;
}

bool scriptedMove(const files::Path& from, const files::Path& to) {
    bool held = false;
    long slow = 0;
    for (const std::string& text : controlLines()) {
        if (text.rfind("hold ", 0) == 0) {
            const std::string what = text.substr(5);
            if (from.utf8().find(what) != std::string::npos || to.utf8().find(what) != std::string::npos) held = true;
        } else if (text.rfind("slow ", 0) == 0) {
            slow = std::atol(text.c_str() + 5);
        }
    }
    if (slow > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow));
    if (held) return false;
    return moveWithoutReplacing(from, to);
}

bool scriptedFlush(const char* path) {
    for (const std::string& text : controlLines()) {
        if (text == "refuse-flush") return false;
    }
    return flushVolumeOf(path);
}

Tuning sandboxTuning() {
    Tuning values;
    values.packageBytes = OV_E2E_PACKAGE_BYTES;
    values.unpackedBytes = OV_E2E_UNPACKED_BYTES;
    values.downloadSeconds = OV_E2E_DOWNLOAD_SECONDS;
    // A held move is given up after some 0.6 s instead of 6 s.
    values.moveRetryFirstMilliseconds = 10;
    values.move = scriptedMove;
    values.flushFileSystem = scriptedFlush;
    values.stepReached = pauseAt;
#ifdef OV_E2E_CYCLE_PAUSE_MILLISECONDS
    // The soak's build: hundreds of rounds of a few cycles each in well under an hour.
    values.cyclePauseMilliseconds = OV_E2E_CYCLE_PAUSE_MILLISECONDS;
#endif
    return values;
}

// In force from before main until the process ends.
const ScopedTuning sandbox(sandboxTuning());

}  // namespace
