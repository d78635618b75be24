// The Linux stand-in of the folder's access list: its owner and mode bits,
// in the same terms as Windows' list. The owner's bits are the owner's
// entry, the group's the group's, the others' those of everyone; root and
// the service's own user are the trusted principals. The protected list of
// the download folder is mode 0700 for the service's user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "folder_access.h"

namespace {

// Write, search and delete in a folder: the bits that add, replace or remove
// its entries.
uint32_t rightsOf(mode_t bits, mode_t write) { return (bits & write) != 0 ? kWriteRights : 0; }

bool trustedOnLinux(const std::string& principal) { return principal == "uid:0" || principal == "gid:0"; }
bool noPlaceholder(const std::string&) { return false; }

}  // namespace

FolderAccess readFolderAccess(const files::Path& path) {
    FolderAccess access;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        access.failure = std::strerror(errno);
        return access;
    }
    if (!S_ISDIR(status.st_mode)) {
        access.failure = "not a folder";
        return access;
    }
    access.read = true;
    access.owner = "uid:" + std::to_string(status.st_uid);
    access.entries.push_back({true, true, access.owner, rightsOf(status.st_mode, S_IWUSR)});
    access.entries.push_back({true, true, "gid:" + std::to_string(status.st_gid), rightsOf(status.st_mode, S_IWGRP)});
    access.entries.push_back({true, true, "everyone", rightsOf(status.st_mode, S_IWOTH)});
    return access;
}

std::string serviceAccount() { return "uid:" + std::to_string(geteuid()); }

bool protectFolder(const files::Path& path, std::string& failure) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        failure = std::strerror(errno);
        return false;
    }
    const bool done = fchmod(fd, S_IRWXU) == 0;
    if (!done) failure = std::strerror(errno);
    close(fd);
    return done;
}

std::string folderWritableByOthers(const files::Path& path) {
    return othersCanWrite(readFolderAccess(path), trustedOnLinux, noPlaceholder, serviceAccount());
}
