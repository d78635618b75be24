#include "local_info.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "file_replace.h"
#include "json.h"
#include "log.h"
#include "product_config.h"

namespace {

// Escapes what the JSON reader unescapes, so that a value read back is the
// value written. Reads at most `length` bytes of `text` (up to its NUL);
// `out` needs room for twice that and a NUL.
void escapeJsonText(const char* text, size_t length, char* out, size_t capacity) {
    size_t stored = 0;
    for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
        char escaped = 0;
        switch (text[i]) {
            case '"': escaped = '"'; break;
            case '\\': escaped = '\\'; break;
            case '\b': escaped = 'b'; break;
            case '\f': escaped = 'f'; break;
            case '\n': escaped = 'n'; break;
            case '\r': escaped = 'r'; break;
            case '\t': escaped = 't'; break;
            default: break;
        }
        const size_t needed = escaped != 0 ? 2 : 1;
        if (stored + needed >= capacity) break;
        if (escaped != 0) {
            out[stored++] = '\\';
            out[stored++] = escaped;
        } else {
            out[stored++] = text[i];
        }
    }
    out[stored] = '\0';
}

}  // namespace

void readLocalInfo(LocalInfo& info) {
    FILE* file = files::openFile(files::Path::fromUtf8(configPath()), "r");
    if (file == nullptr) {
        logPrint("INFO: could not read LocalInfo from config or does not exist\n");
        return;
    }
    logPrint("INFO: read LocalConfig content\n");

    char content[2000];
    char line[500];
    std::memset(content, 0, sizeof content);
    std::memset(line, 0, sizeof line);
    size_t length = 0;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        // The service writes a few hundred characters at most; a longer file
        // is cut at the buffer's end.
        const size_t piece = std::strlen(line);
        const size_t room = sizeof content - 1 - length;
        const size_t taken = piece < room ? piece : room;
        std::memcpy(content + length, line, taken);
        length += taken;
        if (taken < piece) break;
    }
    std::fclose(file);

    if (content[0] == '\0') return;
    parseLocalInfo(content, info);
    // Both came from outside once: the client's answer, a reply's version.
    logPrint("INFO: localInfo config - identifier: %s, version: %s\n", logValue(info.identifier).text,
             logValue(info.version).text);
}

void parseLocalInfo(const char* text, LocalInfo& info) {
    const JsonResult parsed = parseJsonObject(text);
    if (parsed.failed()) {
        logPrint("ERROR: parsing LocalInfo: %s\n", jsonErrorText(parsed.error()));
        info.failed = 1;
        return;
    }
    const JsonValue value = parsed.value();
    if (!copyMemberText(value, "version", info.version, sizeof info.version)) {
        info.failed = 1;
        freeJsonValue(value);
        return;
    }
    // An unusable identifier is logged by copyMemberText and otherwise harmless.
    copyMemberText(value, "identifier", info.identifier, sizeof info.identifier);
    freeJsonValue(value);
}

bool writeLocalInfo(LocalInfo info) {
    char identifier[2 * sizeof info.identifier];
    char version[2 * sizeof info.version];
    escapeJsonText(info.identifier, sizeof info.identifier, identifier, sizeof identifier);
    escapeJsonText(info.version, sizeof info.version, version, sizeof version);

    const std::string target = configPath();
    const std::string temporary = target + ".tmp";
    FILE* file = files::openFile(files::Path::fromUtf8(temporary), "w");
    if (file == nullptr) {
        logPrint("ERROR: could not write LocalInfo to config\n");
        return false;
    }
    bool written = std::fprintf(file, "{\"identifier\":\"%s\",\"version\":\"%s\"}", identifier, version) >= 0;
    written = syncFileToDisk(file) && written;
    written = std::fclose(file) == 0 && written;
    if (!written || !replaceFile(temporary.c_str(), target.c_str()) || !syncFolderOf(target.c_str())) {
        // config.txt keeps its old content; the next update check reads it.
        files::removeOne(files::Path::fromUtf8(temporary));
        logPrint("ERROR: could not write LocalInfo to config\n");
        return false;
    }
    return true;
}
