/*
 * Turns arbitrary bytes into text that fits on one line and back, and moves small records between
 * memory and the disk. A record is first built in full under a ".tmp" name beside its path and
 * then replaces the old one, so a failure before the replacement leaves the old record as it was.
 */
#include "record_text.h"

#include <cstdio>

#include "file_replace.h"
#include "files.h"

std::string hexText(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool unhexText(const std::string& text, std::string& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (size_t j = i; j < i + 2; ++j) {
            const char c = text[j];
            // Each digit shifts the value by four bits: "0a" gives 0, then 0 * 16 + 10 = 10, a
            // line feed. Capital letters count as no digit.
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            value = value * 16 + digit;
        }
        out += static_cast<char>(value);
    }
    return true;
}

bool writeRecordFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    FILE* file = files::openFile(files::Path::fromUtf8(temporary), "wb");
    if (file == nullptr) return false;
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // The call stands left of && so that it runs even after a short write; the same order below
    // means the file is closed whatever failed before.
    written = syncFileToDisk(file) && written;
    written = std::fclose(file) == 0 && written;
    if (!written || !replaceFile(temporary.c_str(), path.c_str())) {
        files::removeOne(files::Path::fromUtf8(temporary));
        return false;
    }
    // The new name reaches the disk with the folder's entry.
    return syncFolderOf(path.c_str());
}

bool readRecordFile(const std::string& path, std::string& text) {
    text.clear();
    files::removeOne(files::Path::fromUtf8(path + ".tmp"));
    FILE* file = files::openFile(files::Path::fromUtf8(path), "rb");
    if (file == nullptr) return false;
    char chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    std::fclose(file);
    return true;
}
