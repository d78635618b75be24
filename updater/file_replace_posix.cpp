#include <unistd.h>

#include <fcntl.h>

#include <cstdio>

#include "file_replace.h"

bool syncFileToDisk(FILE* stream) { return std::fflush(stream) == 0 && fsync(fileno(stream)) == 0; }

// rename() replaces an existing target atomically.
bool replaceFile(const char* from, const char* to) { return std::rename(from, to) == 0; }

bool moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}
