#include "swap_record.h"

#include <cstdio>
#include <cstring>

#include "files.h"
#include "product_config.h"
#include "record_text.h"
#include "update_files.h"

namespace {

// The record of a per-file swap ("ov-swap-record 1") is not read: nothing
// of it applies to the renames of whole folders.
constexpr const char* kHeader = "ov-swap-record 2";

}  // namespace

SwapRecord swapRecordFor(const std::string& update, const std::string& version, const std::string& identifier) {
    SwapRecord record;
    record.update = update;
    record.phase = "swapping";
    record.version = version;
    record.identifier = identifier;
    record.clientFolder = clientFolder();
    record.newBuild = newBuildFolder();
    record.setAside = setAsideFolder();
    return record;
}

bool writeSwapRecord(const std::string& path, const SwapRecord& record) {
    const std::string text = std::string(kHeader) + "\nupdate " + hexText(record.update) + "\nphase " + record.phase +
                             "\nversion " + hexText(record.version) + "\nidentifier " + hexText(record.identifier) +
                             "\nclient " + hexText(record.clientFolder) + "\nnew " + hexText(record.newBuild) +
                             "\naside " + hexText(record.setAside) + "\nend\n";

    return writeRecordFile(path, text);
}

SwapRecordState readSwapRecord(const std::string& path, SwapRecord& record) {
    record = SwapRecord{};
    std::string text;
    if (!readRecordFile(path, text)) return SwapRecordState::None;

    size_t at = 0;
    bool header = false;
    bool ended = false;
    int fields = 0;
    while (at < text.size() && !ended) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) return SwapRecordState::Unreadable;
        const std::string line = text.substr(at, eol - at);
        at = eol + 1;
        if (!header) {
            if (line != kHeader) return SwapRecordState::Unreadable;
            header = true;
            continue;
        }
        if (line == "end") {
            ended = true;
            continue;
        }
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) return SwapRecordState::Unreadable;
        const std::string key = line.substr(0, blank);
        const std::string value = line.substr(blank + 1);
        std::string decoded;
        if (key == "phase") {
            record.phase = value;
        } else if (!unhexText(value, decoded)) {
            return SwapRecordState::Unreadable;
        } else if (key == "update") {
            record.update = decoded;
        } else if (key == "version") {
            record.version = decoded;
        } else if (key == "identifier") {
            record.identifier = decoded;
        } else if (key == "client") {
            record.clientFolder = decoded;
        } else if (key == "new") {
            record.newBuild = decoded;
        } else if (key == "aside") {
            record.setAside = decoded;
        } else {
            return SwapRecordState::Unreadable;
        }
        ++fields;
    }
    const bool known = record.phase == "swapping" || record.phase == "swapped";
    // The version goes into config.txt: no empty one, and no longer than
    // config.txt holds.
    const bool versionFits = !record.version.empty() && record.version.size() < 20;
    const bool ours = record.clientFolder == clientFolder() && record.newBuild == newBuildFolder() &&
                      record.setAside == setAsideFolder();
    const bool complete = ended && fields == 7 && !record.update.empty();
    return complete && known && versionFits && ours ? SwapRecordState::Read : SwapRecordState::Unreadable;
}

bool salvageRecordIdentifier(const std::string& path, std::string& identifier) {
    std::string text;
    if (!readRecordFile(path, text)) return false;
    // Only a line that ends as written counts: a cut one is no identifier.
    const std::string key = "\nidentifier ";
    const size_t at = text.find(key);
    if (at == std::string::npos) return false;
    const size_t start = at + key.size();
    const size_t eol = text.find('\n', start);
    if (eol == std::string::npos) return false;
    std::string decoded;
    // The identifier field of config.txt holds 199 bytes.
    if (!unhexText(text.substr(start, eol - start), decoded) || decoded.empty() || decoded.size() >= 200) return false;
    identifier = decoded;
    return true;
}

bool removeSwapRecord(const std::string& path) {
    // Gone, or never there.
    return !files::removeOne(files::Path::fromUtf8(path));
}
