#include "package_check.h"

#include <cstdio>
#include <cstring>

#include "command_runner.h"
#include "log.h"
#include "update_limits.h"

namespace {

// Far beyond any real listing line (a path of 260 characters and its
// metadata), and far beyond the entry count of a client build.
constexpr size_t kListingLineLimit = 8192;
constexpr uint64_t kEntryLimit = 1000000;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Windows drops trailing dots and blanks of a name part: "tmp. " is "tmp"
// and ".. " is "..".
std::string windowsPart(const std::string& part) {
    size_t end = part.size();
    while (end > 0 && (part[end - 1] == '.' || part[end - 1] == ' ')) --end;
    std::string result = part.substr(0, end);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

bool nameStaysInside(const std::string& name, std::string& reason) {
    if (name.empty()) {
        reason = "an entry without a name";
        return false;
    }
    if (name[0] == '/' || name[0] == '\\') {
        reason = "an absolute entry";
        return false;
    }
    if (name.find(':') != std::string::npos) {
        // Covers drive letters ("C:x") and alternate data streams.
        reason = "an entry with a colon in its name";
        return false;
    }
    // Both separators count: Windows' tar takes a backslash as one.
    size_t start = 0;
    bool first = true;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (!part.empty() && windowsPart(part).empty()) {
            reason = "an entry with a \"..\" component";
            return false;
        }
        // The download folder, which holds the staging and the backups.
        if (first && windowsPart(part) == "tmp") {
            reason = "an entry inside the download folder";
            return false;
        }
        first = false;
        start = end + 1;
    }
    return true;
}

}  // namespace

bool entryNameAllowed(const std::string& name, std::string& reason) { return nameStaysInside(name, reason); }

bool judgeListingLine(const std::string& line, ListedEntry& entry, std::string& reason) {
    // Mode, links, owner, group, size and three parts of the date, each
    // followed by blanks; then one blank and the name to the line's end.
    std::string fields[8];
    size_t at = 0;
    for (std::string& field : fields) {
        while (at < line.size() && isBlank(line[at])) ++at;
        const size_t start = at;
        while (at < line.size() && !isBlank(line[at])) ++at;
        field = line.substr(start, at - start);
        if (field.empty() || at >= line.size()) {
            reason = "a listing line that cannot be read";
            return false;
        }
    }
    entry.name = line.substr(at + 1);

    switch (fields[0][0]) {
        case '-': entry.isFolder = false; break;
        case 'd': entry.isFolder = true; break;
        case 'l': reason = "a symbolic link entry"; return false;
        case 'h': reason = "a hard link entry"; return false;
        default: reason = "an entry that is neither a file nor a folder"; return false;
    }
    uint64_t size = 0;
    for (char c : fields[4]) {
        if (c < '0' || c > '9' || size > (UINT64_MAX - 9) / 10) {
            reason = "a listing line that cannot be read";
            return false;
        }
        size = size * 10 + static_cast<uint64_t>(c - '0');
    }
    entry.size = size;
    return nameStaysInside(entry.name, reason);
}

bool checkPackage(const char* clientFolder) {
    char package[2000];
    formatBounded(package, sizeof package, "%s/tmp/OvDodedaDadorodu.zip", clientFolder);
    // A zip archive begins with a local file header; an empty one with the
    // end record only.
    unsigned char head[4] = {};
    if (FILE* file = std::fopen(package, "rb")) {
        const size_t got = std::fread(head, 1, sizeof head, file);
        std::fclose(file);
        if (got == sizeof head && std::memcmp(head, "PK\x05\x06", 4) == 0) {
            logPrint("ERROR: package refused: it holds no file\n");
            return false;
        }
    }
    if (std::memcmp(head, "PK\x03\x04", 4) != 0) {
        logPrint("ERROR: package refused: not a zip archive\n");
        return false;
    }

    char command[2000];
    formatBounded(command, sizeof command, "tar -tvf \"%s\"", package);
    CommandPipe* pipe = openCommandPipe(command);
    if (pipe == nullptr) {
        logPrint("ERROR: could not open pipe for command: %s\n", command);
        return false;
    }
    const uint64_t sizeLimit = updateLimits().unpackedBytes;
    uint64_t files = 0;
    uint64_t entries = 0;
    uint64_t total = 0;
    std::string refusal;
    std::string line;
    char piece[1024];
    while (refusal.empty() && readPipeLine(pipe, piece, sizeof piece)) {
        line += piece;
        if (line.back() != '\n') {
            if (line.size() > kListingLineLimit) refusal = "a listing line longer than 8192 characters";
            continue;
        }
        line.pop_back();
        ListedEntry entry;
        std::string reason;
        if (!judgeListingLine(line, entry, reason)) {
            refusal = reason + ": " + entry.name.substr(0, 200);
        } else if (++entries > kEntryLimit) {
            refusal = "more than 1000000 entries";
        } else {
            if (!entry.isFolder) ++files;
            total += entry.size;
            if (entry.size > sizeLimit || total > sizeLimit) {
                refusal = "unpacked it would take more than " + std::to_string(sizeLimit) + " bytes";
            }
        }
        line.clear();
    }
    if (refusal.empty() && !line.empty()) refusal = "a listing line that cannot be read";
    const int32_t status = closeCommandPipe(pipe);
    if (refusal.empty() && status != 0) refusal = "tar could not list it (exit status " + std::to_string(status) + ")";
    if (refusal.empty() && files == 0) refusal = "it holds no file";
    if (!refusal.empty()) {
        logPrint("ERROR: package refused: %s\n", logValue(refusal.c_str()).text);
        return false;
    }
    logPrint("INFO: package checked: %llu files, %llu bytes unpacked\n", static_cast<unsigned long long>(files),
             static_cast<unsigned long long>(total));
    return true;
}
