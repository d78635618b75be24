#include "command_runner.h"

#include <cstdio>
#include <cstring>

#include "files.h"
#include "log.h"
#include "tuning.h"

bool readTextLine(std::FILE* stream, char* buffer, size_t capacity) {
    if (capacity == 0) return false;
    size_t stored = 0;
    while (stored + 1 < capacity) {
        int c = std::getc(stream);
        if (c == EOF) break;
        if (c == '\r') {
            const int next = std::getc(stream);
            if (next == '\n') {
                c = '\n';
            } else if (next != EOF) {
                std::ungetc(next, stream);
            }
        }
        buffer[stored++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (stored == 0) return false;
    buffer[stored] = '\0';
    return true;
}

int32_t makeDir(const char* folderArgument) {
    char command[2000];
    formatBounded(command, sizeof command, "mkdir %s", folderArgument);
    return runCommand(command);
}

int32_t removeDir(const char* folder) {
    char command[2000];
    formatBounded(command, sizeof command, "rmdir /s /q \"%s\"", folder);
    logPrint("INFO: execute removeDir: %s\n", command);
    return runCommand(command);
}

int32_t killProcess(const char* imageName) {
    char command[200];
    formatBounded(command, sizeof command, "taskkill /f /t /im \"%s\"", imageName);
    return runCommand(command);
}

CommandPipe* downloadPackage(const char* url, const char* folder, uint64_t fromByte) {
    logPrint("INFO: download Started\n");
    // The rest of a kept part: the range from its end, and the validator
    // from a file the service wrote (no server's text on the command line).
    char resume[2200] = "";
    if (fromByte > 0) {
        formatBounded(resume, sizeof resume, " --range %llu- --header \"@%s/request-headers.txt\"",
                      static_cast<unsigned long long>(fromByte), folder);
    }
    char command[4000];
    // --fail: an error page never becomes the package; a redirection is not
    // followed, and the reply's status, read from its headers, tells it
    // from the package. --globoff: the URL is taken as given, brackets
    // included. The reply's headers go to a file of their own; a proxy's
    // own reply is left out of it. A transfer that stalls for a minute,
    // takes longer than the total limit or announces more than the size
    // limit is given up.
    const Tuning& limits = tuning();
    formatBounded(command, sizeof command,
                  "curl \"%s\"%s --fail --globoff --connect-timeout 10 --speed-limit 1 --speed-time 60"
                  " --max-time %u --max-filesize %llu --dump-header \"%s/headers.txt\" --suppress-connect-headers",
                  url, resume, static_cast<unsigned>(limits.downloadSeconds),
                  static_cast<unsigned long long>(limits.packageBytes), folder);
    return openCommandPipe(command);
}

CommandPipe* downloadRange(const char* url, const char* folder, uint64_t first, uint64_t count, bool lastBytes,
                           bool ifRange) {
    char range[100];
    if (lastBytes) {
        formatBounded(range, sizeof range, "-%llu", static_cast<unsigned long long>(count));
    } else {
        formatBounded(range, sizeof range, "%llu-%llu", static_cast<unsigned long long>(first),
                      static_cast<unsigned long long>(first + count - 1));
    }
    char validator[2100] = "";
    if (ifRange) formatBounded(validator, sizeof validator, " --header \"@%s/request-headers.txt\"", folder);
    char command[4000];
    // As the whole download, bounded to the range's length: a server that
    // answers with the whole file (no ranges, or another file for If-Range)
    // announces more, and curl stops before its body.
    formatBounded(command, sizeof command,
                  "curl \"%s\" --range %s%s --fail --globoff --connect-timeout 10 --speed-limit 1 --speed-time 60"
                  " --max-time %u --max-filesize %llu --dump-header \"%s/headers.txt\" --suppress-connect-headers",
                  url, range, validator, static_cast<unsigned>(tuning().downloadSeconds),
                  static_cast<unsigned long long>(count), folder);
    return openCommandPipe(command);
}
