#include "signer_pin.h"

#include <cstdio>
#include <system_error>
#include <vector>

#include "file_replace.h"
#include "files.h"

namespace {

constexpr const char* kHeader = "signer-pin 1";
// Larger than any record the service writes: a name is at most a few
// hundred bytes.
constexpr size_t kRecordLimit = 64 * 1024;

// A value holds no control character: each field is one line.
bool plainValue(const std::string& value) {
    for (const char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

bool field(const std::string& line, const char* key, std::string& value) {
    const std::string prefix = std::string(key) + " ";
    if (line.compare(0, prefix.size(), prefix) != 0) return false;
    value = line.substr(prefix.size());
    return plainValue(value);
}

}  // namespace

std::string pinRecordText(const SignerPin& pin) {
    return std::string(kHeader) + "\nsubject " + pin.subject + "\nroot " + pin.root + "\nroot-name " + pin.rootName +
           "\nend\n";
}

bool parsePinRecord(const std::string& text, SignerPin& pin) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // Every line ends with its line feed: a record cut short is damaged.
        if (end == std::string::npos) return false;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    SignerPin read;
    if (lines.size() != 5 || lines[0] != kHeader || !field(lines[1], "subject", read.subject) ||
        !field(lines[2], "root", read.root) || !field(lines[3], "root-name", read.rootName) || lines[4] != "end") {
        return false;
    }
    if (read.subject.empty() || read.subject[0] != '/' || read.root.empty()) return false;
    read.pinned = true;
    pin = read;
    return true;
}

PinRecordRead readPinRecord(const std::string& path, SignerPin& pin) {
    const files::Path record = files::Path::fromUtf8(path);
    std::error_code error;
    const files::Kind kind = files::statusOf(record, error);
    if (!error && kind == files::Kind::absent) return PinRecordRead::absent;
    if (error || kind != files::Kind::file) return PinRecordRead::damaged;
    std::FILE* file = files::openFile(record, "rb");
    if (file == nullptr) return PinRecordRead::damaged;
    std::string text;
    char buffer[4096];
    bool failed = false;
    while (!failed) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, file);
        text.append(buffer, got);
        if (text.size() > kRecordLimit) failed = true;
        if (got < sizeof buffer) {
            failed = failed || std::ferror(file) != 0;
            break;
        }
    }
    std::fclose(file);
    if (failed || !parsePinRecord(text, pin)) return PinRecordRead::damaged;
    return PinRecordRead::read;
}

bool writePinRecord(const std::string& path, const SignerPin& pin) {
    const std::string text = pinRecordText(pin);
    SignerPin check;
    // Nothing is written that would not read back as this pin.
    if (!parsePinRecord(text, check)) return false;
    const std::string temporary = path + ".tmp";
    const files::Path temporaryPath = files::Path::fromUtf8(temporary);
    std::FILE* file = files::openFile(temporaryPath, "wb");
    if (file == nullptr) return false;
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    written = syncFileToDisk(file) && written;
    written = std::fclose(file) == 0 && written;
    if (!written || !replaceFile(temporary.c_str(), path.c_str()) || !syncFolderOf(path.c_str())) {
        files::removeOne(temporaryPath);
        // A record put in place whose folder could not be flushed may or
        // may not survive a power cut: it is not left to chance.
        files::removeOne(files::Path::fromUtf8(path));
        return false;
    }
    return true;
}
