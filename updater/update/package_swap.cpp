#include "package_swap.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>
#include <system_error>
#include <thread>

#include "command_runner.h"
#include "file_replace.h"
#include "local_info.h"
#include "log.h"
#include "product_config.h"
#include "stop_progress.h"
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
// Each try is a step of a stop in progress; at a shutdown none is made.
bool moveWithRetries(MoveFunction move, const files::Path& from, const files::Path& to) {
    uint32_t pause = tuning().moveRetryFirstMilliseconds;
    for (int attempt = 1;; ++attempt) {
        if (shutdownUnderWay()) return false;
        reportStopProgress();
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

// What must be on the disk before a record may stand for it: before
// "swapping", the staged files' data and names; before "swapped", and
// before the undoing's record goes, the entries of every folder the moves
// changed. One flush of the volume covers both; where the volume cannot be
// flushed, each file and folder is flushed by its own handle.
bool flushSwap(const std::string& clientFolder, const SwapPlan& plan, bool stagedData) {
    const files::Path roots[3] = {planPath(stagingFolder()), planPath(clientFolder), planPath(backupFolder())};
    std::set<std::string> parents{""};
    for (const PlannedFile& file : plan.files) parents.insert(parentText(file.name));
    for (const std::string& folder : plan.newFolders) parents.insert(parentText(folder));
    std::vector<files::Path> files;
    std::vector<files::Path> folders{planPath(downloadFolder())};
    if (stagedData) {
        for (const PlannedFile& file : plan.files) files.push_back(roots[0] / file.name);
    }
    for (const std::string& parent : parents) {
        for (const files::Path& root : roots) {
            const files::Path folder = root / parent;
            // A folder that is not there (no backup made in it) changed not.
            std::error_code error;
            if (files::statusOf(folder, error) == files::Kind::folder) folders.push_back(folder);
            if (stagedData) break;
        }
    }
    const auto volume = tuning().flushVolume != nullptr ? tuning().flushVolume : files::flushVolume;
    return !files::flushVolumeOrEach(folders.front(), files, folders, volume);
}

}  // namespace

MoveFunction updateMove() { return tuning().move != nullptr ? tuning().move : moveWithoutReplacing; }

bool rollBackSwap(const std::string& clientFolder, const SwapPlan& plan, MoveFunction move) {
    const files::Path client = planPath(clientFolder);
    const files::Path staging = planPath(stagingFolder());
    const files::Path backup = planPath(backupFolder());
    WayCheck way(clientFolder);
    bool complete = true;
    // Putting back follows the plan, the same for a swap cut at any point
    // and for a rollback cut at any point. A replaced file was moved aside
    // only when its backup is there: without one, what stands in its place
    // is the installed file, whatever became of its staged copy (an
    // antivirus may have taken that away). A new file stands in its place
    // only once it was moved in.
    for (auto it = plan.files.rbegin(); it != plan.files.rend(); ++it) {
        // At a shutdown it stops here, the record kept for the next start.
        if (shutdownUnderWay()) return false;
        const std::string& relative = it->name;
        if (!way.clear(relative)) {
            complete = false;
            continue;
        }
        const files::Path inPlace = client / relative;
        const files::Path staged = staging / relative;
        if (it->replaces) {
            if (!present(backup / relative)) continue;
            if (present(inPlace)) {
                // The installed file is in the backup, so this is the
                // package's; a staged copy beside it is the package's too.
                if ((present(staged) && files::removeOne(staged)) ||
                    !makeParent(client, kStagingBelowClient, relative) || !moveWithRetries(move, inPlace, staged)) {
                    complete = false;
                    continue;
                }
            }
            if (!moveWithRetries(move, backup / relative, inPlace)) complete = false;
        } else if (present(inPlace) && !present(staged)) {
            if (!makeParent(client, kStagingBelowClient, relative) || !moveWithRetries(move, inPlace, staged)) {
                complete = false;
            }
        }
    }
    if (!complete) return false;
    // Only folders that the swap made, and only when empty again.
    for (auto it = plan.newFolders.rbegin(); it != plan.newFolders.rend(); ++it) {
        if (pathKind(clientFolder + "/" + *it) == PathKind::Folder) files::removeOne(client / *it);
    }
    // The old build's names on the disk before the record goes.
    if (!flushSwap(clientFolder, plan, false)) {
        logPrint("ERROR: could not flush the installed files put back to the disk; the record is kept\n");
        return false;
    }
    return true;
}

bool checkStagedPackage(const std::string& clientFolder, SwapPlan& plan) {
    const files::Path client = planPath(clientFolder);
    const files::Path staging = planPath(stagingFolder());
    for (PlannedFile& file : plan.files) {
        const std::string shown = logValue(file.name.substr(0, 300).c_str()).text;
        std::error_code error;
        const uint64_t size = files::sizeOf(staging / file.name, error);
        if (error) {
            logPrint("ERROR: the staged file %s is missing; no update is made\n", shown.c_str());
            return false;
        }
        if (size != file.size) {
            logPrint("ERROR: the staged file %s has changed since it was unpacked; no update is made\n", shown.c_str());
            return false;
        }
        // What is installed now, after the client has gone, is what the
        // swap replaces.
        const files::Kind installed = files::statusOf(client / file.name, error);
        if (error || installed == files::Kind::folder || installed == files::Kind::other) {
            logPrint("ERROR: package would replace the folder %s with a file\n", shown.c_str());
            return false;
        }
        file.replaces = installed != files::Kind::absent;
    }
    return true;
}

bool swapPackage(const std::string& clientFolder, const SwapRecord& record, MoveFunction move) {
    const files::Path client = planPath(clientFolder);
    const files::Path staging = planPath(stagingFolder());
    const files::Path backup = planPath(backupFolder());
    const std::string recordPath = swapRecordPath();

    SwapRecord progress = record;
    // Nothing moves unless every staged file is there as it was unpacked:
    // a file taken away meanwhile would leave the folder with neither
    // build's copy of it.
    if (!checkStagedPackage(clientFolder, progress.plan)) {
        removeDownloadFolder();
        return false;
    }
    // The staged files' contents reach the disk before the record says that
    // the swap has begun: after a power cut a "swapped" record must never
    // stand for files whose data was lost.
    if (!flushSwap(clientFolder, progress.plan, true)) {
        logPrint("ERROR: could not flush the staged package to the disk; no update is made\n");
        removeDownloadFolder();
        return false;
    }
    progress.phase = "swapping";
    if (!writeSwapRecord(recordPath, progress)) {
        // Nothing has moved: the installed build is whole.
        logPrint("ERROR: could not write the swap record\n");
        removeDownloadFolder();
        return false;
    }
    reachedUpdateStep("swap-started");

    const SwapPlan& plan = progress.plan;
    WayCheck way(clientFolder);
    std::string failed;
    for (const std::string& folder : plan.newFolders) {
        if (!way.clear(folder)) {
            failed = "a link on the way of the folder " + folder;
            break;
        }
        if (files::makeFolder(client / folder)) {
            failed = "could not make the folder " + folder;
            break;
        }
    }
    const size_t midway = plan.files.size() / 2;
    std::set<std::string> madeBackupFolders;
    for (size_t i = 0; failed.empty() && i < plan.files.size(); ++i) {
        if (shutdownUnderWay()) break;
        const std::string& relative = plan.files[i].name;
        if (!way.clear(relative)) {
            failed = "a link on the way of " + relative;
            break;
        }
        if (plan.files[i].replaces) {
            // Each backup folder is made once, not once a file.
            const bool parentReady = !madeBackupFolders.insert(parentText(relative)).second;
            if ((!parentReady && !makeParent(client, kBackupBelowClient, relative)) ||
                !moveWithRetries(move, client / relative, backup / relative)) {
                failed = "could not move aside " + relative;
                break;
            }
        }
        if (!moveWithRetries(move, staging / relative, client / relative)) {
            failed = "could not put in place " + relative;
            break;
        }
        if (i + 1 == midway) reachedUpdateStep("swap-midway");
    }
    if (shutdownUnderWay()) {
        // The record says "swapping": the next start undoes what moved.
        logPrint("INFO: the system is shutting down; the swap is undone at the next start\n");
        return false;
    }
    if (failed.empty() && !flushSwap(clientFolder, plan, false)) failed = "could not flush the moves to the disk";
    if (failed.empty()) {
        // Finishing needs no list of files: only the version to record.
        SwapRecord swapped = progress;
        swapped.phase = "swapped";
        swapped.plan = SwapPlan{};
        if (writeSwapRecord(recordPath, swapped)) {
            reachedUpdateStep("swapped");
            return true;
        }
        failed = "could not write the swap record";
    }

    logPrint("ERROR: swap failed: %s; putting the installed files back\n",
             logValue(failed.substr(0, 300).c_str()).text);
    // Once everything is back the record goes first: a download folder
    // without a record is only ever removed.
    if (!rollBackSwap(clientFolder, plan, move) || !removeSwapRecord(recordPath)) {
        if (shutdownUnderWay()) {
            logPrint("INFO: the system is shutting down; the swap is undone at the next start\n");
            return false;
        }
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
