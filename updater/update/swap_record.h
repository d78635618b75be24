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
    // The update this record belongs to (update_files.h's newUpdateId):
    // a record of another update is never applied to this one.
    std::string update;
    // "swapping": files may have moved, the old build can be put back from
    // the backup folder, as the plan says of each file (replaced or new). "swapped": every file is in place; the
    // version is yet to be recorded.
    std::string phase;
    std::string version;
    std::string identifier;
    SwapPlan plan;
};

enum class SwapRecordState { None, Read, Unreadable };

// Whole or not at all, and on the disk when it returns.
bool writeSwapRecord(const std::string& path, const SwapRecord& record);
// Unreadable too when a name in it would not pass as a package entry: a
// record is outside input as much as the package it came with.
SwapRecordState readSwapRecord(const std::string& path, SwapRecord& record);
// True when no record remains at the path.
bool removeSwapRecord(const std::string& path);
