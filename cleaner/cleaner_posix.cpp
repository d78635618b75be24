// Linux stand-in for the cleanup tool's platform: paths are bytes already,
// the running program's own path comes from /proc, and the removal walks
// with descriptors, each name looked up in its folder's descriptor without
// following a link.
#include "cleaner_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

std::error_code lastError()
{
    return std::error_code(errno, std::generic_category());
}

EntryKind kindOfMode(mode_t mode)
{
    if (S_ISLNK(mode))
        return EntryKind::link;
    return S_ISDIR(mode) ? EntryKind::folder : EntryKind::file;
}

class PosixFolder final : public HeldFolder {
public:
    explicit PosixFolder(int fd) : fd_(fd) {}
    ~PosixFolder() override { close(fd_); }
    PosixFolder(const PosixFolder&) = delete;
    PosixFolder& operator=(const PosixFolder&) = delete;

    EntryKind kindOf(const std::filesystem::path& name, std::error_code& error) override
    {
        struct stat status {};
        if (fstatat(fd_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
            return kindOfMode(status.st_mode);
        if (errno != ENOENT && errno != ENOTDIR)
            error = lastError();
        return EntryKind::absent;
    }

    std::unique_ptr<HeldFolder> openFolder(const std::filesystem::path& name,
                                           std::error_code& error) override
    {
        const int fd = openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            return std::make_unique<PosixFolder>(fd);
        // A link (ELOOP), anything but a folder, or gone.
        if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT)
            error = lastError();
        return nullptr;
    }

    std::vector<FolderEntry> list(std::error_code& error) override
    {
        std::vector<FolderEntry> entries;
        // The stream takes a descriptor of its own: this one stays held.
        const int copy = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        DIR* const folder = copy >= 0 ? fdopendir(copy) : nullptr;
        if (!folder) {
            error = lastError();
            if (copy >= 0)
                close(copy);
            return entries;
        }
        rewinddir(folder);
        for (;;) {
            errno = 0;
            const dirent* entry = readdir(folder);
            if (!entry) {
                if (errno != 0)
                    error = lastError();
                break;
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            EntryKind kind = EntryKind::file;
            if (entry->d_type == DT_DIR)
                kind = EntryKind::folder;
            else if (entry->d_type == DT_LNK)
                kind = EntryKind::link;
            else if (entry->d_type == DT_UNKNOWN) {
                std::error_code ignored;
                kind = kindOf(name, ignored);
                if (kind == EntryKind::absent)
                    continue;
            }
            entries.push_back(FolderEntry{name, kind});
        }
        closedir(folder);
        return entries;
    }

    void makeWritable() override
    {
        // Deleting entries needs write and search permission on the folder;
        // root has them regardless, its owner can grant them.
        struct stat status {};
        if (fstat(fd_, &status) == 0 && (status.st_mode & S_IRWXU) != S_IRWXU)
            fchmod(fd_, (status.st_mode & 07777) | S_IRWXU);
    }

    std::error_code remove(const std::filesystem::path& name) override
    {
        // unlinkat never follows a link; a folder (which it refuses) goes
        // only when empty.
        int done = unlinkat(fd_, name.c_str(), 0);
        if (done != 0 && errno == EISDIR)
            done = unlinkat(fd_, name.c_str(), AT_REMOVEDIR);
        if (done != 0 && errno != ENOENT)
            return lastError();
        return {};
    }

private:
    int fd_;
};

} // namespace

std::filesystem::path pathFromNarrow(const std::string& text)
{
    return std::filesystem::path(text);
}

std::string narrowText(const std::filesystem::path& path)
{
    return path.native();
}

std::string executablePath()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.native();
}

std::string errorMessage(const std::error_code& error)
{
    // strerror's texts: never empty, no trailing white space.
    return error.message();
}

std::unique_ptr<HeldFolder> openStartFolder(const std::filesystem::path& path, std::error_code& error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = lastError();
        return nullptr;
    }
    return std::make_unique<PosixFolder>(fd);
}
