#pragma once
// The judged package unpacked by the service itself, its one reader: each
// entry's data read at the offset the check judged, inflated with zlib (or
// copied when stored) to exactly its listed size and CRC-32, and written to
// a file created new under the new build's folder. Nothing else of the archive
// reaches the disk: no owner, time, attribute, link or sparse region; a
// file's mode is the service's (0755 when the entry has an execute bit,
// else 0644; the plain attributes on Windows).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files.h"
#include "zip_structure.h"

enum class UnpackFailure {
    none,
    refused,  // the entry's data is not what the listing says
    disk,     // a file or folder could not be made or written
    stopped,  // the service is stopping
};

struct UnpackResult {
    UnpackFailure failure = UnpackFailure::none;
    std::string entry;   // the entry that failed, as listed
    std::string reason;  // why, for the log line
    uint64_t entries = 0;
    uint64_t bytes = 0;  // written, summed
};

// Unpacks `entries` (judged by readZipListing from `source`) in their order
// into `staging`, an existing folder: folders as listed (and those their
// paths imply), each file created new, never over an entry or through a
// link. `keepGoing` is asked between pieces of work; false ends the
// unpacking as stopped. What was made before a failure stays for the
// caller to remove.
UnpackResult unpackEntries(ZipSource& source, const std::vector<ZipMember>& entries, const files::Path& staging,
                           const std::function<bool()>& keepGoing);

// Unpacks the checked package <client folder>/tmp/OvDodedaDadorodu.zip into
// `destination` (the new build's folder, made already), with its log lines: one when it starts, one when it
// ends (entries, bytes), an "ERROR: " line naming the entry and the reason
// when it fails. `keepGoing` as for unpackEntries: the caller's word on a
// stop of the service.
bool unpackPackage(const std::string& clientFolder, const std::string& destination,
                   const std::vector<ZipMember>& entries, const std::function<bool()>& keepGoing);

// The second half of unpackPackage, for entries read from any source (the
// ranges of a package fetched in part): unpacks them into `staging` and
// writes the lines that follow "INFO: unzip Started".
bool unpackStarted(ZipSource& source, const std::vector<ZipMember>& entries, const std::string& staging,
                   const std::function<bool()>& keepGoing);
