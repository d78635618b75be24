#include "file_replace.h"

bool syncFileToDisk(FILE* stream) { return !files::flushStream(stream); }

bool replaceFile(const char* from, const char* to) {
    return !files::renameReplace(files::Path::fromUtf8(from), files::Path::fromUtf8(to));
}

bool moveWithoutReplacing(const files::Path& from, const files::Path& to) { return !files::renameNoReplace(from, to); }

bool flushFileSystemOf(const char* path) { return !files::flushVolume(files::Path::fromUtf8(path).parent()); }

bool syncFolderOf(const char* path) { return !files::flushFolder(files::Path::fromUtf8(path).parent()); }
