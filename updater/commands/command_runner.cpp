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

int32_t downloadPackage(const char* url, const char* folder) {
    logPrint("INFO: download Started\n");
    char command[2000];
    // --fail: an error page never becomes the package; a redirection is not
    // followed, and downloadStatusCode() tells it from the package.
    // --globoff: the URL is taken as given, brackets included. The reply's
    // headers go to a file of their own; a proxy's own reply is left out of
    // it. A download that stalls for a minute, takes longer than the total
    // limit or announces more than the size limit is given up.
    const Tuning& limits = tuning();
    formatBounded(command, sizeof command,
                  "curl \"%s\" --output \"%s/OvDodedaDadorodu.zip\""
                  " --fail --globoff --connect-timeout 10 --speed-limit 1 --speed-time 60"
                  " --max-time %u --max-filesize %llu --dump-header \"%s/headers.txt\" --suppress-connect-headers",
                  url, folder, static_cast<unsigned>(limits.downloadSeconds),
                  static_cast<unsigned long long>(limits.packageBytes), folder);
    const int32_t status = runCommand(command);
    logPrint("INFO: download Finished\n");
    return status;
}

int downloadStatusCode(const char* folder) {
    char path[2000];
    formatBounded(path, sizeof path, "%s/headers.txt", folder);
    FILE* file = files::openFile(files::Path::fromUtf8(path), "rb");
    if (file == nullptr) return -1;
    // Redirections are not followed, so the last status line is the reply's;
    // an informational 1xx reply may come before it.
    int code = -1;
    char line[512];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, "HTTP/", 5) != 0) continue;
        const char* blank = std::strchr(line, ' ');
        code = -1;
        if (blank == nullptr) continue;
        int value = 0;
        int digits = 0;
        for (const char* c = blank + 1; *c >= '0' && *c <= '9' && digits < 4; ++c, ++digits)
            value = value * 10 + (*c - '0');
        if (digits == 3) code = value;
    }
    std::fclose(file);
    return code;
}
