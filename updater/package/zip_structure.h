#pragma once
// A zip archive read by its structure: the end record found at the end of
// the file, the central directory it points at, and the local header of
// every entry, which must say what the directory says. The service is the
// package's one reader: what this judges is what it unpacks. Every read is
// bounded and checked against the file's size; nothing is trusted because
// it is there.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The bytes of the archive: a file, or memory in tests and fuzzing.
class ZipSource {
public:
    virtual ~ZipSource() = default;
    virtual uint64_t size() const = 0;
    // False unless all `count` bytes at `offset` were read.
    virtual bool read(uint64_t offset, void* into, size_t count) = 0;
};

class MemoryZipSource : public ZipSource {
public:
    MemoryZipSource(const void* data, size_t size) : data_(static_cast<const unsigned char*>(data)), size_(size) {}
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, void* into, size_t count) override;

private:
    const unsigned char* data_;
    size_t size_;
};

// An open file read through a window, so that the local headers, read in
// the order they lie in the file, cost one read a window.
class FileZipSource : public ZipSource {
public:
    FileZipSource(std::FILE* file, uint64_t size) : file_(file), size_(size) {}
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, void* into, size_t count) override;

private:
    static constexpr size_t kWindow = 64 * 1024;
    bool readDirect(uint64_t offset, void* into, size_t count);
    std::FILE* file_;
    uint64_t size_;
    std::vector<unsigned char> window_;
    uint64_t windowStart_ = 0;
};

// Where the end records put the central directory.
struct ZipEnd {
    uint64_t entries = 0;
    uint64_t directoryOffset = 0;
    uint64_t directorySize = 0;
};

// An archive's comment is text for people; more than this is no package.
inline constexpr uint32_t kZipCommentLimit = 4096;
// Tar fills the last block of 10,240 bytes with zeros when it writes an
// archive to a pipe; nothing else may follow the end record.
inline constexpr uint32_t kZipPaddingLimit = 10240;

// Finds the end of central directory record where the format puts it (the
// last 22 bytes of the file before its comment, and tar's padding), and the zip64 records when
// they are there, and checks them: one disk, the entry counts equal, the
// central directory inside the file and ending right where the end records
// begin (tar would look for it there otherwise). False with the reason.
bool readZipEnd(ZipSource& source, ZipEnd& end, std::string& reason);

struct ZipMember {
    std::string name;  // as stored (UTF-8 checked), a folder's "/" removed
    bool folder = false;
    bool executable = false;  // a Unix mode with an execute bit
    uint16_t method = 0;      // stored (0) or deflated (8)
    uint16_t dosTime = 0;     // as the central directory gives them
    uint16_t dosDate = 0;
    uint32_t crc = 0;             // of the unpacked data, from the directory
    uint64_t size = 0;            // unpacked
    uint64_t compressedSize = 0;  // stored
    uint64_t localOffset = 0;
    uint64_t dataOffset = 0;  // where the stored data begins, after the local header
    uint16_t flags = 0;       // general purpose flags, from the directory
    bool slash = false;       // the stored name ends in "/"
};

struct ZipListingLimits {
    uint64_t entries = 0;         // more entries than this: refused
    uint64_t directoryBytes = 0;  // a larger central directory: refused
};

// Reads every entry of the central directory and its local header, and
// refuses (false with the reason) what tar would read otherwise than the
// directory says or could not unpack as a plain file or folder: a name or
// flag or method that differs between the two, extra fields that carry
// another name or kind, links and special files, encryption, compression
// other than stored or deflated, entries that overlap, a first entry that
// does not start the file, a name that is not UTF-8 or is not marked so.
bool readZipListing(ZipSource& source, const ZipEnd& end, const ZipListingLimits& limits,
                    std::vector<ZipMember>& entries, std::string& reason);

// readZipListing in its two halves, for an archive of which only some
// bytes are at hand (a package fetched by range): the central directory
// alone, judged by every rule of the directory; then the local headers.
bool readZipDirectory(ZipSource& source, const ZipEnd& end, const ZipListingLimits& limits,
                      std::vector<ZipMember>& entries, std::string& reason);
// Reads the local header of each entry that `wanted` names (every one when
// null, indexed as `entries`) and sets its dataOffset, by the rules above.
// An entry not wanted is not read: it must only leave room, before the
// next entry (or the directory), for a local header of its name and its
// stored data.
bool readZipLocalHeaders(ZipSource& source, const ZipEnd& end, std::vector<ZipMember>& entries,
                         const std::vector<bool>* wanted, std::string& reason);
