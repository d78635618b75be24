#pragma once
// Only what changed is fetched. When the package's server answers byte
// ranges, the package's end records and central directory are fetched first
// (its last bytes, then the directory's range when it lies further back) and
// judged as a whole package's are, by the same rules and bounds. An entry
// whose name the installed client folder holds as a plain file of the same
// size and CRC-32 (computed from the installed file) is taken from the
// installed build; every other entry's local header and data are fetched by
// range, near ranges merged so that the requests stay few. Every request
// after the first carries the first reply's validator in If-Range, and each
// reply must be the very range asked of that same file: anything else (a
// server without ranges, another file, a range that does not fit) leaves the
// package to the whole download, so that a build is never made of two files.
// The fetched bytes stay in the download folder (ranges.bin), back to back,
// and are read through the offsets they have in the package.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "package_check.h"
#include "zip_structure.h"

// Bytes of the package held in ranges.bin: `length` bytes at `offset` in
// the package, at `stored` in the file.
struct HeldRange {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t stored = 0;
};

// The package's bytes that were fetched, read at their offsets in the
// package; a read of bytes not held fails and is remembered.
class HeldRangesSource : public ZipSource {
public:
    HeldRangesSource(std::FILE* file, uint64_t size, const std::vector<HeldRange>& ranges)
        : file_(file), size_(size), ranges_(ranges) {}
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, void* into, size_t count) override;
    // True once a read asked for bytes that were not fetched.
    bool missed() const { return missed_; }

private:
    std::FILE* file_;
    uint64_t size_;
    const std::vector<HeldRange>& ranges_;  // sorted by offset, disjoint
    bool missed_ = false;
};

// A range of the package to fetch.
struct ByteSpan {
    uint64_t first = 0;
    uint64_t length = 0;
};

// Sorts and merges the spans: two whose gap is at most `mergeGap` become
// one, then the closest two until at most `limit` are left (limit >= 1).
std::vector<ByteSpan> mergeSpans(std::vector<ByteSpan> spans, uint64_t mergeGap, size_t limit);

// A package fetched in part, judged and ready to be unpacked.
struct PartialPackage {
    PackageListing listing;           // judged; the fetched entries' local headers read
    std::vector<ZipMember> fetched;   // unpacked from the ranges (folders included)
    std::vector<std::string> reused;  // names of entries taken from the installed build
    std::vector<HeldRange> ranges;
    uint64_t size = 0;  // the package's
};

enum class PartialOutcome {
    Fetched,  // the package is at hand in part: stage it with stagePartialPackage
    Whole,    // the package is to be downloaded whole (the reason is logged)
    Refused,  // the package's directory is refused by the check's own rules (logged)
    Stopped,  // the service is stopping
};

// Fetches the package at `url` in part into the download folder (which must
// exist and be empty); writes one INFO line with the entries and bytes
// fetched against the package's, or the reason for the whole download.
PartialOutcome fetchChangedEntries(const char* url, const std::string& clientFolder, PartialPackage& package);

// Unpacks the fetched entries into `staging` (writing the unpacking's lines)
// and puts each entry taken from the installed build there as a hard link
// of the installed file, never moving it: the installed build stays whole.
bool stagePartialPackage(const std::string& clientFolder, const std::string& staging, const PartialPackage& package,
                         const std::function<bool()>& keepGoing);

// The CRC-32 of a file's contents (zlib's), read through the file layer;
// false when it cannot be read.
bool fileCrc32(const std::string& path, uint32_t& crc);
