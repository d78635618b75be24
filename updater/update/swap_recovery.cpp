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

// A finished record exists only once every file of its update was in
// place: the client folder is whole, only its version is unknown. So the
// version is taken as unknown ("-1" in config.txt, so that the next check
// installs the published build and records it) and the record is set aside
// for the operator; the client may start. False (the record kept, to be
// tried again) when either step failed.
bool setAsideDamagedRecord(Attempt& attempt) {
    LocalInfo info;
    std::memset(&info, 0, sizeof info);
    formatBounded(info.version, sizeof info.version, "%s", "-1");
    readLocalInfo(info);
    formatBounded(info.version, sizeof info.version, "%s", "-1");
    // writeLocalInfo logs its own failure.
    if (!writeLocalInfo(info)) return false;
    const std::string finished = finishedRecordPath();
    if (!replaceFile(finished.c_str(), damagedRecordPath().c_str()) || !syncFolderOf(finished.c_str())) {
        attempt.say("ERROR: the damaged record of a finished update could not be set aside\n");
        return false;
    }
    attempt.say(
        "ERROR: the record of a finished update cannot be read; it is set aside as update-record-damaged.txt, "
        "the installed version is taken as unknown and the next check installs the published build\n");
    return true;
}

Settlement settle(Attempt& attempt) {
    SwapRecord record;
    // A complete swap whose version was not recorded yet.
    switch (readSwapRecord(finishedRecordPath(), record)) {
        case SwapRecordState::Read:
            if (record.phase == "swapped") {
                attempt.say("INFO: finishing an interrupted update\n");
                if (!recordVersion(record)) return Settlement::Blocked;
                break;
            }
            [[fallthrough]];
        case SwapRecordState::Unreadable:
            // Never kept in the way for good: the folder is whole.
            if (!setAsideDamagedRecord(attempt)) return Settlement::Blocked;
            break;
        case SwapRecordState::None: break;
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
    switch (readSwapRecord(swapRecordPath(), record)) {
        case SwapRecordState::None:
            // A partial download, kept for the next try: the client folder
            // was never touched.
            if (keptDownloadPresent()) return Settlement::Settled;
            // No swap began, or it was finished: the client folder is whole.
            attempt.say("INFO: removing a leftover download folder\n");
            if (!removeDownloadFolder()) {
                attempt.say("ERROR: the download folder could not be removed; no update is made until it is\n");
                return Settlement::Blocked;
            }
            return Settlement::Settled;
        case SwapRecordState::Unreadable:
            attempt.say(
                "ERROR: the swap record of an interrupted update cannot be read; the download folder is kept\n");
            return Settlement::Unsettled;
        case SwapRecordState::Read: break;
    }
    if (record.phase == "swapped") {
        attempt.say("INFO: finishing an interrupted update\n");
        return completeUpdate(record) ? Settlement::Settled : Settlement::Blocked;
    }
    attempt.say("INFO: undoing an interrupted update\n");
    if (!rollBackSwap(clientFolder(), record.plan, updateMove()) || !removeSwapRecord(swapRecordPath())) {
        // Cut by a shutdown: the next start goes on.
        if (shutdownUnderWay()) return Settlement::Unsettled;
        attempt.say("ERROR: could not put every installed file back; the client is not started until they are\n");
        return Settlement::Unsettled;
    }
    if (!removeDownloadFolder()) {
        attempt.say("ERROR: the download folder could not be removed; no update is made until it is\n");
        return Settlement::Blocked;
    }
    return Settlement::Settled;
}

}  // namespace

Settlement settleInterruptedUpdate() {
    // The usual case costs two look-ups and writes nothing.
    if (pathKind(finishedRecordPath()) == PathKind::Missing && pathKind(downloadFolder()) == PathKind::Missing) {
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
