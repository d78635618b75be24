#pragma once
// How far the swap of an update got, kept in the download folder
// ("swap-record.txt") so that a service that died midway can finish or undo
// it at its next start. Written whole or not at all, as config.txt is.
#include <string>

#include "package_staging.h"

struct SwapRecord {
    // "swapping": files may have moved, the old build can be put back from
    // the backup folder. "swapped": every file is in place; the version is
    // yet to be recorded.
    std::string phase;
    std::string version;
    std::string identifier;
    SwapPlan plan;
};

enum class SwapRecordState { None, Read, Unreadable };

bool writeSwapRecord(const std::string& downloadFolder, const SwapRecord& record);
SwapRecordState readSwapRecord(const std::string& downloadFolder, SwapRecord& record);
// True when no record remains.
bool removeSwapRecord(const std::string& downloadFolder);
