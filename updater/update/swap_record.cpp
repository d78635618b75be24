#include "swap_record.h"

#include <cstdio>
#include <cstring>

#include "package_check.h"
#include "record_text.h"

namespace {

constexpr const char* kHeader = "ov-swap-record 1";

}  // namespace

bool writeSwapRecord(const std::string& path, const SwapRecord& record) {
    std::string text = std::string(kHeader) + "\nupdate " + hexText(record.update) + "\nphase " + record.phase +
                       "\nversion " + hexText(record.version) + "\nidentifier " + hexText(record.identifier) + "\n";
    for (const std::string& folder : record.plan.newFolders) text += "folder " + hexText(folder) + "\n";
    for (const PlannedFile& file : record.plan.files) {
        text += (file.replaces ? "replaces " : "new ") + hexText(file.name) + "\n";
    }
    text += "end\n";

    return writeRecordFile(path, text);
}

SwapRecordState readSwapRecord(const std::string& path, SwapRecord& record) {
    record = SwapRecord{};
    std::string text;
    if (!readRecordFile(path, text)) return SwapRecordState::None;

    size_t at = 0;
    bool header = false;
    bool ended = false;
    bool update = false, phase = false, version = false, identifier = false;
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
            phase = true;
        } else if (!unhexText(value, decoded)) {
            return SwapRecordState::Unreadable;
        } else if (key == "update") {
            record.update = decoded;
            update = !decoded.empty();
        } else if (key == "version") {
            record.version = decoded;
            version = true;
        } else if (key == "identifier") {
            record.identifier = decoded;
            identifier = true;
        } else if (key == "folder" || key == "replaces" || key == "new") {
            // Judged again as the package's entries were: a crafted record
            // must not move anything outside the client folder.
            std::string reason;
            if (!entryNameAllowed(decoded, reason)) return SwapRecordState::Unreadable;
            if (key == "folder") {
                record.plan.newFolders.push_back(decoded);
            } else {
                record.plan.files.push_back(PlannedFile{decoded, key == "replaces", 0});
            }
        } else {
            // "file" lines included: a record of an earlier build, which did
            // not say whether a file replaced an installed one. Without that
            // nothing can be put back safely, so it is not acted on.
            return SwapRecordState::Unreadable;
        }
    }
    const bool known = record.phase == "swapping" || record.phase == "swapped";
    // The version goes into config.txt: no empty one, and no longer than
    // config.txt holds.
    const bool versionFits = !record.version.empty() && record.version.size() < 20;
    const bool complete = ended && update && phase && version && identifier;
    return complete && known && versionFits ? SwapRecordState::Read : SwapRecordState::Unreadable;
}

bool removeSwapRecord(const std::string& path) {
    // Gone, or never there.
    return !files::removeOne(files::Path::fromUtf8(path));
}
