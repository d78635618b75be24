#include "package_download.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "command_runner.h"
#include "files.h"
#include "log.h"
#include "record_text.h"
#include "retry_after.h"
#include "tuning.h"
#include "update_files.h"

namespace {

constexpr const char* kRecordHeader = "ov-download-record 1";
// More than any honest reply's headers; the rest is not read.
constexpr size_t kHeadersReadLimit = 64 * 1024;
constexpr size_t kEntityTagLimit = 200;

using Clock = std::chrono::steady_clock;

bool parseDecimal(const std::string& text, uint64_t& value) {
    // At most 19 digits: no overflow.
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

bool startsWithName(const std::string& line, const char* name, std::string& value) {
    const size_t length = std::strlen(name);
    if (line.size() < length + 1 || line[length] != ':') return false;
    for (size_t i = 0; i < length; ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    size_t start = length + 1;
    size_t end = line.size();
    while (start < end && (line[start] == ' ' || line[start] == '\t')) ++start;
    while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    value = line.substr(start, end - start);
    return true;
}

bool isStrongEntityTag(const std::string& tag) {
    if (tag.size() < 2 || tag.size() > kEntityTagLimit || tag.front() != '"' || tag.back() != '"') return false;
    for (size_t i = 1; i + 1 < tag.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(tag[i]);
        if (c < 0x21 || c > 0x7E || c == '"') return false;
    }
    return true;
}

bool isHttpDate(const std::string& text) {
    std::time_t ignored = 0;
    return parseHttpDate(text.c_str(), ignored);
}

// "bytes <first>-<last>/<total>"
bool parseContentRange(const std::string& value, DownloadReply& reply) {
    if (value.rfind("bytes ", 0) != 0) return false;
    const size_t dash = value.find('-', 6);
    const size_t slash = value.find('/', 6);
    if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
    return parseDecimal(value.substr(6, dash - 6), reply.first) &&
           parseDecimal(value.substr(dash + 1, slash - dash - 1), reply.last) &&
           parseDecimal(value.substr(slash + 1), reply.total) && reply.first <= reply.last && reply.last < reply.total;
}

}  // namespace

std::string validatorOf(const DownloadReply& reply) {
    if (!reply.etag.empty()) return reply.etag;
    return reply.lastModified;
}

// The reply's validator of the same kind as the recorded one, if it sent one.
std::string sameKindValidator(const DownloadReply& reply, const std::string& recorded) {
    return recorded.front() == '"' ? reply.etag : reply.lastModified;
}

bool readReplyHeaders(DownloadReply& reply) {
    FILE* file = files::openFile(files::Path::fromUtf8(replyHeadersPath()), "rb");
    if (file == nullptr) return false;
    std::string text(kHeadersReadLimit, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    reply = readDownloadReply(text, std::time(nullptr));
    return true;
}

bool writeRequestHeaders(const std::string& validator) {
    // Judged again: the record lies on the disk, and the line goes to curl.
    if (!isUsableValidator(validator)) return false;
    return writeRecordFile(requestHeadersPath(), "If-Range: " + validator + "\n");
}

namespace {

void removeRecord() { files::removeOne(files::Path::fromUtf8(downloadRecordPath())); }

void sayStartOver(const char* why) { logPrint("INFO: download starts over from the first byte: %s\n", why); }

// A fresh download folder for a download from the first byte.
bool startAfresh() { return removeDownloadFolder() && makeDownloadFolder(); }

// Judges the part a try before left; gives the byte to resume from (0: from
// the start, in an empty download folder of its own). False when no folder
// can be had.
bool keptPart(const char* url, const char* version, DownloadRecord& record, uint64_t& from) {
    from = 0;
    record = DownloadRecord{};
    switch (pathKind(downloadFolder())) {
        case PathKind::Missing: return makeDownloadFolder();
        case PathKind::Folder: break;
        default: return makeDownloadFolder();  // says why not
    }
    DownloadRecord kept;
    const char* why = nullptr;
    switch (readDownloadRecord(kept)) {
        case DownloadRecordState::None: return startAfresh();
        case DownloadRecordState::Unreadable: why = "the record of the kept part cannot be read"; break;
        case DownloadRecordState::Read: break;
    }
    const std::string partial = packagePath();
    if (why == nullptr && (kept.url != url || kept.version != version)) why = "the kept part is of another build";
    if (why == nullptr && kept.total > tuning().packageBytes) why = "the kept part is of a package over the size limit";
    std::error_code error;
    uint64_t size = 0;
    if (why == nullptr) {
        if (pathKind(partial) != PathKind::File) {
            why = "the kept part is not a plain file";
        } else {
            size = files::sizeOf(files::Path::fromUtf8(partial), error);
            if (error || size < kept.bytes) {
                why = "the kept part is shorter than its record";
            } else if (size > kept.bytes && !kept.writing) {
                why = "the kept part is longer than its record";
            }
        }
    }
    if (why != nullptr) {
        sayStartOver(why);
        return startAfresh();
    }
    if (size > kept.bytes) {
        // A transfer cut by a crash: what it wrote after its last record was
        // never flushed, so it is not trusted.
        FILE* file = files::openFile(files::Path::fromUtf8(partial), "r+b");
        const bool cut = file != nullptr && !files::resizeStream(file, kept.bytes) && !files::flushStream(file);
        if (file != nullptr) std::fclose(file);
        if (!cut) {
            sayStartOver("the kept part could not be cut to its record");
            return startAfresh();
        }
    }
    record = kept;
    from = kept.bytes;
    return true;
}

// One transfer through curl, its body stored by the service itself.
struct Transfer {
    Transfer(const char* url_, const char* version_, DownloadRecord& record_, uint64_t from_)
        : url(url_), version(version_), record(record_), resumable(from_ > 0), from(from_) {}

    const char* url;
    const char* version;
    DownloadRecord& record;
    bool resumable;  // the record stands for the package file
    uint64_t from;
    uint64_t written = 0;
    uint64_t checkpointed = 0;
    FILE* out = nullptr;
    bool judged = false;
    bool startOver = false;  // the reply cannot continue the kept part
    bool refused = false;    // the reply is no package
    std::string refusal;     // its line, written after the download's end
    Clock::time_point lineAt = Clock::now();
    uint64_t lineBytes = 0;

    void refuseOversized() {
        char line[200];
        formatBounded(line, sizeof line, "ERROR: downloadPackage failed: the package is larger than %llu bytes\n",
                      static_cast<unsigned long long>(tuning().packageBytes));
        refuse(line);
    }

    void refuse(const char* line) {
        refused = true;
        refusal = line;
    }

    // The first bytes of the body have come: curl has written the headers.
    void judge() {
        judged = true;
        DownloadReply reply;
        if (!readReplyHeaders(reply)) reply.status = -1;
        if (from > 0) {
            if (reply.status == 206) {
                const std::string sent = sameKindValidator(reply, record.validator);
                if (!reply.hasRange || reply.first != from || reply.total != record.total ||
                    reply.last + 1 != record.total || (!sent.empty() && sent != record.validator)) {
                    sayStartOver("the server's range is not the rest of the kept part");
                    startOver = true;
                    return;
                }
                logPrint("INFO: download resumed from byte %llu of %llu\n", static_cast<unsigned long long>(from),
                         static_cast<unsigned long long>(record.total));
                // From here the file may grow past the record.
                record.writing = true;
                if (!writeDownloadRecord(record)) {
                    refuse("ERROR: downloadPackage failed: the record of the partial download could not be written\n");
                    return;
                }
                written = checkpointed = lineBytes = from;
                out = files::openFile(files::Path::fromUtf8(packagePath()), "ab");
                if (out == nullptr) {
                    refuse("ERROR: downloadPackage failed: the package could not be written\n");
                }
                return;
            }
            if (reply.status == 200) {
                const std::string sent = sameKindValidator(reply, record.validator);
                sayStartOver(!sent.empty() && sent != record.validator ? "the package changed on the server"
                                                                       : "the server sent the whole file");
            }
        }
        if (reply.status != 200) {
            char line[200];
            formatBounded(line, sizeof line, "ERROR: downloadPackage failed: the reply's status is %d, not 200\n",
                          reply.status);
            refuse(line);
            return;
        }
        if (reply.hasLength && reply.length > tuning().packageBytes) {
            refuseOversized();
            return;
        }
        // The whole file from the first byte, over whatever was kept.
        record = DownloadRecord{url, version, validatorOf(reply), reply.hasLength ? reply.length : 0, 0, true};
        resumable = record.total > 0 && isUsableValidator(record.validator) && writeDownloadRecord(record);
        if (!resumable) removeRecord();
        out = files::openFile(files::Path::fromUtf8(packagePath()), "wb");
        if (out == nullptr) {
            refuse("ERROR: downloadPackage failed: the package could not be written\n");
        }
    }

    // Whatever is written reaches the disk before the record counts it.
    bool checkpoint(bool ended) {
        if (!resumable || out == nullptr) return false;
        if (files::flushStream(out)) return false;
        record.bytes = written;
        record.writing = !ended;
        checkpointed = written;
        return writeDownloadRecord(record);
    }

    void progress() {
        const uint64_t total = record.total;
        const auto now = Clock::now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - lineAt).count();
        if (elapsed < static_cast<long long>(tuning().progressSeconds) * 1000) return;
        if (total > 0 && written - lineBytes < total / 10) return;
        const unsigned long long rate =
            elapsed > 0 ? static_cast<unsigned long long>((written - lineBytes) * 1000 / elapsed / 1024) : 0;
        logPrint("INFO: download progress: %llu of %llu bytes, %llu KiB/s\n", static_cast<unsigned long long>(written),
                 static_cast<unsigned long long>(total), rate);
        // Seen during a long download, not only at the end of its cycle.
        if (logStream != nullptr) std::fflush(logStream);
        lineAt = now;
        lineBytes = written;
    }

    // False when the transfer must end here (the pipe is closed, ending curl).
    bool take(const char* data, size_t size) {
        if (!judged) judge();
        if (startOver || refused) return false;
        const uint64_t limit = record.total > 0 ? record.total : tuning().packageBytes;
        if (written + size > limit) {
            if (record.total > 0) {
                refuse("ERROR: downloadPackage failed: the reply is longer than its announced length\n");
            } else {
                refuseOversized();
            }
            return false;
        }
        if (std::fwrite(data, 1, size, out) != size) {
            refuse("ERROR: downloadPackage failed: the package could not be written\n");
            return false;
        }
        written += size;
        if (resumable && written - checkpointed >= tuning().downloadCheckpointBytes && !checkpoint(false)) {
            resumable = false;
            removeRecord();
        }
        progress();
        return true;
    }
};

struct TransferEnd {
    DownloadResult result;
    bool startOver = false;
};

TransferEnd transferOnce(const char* url, const char* version, DownloadRecord& record, uint64_t from) {
    TransferEnd end;
    const std::string folder = downloadFolder();
    files::removeOne(files::Path::fromUtf8(replyHeadersPath()));
    if (from > 0 && !writeRequestHeaders(record.validator)) {
        sayStartOver("the kept part's validator cannot be sent");
        end.startOver = true;
        return end;
    }
    Transfer transfer(url, version, record, from);
    CommandPipe* pipe = downloadPackage(url, folder.c_str(), from);
    int32_t status = -1;
    if (pipe != nullptr) {
        // On the heap: a static buffer is part of the shipped image.
        std::vector<char> chunk(64 * 1024);
        size_t got = 0;
        while ((got = readPipeBytes(pipe, chunk.data(), chunk.size())) > 0 && transfer.take(chunk.data(), got)) {
        }
        status = closeCommandPipe(pipe);
    }
    logPrint("INFO: download Finished\n");
    if (!transfer.judged && status == 0) {
        // A reply without a body: an empty package, or the kept part's end.
        transfer.judge();
    }

    DownloadReply reply;
    if (!transfer.judged && readReplyHeaders(reply)) {
        if ((reply.status == 429 || reply.status == 503) && reply.hasRetryAfter) {
            end.result.deferred = true;
            end.result.retryAfterSeconds = reply.retryAfterSeconds;
        }
        if (from > 0 && reply.status == 416) {
            sayStartOver("the server refused the range of the rest");
            transfer.startOver = true;
        }
    }
    const bool whole = transfer.judged && !transfer.refused && !transfer.startOver && status == 0 &&
                       (record.total == 0 || transfer.written == record.total);
    bool kept = false;
    if (transfer.out != nullptr) {
        kept = transfer.checkpoint(true);
        if (std::fclose(transfer.out) != 0) kept = false;
    }
    if (transfer.startOver) {
        end.startOver = true;
        return end;
    }
    if (transfer.refused) {
        logPrint("%s", transfer.refusal.c_str());
        end.result.outcome = DownloadOutcome::Refused;
        return end;
    }
    if (whole && (kept || !transfer.resumable)) {
        removeRecord();
        end.result.outcome = DownloadOutcome::Complete;
        return end;
    }
    if (status != 0) logPrint("ERROR: downloadPackage failed with exit status %d\n", static_cast<int>(status));
    // An HTTP error (curl's 22) that is no "later", or a package that curl
    // would not take for its announced size (63), is a refusal like any
    // other: another try would meet the same.
    const bool httpError = reply.status >= 400 && reply.status != 408 && reply.status != 429 && reply.status != 503;
    const bool oversized = reply.status == 200 && reply.hasLength && reply.length > tuning().packageBytes;
    if (!transfer.judged && !end.result.deferred && (httpError || oversized)) {
        end.result.outcome = DownloadOutcome::Refused;
        return end;
    }
    end.result.outcome = DownloadOutcome::CutShort;
    // A resumed transfer that ended before its reply left the part and its
    // record as they were.
    const bool partKept = transfer.judged ? kept && transfer.resumable : from > 0;
    if (partKept) {
        logPrint("INFO: the partial download is kept: %llu of %llu bytes; the next try asks for the rest\n",
                 static_cast<unsigned long long>(transfer.judged ? transfer.written : from),
                 static_cast<unsigned long long>(record.total));
    } else {
        // Nothing to resume from (a server without a validator or a length,
        // or a part that could not be recorded): the next try starts afresh.
        removeDownloadFolder();
    }
    return end;
}

}  // namespace

bool isUsableValidator(const std::string& validator) { return isStrongEntityTag(validator) || isHttpDate(validator); }

bool writeDownloadRecord(const DownloadRecord& record) {
    const std::string text = std::string(kRecordHeader) + "\nurl " + hexText(record.url) + "\nversion " +
                             hexText(record.version) + "\nvalidator " + hexText(record.validator) + "\ntotal " +
                             std::to_string(record.total) + "\nbytes " + std::to_string(record.bytes) + "\nstate " +
                             (record.writing ? "writing" : "ended") + "\nend\n";
    return writeRecordFile(downloadRecordPath(), text);
}

DownloadRecordState readDownloadRecord(DownloadRecord& record) {
    record = DownloadRecord{};
    std::string text;
    if (!readRecordFile(downloadRecordPath(), text)) return DownloadRecordState::None;
    const char* const keys[] = {"url", "version", "validator", "total", "bytes", "state"};
    size_t at = 0;
    std::string line;
    const auto nextLine = [&]() {
        const size_t eol = text.find('\n', at);
        if (eol == std::string::npos) return false;
        line = text.substr(at, eol - at);
        at = eol + 1;
        return true;
    };
    if (!nextLine() || line != kRecordHeader) return DownloadRecordState::Unreadable;
    std::string values[6];
    for (size_t i = 0; i < 6; ++i) {
        const std::string prefix = std::string(keys[i]) + " ";
        if (!nextLine() || line.rfind(prefix, 0) != 0) return DownloadRecordState::Unreadable;
        values[i] = line.substr(prefix.size());
    }
    if (!nextLine() || line != "end" || at != text.size()) return DownloadRecordState::Unreadable;
    const bool read = unhexText(values[0], record.url) && unhexText(values[1], record.version) &&
                      unhexText(values[2], record.validator) && parseDecimal(values[3], record.total) &&
                      parseDecimal(values[4], record.bytes) && (values[5] == "writing" || values[5] == "ended");
    record.writing = values[5] == "writing";
    // A record names a resumable part only: a validator that can be sent,
    // a length, and no more bytes than that.
    if (!read || !isUsableValidator(record.validator) || record.total == 0 || record.bytes > record.total)
        return DownloadRecordState::Unreadable;
    return DownloadRecordState::Read;
}

DownloadReply readDownloadReply(const std::string& headers, std::time_t now) {
    DownloadReply reply;
    size_t at = 0;
    while (at < headers.size()) {
        size_t eol = headers.find('\n', at);
        if (eol == std::string::npos) eol = headers.size();
        std::string line = headers.substr(at, eol - at);
        at = eol + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            // A new reply (after a 1xx): only the last one counts.
            reply = DownloadReply{};
            const size_t blank = line.find(' ');
            uint64_t code = 0;
            if (blank != std::string::npos && line.size() >= blank + 4 &&
                parseDecimal(line.substr(blank + 1, 3), code) && (line.size() == blank + 4 || line[blank + 4] == ' ')) {
                reply.status = static_cast<int>(code);
            }
            continue;
        }
        std::string value;
        if (startsWithName(line, "content-length", value)) {
            reply.hasLength = parseDecimal(value, reply.length);
        } else if (startsWithName(line, "content-range", value)) {
            reply.hasRange = parseContentRange(value, reply);
        } else if (startsWithName(line, "etag", value)) {
            reply.etag = isStrongEntityTag(value) ? value : std::string();
        } else if (startsWithName(line, "last-modified", value)) {
            reply.lastModified = isHttpDate(value) ? value : std::string();
        } else if (startsWithName(line, "retry-after", value)) {
            reply.hasRetryAfter = parseRetryAfter(value.c_str(), now, reply.retryAfterSeconds);
        }
    }
    return reply;
}

bool keptDownloadPresent() { return pathKind(downloadRecordPath()) == PathKind::File; }

DownloadResult downloadPublishedPackage(const char* url, const char* version) {
    DownloadRecord record;
    uint64_t from = 0;
    if (!keptPart(url, version, record, from)) return DownloadResult{};
    if (from > 0 && from == record.total) {
        // Whole already: a crash came between the last byte and the record's end.
        removeRecord();
        return DownloadResult{DownloadOutcome::Complete, false, 0};
    }
    TransferEnd end = transferOnce(url, version, record, from);
    if (!end.startOver) return end.result;
    // Once more from the first byte, in a folder of its own.
    if (!startAfresh()) return DownloadResult{};
    record = DownloadRecord{};
    end = transferOnce(url, version, record, 0);
    if (end.startOver) end.result.outcome = DownloadOutcome::Refused;
    return end.result;
}
