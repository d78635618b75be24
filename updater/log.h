#pragma once
// The service's one log ("log.txt" in the updater folder, two generations)
// and the bounded formatting that every command line and field copy uses.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#if defined(_WIN32)
#define OV_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define OV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

// Null while the log could not be opened; then every message is dropped.
extern FILE* logStream;

// Opens (or creates) log.txt for appending; an existing log is continued.
void openLog();

// Writes one printf-style message to logStream, as given: no time stamp.
void logPrint(const char* format, ...) OV_PRINTF(1, 2);

// A value that came from outside (a reply, the client's answer), ready for a
// "%s" in a logPrint message: control characters and DEL become \n, \r, \t
// or \xHH and a backslash is doubled, so the message stays one line and
// cannot forge another. Other bytes, those from 0x80 up included, are kept.
// A value whose escaped form exceeds the buffer is cut at a whole escape.
inline constexpr size_t kLogValueCapacity = 4 * 1024 + 1;
struct LogValue {
    char text[kLogValueCapacity];
};
LogValue logValue(const char* value);

// Formats into buffer, storing at most capacity - 1 characters and a NUL;
// returns the full length the text has (not the stored one), -1 on error.
int32_t formatBounded(char* buffer, size_t capacity, const char* format, ...) OV_PRINTF(3, 4);

// At the end of a cycle: a log over 9,999,999 bytes becomes log_old.txt.
void rotateLogIfNeeded();

inline constexpr long kLogRotateLimit = 9999999;
