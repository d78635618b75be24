#include "zip_structure.h"

#include <algorithm>
#include <cstring>

#include "windows_names.h"

namespace {

constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFFu;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kLocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kDirectoryEntrySize = 46;
constexpr size_t kLocalHeaderSize = 30;

// General purpose flags: encrypted, strongly encrypted, central directory
// masked; the UTF-8 mark of names.
constexpr uint16_t kEncryptionFlags = 0x0001 | 0x0040 | 0x2000;
constexpr uint16_t kUtf8Flag = 0x0800;
constexpr uint16_t kLengthAtEndFlag = 0x0008;

uint32_t crc32Of(const std::string& text) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : text) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

bool signatureAt(const unsigned char* p, char third, char fourth) {
    return p[0] == 'P' && p[1] == 'K' && p[2] == third && p[3] == fourth;
}

// What an entry's extra fields say. Fields that tar reads for a name or a
// kind of its own are refused, or, for the Unicode path field, must repeat
// the entry's name.
struct ExtraFields {
    bool unicodePath = false;  // a Unicode path field that repeats the name
    bool zip64 = false;
    const unsigned char* zip64Data = nullptr;
    uint16_t zip64Size = 0;
};

bool readExtraFields(const unsigned char* extra, size_t size, const std::string& rawName, ExtraFields& fields,
                     std::string& reason) {
    size_t at = 0;
    std::vector<uint16_t> seen;
    while (at < size) {
        if (size - at < 4) {
            reason = "an entry with malformed extra fields";
            return false;
        }
        const uint16_t id = le16(extra + at);
        const uint16_t length = le16(extra + at + 2);
        at += 4;
        if (length > size - at) {
            reason = "an entry with malformed extra fields";
            return false;
        }
        const unsigned char* data = extra + at;
        // Readers differ in which of two fields they take.
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
            reason = "an entry with an extra field given twice";
            return false;
        }
        seen.push_back(id);
        switch (id) {
            case 0x0001:
                fields.zip64 = true;
                fields.zip64Data = data;
                fields.zip64Size = length;
                break;
            case 0x7075:
                // Info-ZIP's Unicode path: version, CRC of the name, the name.
                // Tar unpacks by it: it must be the name itself.
                if (length < 5 || std::string(reinterpret_cast<const char*>(data + 5), length - 5) != rawName) {
                    reason = "an entry with a second name in its extra fields";
                    return false;
                }
                fields.unicodePath = data[0] == 1 && le32(data + 1) == crc32Of(rawName);
                break;
            case 0x000d:  // PKWARE Unix: may carry a link's target
            case 0x756e:  // ASi Unix: a mode and a link's target
            case 0x6c78:  // Info-ZIP "xl": attributes, and so the kind
                reason = "an entry with extra fields that can make it a link or another kind";
                return false;
            default: break;
        }
        at += length;
    }
    return true;
}

// The values the zip64 field holds are those whose 32-bit field is full, in
// this order.
bool applyZip64(const ExtraFields& fields, uint64_t& size, uint64_t& compressedSize, uint64_t* offset, uint32_t* disk) {
    size_t at = 0;
    const auto take = [&](uint64_t& value, size_t width) {
        if (!fields.zip64 || fields.zip64Size - at < width) return false;
        value = width == 8 ? le64(fields.zip64Data + at) : le32(fields.zip64Data + at);
        at += width;
        return true;
    };
    if (size == kMax32 && !take(size, 8)) return false;
    if (compressedSize == kMax32 && !take(compressedSize, 8)) return false;
    if (offset != nullptr && *offset == kMax32 && !take(*offset, 8)) return false;
    if (disk != nullptr && *disk == kMax16) {
        uint64_t value = 0;
        if (!take(value, 4)) return false;
        *disk = static_cast<uint32_t>(value);
    }
    return true;
}

const char* kNotZip = "not a zip archive";

}  // namespace

bool MemoryZipSource::read(uint64_t offset, void* into, size_t count) {
    if (offset > size_ || count > size_ - offset) return false;
    if (count > 0) std::memcpy(into, data_ + offset, count);
    return true;
}

bool FileZipSource::read(uint64_t offset, void* into, size_t count) {
    if (offset > size_ || count > size_ - offset) return false;
    if (count > kWindow) return readDirect(offset, into, count);
    if (offset < windowStart_ || offset + count > windowStart_ + window_.size()) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(kWindow, size_ - offset));
        window_.resize(length);
        if (!readDirect(offset, window_.data(), length)) {
            window_.clear();
            return false;
        }
        windowStart_ = offset;
    }
    std::copy_n(window_.data() + (offset - windowStart_), count, static_cast<unsigned char*>(into));
    return true;
}

bool FileZipSource::readDirect(uint64_t offset, void* into, size_t count) {
    // Packages are at most 1 GiB: a long reaches every offset.
    return std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(into, 1, count, file_) == count;
}

bool readZipEnd(ZipSource& source, ZipEnd& end, std::string& reason) {
    end = ZipEnd{};
    const uint64_t size = source.size();
    if (size < kEndRecordSize) {
        reason = kNotZip;
        return false;
    }
    const size_t tailSize =
        static_cast<size_t>(std::min<uint64_t>(size, kEndRecordSize + kZipCommentLimit + kZipPaddingLimit));
    std::vector<unsigned char> tail(tailSize);
    if (!source.read(size - tailSize, tail.data(), tailSize)) {
        reason = "the package could not be read";
        return false;
    }
    // Searched from the end, as tar searches: the first record found there
    // is the one it uses, so it must be the one that ends the file (but for
    // the zero bytes tar pads an archive with when it writes to a pipe).
    size_t at = tailSize - kEndRecordSize + 1;
    bool found = false;
    while (at-- > 0) {
        if (signatureAt(&tail[at], 5, 6)) {
            found = true;
            break;
        }
    }
    if (!found) {
        reason = kNotZip;
        return false;
    }
    const unsigned char* record = &tail[at];
    const uint64_t recordOffset = size - tailSize + at;
    const uint64_t recordEnd = recordOffset + kEndRecordSize + le16(record + 20);
    if (recordEnd > size || le16(record + 20) > kZipCommentLimit || size - recordEnd >= kZipPaddingLimit ||
        !std::all_of(tail.begin() + static_cast<std::ptrdiff_t>(recordEnd - (size - tailSize)), tail.end(),
                     [](unsigned char c) { return c == 0; })) {
        reason = "a zip archive whose end record does not end the file";
        return false;
    }
    if (le16(record + 4) != 0 || le16(record + 6) != 0 || le16(record + 8) != le16(record + 10)) {
        reason = "a zip archive of more than one disk";
        return false;
    }
    uint64_t entries = le16(record + 10);
    uint64_t directorySize = le32(record + 12);
    uint64_t directoryOffset = le32(record + 16);
    uint64_t directoryEnd = recordOffset;

    unsigned char locator[kLocatorSize];
    const bool hasLocator = recordOffset >= kLocatorSize &&
                            source.read(recordOffset - kLocatorSize, locator, sizeof locator) &&
                            signatureAt(locator, 6, 7);
    if (hasLocator) {
        // Tar takes the zip64 end record's values whenever the locator is
        // there, so they must agree with the plain record's.
        const uint64_t zip64Offset = le64(locator + 8);
        unsigned char zip64[kZip64EndSize];
        if (le32(locator + 4) != 0 || le32(locator + 16) != 1 || zip64Offset > recordOffset - kLocatorSize ||
            recordOffset - kLocatorSize - zip64Offset < kZip64EndSize ||
            !source.read(zip64Offset, zip64, sizeof zip64) || !signatureAt(zip64, 6, 6) ||
            le64(zip64 + 4) != recordOffset - kLocatorSize - zip64Offset - 12) {
            reason = "a zip archive whose zip64 end records do not match";
            return false;
        }
        // Extensible data is where another directory can hide: tar skips a
        // long record and looks elsewhere.
        if (le64(zip64 + 4) != kZip64EndSize - 12) {
            reason = "a zip archive whose zip64 end record holds more than its fixed fields";
            return false;
        }
        if (le32(zip64 + 16) != 0 || le32(zip64 + 20) != 0 || le64(zip64 + 24) != le64(zip64 + 32)) {
            reason = "a zip archive of more than one disk";
            return false;
        }
        const uint64_t entries64 = le64(zip64 + 32);
        const uint64_t size64 = le64(zip64 + 40);
        const uint64_t offset64 = le64(zip64 + 48);
        if ((entries != kMax16 && entries != entries64) || (directorySize != kMax32 && directorySize != size64) ||
            (directoryOffset != kMax32 && directoryOffset != offset64)) {
            reason = "a zip archive whose zip64 end records do not match";
            return false;
        }
        entries = entries64;
        directorySize = size64;
        directoryOffset = offset64;
        directoryEnd = zip64Offset;
    } else if (entries == kMax16 || directorySize == kMax32 || directoryOffset == kMax32) {
        reason = "a zip archive whose zip64 end records do not match";
        return false;
    }
    // Tar looks for the directory right before the end records when it is
    // not where the record says (a self-extracting archive's prefix).
    if (directoryOffset > directoryEnd || directoryEnd - directoryOffset != directorySize) {
        reason = "a zip archive whose central directory is not where its end record says";
        return false;
    }
    end.entries = entries;
    end.directoryOffset = directoryOffset;
    end.directorySize = directorySize;
    return true;
}

bool readZipListing(ZipSource& source, const ZipEnd& end, const ZipListingLimits& limits,
                    std::vector<ZipMember>& entries, std::string& reason) {
    return readZipDirectory(source, end, limits, entries, reason) &&
           readZipLocalHeaders(source, end, entries, nullptr, reason);
}

bool readZipDirectory(ZipSource& source, const ZipEnd& end, const ZipListingLimits& limits,
                      std::vector<ZipMember>& entries, std::string& reason) {
    entries.clear();
    if (end.entries > limits.entries) {
        reason = "more than " + std::to_string(limits.entries) + " entries";
        return false;
    }
    if (end.directorySize > limits.directoryBytes) {
        reason = "a central directory larger than " + std::to_string(limits.directoryBytes) + " bytes";
        return false;
    }
    std::vector<unsigned char> directory(static_cast<size_t>(end.directorySize));
    if (!source.read(end.directoryOffset, directory.data(), directory.size())) {
        reason = "the package could not be read";
        return false;
    }
    entries.reserve(static_cast<size_t>(end.entries));
    size_t at = 0;
    const auto refuse = [&](const std::string& why, const std::string& name) {
        reason = why + ": " + name.substr(0, 200);
        entries.clear();
        return false;
    };
    for (uint64_t i = 0; i < end.entries; ++i) {
        if (directory.size() - at < kDirectoryEntrySize || !signatureAt(&directory[at], 1, 2)) {
            reason = "a zip archive whose central directory does not hold its entry count";
            entries.clear();
            return false;
        }
        const unsigned char* e = &directory[at];
        const size_t nameSize = le16(e + 28);
        const size_t extraSize = le16(e + 30);
        const size_t commentSize = le16(e + 32);
        if (directory.size() - at - kDirectoryEntrySize < nameSize + extraSize + commentSize) {
            reason = "a zip archive whose central directory does not hold its entry count";
            entries.clear();
            return false;
        }
        const std::string raw(reinterpret_cast<const char*>(e + kDirectoryEntrySize), nameSize);
        at += kDirectoryEntrySize + nameSize + extraSize + commentSize;

        const uint16_t madeBy = le16(e + 4);
        const uint16_t flags = le16(e + 8);
        const uint16_t method = le16(e + 10);
        const uint32_t external = le32(e + 38);
        ZipMember entry;
        entry.method = method;
        entry.dosTime = le16(e + 12);
        entry.dosDate = le16(e + 14);
        entry.crc = le32(e + 16);
        entry.compressedSize = le32(e + 20);
        entry.size = le32(e + 24);
        entry.localOffset = le32(e + 42);
        uint32_t disk = le16(e + 34);
        if ((flags & kEncryptionFlags) != 0) return refuse("an encrypted entry", raw);
        // What every tar unpacks: Windows' own tar has no other method.
        if (method != 0 && method != 8) return refuse("an entry compressed otherwise than stored or deflated", raw);
        ExtraFields extra;
        if (!readExtraFields(e + kDirectoryEntrySize + nameSize, extraSize, raw, extra, reason)) {
            return refuse(reason, raw);
        }
        if (!applyZip64(extra, entry.size, entry.compressedSize, &entry.localOffset, &disk) || disk != 0) {
            return refuse("an entry whose zip64 sizes are missing", raw);
        }
        if (!isUtf8(raw)) return refuse("an entry whose name is not UTF-8", raw);

        // The kind as tar takes it: the Unix mode when the entry was made on
        // Unix, the folder attribute when made on MS-DOS or Windows, and a
        // name ending in "/" is a folder whatever they say.
        const bool trailingSlash = !raw.empty() && raw.back() == '/';
        const unsigned host = madeBy >> 8;
        if (host == 3) {
            const uint32_t type = (external >> 16) & 0xF000;
            if (type == 0xA000) return refuse("a symbolic link entry", raw);
            if (type != 0 && type != 0x8000 && type != 0x4000) {
                return refuse("an entry that is neither a file nor a folder", raw);
            }
            entry.folder = type == 0x4000 || trailingSlash;
            entry.executable = !entry.folder && ((external >> 16) & 0111) != 0;
        } else if (host == 0) {
            entry.folder = (external & 0x10) != 0 || trailingSlash;
        } else {
            entry.folder = trailingSlash;
        }
        entry.name = trailingSlash ? raw.substr(0, raw.size() - 1) : raw;
        entry.slash = trailingSlash;
        entry.flags = flags;
        if (entry.folder && entry.size != 0) return refuse("a folder entry with contents", raw);
        // What the unpacking relies on: a stored entry's data is its
        // contents; data for every size stated, none for an empty stored
        // entry, and the empty entry's CRC (a deflated empty entry holds the
        // empty stream, which the unpacking reads to its end).
        if (method == 0 && entry.compressedSize != entry.size) {
            return refuse("a stored entry whose two sizes differ", raw);
        }
        if (entry.size != 0 && entry.compressedSize == 0)
            return refuse("an entry that stores no data for its size", raw);
        if (entry.size == 0 && entry.crc != 0) return refuse("an empty entry whose CRC is not 0", raw);
        entries.push_back(std::move(entry));
    }
    if (at != directory.size()) {
        reason = "a zip archive whose central directory does not hold its entry count";
        entries.clear();
        return false;
    }
    return true;
}

bool readZipLocalHeaders(ZipSource& source, const ZipEnd& end, std::vector<ZipMember>& entries,
                         const std::vector<bool>* wanted, std::string& reason) {
    const auto rawName = [&](size_t i) { return entries[i].slash ? entries[i].name + "/" : entries[i].name; };
    const auto refuse = [&](const std::string& why, const std::string& name) {
        reason = why + ": " + name.substr(0, 200);
        entries.clear();
        return false;
    };

    // Tar unpacks each entry from its local header: it must say what the
    // directory says, lie before the directory, and no two may overlap.
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return entries[a].localOffset < entries[b].localOffset; });
    if (!order.empty() && entries[order[0]].localOffset != 0) {
        reason = "a zip archive with other data before its first entry";
        entries.clear();
        return false;
    }
    const char* disagree = "a zip archive whose central directory and local headers disagree";
    // Every byte before the directory belongs to an entry: a reader that
    // reads front to back finds nothing hidden between or after them.
    const char* gap = "a zip archive with bytes between or after its entries";
    uint64_t previousEnd = 0;
    std::vector<unsigned char> header;
    for (size_t k = 0; k < order.size(); ++k) {
        const size_t i = order[k];
        ZipMember& entry = entries[i];
        const std::string raw = rawName(i);
        const uint64_t offset = entry.localOffset;
        if (offset < previousEnd || offset > end.directoryOffset || end.directoryOffset - offset < kLocalHeaderSize) {
            return refuse("a zip archive whose entries overlap", raw);
        }
        if (offset != previousEnd) return refuse(gap, raw);
        if (wanted != nullptr && !(*wanted)[i]) {
            // Not at hand: the bytes up to the next entry must hold at least
            // its header and data; what they hold is not read.
            const uint64_t next = k + 1 < order.size() ? entries[order[k + 1]].localOffset : end.directoryOffset;
            if (next < offset || next - offset < kLocalHeaderSize + raw.size() ||
                next - offset - kLocalHeaderSize - raw.size() < entry.compressedSize) {
                return refuse("a zip archive whose entries overlap", raw);
            }
            previousEnd = next;
            continue;
        }
        unsigned char fixed[kLocalHeaderSize];
        if (!source.read(offset, fixed, sizeof fixed) || !signatureAt(fixed, 3, 4)) return refuse(disagree, raw);
        const size_t nameSize = le16(fixed + 26);
        const size_t extraSize = le16(fixed + 28);
        const uint64_t headerEnd = offset + kLocalHeaderSize + nameSize + extraSize;
        if (headerEnd > end.directoryOffset) return refuse(disagree, raw);
        header.resize(nameSize + extraSize);
        if (!source.read(offset + kLocalHeaderSize, header.data(), header.size())) return refuse(disagree, raw);
        const uint16_t flags = le16(fixed + 6);
        if (nameSize != raw.size() || (nameSize != 0 && std::memcmp(header.data(), raw.data(), nameSize) != 0) ||
            le16(fixed + 8) != entry.method || flags != entry.flags) {
            return refuse(disagree, raw);
        }
        ExtraFields extra;
        if (!readExtraFields(header.data() + nameSize, extraSize, raw, extra, reason)) return refuse(reason, raw);
        // Tar reads a name that is neither marked as UTF-8 nor repeated in a
        // Unicode path field in the system's code page: on Windows another
        // name than here.
        const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return (c & 0x80) == 0; });
        if (!ascii && (flags & kUtf8Flag) == 0 && !extra.unicodePath) {
            return refuse("an entry whose name is not marked as UTF-8", raw);
        }
        // The local sizes as tar reads them (full fields from the zip64
        // field), and every value of a zip64 field, must be the directory's;
        // with the sizes after the data they may be zero.
        const bool sizesAfter = (flags & kLengthAtEndFlag) != 0;
        const auto agrees = [&](uint64_t value, uint64_t central) {
            return value == central || (sizesAfter && value == 0);
        };
        uint64_t compressed = le32(fixed + 18);
        uint64_t unpacked = le32(fixed + 22);
        if (!applyZip64(extra, unpacked, compressed, nullptr, nullptr) || !agrees(compressed, entry.compressedSize) ||
            !agrees(unpacked, entry.size) || !agrees(le32(fixed + 14), entry.crc)) {
            return refuse(disagree, raw);
        }
        if (extra.zip64 && (extra.zip64Size != 16 || !agrees(le64(extra.zip64Data), entry.size) ||
                            !agrees(le64(extra.zip64Data + 8), entry.compressedSize))) {
            return refuse(disagree, raw);
        }
        if (entry.compressedSize > end.directoryOffset - headerEnd) {
            return refuse("a zip archive whose entries overlap", raw);
        }
        entry.dataOffset = headerEnd;
        previousEnd = headerEnd + entry.compressedSize;
        if (sizesAfter) {
            // The data descriptor: what lies up to the next entry must be one,
            // its signature optional, its sizes of 4 or 8 bytes.
            const uint64_t next = k + 1 < order.size() ? entries[order[k + 1]].localOffset : end.directoryOffset;
            if (next < previousEnd) return refuse("a zip archive whose entries overlap", raw);
            const uint64_t length = next - previousEnd;
            unsigned char descriptor[24];
            if ((length != 12 && length != 16 && length != 20 && length != 24) ||
                !source.read(previousEnd, descriptor, static_cast<size_t>(length))) {
                return refuse(gap, raw);
            }
            const bool withSignature = length == 16 || length == 24;
            const bool wide = length >= 20;
            const unsigned char* d = descriptor + (withSignature ? 4 : 0);
            const uint64_t c = wide ? le64(d + 4) : le32(d + 4);
            const uint64_t u = wide ? le64(d + 12) : le32(d + 8);
            if ((withSignature && !signatureAt(descriptor, 7, 8)) || le32(d) != entry.crc ||
                c != entry.compressedSize || u != entry.size) {
                return refuse(gap, raw);
            }
            previousEnd = next;
        }
    }
    if (!order.empty() && previousEnd != end.directoryOffset) return refuse(gap, rawName(order.back()));
    return true;
}
