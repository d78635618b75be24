// Linked into the end-to-end builds of the service only: lowers the update's
// bounds (so that a test needs no gigabyte package and no half-hour
// download); when OV_E2E_PAUSE_AT names a step of the update, makes the file
// named by OV_E2E_PAUSE_MARKER when the step is reached and waits there (up
// to 60 s) until the test removes it or kills the service; and when
// OV_E2E_MOVE_CONTROL names a file, reads it at every move of the update:
// "hold <text>" lines make moves whose source or target holds the text fail,
// as a file held open by another program does on Windows, and so the move
// of a folder that holds such a file anywhere below it (Windows renames no
// folder while a file in it is open without delete sharing), a
// "slow <ms>" line makes every move take that long, so that a kill lands
// mid-swap, a "quarantine <text>" line takes the staged files whose paths
// hold the text away once the package is staged and the client ended (as an
// antivirus does to new DLLs), a "quarantine-aside <text>" line takes such
// files from the set-aside old build once the new client has started, a "full" line makes every file the
// service opens for writing but its log fail to open, as on a full disk
// (the soak's build only, which wraps fopen), and a "refuse-flush" line
// makes the volume's flush fail, as the system refuses it to a program
// without the right (the update then flushes file by file); and
// OV_E2E_RANGE_REQUESTS bounds the requests of a package fetched by range (0:
// always the whole package). A build whose
// environment the test does not set (a service started by Wine's service
// manager) names the control file at compile time.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "file_replace.h"
#include "tuning.h"
#include "update_files.h"

extern "C" FILE* __real_fopen(const char* path, const char* mode);

namespace {

bool exists(const char* path) {
    if (FILE* file = __real_fopen(path, "r")) {
        std::fclose(file);
        return true;
    }
    return false;
}

const char* controlPath() {
    const char* control = std::getenv("OV_E2E_MOVE_CONTROL");
#ifdef OV_E2E_MOVE_CONTROL_PATH
    if (control == nullptr) control = OV_E2E_MOVE_CONTROL_PATH;
#endif
    return control;
}

// The control file's lines that begin with the word, the rest of each.
std::vector<std::string> controlLines(const char* word) {
    std::vector<std::string> found;
    const char* control = controlPath();
    if (control == nullptr) return found;
    FILE* file = __real_fopen(control, "r");
    if (file == nullptr) return found;
    char line[1000];
    const std::string prefix = std::string(word) + " ";
    while (std::fgets(line, sizeof line, file) != nullptr) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text == word) found.emplace_back();
        if (text.rfind(prefix, 0) == 0) found.push_back(text.substr(prefix.size()));
    }
    std::fclose(file);
    return found;
}

void quarantine(const char* word, const std::string& folder) {
    for (const std::string& what : controlLines(word)) {
        std::error_code error;
        std::vector<std::filesystem::path> taken;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_regular_file() && it->path().generic_string().find(what) != std::string::npos) {
                taken.push_back(it->path());
            }
        }
        for (const auto& path : taken) std::filesystem::remove(path, error);
    }
}

void pauseAt(const char* step) {
    if (std::strcmp(step, "killed") == 0) quarantine("quarantine", newBuildFolder());
    if (std::strcmp(step, "client-started") == 0) quarantine("quarantine-aside", setAsideFolder());
    const char* wanted = std::getenv("OV_E2E_PAUSE_AT");
    if (wanted == nullptr || std::strcmp(wanted, step) != 0) return;
    const char* marker = std::getenv("OV_E2E_PAUSE_MARKER");
    if (marker != nullptr) {
        if (FILE* file = __real_fopen(marker, "w")) std::fclose(file);
    }
    for (int i = 0; i < 600; ++i) {
        if (marker != nullptr && !exists(marker)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool scriptedMove(const files::Path& from, const files::Path& to) {
    long slow = 0;
    for (const std::string& ms : controlLines("slow")) slow = std::atol(ms.c_str());
    if (slow > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow));
    for (const std::string& what : controlLines("hold")) {
        if (from.utf8().find(what) != std::string::npos || to.utf8().find(what) != std::string::npos) return false;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(from.utf8(), error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->path().generic_string().find(what) != std::string::npos) return false;
        }
    }
    return moveWithoutReplacing(from, to);
}

std::error_code scriptedVolumeFlush(const files::Path& folder) {
    if (!controlLines("refuse-flush").empty()) return std::make_error_code(std::errc::permission_denied);
    return files::flushVolume(folder);
}

Tuning sandboxTuning() {
    Tuning values;
    values.packageBytes = OV_E2E_PACKAGE_BYTES;
    values.unpackedBytes = OV_E2E_UNPACKED_BYTES;
    values.downloadSeconds = OV_E2E_DOWNLOAD_SECONDS;
    // A held move is given up after some 0.6 s instead of 6 s.
    values.moveRetryFirstMilliseconds = 10;
    values.move = scriptedMove;
    values.flushVolume = scriptedVolumeFlush;
    values.stepReached = pauseAt;
    // A package of some KiB is recorded every 4 KiB as it comes, and its
    // progress shown at each tenth.
    values.downloadCheckpointBytes = 4096;
    values.progressSeconds = 0;
    // Packages of some KiB: their last 16 KiB are the end records' reach,
    // and a package's tail, not the whole of it.
    values.rangeTailBytes = 16 * 1024;
    // The tests of the whole download's own road fetch nothing by range.
    if (const char* ranges = std::getenv("OV_E2E_RANGE_REQUESTS")) {
        values.rangeRequests = static_cast<uint32_t>(std::strtoul(ranges, nullptr, 10));
    }
#ifdef OV_E2E_CYCLE_PAUSE_MILLISECONDS
    // The soak's build: hundreds of rounds of a few cycles each in well under an hour.
    values.cyclePauseMilliseconds = OV_E2E_CYCLE_PAUSE_MILLISECONDS;
    values.downloadRetryFirstMilliseconds = OV_E2E_CYCLE_PAUSE_MILLISECONDS;
#endif
    return values;
}

// In force from before main until the process ends.
const ScopedTuning sandbox(sandboxTuning());

}  // namespace

#ifdef OV_E2E_WRAP_FOPEN
// A full disk: nothing the service writes but its log can be opened for
// writing (the soak counts the log's cycles).
extern "C" FILE* __wrap_fopen(const char* path, const char* mode) {
    const bool writing = std::strpbrk(mode, "wa+") != nullptr;
    if (writing && std::strstr(path, "log.txt") == nullptr && std::strstr(path, "log_old.txt") == nullptr &&
        !controlLines("full").empty()) {
        errno = ENOSPC;
        return nullptr;
    }
    return __real_fopen(path, mode);
}
#else
extern "C" FILE* __real_fopen(const char* path, const char* mode) { return std::fopen(path, mode); }
#endif
