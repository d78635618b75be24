#pragma once
// The files of an update, named in one place: the download folder "tmp" in
// the client folder (the package or the ranges fetched of it, the record of
// a partial download, the request's and the reply's headers), the new build's
// folder and the old build's set-aside folder beside the client folder (same
// parent, so same volume: a rename of a whole folder is all-or-nothing), and
// the swap record beside config.txt. Nothing else names these paths or
// removes these folders. The command templates name the package and the
// headers inside the folder they are given, byte for byte as they always did.
//
// The road of one update, and the state each step leaves on disk:
//   download record                a partial download, kept for the next
//                                  try: the client folder is untouched
//   no record, download folder     downloaded, checked, or the new build
//   and/or new build               being made: the client folder is untouched
//   record "swapping"              the renames may have begun; the three names
//                                  tell how far: client folder and new build
//                                  there, nothing set aside: none done (undo:
//                                  remove the new build); no client folder:
//                                  between the two (undo: the set-aside build
//                                  back); no new build, the old set aside:
//                                  both done (finish)
//   record "swapped"               the new build is the client folder: record
//                                  the version, remove the set-aside build,
//                                  then the record
#include <string>

std::string downloadFolder();      // <client folder>/tmp
std::string packagePath();         // <download folder>/OvDodedaDadorodu.zip
std::string downloadRecordPath();  // <download folder>/download-record.txt
std::string replyHeadersPath();    // <download folder>/headers.txt
std::string requestHeadersPath();  // <download folder>/request-headers.txt
std::string rangesPath();          // <download folder>/ranges.bin, a package fetched in part
std::string newBuildFolder();      // <client folder>.new, beside it
std::string setAsideFolder();      // <client folder>.old, beside it
std::string swapRecordPath();      // <updater folder>/update-record.txt
// The publisher's pin, kept for good (signer_pin.h).
std::string signerPinPath();  // <updater folder>/signer-pin.txt
// A record that could not be read, kept for the operator.
std::string damagedRecordPath();  // <updater folder>/update-record-damaged.txt

// The download folder's name as the package check keeps entries out of it;
// it is never part of a new build.
inline constexpr const char* kDownloadFolderName = "tmp";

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
// it is gone. Reports a stop's progress as it goes and stops at a
// shutdown, as removeBuildFolder does.
bool removeDownloadFolder();

// Removes a whole folder of the update (the new build, the set-aside build)
// through the file layer, following no link, reporting a stop's or pause's
// progress every few hundred entries; at a shutdown it stops where it is
// (the next start goes on). True when it is gone.
bool removeBuildFolder(const std::string& folder);

// A value unique to one update attempt, written into its records.
std::string newUpdateId(const std::string& version);
