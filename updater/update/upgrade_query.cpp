#include "upgrade_query.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "command_runner.h"
#include "interpreter_variables.h"
#include "json.h"
#include "log.h"
#include "product_config.h"
#include "retry_after.h"

namespace {

bool isAsciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The first `count` characters equal, ASCII letters in either case.
bool startsCaseless(const char* text, const char* lower, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The url member as the reply gave it, before the copy into the record.
size_t replyUrlLength(const JsonValue& reply) {
    const JsonResult member = findMember(reply.payload.object, "url");
    if (member.failed() || member.value().kind != JsonKind::String) return 0;
    return std::strlen(member.value().payload.text);
}

}  // namespace

bool percentEncode(const char* text, char* out, size_t capacity) {
    static const char kHex[] = "0123456789ABCDEF";
    if (capacity == 0) return false;
    size_t stored = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        const bool unreserved = isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
        const size_t needed = unreserved ? 1 : 3;
        if (stored + needed > capacity - 1) {
            out[stored] = '\0';
            return false;
        }
        if (unreserved) {
            out[stored++] = c;
        } else {
            const unsigned char byte = static_cast<unsigned char>(c);
            out[stored++] = '%';
            out[stored++] = kHex[byte >> 4];
            out[stored++] = kHex[byte & 0x0F];
        }
    }
    out[stored] = '\0';
    return true;
}

bool isAcceptableDownloadUrl(const char* url) {
    static const char kScheme[] = "https://";
    for (size_t i = 0; i + 1 < sizeof kScheme; ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i]) return false;
    }
    const char* rest = url + sizeof kScheme - 1;
    if (rest[0] == '\0' || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') return false;  // no host
    for (const char* p = rest; *p != '\0'; ++p) {
        if (isAsciiAlnum(*p) || std::strchr("-._~:/?#[]@$&'()*+,;=", *p) != nullptr) continue;
        // A "%" not starting a %XX escape could expand an environment variable.
        if (*p == '%' && isHexDigit(p[1]) && isHexDigit(p[2])) {
            p += 2;
            continue;
        }
        return false;
    }
    return true;
}

void startVersionReply(VersionReply& reply) {
    std::memset(&reply, 0, sizeof reply);
    reply.atLineStart = true;
}

bool addVersionReplyRead(VersionReply& reply, const char* read) {
    if (reply.oversized) return false;
    const size_t length = std::strlen(read);
    if (!reply.statusRead) {
        reply.statusRead = true;
        if (std::sscanf(read, "HTTP/1.1 %3s", reply.status) != 1) reply.status[0] = '\0';
    } else if (reply.inBody) {
        if (reply.bodyLength + length > kMaxReplyBody) {
            reply.oversized = true;
            return false;
        }
        std::memcpy(reply.body + reply.bodyLength, read, length);
        reply.bodyLength += length;
        reply.body[reply.bodyLength] = '\0';
    } else if (reply.atLineStart && std::strcmp(read, "\n") == 0) {
        // The empty line that ends the headers (text mode has made CR LF a LF).
        reply.inBody = true;
    } else if (reply.atLineStart && length > 12 && startsCaseless(read, "retry-after:", 12)) {
        const char* value = read + 12;
        while (*value == ' ' || *value == '\t') ++value;
        size_t end = std::strlen(value);
        while (end > 0 && (value[end - 1] == '\n' || value[end - 1] == ' ' || value[end - 1] == '\t')) --end;
        if (end < sizeof reply.retryAfter) {
            std::memcpy(reply.retryAfter, value, end);
            reply.retryAfter[end] = '\0';
        }
    }
    reply.atLineStart = length > 0 && read[length - 1] == '\n';
    return true;
}

void applyVersionReply(const VersionReply& reply, const char* identifier, VersionResponse& response) {
    if (std::strcmp(reply.status, "204") == 0) {
        logPrint("INFO: No upgrade available\n");
        return;
    }
    if (std::strcmp(reply.status, "404") == 0) {
        logPrint("ERROR: Could not find identifier: %s\n", logValue(identifier).text);
        response.failed = 1;
        return;
    }
    if (std::strcmp(reply.status, "200") != 0) {
        logPrint("ERROR: HTTP request failed with status code %s\n", logValue(reply.status).text);
        response.failed = 1;
        uint32_t seconds = 0;
        if ((std::strcmp(reply.status, "429") == 0 || std::strcmp(reply.status, "503") == 0) &&
            parseRetryAfter(reply.retryAfter, std::time(nullptr), seconds) && seconds > 0) {
            response.retryAfterSeconds = seconds;
        }
        return;
    }
    if (reply.oversized) {
        logPrint("ERROR: version response longer than %d characters\n", static_cast<int>(kMaxReplyBody));
        response.failed = 1;
        return;
    }

    // Headers may hold braces (Report-To, NEL): the object is looked for in
    // the body only.
    const char* brace = std::strchr(reply.body, '{');
    if (brace != nullptr) parseVersionResponse(brace, response);
    logPrint("INFO: recieved VersionResponse: version: %s - downloadUrl: %s\n", logValue(response.version).text,
             logValue(response.url).text);
}

void getVersionResponse(const char* installedVersion, const char* identifier, VersionResponse& response) {
    char url[2000];
    if (std::strcmp(installedVersion, "-1") != 0 && identifier[0] != '\0') {
        logPrint("INFO: get version response for identifier: %s\n", logValue(identifier).text);
        // Encoded, the values can neither change the query nor leave the
        // command's quotes. Three bytes for each one of the fields fit.
        char version[3 * 20];
        char encodedIdentifier[3 * 200];
        percentEncode(installedVersion, version, sizeof version);
        percentEncode(identifier, encodedIdentifier, sizeof encodedIdentifier);
        formatBounded(url, sizeof url,
                      "https://%s/ov-live-monitoring/public/api/upgrade/?version=%s&identifier=%s&platform=%s",
                      upgradeHost(), version, encodedIdentifier, "Windows");
    } else {
        logPrint("INFO: get version response for platform: %s\n", "Windows");
        formatBounded(url, sizeof url, "https://%s/ov-live-monitoring/public/api/upgrade/?platform=%s", upgradeHost(),
                      "Windows");
    }

    char command[2000];
    // HTTP/1.1 explicitly: the status line is read as one of HTTP/1.1. Behind
    // a proxy, the proxy's answer to CONNECT is left out, so the first line is
    // the upgrade service's own. Time limits so that a service that never
    // answers cannot hold the cycle.
    formatBounded(command, sizeof command,
                  "curl -s -i --header \"Content-Type: application/json\" \"%s\""
                  " --http1.1 --suppress-connect-headers --connect-timeout 10 --max-time 60",
                  url);
    logPrint("INFO: get Ruzo Daruzivedu Version: %s\n", command);

    // The interpreter would put its own text in place of %NAME%.
    char variable[64];
    if (findInterpreterVariable(command, variable, sizeof variable)) {
        logPrint("ERROR: upgrade query refused: the command interpreter would expand %%%s%%\n",
                 logValue(variable).text);
        response.failed = 1;
        return;
    }

    CommandPipe* pipe = openCommandPipe(command);
    if (pipe == nullptr) {
        logPrint("ERROR: could not read version response from ov-live-monitoring service\n");
        response.failed = 1;
        return;
    }

    VersionReply reply;
    startVersionReply(reply);
    char line[kReplyReadCapacity];
    std::memset(line, 0, sizeof line);
    // Past the bound nothing more is read: closing the pipe ends curl.
    while (readPipeLine(pipe, line, sizeof line) && addVersionReplyRead(reply, line)) {
    }
    closeCommandPipe(pipe);
    applyVersionReply(reply, identifier, response);
}

void parseVersionResponse(const char* text, VersionResponse& response) {
    const JsonResult parsed = parseJsonObject(text);
    if (parsed.failed()) {
        logPrint("ERROR: parsing VersionResponse: %s\n", jsonErrorText(parsed.error()));
        response.failed = 1;
        return;
    }
    const JsonValue value = parsed.value();
    if (!copyMemberText(value, "version", response.version, sizeof response.version) ||
        !copyMemberText(value, "url", response.url, sizeof response.url) ||
        !copyMemberText(value, "filename", response.filename, sizeof response.filename)) {
        response.failed = 1;
    } else if (replyUrlLength(value) > sizeof response.url - 1) {
        // A cut URL names some other file.
        logPrint("ERROR: VersionResponse url refused: longer than %d characters\n",
                 static_cast<int>(sizeof response.url - 1));
        response.failed = 1;
    } else if (!isAcceptableDownloadUrl(response.url)) {
        logPrint("ERROR: VersionResponse url refused: not a plain https URL\n");
        response.failed = 1;
    } else if (char variable[64]; findInterpreterVariable(response.url, variable, sizeof variable)) {
        // %CD% or %DATE% is made only of characters a URL carries.
        logPrint("ERROR: VersionResponse url refused: the command interpreter would expand %%%s%%\n",
                 logValue(variable).text);
        response.failed = 1;
    }
    freeJsonValue(value);
}
