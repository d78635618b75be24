#pragma once
// The downloaded package is judged before anything of the client is
// touched: a zip archive of at least one file, every entry a plain file or
// folder that stays inside the client folder, and not too large unpacked.
#include <cstdint>
#include <string>

struct ListedEntry {
    bool isFolder = false;
    uint64_t size = 0;
    std::string name;  // as tar lists it: control characters escaped
};

// One line of "tar -tvf" (bsdtar's long listing, without its line end).
// False with the reason when the line does not describe a plain file or
// folder whose name stays inside the folder it is unpacked into.
bool judgeListingLine(const std::string& line, ListedEntry& entry, std::string& reason);

// The rules every entry name meets: relative, no ".." part, no colon, not
// inside the download folder. False with the reason otherwise. The swap
// record's names are judged by them again when read back.
bool entryNameAllowed(const std::string& name, std::string& reason);

// Checks <client folder>/tmp/OvDodedaDadorodu.zip; on a refusal writes an
// "ERROR: package refused: ..." line and returns false.
bool checkPackage(const char* clientFolder);
