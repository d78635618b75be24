#pragma once
// The files of an update, named in one place: the download folder "tmp" in
// the client folder (the package, the record of a partial download, the
// request's and the reply's headers, the staging folder, the backup folder
// and the swap record) and the record of a finished swap
// beside config.txt. Nothing else names these paths or removes the download
// folder. The command templates name the package and the headers inside the
// folder they are given, byte for byte as they always did.
//
// The road of one update, and the state each step leaves on disk:
//   no download folder               nothing under way
//   download record                  a partial download, kept for the next
//                                    try: the client folder is untouched
//   download folder, no swap record  downloaded, checked or staged: the
//                                    client folder is untouched
//   swap record "swapping"           files may have moved: undo from backup
//   swap record "swapped"            every file in place: finish
//   finished record beside config    download folder may be gone: record
//                                    the version, then remove the record
#include <string>

std::string downloadFolder();      // <client folder>/tmp
std::string packagePath();         // <download folder>/OvDodedaDadorodu.zip
std::string downloadRecordPath();  // <download folder>/download-record.txt
std::string replyHeadersPath();    // <download folder>/headers.txt
std::string requestHeadersPath();  // <download folder>/request-headers.txt
std::string rangesPath();          // <download folder>/ranges.bin, a package fetched in part
std::string stagingFolder();       // <download folder>/staging
std::string backupFolder();        // <download folder>/backup
std::string swapRecordPath();      // <download folder>/swap-record.txt
std::string finishedRecordPath();  // <updater folder>/update-record.txt
// A finished record that could not be read, kept for the operator.
std::string damagedRecordPath();  // <updater folder>/update-record-damaged.txt

// The download folder's name as the package check keeps entries out of it.
inline constexpr const char* kDownloadFolderName = "tmp";
// The staging and backup folders below the client folder.
inline constexpr const char* kStagingBelowClient = "tmp/staging";
inline constexpr const char* kBackupBelowClient = "tmp/backup";

enum class PathKind { Missing, Folder, File, Link, Other };
// What lies at the path, never following a link at its last part.
PathKind pathKind(const std::string& path);

// True when no part of `relative` below `base` (its last part included) is a
// link or something other than a folder or file; parts that do not exist
// yet are fine. `base` itself is checked too.
bool noLinkOnTheWay(const std::string& base, const std::string& relative);

// Makes the download folder for a new update. False (with an "ERROR: "
// line) when one is there already, or when what is made is not a plain
// folder of the client folder: an update never reuses one, and never writes
// through a link.
bool makeDownloadFolder();

// Removes the download folder through the file layer, following no link at
// its place or below it (its log line is the removeDir command's); true when
// it is gone.
bool removeDownloadFolder();

// A value unique to one update attempt, written into its records.
std::string newUpdateId(const std::string& version);
