#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <string>

#include "file_replace.h"

bool syncFileToDisk(FILE* stream) { return std::fflush(stream) == 0 && fsync(fileno(stream)) == 0; }

// rename() replaces an existing target atomically.
bool replaceFile(const char* from, const char* to) { return std::rename(from, to) == 0; }

bool moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

namespace {

// A rename is on the disk once the folder that holds the new name is synced
// (fsync(2) on the folder).
bool syncFolder(const std::string& folder, bool wholeFileSystem) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = (wholeFileSystem ? syncfs(fd) : fsync(fd)) == 0;
    close(fd);
    return synced;
}

std::string parentOf(const char* path) {
    const std::string text = path;
    const size_t slash = text.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : text.substr(0, slash);
}

}  // namespace

bool syncFolderOf(const char* path) { return syncFolder(parentOf(path), false); }

// syncfs(2) writes out every file's data and every name of the file system
// at once: far cheaper than a fsync of each of thousands of staged files.
bool flushFileSystemOf(const char* path) { return syncFolder(parentOf(path), true); }
