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
};

// The text after the status line is gathered up to this many bytes with the
// NUL; a longer reply is a failed request.
inline constexpr size_t kReplyCapacity = 64 * 1024;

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
bool isAcceptableDownloadUrl(const char* url);
