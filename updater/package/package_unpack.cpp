#include "package_unpack.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "log.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

// One entry's data read, inflated or copied, checked and written; the
// result's failure and reason tell what went wrong.
class EntryWriter {
public:
    EntryWriter(ZipSource& source, const ZipMember& entry, std::FILE* out, const std::function<bool()>& keepGoing,
                UnpackResult& result)
        : source_(source), entry_(entry), out_(out), keepGoing_(keepGoing), result_(result) {}

    bool run() {
        input_.resize(static_cast<size_t>(std::min<uint64_t>(kChunk, entry_.compressedSize)));
        // An entry that stores nothing is empty whatever its method.
        const bool done = entry_.compressedSize == 0 || (entry_.method == 0 ? copy() : inflateAll());
        if (!done) return false;
        if (written_ < entry_.size) {
            return fail(UnpackFailure::refused, "an entry whose data unpacks to less than its listed size");
        }
        if (crc_ != entry_.crc) return fail(UnpackFailure::refused, "an entry whose CRC-32 is not the listed one");
        return true;
    }

private:
    bool fail(UnpackFailure failure, const char* reason) {
        result_.failure = failure;
        result_.reason = reason;
        return false;
    }

    bool stopped() {
        if (keepGoing_()) return false;
        fail(UnpackFailure::stopped, "the service is stopping");
        return true;
    }

    // The next piece of the stored data; false when it cannot be read.
    bool readInput(size_t& count) {
        count = static_cast<size_t>(std::min<uint64_t>(input_.size(), entry_.compressedSize - consumed_));
        if (!source_.read(entry_.dataOffset + consumed_, input_.data(), count)) {
            fail(UnpackFailure::disk, "the package could not be read");
            return false;
        }
        consumed_ += count;
        return true;
    }

    bool write(const unsigned char* data, size_t count) {
        if (count == 0) return true;
        crc_ = static_cast<uint32_t>(crc32(crc_, data, static_cast<uInt>(count)));
        written_ += count;
        if (std::fwrite(data, 1, count, out_) != count) {
            fail(UnpackFailure::disk, "the file could not be written");
            return false;
        }
        return true;
    }

    // Stored: the check made its two sizes equal, and a copy never writes
    // more than the listed size.
    bool copy() {
        if (entry_.compressedSize > entry_.size) {
            return fail(UnpackFailure::refused, "an entry whose data unpacks to more than its listed size");
        }
        while (consumed_ < entry_.compressedSize) {
            if (stopped()) return false;
            size_t count = 0;
            if (!readInput(count) || !write(input_.data(), count)) return false;
        }
        return true;
    }

    // Raw deflate to exactly the listed size, and ending with the stored
    // data: a stream that would give one byte more, or ends early, or leaves
    // stored bytes unread, is not the listed entry.
    bool inflateAll() {
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return fail(UnpackFailure::disk, "out of memory");
        const std::unique_ptr<z_stream, int (*)(z_stream*)> ending(&stream, inflateEnd);
        std::vector<unsigned char> output(kChunk);
        for (;;) {
            if (stopped()) return false;
            if (stream.avail_in == 0 && consumed_ < entry_.compressedSize) {
                size_t count = 0;
                if (!readInput(count)) return false;
                stream.next_in = input_.data();
                stream.avail_in = static_cast<uInt>(count);
            }
            // Room for one byte beyond the listed size, which is never written.
            const uint64_t room = entry_.size - written_ + 1;
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(std::min<uint64_t>(output.size(), room));
            const int status = inflate(&stream, Z_NO_FLUSH);
            const size_t produced = static_cast<size_t>(stream.next_out - output.data());
            if (written_ + produced > entry_.size) {
                return fail(UnpackFailure::refused, "an entry whose data unpacks to more than its listed size");
            }
            if (!write(output.data(), produced)) return false;
            if (status == Z_STREAM_END) {
                if (written_ != entry_.size) {
                    return fail(UnpackFailure::refused, "an entry whose data unpacks to less than its listed size");
                }
                if (stream.avail_in != 0 || consumed_ != entry_.compressedSize) {
                    return fail(UnpackFailure::refused, "an entry whose deflate stream ends before its stored data");
                }
                return true;
            }
            if (status == Z_MEM_ERROR) return fail(UnpackFailure::disk, "out of memory");
            if (status != Z_OK && status != Z_BUF_ERROR) {
                return fail(UnpackFailure::refused, "an entry whose deflate stream is damaged");
            }
            if (status == Z_BUF_ERROR && stream.avail_in == 0 && consumed_ == entry_.compressedSize) {
                return fail(UnpackFailure::refused, written_ < entry_.size
                                                        ? "an entry whose data unpacks to less than its listed size"
                                                        : "an entry whose deflate stream does not end with its data");
            }
        }
    }

    ZipSource& source_;
    const ZipMember& entry_;
    std::FILE* out_;
    const std::function<bool()>& keepGoing_;
    UnpackResult& result_;
    std::vector<unsigned char> input_;
    uint64_t consumed_ = 0;
    uint64_t written_ = 0;
    uint32_t crc_ = 0;
};

std::string parentOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

}  // namespace

UnpackResult unpackEntries(ZipSource& source, const std::vector<ZipMember>& entries, const files::Path& staging,
                           const std::function<bool()>& keepGoing) {
    UnpackResult result;
    const auto failed = [&](const ZipMember& entry, UnpackFailure failure, const std::string& reason) {
        result.failure = failure;
        result.entry = entry.name;
        result.reason = reason;
        return result;
    };
    for (const ZipMember& entry : entries) {
        if (!keepGoing()) return failed(entry, UnpackFailure::stopped, "the service is stopping");
        // The folders on the way, made here, never through a link.
        const std::string folder = entry.folder ? entry.name : parentOf(entry.name);
        if (!folder.empty()) {
            const std::error_code error = files::makeFolders(staging, folder);
            if (error) return failed(entry, UnpackFailure::disk, "its folder could not be made: " + error.message());
        }
        if (entry.folder) {
            ++result.entries;
            continue;
        }
        std::error_code error;
        std::FILE* out = files::createNewFile(staging / entry.name, entry.executable, error);
        if (out == nullptr) {
            return failed(entry, UnpackFailure::disk,
                          error == std::errc::file_exists ? std::string("a file that exists")
                                                          : "the file could not be made: " + error.message());
        }
        EntryWriter writer(source, entry, out, keepGoing, result);
        const bool written = writer.run();
        const bool closed = std::fclose(out) == 0;
        if (!written) return failed(entry, result.failure, result.reason);
        if (!closed) return failed(entry, UnpackFailure::disk, "the file could not be written");
        ++result.entries;
        result.bytes += entry.size;
    }
    return result;
}

bool unpackPackage(const std::string& clientFolder, const std::string& destination,
                   const std::vector<ZipMember>& entries, const std::function<bool()>& keepGoing) {
    const std::string package = clientFolder + "/tmp/OvDodedaDadorodu.zip";
    logPrint("INFO: unzip Started\n");
    std::FILE* file = files::openFile(files::Path::fromUtf8(package), "rb");
    if (file == nullptr) {
        logPrint("ERROR: could not unpack the package: it could not be read\n");
        return false;
    }
    uint64_t size = 0;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long end = std::ftell(file);
        size = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
    FileZipSource source(file, size);
    const bool unpacked = unpackStarted(source, entries, destination, keepGoing);
    std::fclose(file);
    return unpacked;
}

bool unpackStarted(ZipSource& source, const std::vector<ZipMember>& entries, const std::string& staging,
                   const std::function<bool()>& keepGoing) {
    const UnpackResult result = unpackEntries(source, entries, files::Path::fromUtf8(staging), keepGoing);
    const std::string entry = result.entry.substr(0, 200);
    switch (result.failure) {
        case UnpackFailure::none:
            logPrint("INFO: unzip Finished: %llu entries, %llu bytes\n",
                     static_cast<unsigned long long>(result.entries), static_cast<unsigned long long>(result.bytes));
            return true;
        case UnpackFailure::refused:
            logPrint("ERROR: package refused: %s: %s\n", logValue(result.reason.c_str()).text,
                     logValue(entry.c_str()).text);
            return false;
        case UnpackFailure::disk:
            logPrint("ERROR: could not unpack %s: %s\n", logValue(entry.c_str()).text,
                     logValue(result.reason.c_str()).text);
            return false;
        case UnpackFailure::stopped:
            logPrint("INFO: the unpacking of %s was ended by a stop\n", logValue(entry.c_str()).text);
            return false;
    }
    return false;
}
