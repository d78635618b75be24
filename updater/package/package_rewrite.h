#pragma once
// The package as tar will read it: once the check has judged it, the archive
// is written anew from the judged entries and nothing else, and the new file
// takes the package's place. Whatever a tar makes of odd archives (a second
// directory, bytes between entries, a field given twice), the file it is
// handed holds only what was judged: each local header rebuilt from the
// accepted values, the stored data copied byte for byte, one central
// directory, a plain end record (zip64 records only where a size or count
// needs them, in their fixed size), nothing before, between or after.
#include <cstdio>
#include <string>
#include <vector>

#include "zip_structure.h"

// Where the new archive goes: a file, or memory in tests and fuzzing.
class ZipSink {
public:
    virtual ~ZipSink() = default;
    // False unless all `count` bytes were written.
    virtual bool write(const void* data, size_t count) = 0;
};

class MemoryZipSink : public ZipSink {
public:
    bool write(const void* data, size_t count) override {
        bytes.append(static_cast<const char*>(data), count);
        return true;
    }
    std::string bytes;
};

// Writes the archive of `entries` (as read from `source` by readZipListing),
// in their order; false when the source cannot be read or the sink written.
bool writeJudgedArchive(ZipSource& source, const std::vector<ZipMember>& entries, ZipSink& sink);

// The name the new archive is written under, beside the package.
std::string rewrittenPackagePath(const std::string& packagePath);

// Writes the new archive beside the package and puts it on the disk; false
// with the reason (and nothing left behind) otherwise.
bool writeArchiveBeside(ZipSource& source, const std::vector<ZipMember>& entries, const std::string& packagePath,
                        std::string& error);

// Puts the new archive in the package's place (the package must be closed:
// Windows replaces no open file); false with the reason otherwise, the new
// archive removed.
bool putArchiveInPlace(const std::string& packagePath, std::string& error);
