#include "windows_names.h"

#include <cstdint>

namespace {

// Windows counts a name part in UTF-16 units; NTFS and FAT take 255.
constexpr size_t kPartUnitLimit = 255;

// Decodes one code point at `at`; false on a malformed sequence.
bool decode(const std::string& text, size_t& at, uint32_t& point) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
        point = lead;
        ++at;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, point = lead & 0x1Fu, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, point = lead & 0x0Fu, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, point = lead & 0x07u, minimum = 0x10000;
    } else {
        return false;
    }
    if (at + length > text.size()) return false;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return false;
        point = (point << 6) | (byte(at + i) & 0x3Fu);
    }
    if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    at += length;
    return true;
}

void encode(uint32_t point, std::string& out) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// The upper-case form of a letter (Unicode's simple mapping), for the
// scripts whose letters have case and that client builds use.
uint32_t upper(uint32_t c) {
    const auto evenUpper = [](uint32_t p) { return (p & 1) ? p - 1 : p; };
    const auto oddUpper = [](uint32_t p) { return (p & 1) ? p : p - 1; };
    if (c >= 'a' && c <= 'z') return c - 32;
    if (c < 0x80) return c;
    if (c == 0xB5) return 0x39C;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x137) return evenUpper(c);
    if (c == 0x131) return 'I';
    if (c >= 0x139 && c <= 0x148) return oddUpper(c);
    if (c >= 0x14A && c <= 0x177) return evenUpper(c);
    if (c >= 0x179 && c <= 0x17E) return oddUpper(c);
    if (c == 0x17F) return 'S';
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 32;
    if (c == 0x3C2) return 0x3A3;
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return c - 37;
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return c - 63;
    if (c >= 0x430 && c <= 0x44F) return c - 32;
    if (c >= 0x450 && c <= 0x45F) return c - 80;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x4FF)) return evenUpper(c);
    if (c >= 0xFF41 && c <= 0xFF5A) return c - 32;
    return c;
}

std::string asciiUpper(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
}

// Device names: Windows opens the device for them in any folder, with or
// without an extension ("nul.txt" is NUL), and ignores blanks before the
// extension.
bool isDeviceName(const std::string& part) {
    std::string base = part.substr(0, part.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    base = asciiUpper(base);
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" || base == "CONOUT$") {
        return true;
    }
    if (base.size() < 4 || (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0)) return false;
    const std::string number = base.substr(3);
    // COM0 to COM9, and COM¹, COM², COM³ (U+00B9, U+00B2, U+00B3).
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

bool judgePart(const std::string& part, bool first, std::string& reason) {
    if (part.empty()) {
        reason = "an entry with an empty name part";
        return false;
    }
    if (part == "." || part == "..") {
        reason = "an entry with a \"..\" component";
        return false;
    }
    for (size_t i = 0; i < part.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(part[i]);
        if (c == ':') {
            // Drive letters ("C:x") and alternate data streams ("a:b").
            reason = "an entry with a colon in its name";
            return false;
        }
        if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*' ||
            c == '\\') {
            reason = "an entry with a character Windows forbids in names";
            return false;
        }
        if (c == '~' && i + 1 < part.size() && part[i + 1] >= '0' && part[i + 1] <= '9') {
            reason = "an entry shaped like a short 8.3 name";
            return false;
        }
    }
    if (part.back() == '.' || part.back() == ' ') {
        reason = "an entry whose name ends in a dot or a blank";
        return false;
    }
    if (isDeviceName(part)) {
        reason = "an entry with a device name";
        return false;
    }
    if (utf16Length(part) > kPartUnitLimit) {
        reason = "an entry with a name longer than 255 characters";
        return false;
    }
    // The download folder holds the staging, the backups and the swap record.
    if (first && asciiUpper(part) == "TMP") {
        reason = "an entry inside the download folder";
        return false;
    }
    return true;
}

}  // namespace

bool isUtf8(const std::string& text) {
    size_t at = 0;
    uint32_t point = 0;
    while (at < text.size()) {
        if (!decode(text, at, point)) return false;
    }
    return true;
}

size_t utf16Length(const std::string& utf8) {
    size_t units = 0;
    size_t at = 0;
    uint32_t point = 0;
    while (at < utf8.size()) {
        if (decode(utf8, at, point)) {
            units += point >= 0x10000 ? 2 : 1;
        } else {
            ++at;
            ++units;
        }
    }
    return units;
}

std::string windowsNameKey(const std::string& utf8) {
    std::string key;
    key.reserve(utf8.size());
    size_t at = 0;
    uint32_t point = 0;
    while (at < utf8.size()) {
        if (decode(utf8, at, point)) {
            encode(upper(point), key);
        } else {
            key += utf8[at++];
        }
    }
    return key;
}

bool judgeClientName(const std::string& path, std::string& reason) {
    if (path.empty()) {
        reason = "an entry without a name";
        return false;
    }
    if (path[0] == '/' || path[0] == '\\') {
        reason = "an absolute entry";
        return false;
    }
    if (!isUtf8(path)) {
        reason = "an entry whose name is not UTF-8";
        return false;
    }
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!judgePart(part, start == 0, reason)) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}
