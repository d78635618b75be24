#include "swap_recovery.h"

#include <cstring>
#include <string>
#include <vector>

#include "file_replace.h"
#include "local_info.h"
#include "log.h"
#include "package_download.h"
#include "package_swap.h"
#include "product_config.h"
#include "stop_progress.h"
#include "swap_record.h"
#include "update_files.h"

namespace {

// The lines of one attempt are written as they come, except those that the
// attempt before wrote already: a file held for hours makes one report, not
// one every 3 s. A settled attempt ends the streak.
std::vector<std::string> lastReport;
Settlement lastOutcome = Settlement::Unsettled;

struct Attempt {
    std::vector<std::string> lines;
    void say(const char* line) {
        lines.emplace_back(line);
        bool reported = false;
        for (const std::string& earlier : lastReport) reported = reported || earlier == line;
        if (!reported) logPrint("%s", line);
    }
    Settlement end(Settlement outcome) {
        lastReport = outcome == Settlement::Settled ? std::vector<std::string>{} : lines;
        return outcome;
    }
};

// A record that cannot be read: the three names still say whether the old
// build is set aside with the client folder's place empty, and it goes back;
// a client folder that stands is wholly one build, either way. Its version
// is taken as unknown ("-1" in config.txt, so that the next check installs
// the published build and records it), with the identifier from whatever
// still holds it (config.txt, else the record's own line), and the record
// is set aside for the operator. False (the record kept, to be tried again)
// when a step failed.
bool setAsideDamagedRecord(Attempt& attempt) {
    LocalInfo info;
    std::memset(&info, 0, sizeof info);
    formatBounded(info.version, sizeof info.version, "%s", "-1");
    const bool configThere = pathKind(configPath()) != PathKind::Missing;
    readLocalInfo(info);
    const bool configRead = configThere && info.failed != 1;
    std::string salvaged;
    if (!configRead || info.identifier[0] == '\0') {
        if (salvageRecordIdentifier(swapRecordPath(), salvaged)) {
            formatBounded(info.identifier, sizeof info.identifier, "%s", salvaged.c_str());
        }
    }
    info.failed = 0;
    formatBounded(info.version, sizeof info.version, "%s", "-1");
    // Nothing holds the identifier but an unreadable config.txt: it stays as
    // it is (and no update is checked until it can be read), rather than be
    // written empty.
    const bool keepConfig = configThere && !configRead && salvaged.empty();
    // writeLocalInfo logs its own failure.
    if (!keepConfig && !writeLocalInfo(info)) return false;
    const std::string record = swapRecordPath();
    if (!replaceFile(record.c_str(), damagedRecordPath().c_str()) || !syncFolderOf(record.c_str())) {
        attempt.say("ERROR: the damaged update record could not be set aside\n");
        return false;
    }
    attempt.say(keepConfig
                    ? "ERROR: the update record cannot be read; it is set aside as update-record-damaged.txt, and "
                      "config.txt, which cannot be read either, is kept as it is\n"
                    : "ERROR: the update record cannot be read; it is set aside as update-record-damaged.txt, "
                      "the installed version is taken as unknown and the next check installs the published build\n");
    return true;
}

// The set-aside build back into the client folder's place when that is
// empty; false (and a line) when it cannot be, or when neither is there.
bool clientFolderInPlace(Attempt& attempt, const SwapRecord& names) {
    if (pathKind(names.clientFolder) == PathKind::Folder) return true;
    if (pathKind(names.clientFolder) == PathKind::Missing && pathKind(names.setAside) == PathKind::Folder) {
        attempt.say("INFO: undoing an interrupted update\n");
        if (undoSwap(names, updateMove())) return true;
        if (shutdownUnderWay()) return false;
    }
    attempt.say(
        "ERROR: the client folder is not there and its build could not be put back; the client is not "
        "started until it is\n");
    return false;
}

// Leftovers of an update that never swapped, or that is settled: the new
// build and a set-aside build beside a client folder that stands.
Settlement removeLeftovers(Attempt& attempt, const SwapRecord& names) {
    bool removed = true;
    if (pathKind(names.newBuild) != PathKind::Missing) {
        attempt.say("INFO: removing a leftover new build\n");
        removed = removeBuildFolder(names.newBuild) && removed;
    }
    if (pathKind(names.setAside) != PathKind::Missing) {
        attempt.say("INFO: removing a leftover set-aside build\n");
        removed = removeBuildFolder(names.setAside) && removed;
    }
    if (!removed) {
        if (shutdownUnderWay()) return Settlement::Blocked;
        attempt.say("ERROR: a leftover build could not be removed; no update is made until it is\n");
        return Settlement::Blocked;
    }
    switch (pathKind(downloadFolder())) {
        case PathKind::Missing: return Settlement::Settled;
        case PathKind::Folder: break;
        default:
            // Never followed nor emptied: what it points at is not ours.
            attempt.say(
                "ERROR: the download folder is not a plain folder (a link?); no update is made until it is gone\n");
            return Settlement::Blocked;
    }
    // An earlier version of the service swapped file by file and kept that
    // swap's record in the download folder, with the files it moved aside:
    // removing the folder could leave the client folder with two builds.
    if (pathKind(downloadFolder() + "/swap-record.txt") != PathKind::Missing) {
        attempt.say("ERROR: the swap record of an interrupted update cannot be read; the download folder is kept\n");
        return Settlement::Unsettled;
    }
    // A partial download, kept for the next try: the client folder was
    // never touched.
    if (keptDownloadPresent()) return Settlement::Settled;
    attempt.say("INFO: removing a leftover download folder\n");
    if (!removeDownloadFolder()) {
        attempt.say("ERROR: the download folder could not be removed; no update is made until it is\n");
        return Settlement::Blocked;
    }
    return Settlement::Settled;
}

Settlement settle(Attempt& attempt) {
    // The names of this service's three folders, for what no record names.
    const SwapRecord names = swapRecordFor("", "", "");
    SwapRecord record;
    switch (readSwapRecord(swapRecordPath(), record)) {
        case SwapRecordState::None:
            // Never left so by the road, but a set-aside build with its
            // place empty is the one build there is: it goes back, never
            // away as a leftover.
            if (pathKind(names.clientFolder) == PathKind::Missing && pathKind(names.setAside) == PathKind::Folder &&
                !clientFolderInPlace(attempt, names)) {
                return Settlement::Unsettled;
            }
            break;
        case SwapRecordState::Unreadable:
            if (!clientFolderInPlace(attempt, names)) return Settlement::Unsettled;
            // Never kept in the way for good: the folder is whole.
            if (!setAsideDamagedRecord(attempt)) return Settlement::Blocked;
            break;
        case SwapRecordState::Read: {
            const bool bothRenamed = pathKind(record.clientFolder) == PathKind::Folder &&
                                     pathKind(record.newBuild) == PathKind::Missing &&
                                     pathKind(record.setAside) == PathKind::Folder;
            if (record.phase == "swapping" && !bothRenamed) {
                // The client folder is the old build, or its place is empty
                // with the old build set aside.
                attempt.say("INFO: undoing an interrupted update\n");
                if (!undoSwap(record, updateMove())) {
                    if (pathKind(record.clientFolder) != PathKind::Folder) {
                        if (!shutdownUnderWay()) {
                            attempt.say(
                                "ERROR: the client folder is not there and its build could not be put back; the "
                                "client is not started until it is\n");
                        }
                        return Settlement::Unsettled;
                    }
                    if (!shutdownUnderWay()) {
                        attempt.say("ERROR: the new build could not be removed; no update is made until it is\n");
                    }
                    return Settlement::Blocked;
                }
                if (!removeSwapRecord(swapRecordPath())) {
                    attempt.say("ERROR: could not remove the update record\n");
                    return Settlement::Blocked;
                }
                break;
            }
            // Both renames done: the client folder is the new build.
            if (pathKind(record.clientFolder) != PathKind::Folder) {
                attempt.say(
                    "ERROR: the client folder is not there after a complete swap; the client is not started "
                    "until it is\n");
                return Settlement::Unsettled;
            }
            attempt.say("INFO: finishing an interrupted update\n");
            if (record.phase == "swapping") {
                // The renames reach the disk before the record says so.
                record.phase = "swapped";
                if (!flushRenames(record) || !writeSwapRecord(swapRecordPath(), record)) {
                    attempt.say("ERROR: could not write the swap record\n");
                    return Settlement::Blocked;
                }
            }
            if (!finishUpdate(record)) return Settlement::Blocked;
            break;
        }
    }
    return removeLeftovers(attempt, names);
}

}  // namespace

Settlement settleInterruptedUpdate() {
    // The usual case costs four look-ups and writes nothing.
    if (pathKind(swapRecordPath()) == PathKind::Missing && pathKind(downloadFolder()) == PathKind::Missing &&
        pathKind(newBuildFolder()) == PathKind::Missing && pathKind(setAsideFolder()) == PathKind::Missing) {
        lastReport.clear();
        lastOutcome = Settlement::Settled;
        return lastOutcome;
    }
    Attempt attempt;
    lastOutcome = attempt.end(settle(attempt));
    return lastOutcome;
}

Settlement settleBeforeClientStart() {
    if (lastOutcome == Settlement::Blocked) return lastOutcome;
    return settleInterruptedUpdate();
}
