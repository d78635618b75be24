#include "log.h"

#include <cstdarg>
#include <cstring>

#include "files.h"
#include "product_config.h"

FILE* logStream = nullptr;

namespace {

// "a+" whose handle (descriptor) no command or client inherits, by a path
// that may hold any character (the wide call on Windows).
FILE* openForAppending(const char* path) { return files::openFile(files::Path::fromUtf8(path), "a+"); }

}  // namespace

void openLog() {
    logStream = openForAppending(logPath().c_str());
    if (logStream == nullptr) {
        // A service's standard output normally goes nowhere; this is for a
        // foreground run.
        std::fputs("Could not open or create log.txt\n", stdout);
    }
}

void logPrint(const char* format, ...) {
    if (logStream == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(logStream, format, args);
    va_end(args);
}

LogValue logValue(const char* value) {
    static const char kHex[] = "0123456789ABCDEF";
    LogValue out;
    size_t stored = 0;
    for (const char* p = value; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        char escape[5] = {static_cast<char>(c), '\0'};
        if (c == '\n') {
            std::memcpy(escape, "\\n", 3);
        } else if (c == '\r') {
            std::memcpy(escape, "\\r", 3);
        } else if (c == '\t') {
            std::memcpy(escape, "\\t", 3);
        } else if (c == '\\') {
            std::memcpy(escape, "\\\\", 3);
        } else if (c < 0x20 || c == 0x7F) {
            escape[0] = '\\';
            escape[1] = 'x';
            escape[2] = kHex[c >> 4];
            escape[3] = kHex[c & 0x0F];
            escape[4] = '\0';
        }
        const size_t length = std::strlen(escape);
        if (stored + length > sizeof out.text - 1) break;
        std::memcpy(out.text + stored, escape, length);
        stored += length;
    }
    out.text[stored] = '\0';
    return out;
}

int32_t formatBounded(char* buffer, size_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, capacity, format, args);
    va_end(args);
    if (length < 0 && capacity > 0) buffer[0] = '\0';
    return length;
}

void rotateLogIfNeeded() {
    if (logStream == nullptr) return;
    std::fseek(logStream, 0, SEEK_END);
    const long size = std::ftell(logStream);
    // A failed size query (-1) counts as over the limit.
    if (size >= 0 && size <= kLogRotateLimit) return;

    std::fclose(logStream);
    logStream = nullptr;

    const std::string current = logPath();
    const std::string previous = logOldPath();
    // The previous generation is replaced.
    files::renameReplace(files::Path::fromUtf8(current), files::Path::fromUtf8(previous));
    // Whatever the rename did, the current log starts empty.
    if (FILE* fresh = files::openFile(files::Path::fromUtf8(current), "w")) std::fclose(fresh);
    openLog();
}
