#include "interpreter_variables.h"

#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#define OV_ENVIRON _environ
#else
extern char** environ;
#define OV_ENVIRON environ
#endif

namespace {

// Names the interpreter answers without an entry in the environment it
// inherits: its dynamic variables ("set /?" lists the first eight; the rest
// it is known to answer too) and those it sets itself at start when they
// are missing (PROMPT, COMSPEC).
const char* const kInterpreterNames[] = {
    "CD",         "DATE",          "TIME",          "RANDOM",
    "ERRORLEVEL", "CMDEXTVERSION", "CMDCMDLINE",    "HIGHESTNUMANODENUMBER",
    "__CD__",     "__APPDIR__",    "FIRMWARE_TYPE", "PROMPT",
    "COMSPEC",
};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool sameName(const char* a, size_t aLength, const char* b, size_t bLength) {
    if (aLength != bLength) return false;
    for (size_t i = 0; i < aLength; ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

bool isKnownName(const char* name, size_t length) {
    if (length == 0) return false;
    // "=C:", "=ExitCode": the interpreter's hidden variables.
    if (name[0] == '=') return true;
    for (const char* own : kInterpreterNames) {
        if (sameName(name, length, own, std::strlen(own))) return true;
    }
    char** entries = OV_ENVIRON;
    if (entries == nullptr) return false;
    for (char** entry = entries; *entry != nullptr; ++entry) {
        // A leading "=" belongs to the name ("=C:=C:\\dir").
        const char* eq = std::strchr(*entry + 1, '=');
        if ((*entry)[0] == '\0' || eq == nullptr) continue;
        if (sameName(*entry, static_cast<size_t>(eq - *entry), name, length)) return true;
    }
    // The runtime's own look-up as well (on Windows it ignores case too).
    const std::string copy(name, length);
    return std::getenv(copy.c_str()) != nullptr;
}

// The enclosed text names a variable when all of it does or, for the forms
// %NAME:~1,2% and %NAME:a=b%, the part before one of its colons does.
bool namesVariable(const char* text, size_t length) {
    if (isKnownName(text, length)) return true;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == ':' && isKnownName(text, i)) return true;
    }
    return false;
}

}  // namespace

bool findInterpreterVariable(const char* text, char* name, size_t capacity) {
    // Every pair of consecutive "%": where the interpreter leaves an unknown
    // name as it stands, it goes on from the second "%", so pairs overlap.
    const char* open = std::strchr(text, '%');
    while (open != nullptr) {
        const char* close = std::strchr(open + 1, '%');
        if (close == nullptr) return false;
        const size_t length = static_cast<size_t>(close - open - 1);
        if (namesVariable(open + 1, length)) {
            if (capacity > 0) {
                const size_t stored = length < capacity - 1 ? length : capacity - 1;
                std::memcpy(name, open + 1, stored);
                name[stored] = '\0';
            }
            return true;
        }
        open = close;
    }
    return false;
}
