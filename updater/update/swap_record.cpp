#include "swap_record.h"

#include <cstdio>
#include <cstring>

#include "file_replace.h"
#include "product_config.h"
#include "update_files.h"

namespace {

// The record of a per-file swap ("ov-swap-record 1") is not read: nothing
// of it applies to the renames of whole folders.
constexpr const char* kHeader = "ov-swap-record 2";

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

std::string readWhole(const std::string& path, bool& opened) {
    std::string text;
    FILE* file = files::openFile(files::Path::fromUtf8(path), "rb");
    opened = file != nullptr;
    if (file == nullptr) return text;
    char chunk[4096];
    size_t got = 0;
    // A record is a few hundred bytes; a larger file is no record.
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0 && text.size() < 65536) text.append(chunk, got);
    std::fclose(file);
    return text;
}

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
    const std::string text = std::string(kHeader) + "\nupdate " + hex(record.update) + "\nphase " + record.phase +
                             "\nversion " + hex(record.version) + "\nidentifier " + hex(record.identifier) +
                             "\nclient " + hex(record.clientFolder) + "\nnew " + hex(record.newBuild) + "\naside " +
                             hex(record.setAside) + "\nend\n";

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
    bool opened = false;
    const std::string text = readWhole(path, opened);
    if (!opened) return SwapRecordState::None;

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
        } else if (!unhex(value, decoded)) {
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
    bool opened = false;
    const std::string text = readWhole(path, opened);
    // Only a line that ends as written counts: a cut one is no identifier.
    const std::string key = "\nidentifier ";
    const size_t at = text.find(key);
    if (at == std::string::npos) return false;
    const size_t start = at + key.size();
    const size_t eol = text.find('\n', start);
    if (eol == std::string::npos) return false;
    std::string decoded;
    // The identifier field of config.txt holds 199 bytes.
    if (!unhex(text.substr(start, eol - start), decoded) || decoded.empty() || decoded.size() >= 200) return false;
    identifier = decoded;
    return true;
}

bool removeSwapRecord(const std::string& path) {
    // Gone, or never there.
    return !files::removeOne(files::Path::fromUtf8(path));
}
