#include "package_swap.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "command_runner.h"
#include "file_replace.h"
#include "json.h"
#include "local_info.h"
#include "log.h"
#include "product_config.h"
#include "update_limits.h"

namespace {

bool present(const files::Path& path) {
    std::error_code error;
    return files::statusOf(path, error) != files::Kind::absent;
}

bool moveWithRetries(MoveFunction move, const files::Path& from, const files::Path& to, int attempts) {
    for (int attempt = 1;; ++attempt) {
        if (move(from, to)) return true;
        if (attempt >= attempts) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kMoveRetryMilliseconds));
    }
}

// The folder part of a relative path ("" for a name alone).
std::string folderOf(const std::string& relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// Makes the folders on the way to base/relative below the client folder
// (`base` is "tmp/staging" or "tmp/backup"), following no link.
bool makeParent(const files::Path& client, const std::string& base, const std::string& relative) {
    const std::string folder = folderOf(relative);
    return !files::makeFolders(client, folder.empty() ? base : base + "/" + folder);
}

// True when config.txt names the version just written.
bool configNames(const std::string& version) {
    FILE* file = std::fopen(configPath().c_str(), "r");
    if (file == nullptr) return false;
    char content[2000] = {};
    const size_t got = std::fread(content, 1, sizeof content - 1, file);
    std::fclose(file);
    content[got] = '\0';
    const JsonResult parsed = parseJsonObject(content);
    if (parsed.failed()) return false;
    char stored[20] = {};
    const bool copied = copyMemberText(parsed.value(), "version", stored, sizeof stored);
    freeJsonValue(parsed.value());
    return copied && version == stored;
}

}  // namespace

bool rollBackSwap(const std::string& clientFolder, const SwapPlan& plan, MoveFunction move) {
    const files::Path client = planPath(clientFolder);
    const files::Path staging = client / "tmp/staging";
    const files::Path backup = client / "tmp/backup";
    bool complete = true;
    // Each file is in one of three states: not moved yet (staged copy
    // present), installed file moved aside (staged copy and backup present,
    // nothing in place), or swapped (no staged copy). Putting back is the
    // same for a swap cut at any point, and for a rollback cut at any point.
    for (auto it = plan.files.rbegin(); it != plan.files.rend(); ++it) {
        const std::string& relative = *it;
        if (!present(staging / relative) && present(client / relative)) {
            if (!makeParent(client, "tmp/staging", relative) ||
                !moveWithRetries(move, client / relative, staging / relative, 2 * kMoveAttempts)) {
                complete = false;
                continue;
            }
        }
        if (present(backup / relative) && !present(client / relative)) {
            if (!moveWithRetries(move, backup / relative, client / relative, 2 * kMoveAttempts)) complete = false;
        }
    }
    if (!complete) return false;
    // Only folders that the swap made, and only when empty again.
    for (auto it = plan.newFolders.rbegin(); it != plan.newFolders.rend(); ++it) {
        files::removeOne(client / *it);
    }
    return true;
}

bool swapPackage(const std::string& clientFolder, const SwapRecord& record, MoveFunction move) {
    const std::string download = clientFolder + "/tmp";
    const files::Path client = planPath(clientFolder);
    const files::Path staging = client / "tmp/staging";
    const files::Path backup = client / "tmp/backup";

    SwapRecord progress = record;
    progress.phase = "swapping";
    char downloadWithSlash[2000];
    formatBounded(downloadWithSlash, sizeof downloadWithSlash, "%s/", download.c_str());
    if (!writeSwapRecord(download, progress)) {
        // Nothing has moved: the installed build is whole.
        logPrint("ERROR: could not write the swap record\n");
        removeDir(downloadWithSlash);
        return false;
    }
    reachedUpdateStep("swap-started");

    std::string failed;
    for (const std::string& folder : record.plan.newFolders) {
        if (files::makeFolder(client / folder)) {
            failed = "could not make the folder " + folder;
            break;
        }
    }
    const size_t midway = record.plan.files.size() / 2;
    std::set<std::string> madeBackupFolders;
    for (size_t i = 0; failed.empty() && i < record.plan.files.size(); ++i) {
        const std::string& relative = record.plan.files[i];
        if (present(client / relative)) {
            // Each backup folder is made once, not once a file.
            const bool parentReady = !madeBackupFolders.insert(folderOf(relative)).second;
            if ((!parentReady && !makeParent(client, "tmp/backup", relative)) ||
                !moveWithRetries(move, client / relative, backup / relative, kMoveAttempts)) {
                failed = "could not move aside " + record.plan.files[i];
                break;
            }
        }
        if (!moveWithRetries(move, staging / relative, client / relative, kMoveAttempts)) {
            failed = "could not put in place " + record.plan.files[i];
            break;
        }
        if (i + 1 == midway) reachedUpdateStep("swap-midway");
    }
    if (failed.empty()) {
        // Finishing needs no list of files: only the version to record.
        progress.phase = "swapped";
        progress.plan = SwapPlan{};
        if (writeSwapRecord(download, progress)) {
            reachedUpdateStep("swapped");
            return true;
        }
        failed = "could not write the swap record";
    }

    logPrint("ERROR: swap failed: %s; putting the installed files back\n",
             logValue(failed.substr(0, 300).c_str()).text);
    // Once everything is back the record goes first: a download folder
    // without a record is only ever removed.
    if (!rollBackSwap(clientFolder, record.plan, move) || !removeSwapRecord(swapRecordPath(download))) {
        logPrint("ERROR: could not put every installed file back; the client is not started until they are\n");
        return false;
    }
    removeDir(downloadWithSlash);
    return false;
}

bool completeUpdate(const std::string& clientFolder, const SwapRecord& record) {
    const std::string download = clientFolder + "/tmp";
    const std::string finished = finishedRecordPath();
    // The record leaves the download folder in one step, so that the folder
    // can go before the version is recorded; at a restart in between the
    // record beside config.txt finishes the update.
    FILE* inDownload = std::fopen(swapRecordPath(download).c_str(), "rb");
    if (inDownload != nullptr) {
        std::fclose(inDownload);
        if (!replaceFile(swapRecordPath(download).c_str(), finished.c_str())) {
            logPrint("ERROR: could not move the swap record\n");
            return false;
        }
    }
    reachedUpdateStep("record-moved");

    if (present(planPath(download))) {
        char downloadWithSlash[2000];
        formatBounded(downloadWithSlash, sizeof downloadWithSlash, "%s/", download.c_str());
        removeDir(downloadWithSlash);
    }
    reachedUpdateStep("download-removed");

    LocalInfo info;
    std::memset(&info, 0, sizeof info);
    formatBounded(info.version, sizeof info.version, "%s", record.version.c_str());
    formatBounded(info.identifier, sizeof info.identifier, "%s", record.identifier.c_str());
    writeLocalInfo(info);
    // writeLocalInfo has logged its failure; the record stays, so that the
    // next start or check records the version again.
    if (!configNames(info.version)) return false;
    reachedUpdateStep("recorded");

    if (!removeSwapRecord(finished)) {
        logPrint("ERROR: could not remove the update record\n");
        return false;
    }
    return true;
}
