#include "swap_record.h"

#include <cstdio>
#include <cstring>

#include "file_replace.h"
#include "package_check.h"

namespace {

constexpr const char* kHeader = "ov-swap-record 1";

// Values in hexadecimal: a name or identifier from outside holds whatever
// bytes it likes, a line end included.
std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool unhex(const std::string& text, std::string& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (size_t j = i; j < i + 2; ++j) {
            const char c = text[j];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            value = value * 16 + digit;
        }
        out += static_cast<char>(value);
    }
    return true;
}

}  // namespace

bool writeSwapRecord(const std::string& path, const SwapRecord& record) {
    std::string text = std::string(kHeader) + "\nupdate " + hex(record.update) + "\nphase " + record.phase +
                       "\nversion " + hex(record.version) + "\nidentifier " + hex(record.identifier) + "\n";
    for (const std::string& folder : record.plan.newFolders) text += "folder " + hex(folder) + "\n";
    for (const PlannedFile& file : record.plan.files) {
        text += (file.replaces ? "replaces " : "new ") + hex(file.name) + "\n";
    }
    text += "end\n";

    const std::string& target = path;
    const std::string temporary = target + ".tmp";
    FILE* file = files::openFile(files::Path::fromUtf8(temporary), "wb");
    if (file == nullptr) return false;
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    written = syncFileToDisk(file) && written;
    written = std::fclose(file) == 0 && written;
    if (!written || !replaceFile(temporary.c_str(), target.c_str())) {
        files::removeOne(files::Path::fromUtf8(temporary));
        return false;
    }
    // The new name reaches the disk with the folder's entry.
    return syncFolderOf(target.c_str());
}

SwapRecordState readSwapRecord(const std::string& path, SwapRecord& record) {
    record = SwapRecord{};
    // A temporary file is a record that was never put in place.
    files::removeOne(files::Path::fromUtf8((path + ".tmp")));
    FILE* file = files::openFile(files::Path::fromUtf8(path), "rb");
    if (file == nullptr) return SwapRecordState::None;
    std::string text;
    char chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    std::fclose(file);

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
        } else if (!unhex(value, decoded)) {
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
