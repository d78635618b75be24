#include "package_swap.h"

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "file_replace.h"
#include "local_info.h"
#include "log.h"
#include "stop_progress.h"
#include "update_files.h"

namespace {

// A move held by another program (an antivirus scanner holds a new file for
// seconds, an indexer for a moment; on Windows a folder is not renamed while
// any file in it is open without delete sharing) is tried again, each wait
// twice the one before, within a bound: kMoveAttempts attempts in all.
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

VolumeFlushFunction volumeFlush() {
    return tuning().flushVolume != nullptr ? tuning().flushVolume : files::flushVolume;
}

std::string shown(const std::string& text) { return logValue(text.substr(0, 300).c_str()).text; }

}  // namespace

bool flushRenames(const SwapRecord& record) {
    const files::Path parent = planPath(record.clientFolder).parent();
    reportStopProgress();
    const bool flushed = !files::flushVolumeOrEach(parent, {}, {parent}, volumeFlush());
    reportStopProgress();
    return flushed;
}

MoveFunction updateMove() { return tuning().move != nullptr ? tuning().move : moveWithoutReplacing; }

bool checkStagedPackage(const std::string& newBuild, const SwapPlan& plan) {
    const files::Path build = planPath(newBuild);
    for (const PlannedFile& file : plan.files) {
        std::error_code error;
        const uint64_t size = files::sizeOf(build / file.name, error);
        if (error) {
            logPrint("ERROR: the staged file %s is missing; no update is made\n", shown(file.name).c_str());
            return false;
        }
        if (size != file.size) {
            logPrint("ERROR: the staged file %s has changed since it was unpacked; no update is made\n",
                     shown(file.name).c_str());
            return false;
        }
    }
    return true;
}

bool flushNewBuild(const std::string& newBuild, const SwapPlan& plan) {
    const files::Path build = planPath(newBuild);
    reportStopProgress();
    // One flush of the volume covers it all; only where that is refused are
    // the build's folders listed, each flushed with every file of the package.
    if (!volumeFlush()(build)) {
        reportStopProgress();
        return true;
    }
    std::vector<files::Path> fileList;
    for (const PlannedFile& file : plan.files) fileList.push_back(build / file.name);
    std::vector<files::Path> folders{build.parent(), build};
    const std::error_code walked = files::walk(build, [&](const std::string& relative, files::Kind kind) {
        if (kind == files::Kind::folder) folders.push_back(build / relative);
        return true;
    });
    const bool flushed = !walked && !files::flushVolumeOrEach(build, fileList, folders, volumeFlush());
    reportStopProgress();
    return flushed;
}

bool undoSwap(const SwapRecord& record, MoveFunction move) {
    const files::Path client = planPath(record.clientFolder);
    const files::Path aside = planPath(record.setAside);
    // Between the renames the client folder's place is empty: the old build
    // goes back into it. A client folder there is the old build whatever
    // else is: the new build was renamed into place only from an empty one.
    if (pathKind(record.clientFolder) == PathKind::Missing) {
        if (pathKind(record.setAside) != PathKind::Folder || !moveWithRetries(move, aside, client)) return false;
        if (!flushRenames(record)) {
            logPrint("ERROR: could not flush the installed build put back to the disk; the record is kept\n");
            return false;
        }
    }
    // The old build's name stands on the disk before the new build goes.
    return removeBuildFolder(record.newBuild);
}

SwapOutcome swapFolders(const SwapRecord& record, MoveFunction move) {
    const std::string recordPath = swapRecordPath();
    const files::Path client = planPath(record.clientFolder);
    const files::Path fresh = planPath(record.newBuild);
    const files::Path aside = planPath(record.setAside);
    // A set-aside build is removed before an update starts: one there now
    // is not this update's, and the rename must not land inside it.
    if (pathKind(record.setAside) != PathKind::Missing) {
        logPrint("ERROR: a set-aside build is in the way; no update is made until it is gone\n");
        removeBuildFolder(record.newBuild);
        return SwapOutcome::NotMade;
    }
    SwapRecord progress = record;
    progress.phase = "swapping";
    if (!writeSwapRecord(recordPath, progress)) {
        // Nothing has moved: the installed build is whole.
        logPrint("ERROR: could not write the swap record\n");
        removeBuildFolder(record.newBuild);
        return SwapOutcome::NotMade;
    }
    reachedUpdateStep("swap-started");

    std::string failed;
    if (!moveWithRetries(move, client, aside)) {
        failed = "could not move aside the client folder";
    } else {
        reachedUpdateStep("set-aside");
        if (!moveWithRetries(move, fresh, client)) {
            failed = "could not put in place the new build";
        } else {
            reachedUpdateStep("renamed");
            if (!flushRenames(record)) {
                // The record still says "swapping" and the names show both
                // renames done: the next start finishes it.
                logPrint("ERROR: could not flush the renames to the disk; the update is finished at the next start\n");
                return SwapOutcome::Left;
            }
            progress.phase = "swapped";
            if (!writeSwapRecord(recordPath, progress)) {
                logPrint("ERROR: could not write the swap record; the update is finished at the next start\n");
                return SwapOutcome::Left;
            }
            reachedUpdateStep("swapped");
            return SwapOutcome::Swapped;
        }
    }
    if (shutdownUnderWay()) {
        // The record says "swapping": the next start undoes what moved.
        logPrint("INFO: the system is shutting down; the swap is undone at the next start\n");
        return SwapOutcome::Left;
    }
    logPrint("ERROR: swap failed: %s; putting the installed files back\n", shown(failed).c_str());
    // Once the old build is back and the new one gone, the record goes.
    if (!undoSwap(record, move) || !removeSwapRecord(recordPath)) {
        if (shutdownUnderWay()) {
            logPrint("INFO: the system is shutting down; the swap is undone at the next start\n");
            return SwapOutcome::Left;
        }
        logPrint("ERROR: could not put every installed file back; the client is not started until they are\n");
        return SwapOutcome::Left;
    }
    return SwapOutcome::NotMade;
}

bool finishUpdate(const SwapRecord& record) {
    LocalInfo info;
    std::memset(&info, 0, sizeof info);
    formatBounded(info.version, sizeof info.version, "%s", record.version.c_str());
    formatBounded(info.identifier, sizeof info.identifier, "%s", record.identifier.c_str());
    // writeLocalInfo logs its own failure; the record stays, so that the
    // next start or check records the version again.
    if (!writeLocalInfo(info)) return false;
    reachedUpdateStep("recorded");
    // The old build, the download folder with it. The line names the
    // command this removal once was.
    if (pathKind(record.setAside) != PathKind::Missing) {
        logPrint("INFO: execute removeDir: rmdir /s /q \"%s/\"\n", record.setAside.c_str());
    }
    if (!removeBuildFolder(record.setAside) || !removeBuildFolder(record.newBuild)) {
        // At a shutdown the next start goes on with it.
        if (!shutdownUnderWay()) logPrint("ERROR: the set-aside build could not be removed; it is tried again\n");
        return false;
    }
    reachedUpdateStep("removed");
    if (!removeSwapRecord(swapRecordPath())) {
        logPrint("ERROR: could not remove the update record\n");
        return false;
    }
    return true;
}
