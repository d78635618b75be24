#include "installer_message.h"

std::wstring installerMessageText(std::wstring_view text) {
    std::wstring result;
    result.reserve(text.size());
    for (const wchar_t c : text) {
        // Braces too: text in braces that holds a bracket is a conditional
        // group, removed whole when its properties are empty.
        if (c == L'[' || c == L']' || c == L'{' || c == L'}') {
            result += L"[\\";
            result += c;
            result += L']';
        } else {
            result += c;
        }
    }
    return result;
}
