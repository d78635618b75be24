#include "package_rewrite.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "file_replace.h"

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr uint64_t kMax16 = 0xFFFFu;
// Unix made the entries: tar then takes each kind from its mode alone.
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint16_t kVersionPlain = 20;
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kUtf8Flag = 0x0800;
// Copied in pieces of this size, so that a large entry costs no more memory.
constexpr size_t kCopyPiece = 1 << 20;

class Bytes {
public:
    void put16(uint64_t v) {
        text_.push_back(static_cast<char>(v & 0xFF));
        text_.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    void put32(uint64_t v) {
        put16(v & 0xFFFF);
        put16((v >> 16) & 0xFFFF);
    }
    void put64(uint64_t v) {
        put32(v & kMax32);
        put32(v >> 32);
    }
    void put(const char* signature) { text_.append(signature, 4); }
    void put(const std::string& text) { text_ += text; }
    const std::string& text() const { return text_; }
    void clear() { text_.clear(); }

private:
    std::string text_;
};

std::string storedName(const ZipMember& entry) { return entry.folder ? entry.name + "/" : entry.name; }

// Files keep only whether they may be run; folders are folders.
uint32_t externalAttributes(const ZipMember& entry) {
    if (entry.folder) return (040755u << 16) | 0x10u;
    return (entry.executable ? 0100755u : 0100644u) << 16;
}

bool zip64Sizes(const ZipMember& entry) { return entry.size >= kMax32 || entry.compressedSize >= kMax32; }

class FileZipSink : public ZipSink {
public:
    explicit FileZipSink(FILE* file) : file_(file) {}
    bool write(const void* data, size_t count) override {
        return count == 0 || std::fwrite(data, 1, count, file_) == count;
    }

private:
    FILE* file_;
};

}  // namespace

bool writeJudgedArchive(ZipSource& source, const std::vector<ZipMember>& entries, ZipSink& sink) {
    Bytes header;
    Bytes directory;
    std::vector<unsigned char> piece;
    uint64_t offset = 0;
    for (const ZipMember& entry : entries) {
        const std::string name = storedName(entry);
        const uint64_t size = entry.folder ? 0 : entry.size;
        const uint64_t compressedSize = entry.folder ? 0 : entry.compressedSize;
        const uint16_t method = entry.folder ? 0 : entry.method;
        const uint32_t crc = entry.folder ? 0 : entry.crc;
        const bool bigSizes = zip64Sizes(entry);
        const bool bigOffset = offset >= kMax32;
        const uint16_t version = bigSizes || bigOffset ? kVersionZip64 : kVersionPlain;

        // The local header: the sizes in it, no data descriptor; a zip64
        // field holds both sizes when either needs it, as the format asks.
        header.clear();
        header.put("PK\x03\x04");
        header.put16(version);
        header.put16(kUtf8Flag);
        header.put16(method);
        header.put16(entry.dosTime);
        header.put16(entry.dosDate);
        header.put32(crc);
        header.put32(bigSizes ? kMax32 : compressedSize);
        header.put32(bigSizes ? kMax32 : size);
        header.put16(name.size());
        header.put16(bigSizes ? 20 : 0);
        header.put(name);
        if (bigSizes) {
            header.put16(0x0001);
            header.put16(16);
            header.put64(size);
            header.put64(compressedSize);
        }
        if (!sink.write(header.text().data(), header.text().size())) return false;
        for (uint64_t copied = 0; copied < compressedSize;) {
            const size_t count = static_cast<size_t>(std::min<uint64_t>(kCopyPiece, compressedSize - copied));
            piece.resize(count);
            if (!source.read(entry.dataOffset + copied, piece.data(), count) || !sink.write(piece.data(), count)) {
                return false;
            }
            copied += count;
        }

        // Its central record: the zip64 field holds, in the format's order,
        // only the values whose own field is full.
        const uint16_t extraSize = static_cast<uint16_t>((bigSizes ? 16 : 0) + (bigOffset ? 8 : 0));
        directory.put("PK\x01\x02");
        directory.put16(kMadeByUnix | version);
        directory.put16(version);
        directory.put16(kUtf8Flag);
        directory.put16(method);
        directory.put16(entry.dosTime);
        directory.put16(entry.dosDate);
        directory.put32(crc);
        directory.put32(bigSizes ? kMax32 : compressedSize);
        directory.put32(bigSizes ? kMax32 : size);
        directory.put16(name.size());
        directory.put16(extraSize == 0 ? 0 : extraSize + 4);
        directory.put16(0);  // comment
        directory.put16(0);  // disk
        directory.put16(0);  // internal attributes
        directory.put32(externalAttributes(entry));
        directory.put32(bigOffset ? kMax32 : offset);
        directory.put(name);
        if (extraSize != 0) {
            directory.put16(0x0001);
            directory.put16(extraSize);
            if (bigSizes) {
                directory.put64(size);
                directory.put64(compressedSize);
            }
            if (bigOffset) directory.put64(offset);
        }
        offset += header.text().size() + compressedSize;
    }

    const uint64_t directoryOffset = offset;
    const uint64_t directorySize = directory.text().size();
    const uint64_t count = entries.size();
    Bytes end;
    const bool zip64 = count >= kMax16 || directorySize >= kMax32 || directoryOffset >= kMax32;
    if (zip64) {
        const uint64_t zip64Offset = directoryOffset + directorySize;
        end.put("PK\x06\x06");
        end.put64(44);  // the fixed part only: no extensible data
        end.put16(kMadeByUnix | kVersionZip64);
        end.put16(kVersionZip64);
        end.put32(0);
        end.put32(0);
        end.put64(count);
        end.put64(count);
        end.put64(directorySize);
        end.put64(directoryOffset);
        end.put("PK\x06\x07");
        end.put32(0);
        end.put64(zip64Offset);
        end.put32(1);
    }
    end.put("PK\x05\x06");
    end.put16(0);
    end.put16(0);
    end.put16(std::min(count, kMax16));
    end.put16(std::min(count, kMax16));
    end.put32(std::min(directorySize, kMax32));
    end.put32(std::min(directoryOffset, kMax32));
    end.put16(0);  // no comment
    return sink.write(directory.text().data(), directory.text().size()) &&
           sink.write(end.text().data(), end.text().size());
}

std::string rewrittenPackagePath(const std::string& packagePath) { return packagePath + ".checked"; }

bool writeArchiveBeside(ZipSource& source, const std::vector<ZipMember>& entries, const std::string& packagePath,
                        std::string& error) {
    const std::string beside = rewrittenPackagePath(packagePath);
    FILE* file = files::openFile(files::Path::fromUtf8(beside), "wb");
    if (file == nullptr) {
        error = std::error_code(errno, std::generic_category()).message();
        return false;
    }
    // Large pieces go to the file as they are.
    std::setvbuf(file, nullptr, _IOFBF, 1 << 16);
    FileZipSink sink(file);
    bool written = writeJudgedArchive(source, entries, sink);
    if (!written) error = "the package could not be read or the new archive written";
    if (written && !syncFileToDisk(file)) {
        written = false;
        error = "the new archive could not be flushed to the disk";
    }
    if (std::fclose(file) != 0 && written) {
        written = false;
        error = "the new archive could not be written";
    }
    if (!written) files::removeOne(files::Path::fromUtf8(beside));
    return written;
}

bool putArchiveInPlace(const std::string& packagePath, std::string& error) {
    const std::string beside = rewrittenPackagePath(packagePath);
    if (replaceFile(beside.c_str(), packagePath.c_str())) return true;
    error = "the new archive could not replace the package";
    files::removeOne(files::Path::fromUtf8(beside));
    return false;
}
