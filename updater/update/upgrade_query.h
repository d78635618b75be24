#pragma once
// Asks the upgrade service which client build is published for this
// installation (curl through the command runner) and reads its reply.
#include <cstddef>
#include <cstdint>

struct VersionResponse {
    char version[20];     // caller presets the installed version
    char url[1000];       // download URL of the package
    char filename[1000];  // must be in a reply; otherwise unused
    int32_t failed;       // only ever set to 1
    // A 429 or 503 with Retry-After: the service asks to be asked again no
    // sooner than this (bounded to a day); 0 otherwise.
    uint32_t retryAfterSeconds;
};

// The most of a 200 reply's body handed to the JSON reader: its parse time
// grows faster than linearly on hostile text. Legitimate replies fit easily
// (the record's fields hold 19, 999 and 999 characters); a longer body is a
// failed request.
inline constexpr size_t kMaxReplyBody = 4096;
// Each read of curl's output takes at most this many bytes with the NUL.
inline constexpr size_t kReplyReadCapacity = 500;

// What curl printed for the query, taken in read by read: the status line,
// the headers (passed over), the empty line that ends them, the body.
struct VersionReply {
    char status[4];  // from "HTTP/1.1 %3s" on the first line; else empty
    bool statusRead;
    bool atLineStart;
    bool inBody;
    bool oversized;       // the body went over kMaxReplyBody
    char retryAfter[64];  // the Retry-After header's value, when it fits
    size_t bodyLength;
    char body[kMaxReplyBody + 1];
};

void startVersionReply(VersionReply& reply);
// One read of at most kReplyReadCapacity - 1 characters (a line, or a piece
// of a longer one, its line feed kept). False once the body is over the
// bound: nothing further is used, and the caller stops reading.
bool addVersionReplyRead(VersionReply& reply, const char* read);
// Judges the status and the body, fills the record as getVersionResponse
// does and writes the reply's log lines.
void applyVersionReply(const VersionReply& reply, const char* identifier, VersionResponse& response);

// Fills the record from a reply that publishes a build; leaves it unchanged
// when no upgrade is available; marks it failed otherwise.
void getVersionResponse(const char* installedVersion, const char* identifier, VersionResponse& response);

// Fills version, url and filename from the JSON text of a 200 reply.
void parseVersionResponse(const char* text, VersionResponse& response);

// Percent-encodes every byte outside the unreserved characters of URLs.
// False (with whatever fitted stored) when the result does not fit.
bool percentEncode(const char* text, char* out, size_t capacity);

// A download URL that may go into the download command between double
// quotes: https, only characters a URL carries, none that the command
// interpreter acts on inside quotes ("!" and a "%" outside a %XX escape).
// Escapes that enclose a variable's name ("%CD%2F") are the caller's to
// refuse, with findInterpreterVariable.
bool isAcceptableDownloadUrl(const char* url);
