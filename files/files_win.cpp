// The file layer on Windows. Paths take the \\?\ form, which the system
// passes on as it stands: no MAX_PATH limit. An entry is looked at through
// its own attributes, so a reparse point is seen for what it is; a reparse
// point counts as a link only when it names another place.
// The declarations of Windows 10 1809, for FILE_DISPOSITION_INFO_EX and its
// flags; where the system is older, the call is refused and the removal
// falls back (see removePath).
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0A000006
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <cerrno>

#include "files_win.h"

namespace files {

namespace {

std::error_code lastError() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }

std::error_code errorOf(DWORD code) { return std::error_code(static_cast<int>(code), std::system_category()); }

bool notThere(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

std::wstring wideOf(const std::string& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int wide = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (wide <= 0) return {};
    std::wstring result(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(), wide);
    return result;
}

// IsReparseTagNameSurrogate: "Determines whether a reparse point tag
// corresponds to a file that is an alias for another named entity": symbolic
// links, junctions and mount points are; a cloud file's placeholder or a
// deduplicated file is not, and is the file or folder it stands for. A tag
// that cannot be read (0 is reserved) counts as a link: never followed.
bool isLink(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (tag == 0 || IsReparseTagNameSurrogate(tag));
}

}  // namespace

Kind win::kindOfAttributes(DWORD attributes, DWORD tag) {
    if (isLink(attributes, tag)) return Kind::link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::folder;
    return (attributes & FILE_ATTRIBUTE_DEVICE) ? Kind::other : Kind::file;
}

namespace {

using win::kindOfAttributes;

// WIN32_FIND_DATA.dwReserved0: "If the dwFileAttributes member includes the
// FILE_ATTRIBUTE_REPARSE_POINT attribute, this member specifies the reparse
// tag." The entry is found by its own name, so a link is not followed.
DWORD reparseTagOf(const std::wstring& path) {
    WIN32_FIND_DATAW data{};
    const HANDLE search = FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return 0;
    FindClose(search);
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
}

// GetFileAttributesW gives the attributes of a reparse point itself, not of
// its target; the tag is looked up only for a reparse point.
Kind kindAt(const std::wstring& path, std::error_code& error) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (!notThere(GetLastError())) error = lastError();
        return Kind::absent;
    }
    const DWORD tag = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? reparseTagOf(path) : 0;
    return kindOfAttributes(attributes, tag);
}

// The full path in the \\?\ form, which the system takes as it stands: no
// length limit, no "." or ".." and no forward slashes, so those go first.
std::wstring extendedPath(const std::wstring& given) {
    if (given.rfind(L"\\\\?\\", 0) == 0) return given;
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) return given;
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.assign(length, L'\0');
    }
    if (full.rfind(L"\\\\.\\", 0) == 0) return full;  // a device path stays as it is
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The length of the root of a \\?\ path ("\\?\C:\", "\\?\UNC\server\share\"),
// which keeps its separator.
size_t rootLength(const std::wstring& path) {
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        size_t at = path.find(L'\\', 8);
        if (at != std::wstring::npos) at = path.find(L'\\', at + 1);
        return at == std::wstring::npos ? path.size() : at + 1;
    }
    if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() >= 7 && path[5] == L':') return 7;
    return 0;
}

// Holds a folder: reading its entries counts as data access, so the share
// mode, which leaves out delete sharing, applies and nobody can rename or
// delete the folder (or put a link in its place) while it is held.
// FILE_FLAG_OPEN_REPARSE_POINT: "the reparse point is opened", not its
// target, when told not to follow.
HANDLE openFolderHandle(const std::wstring& path, bool followLinks) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
}

// The kind of what a handle is open on.
Kind kindOfHandle(HANDLE handle, std::error_code& error) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
        error = lastError();
        return Kind::absent;
    }
    return kindOfAttributes(info.FileAttributes, info.ReparseTag);
}

// Clears a folder's read-only mark, never on a reparse point (whose target
// must stay as it is). False when there was none to clear. On a file the
// mark belongs to the file, not to the name: "changes to that file's
// attributes propagate to all the hard links", so a removal clears it only
// where the system cannot delete without (the removal by name below).
bool clearReadOnly(win::DeletionCalls& calls, const std::wstring& path) {
    const DWORD attributes = calls.getAttributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return false;
    }
    return calls.setAttributes(path, attributes & ~FILE_ATTRIBUTE_READONLY);
}

// The removal of systems or file systems without POSIX deletion (Windows
// before 10 1809, FAT): a link to a folder, a junction and an empty folder
// go with RemoveDirectoryW, which never touches what a link points to;
// everything else with DeleteFileW ("If the path points to a symbolic link,
// the symbolic link is deleted, not the target"). A read-only file is
// refused with access denied until its mark goes. The mark belongs to the
// file, so it is cleared only where this name is the file's one name (a
// folder has no other): with more hard links, the others would show no
// mark "which isn't true", and the entry is reported instead. When the
// deletion still fails, the mark is put back.
std::error_code removeByName(win::DeletionCalls& calls, const std::wstring& path) {
    const DWORD attributes = calls.getAttributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = calls.lastError();
        return notThere(error) ? std::error_code() : errorOf(error);
    }
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const auto removeOnce = [&] { return folder ? calls.removeDirectory(path) : calls.deleteFile(path); };
    if (removeOnce()) return {};
    DWORD error = calls.lastError();
    if (error == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) &&
        !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (folder || calls.linkCount(path) == 1) &&
        calls.setAttributes(path, attributes & ~FILE_ATTRIBUTE_READONLY)) {
        if (removeOnce()) return {};
        error = calls.lastError();
        calls.setAttributes(path, attributes);
    }
    return notThere(error) ? std::error_code() : errorOf(error);
}

// Errors with which a system or file system refuses the POSIX deletion
// itself, rather than this entry.
bool refusesPosixDeletion(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_CALL_NOT_IMPLEMENTED;
}

class SystemCalls final : public win::DeletionCalls {
public:
    DWORD getAttributes(const std::wstring& path) override { return GetFileAttributesW(path.c_str()); }
    bool setAttributes(const std::wstring& path, DWORD attributes) override {
        return SetFileAttributesW(path.c_str(), attributes) != 0;
    }
    DWORD linkCount(const std::wstring& path) override {
        const HANDLE handle =
            CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return 0;
        BY_HANDLE_FILE_INFORMATION info{};
        const bool known = GetFileInformationByHandle(handle, &info) != 0;
        CloseHandle(handle);
        return known ? info.nNumberOfLinks : 0;
    }
    HANDLE openForDeletion(const std::wstring& path) override {
        return CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    }
    bool setDisposition(HANDLE handle, DWORD flags) override {
        FILE_DISPOSITION_INFO_EX disposition{};
        disposition.Flags = flags;
        return SetFileInformationByHandle(handle, FileDispositionInfoEx, &disposition, sizeof disposition) != 0;
    }
    void closeHandle(HANDLE handle) override { CloseHandle(handle); }
    bool deleteFile(const std::wstring& path) override { return DeleteFileW(path.c_str()) != 0; }
    bool removeDirectory(const std::wstring& path) override { return RemoveDirectoryW(path.c_str()) != 0; }
    DWORD lastError() override { return GetLastError(); }
};

}  // namespace

win::DeletionCalls& win::systemCalls() {
    static SystemCalls calls;
    return calls;
}

// The one deletion of an entry, through a handle on the entry itself
// (FILE_FLAG_OPEN_REPARSE_POINT: a link is opened, not its target), shared
// with every other opener so that a program that holds the file with delete
// sharing does not stop it. FILE_DISPOSITION_INFO_EX with
// FILE_DISPOSITION_FLAG_POSIX_SEMANTICS: "the link is removed from the
// visible namespace as soon as the POSIX delete handle has been closed",
// while other handles stay open, so its folder can go next, where
// DeleteFileW would only mark the file and leave it in the folder until the
// last handle closes; with
// FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE a read-only file goes
// without its mark being cleared, which would clear it for every hard link
// to the file. Where the system or file system refuses these flags (older
// Windows 10, FAT), the removal by name takes over.
std::error_code win::removeEntryAt(DeletionCalls& calls, const std::wstring& path) {
    const HANDLE handle = calls.openForDeletion(path);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = calls.lastError();
        if (notThere(error)) return {};
        // Refused by a file system without the right to ask for DELETE on
        // a read-only file: by name.
        return error == ERROR_ACCESS_DENIED ? removeByName(calls, path) : errorOf(error);
    }
    const bool done =
        calls.setDisposition(handle, FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                         FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE);
    const DWORD error = done ? ERROR_SUCCESS : calls.lastError();
    calls.closeHandle(handle);
    if (done) return {};
    if (refusesPosixDeletion(error)) return removeByName(calls, path);
    return notThere(error) ? std::error_code() : errorOf(error);
}

namespace {

class WinFolder final : public HeldFolder {
public:
    WinFolder(HANDLE handle, std::wstring path) : handle_(handle), path_(std::move(path)) {}
    ~WinFolder() override { CloseHandle(handle_); }
    WinFolder(const WinFolder&) = delete;
    WinFolder& operator=(const WinFolder&) = delete;

    Kind kindOf(const NativeText& name, std::error_code& error) override { return kindAt(childOf(name), error); }

    std::unique_ptr<HeldFolder> openFolder(const NativeText& name, std::error_code& error) override {
        const std::wstring path = childOf(name);
        // Asked by name first as well: Wine opens the target of a Unix
        // symbolic link even when told not to, but names the link a reparse
        // point here.
        if (kindAt(path, error) != Kind::folder) return nullptr;
        const HANDLE handle = openFolderHandle(path, false);
        if (handle == INVALID_HANDLE_VALUE) {
            if (!notThere(GetLastError())) error = lastError();
            return nullptr;
        }
        if (kindOfHandle(handle, error) != Kind::folder) {
            CloseHandle(handle);
            return nullptr;
        }
        return std::make_unique<WinFolder>(handle, path);
    }

    std::vector<FolderEntry> list(std::error_code& error) override {
        std::vector<FolderEntry> entries;
        WIN32_FIND_DATAW data{};
        // The find data holds each entry's attributes and reparse tag: no
        // entry is looked up on its own.
        const HANDLE search = FindFirstFileExW(childOf(L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                               nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (search == INVALID_HANDLE_VALUE) {
            if (GetLastError() != ERROR_FILE_NOT_FOUND) error = lastError();
            return entries;
        }
        do {
            const wchar_t* name = data.cFileName;
            if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) continue;
            const DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
            entries.push_back(FolderEntry{name, kindOfAttributes(data.dwFileAttributes, tag)});
        } while (FindNextFileW(search, &data));
        if (GetLastError() != ERROR_NO_MORE_FILES) error = lastError();
        FindClose(search);
        return entries;
    }

    void makeWritable() override {
        // RemoveDirectoryW refuses a read-only folder (the fallback's way).
        // A folder has no hard links.
        clearReadOnly(win::systemCalls(), path_);
    }

    std::error_code remove(const NativeText& name) override {
        return win::removeEntryAt(win::systemCalls(), childOf(name));
    }

private:
    std::wstring childOf(const NativeText& name) const {
        return !path_.empty() && path_.back() == L'\\' ? path_ + name : path_ + L'\\' + name;
    }

    HANDLE handle_;
    std::wstring path_;
};

class SystemFlushCalls final : public win::FlushCalls {
public:
    bool volumePathName(const std::wstring& path, std::wstring& mountPoint) override {
        std::wstring buffer(path.size() + MAX_PATH + 2, L'\0');
        if (!GetVolumePathNameW(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()))) return false;
        mountPoint = buffer.c_str();
        return true;
    }
    bool volumeNameForMountPoint(const std::wstring& mountPoint, std::wstring& volumeName) override {
        // "A string representation of a volume GUID path ... The maximum
        // buffer size is 50."
        wchar_t buffer[64] = {};
        if (!GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), buffer, 64)) return false;
        volumeName = buffer;
        return true;
    }
    // FlushFileBuffers needs "the GENERIC_WRITE access right".
    HANDLE openForFlush(const std::wstring& path, DWORD flags) override {
        return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    }
    bool flushBuffers(HANDLE handle) override { return FlushFileBuffers(handle) != FALSE; }
    void closeHandle(HANDLE handle) override { CloseHandle(handle); }
    DWORD lastError() override { return GetLastError(); }
};

std::error_code flushOpened(win::FlushCalls& calls, const std::wstring& path, DWORD flags) {
    const HANDLE handle = calls.openForFlush(path, flags);
    if (handle == INVALID_HANDLE_VALUE) return errorOf(calls.lastError());
    std::error_code error;
    if (!calls.flushBuffers(handle)) error = errorOf(calls.lastError());
    calls.closeHandle(handle);
    return error;
}

constexpr DWORD kFileFlushFlags = FILE_FLAG_OPEN_REPARSE_POINT;
// "You must set this flag to obtain a handle to a directory."
constexpr DWORD kFolderFlushFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

}  // namespace

win::FlushCalls& win::systemFlushCalls() {
    static SystemFlushCalls calls;
    return calls;
}

// FlushFileBuffers: "To flush all open files on a volume, call
// FlushFileBuffers with a handle to the volume. The caller must have
// administrative privileges." The volume is found by the mount point of the
// folder (a drive root or a mounted folder) and opened by its GUID path
// without the trailing backslash: with it, CreateFileW opens the volume's
// root folder, whose flush covers none of the files.
std::error_code win::flushVolumeWith(FlushCalls& calls, const std::wstring& folder) {
    std::wstring mountPoint;
    if (!calls.volumePathName(folder, mountPoint)) return errorOf(calls.lastError());
    if (mountPoint.empty() || mountPoint.back() != L'\\') mountPoint.push_back(L'\\');
    std::wstring volume;
    if (mountPoint.rfind(L"\\\\?\\Volume{", 0) == 0) {
        volume = mountPoint;
    } else {
        // The mount point as the documentation shows it ("X:\" or
        // "Y:\MountX\", with the trailing backslash); a share has none.
        std::wstring plain = mountPoint;
        if (plain.rfind(L"\\\\?\\", 0) == 0 && plain.rfind(L"\\\\?\\UNC\\", 0) != 0) plain = plain.substr(4);
        if (!calls.volumeNameForMountPoint(plain, volume)) return errorOf(calls.lastError());
    }
    while (!volume.empty() && volume.back() == L'\\') volume.pop_back();
    if (volume.empty()) return errorOf(ERROR_INVALID_NAME);
    return flushOpened(calls, volume, 0);
}

std::error_code win::flushVolumeOrEachWith(FlushCalls& calls, const Path& folder, const std::vector<Path>& files,
                                           const std::vector<Path>& folders) {
    if (!flushVolumeWith(calls, folder.native())) return {};
    return flushEachWith(calls, files, folders);
}

std::error_code win::flushEachWith(FlushCalls& calls, const std::vector<Path>& files,
                                   const std::vector<Path>& folders) {
    // Each by its own handle: a file's flush writes its data, a folder's its
    // entries, and nothing else.
    for (const Path& file : files) {
        if (const std::error_code error = flushOpened(calls, file.native(), kFileFlushFlags)) return error;
    }
    for (const Path& each : folders) {
        if (const std::error_code error = flushOpened(calls, each.native(), kFolderFlushFlags)) return error;
    }
    return {};
}

namespace {}  // namespace

Path Path::fromUtf8(const std::string& text) { return fromNative(wideOf(text)); }

Path Path::fromNative(const NativeText& text) {
    Path path;
    if (text.empty()) return path;
    std::wstring given = text;
    if (given.rfind(L"\\\\?\\", 0) != 0) {
        for (wchar_t& c : given) {
            if (c == L'/') c = L'\\';
        }
    }
    path.text_ = extendedPath(given);
    const size_t root = rootLength(path.text_);
    while (path.text_.size() > root && path.text_.size() > 1 && path.text_.back() == L'\\') path.text_.pop_back();
    return path;
}

std::string Path::utf8() const { return utf8Name(text_); }

Path Path::operator/(const std::string& relative) const {
    std::wstring tail = wideOf(relative);
    for (wchar_t& c : tail) {
        if (c == L'/') c = L'\\';
    }
    Path path = *this;
    if (tail.empty()) return path;
    path.text_ = !text_.empty() && text_.back() == L'\\' ? text_ + tail : text_ + L'\\' + tail;
    while (path.text_.size() > rootLength(path.text_) && path.text_.back() == L'\\') path.text_.pop_back();
    return path;
}

Path Path::child(const NativeText& name) const {
    Path path = *this;
    path.text_ = !text_.empty() && text_.back() == L'\\' ? text_ + name : text_ + L'\\' + name;
    return path;
}

Path Path::parent() const {
    const size_t root = rootLength(text_);
    const size_t slash = text_.rfind(L'\\');
    Path path = *this;
    if (slash == std::wstring::npos || text_.size() <= root) return path;
    path.text_ = text_.substr(0, slash + 1 <= root ? root : slash);
    return path;
}

NativeText Path::name() const {
    const size_t slash = text_.rfind(L'\\');
    if (slash == std::wstring::npos || text_.size() <= rootLength(text_)) return {};
    return text_.substr(slash + 1);
}

std::string utf8Name(const NativeText& name) {
    if (name.empty()) return {};
    const int size = static_cast<int>(name.size());
    const int narrow = WideCharToMultiByte(CP_UTF8, 0, name.data(), size, nullptr, 0, nullptr, nullptr);
    if (narrow <= 0) return std::string(name.size(), '?');
    std::string result(static_cast<size_t>(narrow), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name.data(), size, result.data(), narrow, nullptr, nullptr);
    return result;
}

NativeText nativeName(const std::string& name) { return wideOf(name); }

bool notFound(const std::error_code& error) {
    return error.category() == std::system_category() && notThere(static_cast<DWORD>(error.value()));
}

Kind statusOf(const Path& path, std::error_code& error) { return kindAt(path.native(), error); }

std::uint64_t sizeOf(const Path& path, std::error_code& error) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        error = lastError();
        return 0;
    }
    // The attributes of a reparse point itself: a link is not a file here.
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
        std::error_code kindError;
        if (kindAt(path.native(), kindError) != Kind::file) {
            error = errorOf(ERROR_FILE_NOT_FOUND);
            return 0;
        }
    }
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::error_code makeFolder(const Path& path) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return {};
    const std::error_code made = lastError();
    std::error_code error;
    if (made.value() == ERROR_ALREADY_EXISTS && statusOf(path, error) == Kind::folder) return {};
    return made;
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
// A rename acts on the name: a symbolic link or a junction is renamed
// itself, what it points to stays where it is.
std::error_code renameNoReplace(const Path& from, const Path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), 0)) return {};
    return lastError();
}

// A hard link is a second name of the file's own record: the name
// `existing` is not followed when it is a reparse point (the link is made to
// the reparse point itself), and only files, never folders, take one.
std::error_code hardLink(const Path& existing, const Path& link) {
    std::error_code error;
    if (statusOf(existing, error) != Kind::file) return error ? error : errorOf(ERROR_FILE_NOT_FOUND);
    if (CreateHardLinkW(link.c_str(), existing.c_str(), nullptr)) return {};
    return lastError();
}

// The folder's DACL, and whether it is protected from inheritance, given to
// the other folder; its owner stays the creator's (the service's), as for
// every folder the service makes. Set while `to` is empty: the system then
// has nothing to propagate below it.
std::error_code copyAccess(const Path& from, const Path& to) {
    std::error_code error;
    if (statusOf(from, error) != Kind::folder || statusOf(to, error) != Kind::folder) {
        return error ? error : errorOf(ERROR_DIRECTORY);
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD code = GetNamedSecurityInfoW(from.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                       nullptr, &descriptor);
    if (code != ERROR_SUCCESS) return errorOf(code);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) {
        const std::error_code failed = lastError();
        LocalFree(descriptor);
        return failed;
    }
    const SECURITY_INFORMATION which =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    std::wstring target = to.native();
    code = SetNamedSecurityInfoW(target.data(), SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
    return code == ERROR_SUCCESS ? std::error_code() : errorOf(code);
}

// MOVEFILE_WRITE_THROUGH covers only a move done as a copy and a delete
// ("the function does not return until the file has actually been moved on
// the disk"); a rename within one volume reaches the disk with the caller's
// flush of the folder or volume.
std::error_code renameReplace(const Path& from, const Path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    return lastError();
}

// _commit: "Flushes a file directly to disk", through FlushFileBuffers.
std::error_code flushStream(std::FILE* stream) {
    if (std::fflush(stream) != 0 || _commit(_fileno(stream)) != 0)
        return std::error_code(errno, std::generic_category());
    return {};
}

std::error_code resizeStream(std::FILE* stream, std::uint64_t size) {
    if (std::fflush(stream) != 0) return std::error_code(errno, std::generic_category());
    // _chsize_s takes 64-bit sizes, and returns the error itself.
    if (const errno_t failed = _chsize_s(_fileno(stream), static_cast<__int64>(size)))
        return std::error_code(failed, std::generic_category());
    return {};
}

std::error_code flushFile(const Path& path) {
    std::error_code error;
    if (statusOf(path, error) != Kind::file) return error ? error : errorOf(ERROR_FILE_NOT_FOUND);
    return flushOpened(win::systemFlushCalls(), path.native(), kFileFlushFlags);
}

std::error_code flushFolder(const Path& path) {
    std::error_code error;
    if (statusOf(path, error) != Kind::folder) return error ? error : errorOf(ERROR_PATH_NOT_FOUND);
    return flushOpened(win::systemFlushCalls(), path.native(), kFolderFlushFlags);
}

std::error_code flushVolume(const Path& folder) {
    return win::flushVolumeWith(win::systemFlushCalls(), folder.native());
}

std::error_code flushVolumeOrEach(const Path& folder, const std::vector<Path>& files, const std::vector<Path>& folders,
                                  std::error_code (*volume)(const Path& folder)) {
    if (!volume(folder)) return {};
    return win::flushEachWith(win::systemFlushCalls(), files, folders);
}

std::unique_ptr<HeldFolder> holdFolder(const Path& path, std::error_code& error) {
    const HANDLE handle = openFolderHandle(path.native(), true);
    if (handle == INVALID_HANDLE_VALUE) {
        error = lastError();
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        error = lastError();
    } else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = errorOf(ERROR_DIRECTORY);
    }
    if (error) {
        CloseHandle(handle);
        return nullptr;
    }
    return std::make_unique<WinFolder>(handle, path.native());
}

// _wopen with _O_NOINHERIT, then a stream on it: the system's msvcrt.dll
// may not take every mode letter that later runtimes do ("N" among them).
std::FILE* openFile(const Path& path, const char* mode) {
    const std::string letters = mode;
    const bool update = letters.find('+') != std::string::npos;
    int flags = _O_NOINHERIT | (letters.find('b') != std::string::npos ? _O_BINARY : _O_TEXT);
    switch (letters.empty() ? '\0' : letters[0]) {
        case 'r': flags |= update ? _O_RDWR : _O_RDONLY; break;
        case 'w': flags |= (update ? _O_RDWR : _O_WRONLY) | _O_CREAT | _O_TRUNC; break;
        case 'a': flags |= (update ? _O_RDWR : _O_WRONLY) | _O_CREAT | _O_APPEND; break;
        default: errno = EINVAL; return nullptr;
    }
    const int fd = _wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* stream = _fdopen(fd, mode);
    if (stream == nullptr) _close(fd);
    return stream;
}

// CREATE_NEW fails on any entry at the name, a link included: nothing is
// replaced or written through. The handle is not inheritable (no security
// attributes); readers such as a scanner may look while it is written.
std::FILE* createNewFile(const Path& path, bool /*executable*/, std::error_code& error) {
    const HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = lastError();
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        error = std::make_error_code(std::errc::too_many_files_open);
        CloseHandle(handle);
        DeleteFileW(path.c_str());
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr) {
        error = std::make_error_code(std::errc::too_many_files_open);
        _close(fd);
        DeleteFileW(path.c_str());
    }
    return stream;
}

}  // namespace files
