#include "swap_recovery.h"

#include <string>
#include <system_error>

#include "command_runner.h"
#include "file_replace.h"
#include "files.h"
#include "log.h"
#include "package_swap.h"
#include "product_config.h"
#include "swap_record.h"

bool swapInterrupted() {
    std::error_code error;
    return files::statusOf(files::Path::fromUtf8(swapRecordPath(clientFolder() + "/tmp")), error) !=
           files::Kind::absent;
}

bool finishInterruptedUpdate() {
    const std::string client = clientFolder();
    const std::string download = client + "/tmp";
    SwapRecord record;
    // A complete swap whose version was not recorded yet.
    switch (readSwapRecord(finishedRecordPath(), record)) {
        case SwapRecordState::Read:
            if (record.phase == "swapped") {
                logPrint("INFO: finishing an interrupted update\n");
                completeUpdate(client, record);
                return true;
            }
            [[fallthrough]];
        case SwapRecordState::Unreadable:
            logPrint("ERROR: the record of an interrupted update cannot be read; it is kept\n");
            return true;
        case SwapRecordState::None: break;
    }

    std::error_code error;
    if (files::statusOf(files::Path::fromUtf8(download), error) == files::Kind::absent) return true;
    char downloadWithSlash[2000];
    formatBounded(downloadWithSlash, sizeof downloadWithSlash, "%s/", download.c_str());
    switch (readSwapRecord(swapRecordPath(download), record)) {
        case SwapRecordState::None:
            // No swap began, or it was finished: the client folder is whole.
            logPrint("INFO: removing a leftover download folder\n");
            removeDir(downloadWithSlash);
            return true;
        case SwapRecordState::Unreadable:
            logPrint("ERROR: the swap record of an interrupted update cannot be read; the download folder is kept\n");
            return false;
        case SwapRecordState::Read: break;
    }
    if (record.phase == "swapped") {
        logPrint("INFO: finishing an interrupted update\n");
        completeUpdate(client, record);
        return true;
    }
    logPrint("INFO: undoing an interrupted update\n");
    if (!rollBackSwap(client, record.plan, moveWithoutReplacing) || !removeSwapRecord(swapRecordPath(download))) {
        logPrint("ERROR: could not put every installed file back; the client is not started until they are\n");
        return false;
    }
    removeDir(downloadWithSlash);
    return true;
}
