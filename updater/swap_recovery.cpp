#include "swap_recovery.h"

#include <string>
#include <vector>

#include "file_replace.h"
#include "log.h"
#include "package_swap.h"
#include "product_config.h"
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
            // Which build the folder holds is unknown: never "nothing to do".
            attempt.say("ERROR: the record of an interrupted update cannot be read; it is kept\n");
            return Settlement::Unsettled;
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
