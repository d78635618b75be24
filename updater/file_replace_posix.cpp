#include <unistd.h>

#include <fcntl.h>

#include "file_replace.h"

// syncfs(2) writes out every file's data and every name of the file system
// at once: far cheaper than a fsync of each of thousands of staged files.
bool flushFileSystemOf(const char* path) {
    const files::Path folder = files::Path::fromUtf8(path).parent();
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool synced = syncfs(fd) == 0;
    close(fd);
    return synced;
}
