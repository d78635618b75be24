// The file layer on Linux: paths are bytes, a link is a symbolic link, and
// every name is looked up in its folder's descriptor without following it.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files.h"

namespace files {

namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

Kind kindOfMode(mode_t mode) {
    if (S_ISLNK(mode)) return Kind::link;
    if (S_ISDIR(mode)) return Kind::folder;
    return S_ISREG(mode) ? Kind::file : Kind::other;
}

// What the listing says of an entry, or absent when it does not say.
Kind kindOfType(unsigned char type) {
    switch (type) {
        case DT_REG: return Kind::file;
        case DT_DIR: return Kind::folder;
        case DT_LNK: return Kind::link;
        case DT_UNKNOWN: return Kind::absent;
        default: return Kind::other;
    }
}

class PosixFolder final : public HeldFolder {
public:
    explicit PosixFolder(int fd) : fd_(fd) {}
    ~PosixFolder() override { close(fd_); }
    PosixFolder(const PosixFolder&) = delete;
    PosixFolder& operator=(const PosixFolder&) = delete;

    Kind kindOf(const NativeText& name, std::error_code& error) override {
        struct stat status {};
        if (fstatat(fd_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return kindOfMode(status.st_mode);
        if (errno != ENOENT && errno != ENOTDIR) error = lastError();
        return Kind::absent;
    }

    std::unique_ptr<HeldFolder> openFolder(const NativeText& name, std::error_code& error) override {
        const int fd = openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return std::make_unique<PosixFolder>(fd);
        // A link (ELOOP), anything but a folder, or gone.
        if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) error = lastError();
        return nullptr;
    }

    std::vector<FolderEntry> list(std::error_code& error) override {
        std::vector<FolderEntry> entries;
        // The stream takes a descriptor of its own: this one stays held.
        const int copy = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        DIR* const folder = copy >= 0 ? fdopendir(copy) : nullptr;
        if (folder == nullptr) {
            error = lastError();
            if (copy >= 0) close(copy);
            return entries;
        }
        rewinddir(folder);
        for (;;) {
            errno = 0;
            const dirent* entry = readdir(folder);
            if (entry == nullptr) {
                if (errno != 0) error = lastError();
                break;
            }
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            // d_type says what the entry is on most file systems; only
            // where it does not is the entry looked up on its own.
            Kind kind = kindOfType(entry->d_type);
            if (kind == Kind::absent) {
                std::error_code ignored;
                kind = kindOf(name, ignored);
                if (kind == Kind::absent) continue;
            }
            entries.push_back(FolderEntry{name, kind});
        }
        closedir(folder);
        return entries;
    }

    void makeWritable() override {
        // Deleting entries needs write and search permission on the folder;
        // root has them regardless, its owner can grant them.
        struct stat status {};
        if (fstat(fd_, &status) == 0 && (status.st_mode & S_IRWXU) != S_IRWXU) {
            fchmod(fd_, (status.st_mode & 07777) | S_IRWXU);
        }
    }

    std::error_code remove(const NativeText& name) override {
        // unlinkat never follows a link; a folder (which it refuses) goes
        // only when empty.
        int done = unlinkat(fd_, name.c_str(), 0);
        if (done != 0 && errno == EISDIR) done = unlinkat(fd_, name.c_str(), AT_REMOVEDIR);
        if (done != 0 && errno != ENOENT) return lastError();
        return {};
    }

private:
    int fd_;
};

std::error_code syncOpened(const Path& path, int flags) {
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return lastError();
    std::error_code error;
    if (fsync(fd) != 0) error = lastError();
    close(fd);
    return error;
}

}  // namespace

Path Path::fromUtf8(const std::string& text) { return fromNative(text); }

Path Path::fromNative(const NativeText& text) {
    Path path;
    path.text_ = text;
    while (path.text_.size() > 1 && path.text_.back() == '/') path.text_.pop_back();
    return path;
}

std::string Path::utf8() const { return text_; }

Path Path::operator/(const std::string& relative) const {
    if (relative.empty()) return *this;
    return fromNative(text_.empty() || text_.back() == '/' ? text_ + relative : text_ + '/' + relative);
}

Path Path::child(const NativeText& name) const { return *this / name; }

Path Path::parent() const {
    const size_t slash = text_.rfind('/');
    if (slash == NativeText::npos) return fromNative(".");
    return fromNative(slash == 0 ? "/" : text_.substr(0, slash));
}

NativeText Path::name() const {
    const size_t slash = text_.rfind('/');
    return slash == NativeText::npos ? text_ : text_.substr(slash + 1);
}

std::string utf8Name(const NativeText& name) { return name; }

NativeText nativeName(const std::string& name) { return name; }

bool notFound(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

Kind statusOf(const Path& path, std::error_code& error) {
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0) return kindOfMode(status.st_mode);
    if (errno != ENOENT && errno != ENOTDIR) error = lastError();
    return Kind::absent;
}

std::uint64_t sizeOf(const Path& path, std::error_code& error) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        error = lastError();
        return 0;
    }
    if (!S_ISREG(status.st_mode)) {
        error = std::make_error_code(S_ISDIR(status.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
        return 0;
    }
    return static_cast<std::uint64_t>(status.st_size);
}

std::error_code makeFolder(const Path& path) {
    if (mkdir(path.c_str(), 0777) == 0) return {};
    const std::error_code made = lastError();
    std::error_code error;
    if (errno == EEXIST && statusOf(path, error) == Kind::folder) return {};
    return made;
}

std::error_code renameNoReplace(const Path& from, const Path& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    return lastError();
}

// Flags 0: a symbolic link at `existing` is linked itself, never followed.
std::error_code hardLink(const Path& existing, const Path& link) {
    if (linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link.c_str(), 0) == 0) return {};
    return lastError();
}

std::error_code copyAccess(const Path& from, const Path& to) {
    struct stat status {};
    if (lstat(from.c_str(), &status) != 0) return lastError();
    if (!S_ISDIR(status.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    struct stat now {};
    if (lstat(to.c_str(), &now) != 0) return lastError();
    if (!S_ISDIR(now.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    // The owner first: a change of owner may clear the set-id bits.
    if ((now.st_uid != status.st_uid || now.st_gid != status.st_gid) &&
        lchown(to.c_str(), status.st_uid, status.st_gid) != 0) {
        return lastError();
    }
    if (chmod(to.c_str(), status.st_mode & 07777) != 0) return lastError();
    return {};
}

// rename() replaces an existing target in one step.
std::error_code renameReplace(const Path& from, const Path& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return {};
    return lastError();
}

std::error_code flushStream(std::FILE* stream) {
    if (std::fflush(stream) != 0 || fsync(fileno(stream)) != 0) return lastError();
    return {};
}

std::error_code resizeStream(std::FILE* stream, std::uint64_t size) {
    if (std::fflush(stream) != 0 || ftruncate(fileno(stream), static_cast<off_t>(size)) != 0) return lastError();
    return {};
}

std::error_code flushFile(const Path& path) { return syncOpened(path, O_RDONLY); }

std::error_code flushFolder(const Path& path) { return syncOpened(path, O_RDONLY | O_DIRECTORY); }

// Far cheaper than a fsync of each of thousands of files: syncfs(2) writes
// out every file's data and every name of the file system at once.
std::error_code flushVolume(const Path& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return lastError();
    std::error_code error;
    if (syncfs(fd) != 0) error = lastError();
    close(fd);
    return error;
}

std::error_code flushVolumeOrEach(const Path& folder, const std::vector<Path>& files, const std::vector<Path>& folders,
                                  std::error_code (*volume)(const Path& folder)) {
    if (!volume(folder)) return {};
    for (const Path& file : files) {
        if (const std::error_code error = flushFile(file)) return error;
    }
    for (const Path& each : folders) {
        if (const std::error_code error = flushFolder(each)) return error;
    }
    return {};
}

std::unique_ptr<HeldFolder> holdFolder(const Path& path, std::error_code& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = lastError();
        return nullptr;
    }
    return std::make_unique<PosixFolder>(fd);
}

// "e": O_CLOEXEC, the handle is not inherited by a child process.
std::FILE* openFile(const Path& path, const char* mode) {
    return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

// "x": O_EXCL, which with O_CREAT never follows a link at the name; the
// mode then set exactly, whatever the umask.
std::FILE* createNewFile(const Path& path, bool executable, std::error_code& error) {
    std::FILE* stream = std::fopen(path.c_str(), "wbxe");
    if (stream == nullptr) {
        error = lastError();
        return nullptr;
    }
    if (fchmod(fileno(stream), executable ? 0755 : 0644) != 0) {
        error = lastError();
        std::fclose(stream);
        unlink(path.c_str());
        return nullptr;
    }
    return stream;
}

}  // namespace files
