#include "package_swap.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include "command_runner.h"
#include "file_replace.h"
#include "local_info.h"
#include "log.h"
#include "product_config.h"
#include "update_files.h"
#include "tuning.h"

namespace {

bool present(const files::Path& path) {
    std::error_code error;
    return files::statusOf(path, error) != files::Kind::absent;
}

// A move held by another program (an antivirus scanner holds a new file for
// seconds, an indexer for a moment) is tried again, each wait twice the one
// before, within a bound: kMoveAttempts attempts in all.
bool moveWithRetries(MoveFunction move, const files::Path& from, const files::Path& to) {
    uint32_t pause = tuning().moveRetryFirstMilliseconds;
    for (int attempt = 1;; ++attempt) {
        if (move(from, to)) return true;
        if (attempt >= kMoveAttempts) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        pause *= 2;
    }
}

std::string parentText(const std::string& relative) {
    const size_t slash = relative.find_last_of('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// Makes the folders on the way to base/relative below the client folder
// (`base` is "tmp/staging" or "tmp/backup"), following no link.
bool makeParent(const files::Path& client, const std::string& base, const std::string& relative) {
    const std::string folder = parentText(relative);
    return !files::makeFolders(client, folder.empty() ? base : base + "/" + folder);
}

// Every folder on the way of a move, in the client folder, the staging and
// the backup, is a plain folder: a link there would take the move out of
// the client folder. Each folder is looked at once.
class WayCheck {
public:
    explicit WayCheck(const std::string& client) : roots_{client, stagingFolder(), backupFolder()} {}
    bool clear(const std::string& relative) {
        const std::string parent = parentText(relative);
        if (!checked_.insert(parent).second) return true;
        if (pathKind(downloadFolder()) != PathKind::Folder) return false;
        for (const std::string& root : roots_) {
            if (pathKind(root) == PathKind::Missing) continue;
            if (!noLinkOnTheWay(root, parent)) return false;
        }
        return true;
    }

private:
    std::string roots_[3];
    std::set<std::string> checked_;
};

}  // namespace

MoveFunction updateMove() { return tuning().move != nullptr ? tuning().move : moveWithoutReplacing; }

bool rollBackSwap(const std::string& clientFolder, const SwapPlan& plan, MoveFunction move) {
    const files::Path client = planPath(clientFolder);
    const files::Path staging = planPath(stagingFolder());
    const files::Path backup = planPath(backupFolder());
    WayCheck way(clientFolder);
    bool complete = true;
    // Each file is in one of three states: not moved yet (staged copy
    // present), installed file moved aside (staged copy and backup present,
    // nothing in place), or swapped (no staged copy). Putting back is the
    // same for a swap cut at any point, and for a rollback cut at any point.
    for (auto it = plan.files.rbegin(); it != plan.files.rend(); ++it) {
        const std::string& relative = *it;
        if (!way.clear(*it)) {
            complete = false;
            continue;
        }
        if (!present(staging / relative) && present(client / relative)) {
            if (!makeParent(client, kStagingBelowClient, relative) ||
                !moveWithRetries(move, client / relative, staging / relative)) {
                complete = false;
                continue;
            }
        }
        if (present(backup / relative) && !present(client / relative)) {
            if (!moveWithRetries(move, backup / relative, client / relative)) complete = false;
        }
    }
    if (!complete) return false;
    // Only folders that the swap made, and only when empty again.
    for (auto it = plan.newFolders.rbegin(); it != plan.newFolders.rend(); ++it) {
        if (pathKind(clientFolder + "/" + *it) == PathKind::Folder) files::removeOne(client / *it);
    }
    // The old build's names on the disk before the record goes.
    flushFileSystemOf(swapRecordPath().c_str());
    return true;
}

bool swapPackage(const std::string& clientFolder, const SwapRecord& record, MoveFunction move) {
    const files::Path client = planPath(clientFolder);
    const files::Path staging = planPath(stagingFolder());
    const files::Path backup = planPath(backupFolder());
    const std::string recordPath = swapRecordPath();

    // The staged files' contents reach the disk before the record says that
    // the swap has begun: after a power cut a "swapped" record must never
    // stand for files whose data was lost.
    if (!flushFileSystemOf(recordPath.c_str())) {
        logPrint("ERROR: could not flush the staged package to the disk; no update is made\n");
        removeDownloadFolder();
        return false;
    }
    SwapRecord progress = record;
    progress.phase = "swapping";
    if (!writeSwapRecord(recordPath, progress)) {
        // Nothing has moved: the installed build is whole.
        logPrint("ERROR: could not write the swap record\n");
        removeDownloadFolder();
        return false;
    }
    reachedUpdateStep("swap-started");

    WayCheck way(clientFolder);
    std::string failed;
    for (const std::string& folder : record.plan.newFolders) {
        if (!way.clear(folder)) {
            failed = "a link on the way of the folder " + folder;
            break;
        }
        if (files::makeFolder(client / folder)) {
            failed = "could not make the folder " + folder;
            break;
        }
    }
    const size_t midway = record.plan.files.size() / 2;
    std::set<std::string> madeBackupFolders;
    for (size_t i = 0; failed.empty() && i < record.plan.files.size(); ++i) {
        const std::string& relative = record.plan.files[i];
        if (!way.clear(record.plan.files[i])) {
            failed = "a link on the way of " + record.plan.files[i];
            break;
        }
        if (present(client / relative)) {
            // Each backup folder is made once, not once a file.
            const bool parentReady = !madeBackupFolders.insert(parentText(relative)).second;
            if ((!parentReady && !makeParent(client, kBackupBelowClient, relative)) ||
                !moveWithRetries(move, client / relative, backup / relative)) {
                failed = "could not move aside " + record.plan.files[i];
                break;
            }
        }
        if (!moveWithRetries(move, staging / relative, client / relative)) {
            failed = "could not put in place " + record.plan.files[i];
            break;
        }
        if (i + 1 == midway) reachedUpdateStep("swap-midway");
    }
    if (failed.empty() && !flushFileSystemOf(recordPath.c_str())) failed = "could not flush the moves to the disk";
    if (failed.empty()) {
        // Finishing needs no list of files: only the version to record.
        progress.phase = "swapped";
        progress.plan = SwapPlan{};
        if (writeSwapRecord(recordPath, progress)) {
            reachedUpdateStep("swapped");
            return true;
        }
        failed = "could not write the swap record";
    }

    logPrint("ERROR: swap failed: %s; putting the installed files back\n",
             logValue(failed.substr(0, 300).c_str()).text);
    // Once everything is back the record goes first: a download folder
    // without a record is only ever removed.
    if (!rollBackSwap(clientFolder, record.plan, move) || !removeSwapRecord(recordPath)) {
        logPrint("ERROR: could not put every installed file back; the client is not started until they are\n");
        return false;
    }
    removeDownloadFolder();
    return false;
}

bool recordVersion(const SwapRecord& record) {
    LocalInfo info;
    std::memset(&info, 0, sizeof info);
    formatBounded(info.version, sizeof info.version, "%s", record.version.c_str());
    formatBounded(info.identifier, sizeof info.identifier, "%s", record.identifier.c_str());
    // writeLocalInfo logs its own failure; the record stays, so that the
    // next start or check records the version again.
    if (!writeLocalInfo(info)) return false;
    reachedUpdateStep("recorded");
    if (!removeSwapRecord(finishedRecordPath())) {
        logPrint("ERROR: could not remove the update record\n");
        return false;
    }
    return true;
}

bool completeUpdate(const SwapRecord& record) {
    const std::string inDownload = swapRecordPath();
    const std::string finished = finishedRecordPath();
    // The record leaves the download folder in one step, so that the folder
    // can go before the version is recorded; at a restart in between the
    // record beside config.txt finishes the update. It never replaces the
    // record of another update: that one is settled first.
    SwapRecord there;
    if (readSwapRecord(inDownload, there) == SwapRecordState::Read) {
        if (there.update != record.update || there.phase != "swapped") {
            logPrint("ERROR: the swap record belongs to another update; it is kept\n");
            return false;
        }
        SwapRecord beside;
        const SwapRecordState besideState = readSwapRecord(finished, beside);
        if (besideState == SwapRecordState::Read && beside.update == record.update) {
            // Moved already; a copy left behind is only removed.
            if (!removeSwapRecord(inDownload)) return false;
        } else if (besideState != SwapRecordState::None) {
            logPrint("ERROR: the record of another update is not settled; this one waits\n");
            return false;
        } else if (!moveWithoutReplacing(planPath(inDownload), planPath(finished)) || !syncFolderOf(finished.c_str())) {
            logPrint("ERROR: could not move the swap record\n");
            return false;
        }
    }
    reachedUpdateStep("record-moved");
    removeDownloadFolder();
    reachedUpdateStep("download-removed");
    return recordVersion(record);
}
