#pragma once
// The downloaded package is judged before anything of the client is
// touched: a genuine zip archive, read by its own structure, of at least
// one file, every entry a plain file or folder whose name Windows takes as
// written and that stays inside the client folder, within bounds on what
// unpacking it costs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zip_structure.h"

// A file or folder that unpacking the package makes, relative to the
// client folder ("/" between parts, UTF-8).
struct PackageItem {
    std::string name;
    bool folder = false;
    uint64_t size = 0;  // a file's, unpacked, as its entry states it
};

// What the package holds: its entries and the folders their paths imply
// (a zip need not list a folder of its own), sorted by name.
struct PackageListing {
    std::vector<PackageItem> items;
    // The judged entries as the archive lists them, in its order: what the
    // unpacking reads (package_unpack.h).
    std::vector<ZipMember> entries;
    uint64_t files = 0;
    uint64_t bytes = 0;  // unpacked, summed
};

// Bounds on what unpacking costs, and so on the swap and its record (one
// line of at most some 520 bytes for each file and new folder, a few more
// where names are not ASCII).
// A client build holds some thousands of files in a few dozen folders;
// 50,000 files and folders leave ten times that and keep the swap record
// in the tens of megabytes.
inline constexpr uint64_t kPackageItemLimit = 50000;
// Far deeper than any build nests; deep nesting only multiplies folders.
inline constexpr size_t kPackageDepthLimit = 32;
// Windows' MAX_PATH (260 with the terminating zero): the client runs from
// these paths, and rmdir and programs that are not long-path aware fail
// beyond it. A folder must leave room for an 8.3 name (CreateDirectory:
// MAX_PATH - 12). Measured on the staging path, the longest of the update.
inline constexpr size_t kFilePathUnitLimit = 259;
inline constexpr size_t kFolderPathUnitLimit = 247;
// The central directory of 50,000 entries with names of full length.
inline constexpr uint64_t kDirectoryByteLimit = 32ull << 20;

// Judges the entries read from the archive against the name rules and the
// bounds; `stagingPrefixUnits` is the length, in UTF-16 units, of the
// staging folder's path with a "/" after it. False with the reason (for
// the log line) on a refusal.
bool judgePackageEntries(const std::vector<ZipMember>& entries, size_t stagingPrefixUnits, uint64_t byteLimit,
                         PackageListing& listing, std::string& reason);

// The rules every name under the client folder meets (Windows' name
// rules, relative, inside the client folder and out of the download
// folder); false with the reason otherwise. The swap record's names are
// judged by them again when read back.
bool entryNameAllowed(const std::string& name, std::string& reason);

// The check's first half, on the archive's end records and central
// directory alone (all a package fetched by range needs at first): every
// rule of the end records, the directory and the listing, the bounds
// included. The listing's entries are judged, their local headers not yet
// read (readZipLocalHeaders). False with the reason.
bool judgePackageDirectory(ZipSource& source, const char* clientFolder, ZipEnd& end, PackageListing& listing,
                           std::string& refusal);

// Checks <client folder>/tmp/OvDodedaDadorodu.zip and lists it, its judged
// entries with it; on a refusal writes an "ERROR: package refused: ..."
// line and returns false.
bool checkPackage(const char* clientFolder, PackageListing& listing);
