#pragma once
// How far the swap of an update got, kept in the download folder
// ("swap-record.txt") so that a service that died midway can finish or undo
// it at its next start. Written whole or not at all, as config.txt is. Once
// the swap is complete the record moves beside config.txt
// ("update-record.txt" in the updater folder), so that the download folder
// can be removed before the version is recorded.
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

std::string swapRecordPath(const std::string& downloadFolder);
std::string finishedRecordPath();

bool writeSwapRecord(const std::string& downloadFolder, const SwapRecord& record);
SwapRecordState readSwapRecord(const std::string& path, SwapRecord& record);
// True when no record remains at the path.
bool removeSwapRecord(const std::string& path);
