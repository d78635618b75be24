#pragma once
// The package's download, kept across a dropped connection, a stop and a
// power cut. What arrived stays in the download folder as the package file,
// with a record of its own beside it (download-record.txt): the URL, the
// published version, the server's validator (its ETag, else its
// Last-Modified), the whole file's length and the bytes on the disk. The
// next try asks only for the rest, and takes it only as the rest of the same
// file; anything else starts over from the first byte. The record goes once
// the whole file is there: the package is then checked as any other.
#include <cstdint>
#include <ctime>
#include <string>

struct DownloadRecord {
    std::string url;
    std::string version;
    // What If-Range sends: a strong entity tag as the server wrote it, or an
    // HTTP date.
    std::string validator;
    uint64_t total = 0;
    // On the disk (flushed) before the record says so.
    uint64_t bytes = 0;
    // A transfer may have written past `bytes` (its tail was never flushed,
    // so it is cut off); once a transfer has ended the file holds exactly
    // `bytes`, and any other length means someone else changed it.
    bool writing = false;
};

enum class DownloadRecordState { None, Read, Unreadable };

bool writeDownloadRecord(const DownloadRecord& record);
DownloadRecordState readDownloadRecord(DownloadRecord& record);

// What the service reads of a reply's headers, as curl stored them: those
// of the last reply (an informational 1xx before it is passed over). Values
// that do not have their field's exact form are left out.
struct DownloadReply {
    int status = -1;
    bool hasLength = false;
    uint64_t length = 0;
    // Content-Range: bytes <first>-<last>/<total>.
    bool hasRange = false;
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t total = 0;
    std::string etag;          // a strong entity tag, quotes included
    std::string lastModified;  // an IMF-fixdate
    bool hasRetryAfter = false;
    uint32_t retryAfterSeconds = 0;
};
DownloadReply readDownloadReply(const std::string& headers, std::time_t now);

// True for a strong entity tag ("..." of visible ASCII without a quote, at
// most 200 characters) or an IMF-fixdate: the only texts that go into the
// If-Range line.
bool isUsableValidator(const std::string& validator);

// The validator a reply gives (its strong ETag, else its Last-Modified),
// and its validator of the same kind as `recorded` (empty when it sent none).
std::string validatorOf(const DownloadReply& reply);
std::string sameKindValidator(const DownloadReply& reply, const std::string& recorded);
// The headers of the last reply curl stored in the download folder; false
// when there are none.
bool readReplyHeaders(DownloadReply& reply);
// Writes the If-Range line of `validator`, judged again, for curl to send.
bool writeRequestHeaders(const std::string& validator);

enum class DownloadOutcome {
    Complete,  // the whole package is in place; its record is gone
    CutShort,  // the transfer ended early; what arrived is kept when it can be resumed
    Refused,   // no package to be had from this reply; the caller removes the folder
};
struct DownloadResult {
    DownloadOutcome outcome = DownloadOutcome::Refused;
    // A 429 or 503 asked for the next try to wait this long (bounded).
    bool deferred = false;
    uint32_t retryAfterSeconds = 0;
};

// Downloads the published package into the download folder, resuming a kept
// part of the same URL and version; writes the download's log lines.
DownloadResult downloadPublishedPackage(const char* url, const char* version);

// True when the download folder holds a kept partial download.
bool keptDownloadPresent();
