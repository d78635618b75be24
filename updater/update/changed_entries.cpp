/*
 * Builds an update from the parts of a package that the installed client lacks.
 * fetchChangedEntries appends the replies to ranges.bin through one RangeFetcher, while
 * HeldRangesSource lets the zip checks read those bytes as if the package were whole. The end
 * records locate the directory, the directory lists the entries, and comparing these with the
 * installed files decides which spans are requested. PartialPackage carries the result, including
 * the map of held ranges, to stagePartialPackage, which must run while ranges.bin still exists.
 * Trouble with ranges falls back to the whole download; a package that breaks the check's rules on
 * bytes that were held is refused.
 */
#include "changed_entries.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "code_signature.h"
#include "command_runner.h"
#include "file_replace.h"
#include "files.h"
#include "log.h"
#include "package_download.h"
#include "package_unpack.h"
#include "tuning.h"
#include "update_files.h"

namespace {

constexpr size_t kPieceBytes = 64 * 1024;

// The fetched bytes, appended to ranges.bin as they come.
class RangeFetcher {
public:
    // Keeps the pointer and the reference as they are, so both the address and the package must
    // outlive the fetcher. Its fetches fill in the package's size and ranges directly.
    RangeFetcher(const char* url, PartialPackage& package) : url_(url), package_(package) {}
    ~RangeFetcher() {
        if (out_ != nullptr) std::fclose(out_);
    }

    // Must succeed before the first fetch, which writes to out_ without testing it, and before a
    // HeldReader can find the file.
    bool open() {
        std::error_code error;
        out_ = files::createNewFile(files::Path::fromUtf8(rangesPath()), false, error);
        return out_ != nullptr;
    }

    // One request; false with the reason for the whole download. With
    // `lastBytes`, the file's last `count` bytes (or all of a smaller file)
    // and the reply's validator and length are recorded; otherwise the
    // reply must be exactly `count` bytes from `first` of that same file.
    bool fetch(uint64_t first, uint64_t count, bool lastBytes, std::string& why) {
        // The first request has no validator to send yet; it is the one that learns it. Later ones
        // need the header file written before curl starts.
        if (!lastBytes && !writeRequestHeaders(validator_)) {
            why = "the validator cannot be sent";
            return false;
        }
        // The last reply's headers go first; if curl ends without writing new ones, the old ones
        // would otherwise be taken for this reply's.
        files::removeOne(files::Path::fromUtf8(replyHeadersPath()));
        const std::string folder = downloadFolder();
        CommandPipe* pipe = downloadRange(url_, folder.c_str(), first, count, lastBytes, !lastBytes);
        if (pipe == nullptr) {
            why = "curl could not be started";
            return false;
        }
        // Where this reply's bytes begin in ranges.bin. stored_ moves on once the reply has passed
        // every check below, so after a failed fetch the file may hold bytes that stored_ does not
        // count, and the fetcher must not be used again.
        const uint64_t stored = stored_;
        uint64_t got = 0;
        bool overlong = false;
        bool writeFailed = false;
        // On the heap: a static buffer is part of the shipped image.
        std::vector<char> piece(kPieceBytes);
        size_t n = 0;
        while ((n = readPipeBytes(pipe, piece.data(), piece.size())) > 0) {
            // Checked before the write, so no more than `count` bytes are stored. A server that
            // ignores the range and sends a large file is cut off here instead of filling the
            // disk.
            if (got + n > count) {
                overlong = true;
                break;
            }
            if (std::fwrite(piece.data(), 1, n, out_) != n) {
                writeFailed = true;
                break;
            }
            got += n;
        }
        const int32_t status = closeCommandPipe(pipe);
        DownloadReply reply;
        const bool headers = readReplyHeaders(reply);
        // The flush is what lets the HeldReader's separate stream see these bytes; without it they
        // could still sit in this stream's buffer when the directory is read.
        if (writeFailed || std::fflush(out_) != 0) {
            why = "the ranges could not be written";
            return false;
        }
        // Comes before the tests of the exit status and of `overlong`: a whole file sent for a
        // range usually trips those too, and this reason says more. A reply whose validator still
        // matches means that ranges are not served; a different one means that the file was
        // replaced.
        if (headers && (reply.status == 200 || reply.status == 416 || (reply.status == 206 && !reply.hasRange))) {
            // The whole file for a range (or a refusal of it): a server that
            // does not serve ranges, or another file than the validator's.
            why = lastBytes || validatorOf(reply).empty() || sameKindValidator(reply, validator_) == validator_
                      ? "the server does not answer byte ranges"
                      : "the package changed on the server";
            return false;
        }
        if (!headers || status != 0 || reply.status != 206) {
            why = "a range request failed (curl exit status " + std::to_string(status) + ", HTTP status " +
                  std::to_string(headers ? reply.status : -1) + ")";
            return false;
        }
        if (overlong) {
            why = "the server sent more than the range asked";
            return false;
        }
        // The first reply fixes what the later ones are held to: validator and total size. The
        // limit is tested here because the size is not known earlier.
        if (lastBytes) {
            if (reply.total > tuning().packageBytes) {
                why = "the package is larger than the size limit";
                return false;
            }
            validator_ = validatorOf(reply);
            if (!isUsableValidator(validator_)) {
                why = "the server gives no validator for the package";
                return false;
            }
            package_.size = reply.total;
            // Turns "the last bytes" into a real position. With 65,536 asked of a package of
            // 1,000,000 bytes, first becomes 934,464; a package of 40,000 bytes gives first 0 and
            // count 40,000.
            const uint64_t expected = std::min(count, reply.total);
            first = reply.total - expected;
            count = expected;
        } else {
            // An empty result, a reply with no validator to compare, is let through here; its
            // total size and range must still match below.
            const std::string sent = sameKindValidator(reply, validator_);
            if (!sent.empty() && sent != validator_) {
                why = "the package changed on the server";
                return false;
            }
        }
        // Compares the range the server claims and the bytes that really came with what was asked.
        // A short body must fail here, or the next range would be recorded at the wrong place in
        // ranges.bin.
        if (reply.total != package_.size || reply.first != first || reply.last - reply.first + 1 != count ||
            got != count) {
            why = "the server's range is not the one asked for";
            return false;
        }
        package_.ranges.push_back(HeldRange{first, count, stored});
        // Replies are stored in the order they came but listed by package offset:
        // HeldRangesSource::read walks them in ascending order and heldFrom() takes the front one
        // as the lowest.
        std::sort(package_.ranges.begin(), package_.ranges.end(),
                  [](const HeldRange& a, const HeldRange& b) { return a.offset < b.offset; });
        stored_ += count;
        return true;
    }

    uint64_t fetchedBytes() const { return stored_; }
    // The lowest package offset held so far. Before the entries are fetched, everything from here
    // to the package's end is held, which is why the directory's range and the entries' spans may
    // stop at it.
    uint64_t heldFrom() const { return package_.ranges.empty() ? package_.size : package_.ranges.front().offset; }
    bool close() {
        // out_ is cleared even when closing fails, so that the destructor does not close the
        // stream a second time.
        const bool closed = std::fclose(out_) == 0;
        out_ = nullptr;
        return closed;
    }

private:
    const char* url_;
    PartialPackage& package_;
    std::FILE* out_ = nullptr;
    std::string validator_;
    // Bytes of ranges.bin that belong to accepted replies, which is also the position where the
    // next reply starts.
    uint64_t stored_ = 0;
};

// Reads ranges.bin through its own stream while the fetcher appends to it.
struct HeldReader {
    std::FILE* file = files::openFile(files::Path::fromUtf8(rangesPath()), "rb");
    ~HeldReader() {
        if (file != nullptr) std::fclose(file);
    }
};

// The installed copy stands for the entry: a plain file at the entry's name
// (no link on the way), of its size and CRC-32.
bool installedCopyMatches(const std::string& clientFolder, const ZipMember& entry) {
    // The tests run from cheap to costly: the file is read through for its CRC-32 once its kind
    // and size already fit.
    if (entry.folder || !noLinkOnTheWay(clientFolder, entry.name)) return false;
    const std::string path = clientFolder + "/" + entry.name;
    std::error_code error;
    if (files::statusOf(files::Path::fromUtf8(path), error) != files::Kind::file || error) return false;
    const uint64_t size = files::sizeOf(files::Path::fromUtf8(path), error);
    if (error || size != entry.size) return false;
    uint32_t crc = 0;
    return fileCrc32(path, crc) && crc == entry.crc;
}

void sayWhole(const std::string& why) {
    logPrint("INFO: the whole package is downloaded: %s\n", logValue(why.c_str()).text);
}

// For verdicts reached on bytes that were held: the fault then lies in the package, so the whole
// download is not tried in its place.
PartialOutcome refuse(const std::string& why) {
    logPrint("ERROR: package refused: %s\n", logValue(why.c_str()).text);
    return PartialOutcome::Refused;
}

}  // namespace

// Gathers a read from as many neighbouring ranges as it spans. With package bytes 0-99 stored at
// 500 and 100-149 stored at 0, a read of 30 bytes at 80 takes 20 from position 580, then 10 from
// position 0.
bool HeldRangesSource::read(uint64_t offset, void* into, size_t count) {
    // Written as a subtraction so that a huge offset or count from a malformed package cannot wrap
    // around. Such a read lies outside the package and does not set missed_, so callers hold it
    // against the package, not the fetching.
    if (offset > size_ || count > size_ - offset) return false;
    auto* out = static_cast<unsigned char*>(into);
    uint64_t at = offset;
    size_t left = count;
    // The ranges are few (a few hundred): a walk costs nothing beside a read.
    for (const HeldRange& range : ranges_) {
        if (left == 0) break;
        if (range.offset + range.length <= at) continue;
        // The ranges are sorted, so a range that starts beyond `at` proves a gap, and no later one
        // can fill it.
        if (range.offset > at) break;
        const uint64_t within = at - range.offset;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left, range.length - within));
        // Packages are at most 1 GiB: a long reaches every offset.
        if (std::fseek(file_, static_cast<long>(range.stored + within), SEEK_SET) != 0 ||
            std::fread(out, 1, take, file_) != take) {
            return false;
        }
        out += take;
        at += take;
        left -= take;
    }
    if (left != 0) {
        missed_ = true;
        return false;
    }
    return true;
}

// With gap 5 and limit 2, the spans 0-9, 15-19, 100-109 and 1000-1009 first become 0-19, 100-109
// and 1000-1009; one more gap has to close, the smallest is 80, and 0-109 and 1000-1009 remain.
// Bytes in closed gaps are fetched too.
std::vector<ByteSpan> mergeSpans(std::vector<ByteSpan> spans, uint64_t mergeGap, size_t limit) {
    std::sort(spans.begin(), spans.end(), [](const ByteSpan& a, const ByteSpan& b) { return a.first < b.first; });
    std::vector<ByteSpan> merged;
    for (const ByteSpan& span : spans) {
        if (span.length == 0) continue;
        if (!merged.empty()) {
            ByteSpan& last = merged.back();
            const uint64_t lastEnd = last.first + last.length;
            // The overlap test comes first because the subtraction after it would wrap for a span
            // that starts before lastEnd.
            if (span.first <= lastEnd || span.first - lastEnd <= mergeGap) {
                // The maximum keeps the end where it is when the new span lies wholly inside the
                // last one.
                last.length = std::max(lastEnd, span.first + span.length) - last.first;
                continue;
            }
        }
        merged.push_back(span);
    }
    // One span can't be split into none: with a limit of 0 the loop below would close one more gap
    // than there are.
    if (limit == 0) limit = 1;
    if (merged.size() <= limit) return merged;
    // The smallest gaps are closed until few enough are left.
    std::vector<size_t> gaps(merged.size() - 1);
    for (size_t i = 0; i < gaps.size(); ++i) gaps[i] = i;
    const auto gapAfter = [&](size_t i) { return merged[i + 1].first - (merged[i].first + merged[i].length); };
    std::stable_sort(gaps.begin(), gaps.end(), [&](size_t a, size_t b) { return gapAfter(a) < gapAfter(b); });
    std::vector<bool> closed(merged.size(), false);
    // closed[i] stands for the gap between merged[i] and merged[i + 1]. Each one closed lowers the
    // count by one, so size minus limit of them leaves exactly `limit` spans.
    for (size_t k = 0; k < merged.size() - limit; ++k) closed[gaps[k]] = true;
    std::vector<ByteSpan> few;
    for (size_t i = 0; i < merged.size(); ++i) {
        if (i > 0 && closed[i - 1]) {
            few.back().length = merged[i].first + merged[i].length - few.back().first;
        } else {
            few.push_back(merged[i]);
        }
    }
    return few;
}

// An empty file gives 0. After a read error `crc` still receives the value of the part that was
// read, so it counts for nothing unless the result is true.
bool fileCrc32(const std::string& path, uint32_t& crc) {
    std::FILE* file = files::openFile(files::Path::fromUtf8(path), "rb");
    if (file == nullptr) return false;
    std::vector<unsigned char> piece(kPieceBytes);
    uLong value = crc32(0L, Z_NULL, 0);
    size_t n = 0;
    while ((n = std::fread(piece.data(), 1, piece.size(), file)) > 0) {
        value = crc32(value, piece.data(), static_cast<uInt>(n));
    }
    const bool read = std::ferror(file) == 0;
    std::fclose(file);
    crc = static_cast<uint32_t>(value);
    return read;
}

// Any outcome but Fetched can leave `package` partly filled, so it may be staged after Fetched
// alone. Each failed fetch ends the function, as the fetcher requires.
PartialOutcome fetchChangedEntries(const char* url, const std::string& clientFolder, PartialPackage& package) {
    package = PartialPackage{};
    RangeFetcher fetcher(url, package);
    std::string why;
    if (!fetcher.open()) {
        sayWhole("the ranges could not be written");
        return PartialOutcome::Whole;
    }
    if (!fetcher.fetch(0, tuning().rangeTailBytes, true, why)) {
        sayWhole(why);
        return PartialOutcome::Whole;
    }
    HeldReader reader;
    if (reader.file == nullptr) {
        sayWhole("the ranges could not be read");
        return PartialOutcome::Whole;
    }

    // The end records, then the directory where they put it.
    ZipEnd end;
    {
        HeldRangesSource source(reader.file, package.size, package.ranges);
        if (!readZipEnd(source, end, why)) {
            // The same failure has two meanings: if bytes were missing, the package is not to
            // blame and is downloaded whole; if all were held, the records themselves are bad.
            if (!source.missed()) return refuse(why);
            sayWhole("the end records lie further back than the package's last bytes");
            return PartialOutcome::Whole;
        }
    }
    const uint64_t heldFrom = fetcher.heldFrom();
    // Skipped when the last bytes already cover the directory. An oversized directory is not
    // fetched either, so its claimed size cannot cause a huge request.
    if (end.directoryOffset < heldFrom && end.directorySize <= kDirectoryByteLimit &&
        end.entries <= kPackageItemLimit) {
        if (commandsCancelled()) return PartialOutcome::Stopped;
        // Ends where the held bytes begin, so the ranges stay disjoint: a directory at 900,000
        // with bytes held from 934,464 needs 34,464 more.
        if (!fetcher.fetch(end.directoryOffset, heldFrom - end.directoryOffset, false, why)) {
            sayWhole(why);
            return PartialOutcome::Whole;
        }
    }
    HeldRangesSource source(reader.file, package.size, package.ranges);
    if (!judgePackageDirectory(source, clientFolder.c_str(), end, package.listing, why)) {
        if (!source.missed()) return refuse(why);
        sayWhole("the central directory could not be read from its range");
        return PartialOutcome::Whole;
    }
    std::vector<ZipMember>& entries = package.listing.entries;
    reachedUpdateStep("directory-fetched");

    // What the installed build already holds, and where the rest lies: each
    // entry up to the next one (or the directory), its header, its data and
    // any data descriptor.
    std::vector<bool> wanted(entries.size(), false);
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The directory may list entries in another order than they lie in the package, and an entry's
    // end is found from its next neighbour. `wanted` keeps the directory's order, hence the detour
    // through order[k].
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return entries[a].localOffset < entries[b].localOffset; });
    std::vector<ByteSpan> spans;
    uint64_t reusedBytes = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        const ZipMember& entry = entries[order[k]];
        if (entry.folder) continue;
        // Comparing reads installed files in full, which can take long for a big build, so a stop
        // is looked for along the way.
        if (k % 64 == 0 && commandsCancelled()) return PartialOutcome::Stopped;
        if (installedCopyMatches(clientFolder, entry)) {
            package.reused.push_back(entry.name);
            reusedBytes += entry.size;
            continue;
        }
        wanted[order[k]] = true;
        // With entries at 0 and 5,000 and the directory at 9,000, a changed second entry gives the
        // span 5,000-8,999; if bytes are held from 7,000 on, 5,000-6,999 is enough.
        const uint64_t next = k + 1 < order.size() ? entries[order[k + 1]].localOffset : end.directoryOffset;
        // Held already (the last bytes may reach back this far): not again.
        const uint64_t stop = std::min(next, fetcher.heldFrom());
        // An entry that lies wholly in the held bytes adds no span but stays wanted, so it is
        // still unpacked from ranges.bin.
        if (stop > entry.localOffset) spans.push_back(ByteSpan{entry.localOffset, stop - entry.localOffset});
    }
    const std::vector<ByteSpan> requests = mergeSpans(spans, tuning().rangeMergeBytes, tuning().rangeRequests);
    for (const ByteSpan& span : requests) {
        if (commandsCancelled()) return PartialOutcome::Stopped;
        if (!fetcher.fetch(span.first, span.length, false, why)) {
            sayWhole(why);
            return PartialOutcome::Whole;
        }
    }
    if (!fetcher.close()) {
        sayWhole("the ranges could not be written");
        return PartialOutcome::Whole;
    }

    // The fetched entries' local headers, by the whole check's rules.
    HeldRangesSource entrySource(reader.file, package.size, package.ranges);
    // Reads through a new source, whose missed() starts out false and so speaks for this step
    // alone. `wanted` leaves out the reused entries, whose local headers may never have been
    // fetched.
    if (!readZipLocalHeaders(entrySource, end, entries, &wanted, why)) {
        if (!entrySource.missed()) return refuse(why);
        sayWhole("an entry could not be read from its range");
        return PartialOutcome::Whole;
    }
    size_t fetchedFiles = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Copied after the local headers were read, so that the copies carry whatever that step
        // set in the entries. Folders go along although they are not wanted and do not count as
        // fetched files.
        if (entries[i].folder || wanted[i]) package.fetched.push_back(entries[i]);
        if (wanted[i]) ++fetchedFiles;
    }
    logPrint("INFO: package checked: %llu files, %llu bytes unpacked\n",
             static_cast<unsigned long long>(package.listing.files),
             static_cast<unsigned long long>(package.listing.bytes));
    logPrint(
        "INFO: package fetched by range: %llu of %llu files, %llu of %llu bytes; %llu files (%llu bytes) "
        "taken from the installed build\n",
        static_cast<unsigned long long>(fetchedFiles), static_cast<unsigned long long>(package.listing.files),
        static_cast<unsigned long long>(fetcher.fetchedBytes()), static_cast<unsigned long long>(package.size),
        static_cast<unsigned long long>(package.reused.size()), static_cast<unsigned long long>(reusedBytes));
    return PartialOutcome::Fetched;
}

namespace {

// A new file with the installed file's bytes, on the disk once this returns.
std::error_code copyInstalledFile(const files::Path& from, const files::Path& to) {
    std::FILE* in = files::openFile(from, "rb");
    if (in == nullptr) return std::make_error_code(std::errc::io_error);
    std::error_code error;
    std::FILE* out = files::createNewFile(to, false, error);
    if (out == nullptr) {
        std::fclose(in);
        return error;
    }
    std::vector<char> piece(kPieceBytes);
    size_t n = 0;
    bool written = true;
    // `written` is tested first, so a failed write ends the loop before another piece is read.
    while (written && (n = std::fread(piece.data(), 1, piece.size(), in)) > 0) {
        written = std::fwrite(piece.data(), 1, n, out) == n;
    }
    const bool read = std::ferror(in) == 0;
    std::fclose(in);
    const bool synced = written && read && syncFileToDisk(out);
    // fclose stands first in the condition so that the file is closed even when the sync failed or
    // was skipped.
    if (std::fclose(out) != 0 || !synced) return std::make_error_code(std::errc::io_error);
    return {};
}

}  // namespace

bool stagePartialPackage(const std::string& clientFolder, const std::string& staging, const PartialPackage& package,
                         const std::function<bool()>& keepGoing) {
    logPrint("INFO: unzip Started\n");
    HeldReader reader;
    if (reader.file == nullptr) {
        logPrint("ERROR: could not unpack the package: its ranges could not be read\n");
        return false;
    }
    HeldRangesSource source(reader.file, package.size, package.ranges);
    // The fetched entries go first; the reused ones are then added to the same staging folder.
    if (!unpackStarted(source, package.fetched, staging, keepGoing)) return false;
    const files::Path client = files::Path::fromUtf8(clientFolder);
    const files::Path build = files::Path::fromUtf8(staging);
    for (size_t i = 0; i < package.reused.size(); ++i) {
        if (i % 64 == 0 && !keepGoing()) {
            logPrint("INFO: the unpacking was ended by a stop\n");
            return false;
        }
        const std::string& name = package.reused[i];
        const size_t slash = name.rfind('/');
        std::error_code error;
        // A reused file's folder may not exist yet, since a package need not list its folders as
        // entries: "a/b/c.txt" needs "a/b", a name without a slash nothing.
        if (slash != std::string::npos) error = files::makeFolders(build, name.substr(0, slash));
        // The installed file itself, under a second name: never moved, so
        // that the installed build stays whole until the swap. A program is
        // copied: the client may be running it, and Windows removes no name
        // of a running program, so a build abandoned before the client's
        // end could not be removed.
        if (!error) {
            error = imageKindOfFile(client / name) == ImageKind::other ? files::hardLink(client / name, build / name)
                                                                       : copyInstalledFile(client / name, build / name);
        }
        if (error) {
            logPrint("ERROR: could not take %s from the installed build: %s\n",
                     logValue(name.substr(0, 200).c_str()).text, logValue(error.message().c_str()).text);
            return false;
        }
    }
    return true;
}
