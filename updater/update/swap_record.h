#pragma once
// How far the swap of an update got, kept beside config.txt
// ("update-record.txt" in the updater folder, outside the folders that the
// swap renames), so that a service that died midway can finish or undo it
// at its next start. Written whole or not at all, as config.txt is, and on
// the disk before it counts.
#include <string>

struct SwapRecord {
    // The update this record belongs to (update_files.h's newUpdateId).
    std::string update;
    // "swapping": the two renames may have begun; the three folders' names
    // tell how far (update_files.h). "swapped": the new build is the client
    // folder; the version is yet to be recorded and the old build removed.
    std::string phase;
    std::string version;
    std::string identifier;
    // The three folders of the swap: the client folder, the new build made
    // beside it, and the name the old build is set aside under.
    std::string clientFolder;
    std::string newBuild;
    std::string setAside;
};

enum class SwapRecordState { None, Read, Unreadable };

// A record of this service's update: its three folders are the ones
// update_files.h names.
SwapRecord swapRecordFor(const std::string& update, const std::string& version, const std::string& identifier);

// Whole or not at all, and on the disk when it returns.
bool writeSwapRecord(const std::string& path, const SwapRecord& record);
// Unreadable too when it names folders other than this service's own three:
// a record is acted on only where the service itself renames.
SwapRecordState readSwapRecord(const std::string& path, SwapRecord& record);
// True when no record remains at the path.
bool removeSwapRecord(const std::string& path);

// From a record that cannot be read as a whole: its identifier line, when
// that line is whole. False when there is none.
bool salvageRecordIdentifier(const std::string& path, std::string& identifier);
