#include "composed_names.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

struct Properties {
    uint32_t first;
    uint32_t last;
    uint8_t combiningClass;
    uint8_t quickCheck;  // 0 Yes, 1 Maybe, 2 No
};

constexpr Properties kTable[] = {
#include "composed_names_table.inc"
};

const Properties* find(uint32_t codePoint) {
    const auto* it = std::upper_bound(std::begin(kTable), std::end(kTable), codePoint,
                                      [](uint32_t value, const Properties& p) { return value < p.first; });
    if (it == std::begin(kTable)) return nullptr;
    --it;
    return codePoint <= it->last ? it : nullptr;
}

// The next code point of well-formed UTF-8 (names are checked as UTF-8
// before); false at the end or on a malformed sequence.
bool next(const std::string& text, size_t& at, uint32_t& codePoint) {
    if (at >= text.size()) return false;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 1;
    if (lead < 0x80) {
        codePoint = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        codePoint = lead & 0x1F;
        length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
        codePoint = lead & 0x0F;
        length = 3;
    } else {
        codePoint = lead & 0x07;
        length = 4;
    }
    if (text.size() - at < length) return false;
    for (size_t i = 1; i < length; ++i) codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
    at += length;
    return true;
}

}  // namespace

bool isComposedForm(const std::string& utf8) {
    uint8_t lastClass = 0;
    size_t at = 0;
    uint32_t codePoint = 0;
    while (next(utf8, at, codePoint)) {
        const Properties* p = find(codePoint);
        if (p == nullptr) {
            lastClass = 0;
            continue;
        }
        if (p->quickCheck != 0) return false;
        if (p->combiningClass != 0 && lastClass > p->combiningClass) return false;
        lastClass = p->combiningClass;
    }
    return at == utf8.size();
}
