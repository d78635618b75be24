// The Windows half's rules where Wine cannot show them: Wine 8 refuses
// FILE_DISPOSITION_INFO_EX altogether (so under it the removal always takes
// the older way), and it makes no reparse points but Unix symbolic links.
// The deletion runs here over a fake of its Win32 calls that keeps
// Windows' documented rules; which reparse points are links, from a table
// of attributes and tags.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "files_win.h"

using files::Kind;

namespace {

// One file or folder; the names that are hard links to a file share it, and
// so share its attributes ("changes to that file's attributes propagate to
// all the hard links").
struct FakeFile {
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    int heldSharingDelete = 0;     // handles of other programs with FILE_SHARE_DELETE
    bool heldExclusively = false;  // a handle of another program without it
    bool heldOnceOpened = false;   // another program opens it so once the deletion has begun
};

class FakeCalls final : public files::win::DeletionCalls {
public:
    bool posixDeletion = true;      // false: a system before Windows 10 1809, or FAT
    bool linkCountUnknown = false;  // the file's information cannot be had

    std::shared_ptr<FakeFile> add(const std::wstring& path, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
        auto file = std::make_shared<FakeFile>();
        file->attributes = attributes;
        names[path] = file;
        return file;
    }
    bool has(const std::wstring& path) const { return names.count(path) != 0; }

    DWORD getAttributes(const std::wstring& path) override {
        const auto file = find(path);
        return file ? file->attributes : fail<DWORD>(ERROR_FILE_NOT_FOUND, INVALID_FILE_ATTRIBUTES);
    }
    bool setAttributes(const std::wstring& path, DWORD attributes) override {
        const auto file = find(path);
        if (!file) return fail(ERROR_FILE_NOT_FOUND, false);
        file->attributes = (file->attributes & FILE_ATTRIBUTE_DIRECTORY) | attributes;
        return true;
    }
    DWORD linkCount(const std::wstring& path) override {
        const auto file = find(path);
        if (!file) return fail<DWORD>(ERROR_FILE_NOT_FOUND, 0);
        if (linkCountUnknown) return fail<DWORD>(ERROR_INVALID_FUNCTION, 0);
        DWORD count = 0;
        for (const auto& [name, other] : names) count += other == file ? 1 : 0;
        return count;
    }
    HANDLE openForDeletion(const std::wstring& path) override {
        const auto file = find(path);
        if (!file) return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
        // Another program's handle without FILE_SHARE_DELETE.
        if (file->heldExclusively) return fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
        file->heldExclusively = file->heldOnceOpened;
        handles[++lastHandle] = path;
        return reinterpret_cast<HANDLE>(static_cast<intptr_t>(lastHandle));
    }
    bool setDisposition(HANDLE handle, DWORD flags) override {
        const std::wstring path = handles.at(static_cast<int>(reinterpret_cast<intptr_t>(handle)));
        const auto file = find(path);
        if (!posixDeletion) return fail(ERROR_INVALID_PARAMETER, false);
        if (!(flags & FILE_DISPOSITION_FLAG_DELETE) || !(flags & FILE_DISPOSITION_FLAG_POSIX_SEMANTICS)) {
            ADD_FAILURE() << "the deletion asks for less than POSIX semantics";
            return fail(ERROR_INVALID_PARAMETER, false);
        }
        if ((file->attributes & FILE_ATTRIBUTE_READONLY) &&
            !(flags & FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE)) {
            return fail(ERROR_ACCESS_DENIED, false);
        }
        if (hasEntries(path)) return fail(ERROR_DIR_NOT_EMPTY, false);
        // The name goes when this handle closes, whoever else holds the file.
        posixDeleted.insert(path);
        return true;
    }
    void closeHandle(HANDLE handle) override {
        const int number = static_cast<int>(reinterpret_cast<intptr_t>(handle));
        const std::wstring path = handles.at(number);
        handles.erase(number);
        if (posixDeleted.erase(path) != 0) names.erase(path);
    }
    bool deleteFile(const std::wstring& path) override {
        const auto file = find(path);
        if (!file) return fail(ERROR_FILE_NOT_FOUND, false);
        if (file->attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) {
            return fail(ERROR_ACCESS_DENIED, false);
        }
        if (file->heldExclusively) return fail(ERROR_SHARING_VIOLATION, false);
        // Held with delete sharing: only marked, the name stays until the
        // last handle closes.
        if (file->heldSharingDelete == 0) names.erase(path);
        return true;
    }
    bool removeDirectory(const std::wstring& path) override {
        const auto file = find(path);
        if (!file) return fail(ERROR_FILE_NOT_FOUND, false);
        if (file->attributes & FILE_ATTRIBUTE_READONLY) return fail(ERROR_ACCESS_DENIED, false);
        if (hasEntries(path)) return fail(ERROR_DIR_NOT_EMPTY, false);
        names.erase(path);
        return true;
    }
    DWORD lastError() override { return error_; }

    std::map<std::wstring, std::shared_ptr<FakeFile>> names;
    std::map<int, std::wstring> handles;
    std::set<std::wstring> posixDeleted;  // names whose handle deletes them on closing

private:
    template <class T>
    T fail(DWORD error, T value) {
        error_ = error;
        return value;
    }
    std::shared_ptr<FakeFile> find(const std::wstring& path) const {
        const auto at = names.find(path);
        return at == names.end() ? nullptr : at->second;
    }
    bool hasEntries(const std::wstring& folder) const {
        const auto next = names.upper_bound(folder + L"\\");
        return next != names.end() && next->first.rfind(folder + L"\\", 0) == 0;
    }

    int lastHandle = 0;
    DWORD error_ = ERROR_SUCCESS;
};

const std::wstring kData = L"\\\\?\\C:\\Users\\demo\\Pendrel";

TEST(WinDeletion, AFileHeldWithDeleteSharingGoesAndSoDoesItsFolder) {
    FakeCalls calls;
    calls.add(kData, FILE_ATTRIBUTE_DIRECTORY);
    calls.add(kData + L"\\viewed.mp4")->heldSharingDelete = 1;
    EXPECT_FALSE(files::win::removeEntryAt(calls, kData + L"\\viewed.mp4"));
    EXPECT_FALSE(calls.has(kData + L"\\viewed.mp4"));
    EXPECT_FALSE(files::win::removeEntryAt(calls, kData));
    EXPECT_FALSE(calls.has(kData));
    EXPECT_TRUE(calls.handles.empty());
}

TEST(WinDeletion, AReadOnlyFileGoesWithoutLosingItsMarkForItsOtherLinks) {
    FakeCalls calls;
    calls.add(kData, FILE_ATTRIBUTE_DIRECTORY);
    const auto file = calls.add(L"\\\\?\\C:\\Windows\\system.ini", FILE_ATTRIBUTE_READONLY);
    calls.names[kData + L"\\linked.ini"] = file;  // the owner's hard link
    EXPECT_FALSE(files::win::removeEntryAt(calls, kData + L"\\linked.ini"));
    EXPECT_FALSE(calls.has(kData + L"\\linked.ini"));
    EXPECT_TRUE(calls.has(L"\\\\?\\C:\\Windows\\system.ini"));
    EXPECT_EQ(file->attributes, static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
}

// Where the system refuses the POSIX deletion, the older way still removes
// what it can: a read-only file (its mark cleared first), an empty folder;
// a file held with delete sharing is only marked, so its folder stays.
TEST(WinDeletion, WithoutPosixDeletionTheOlderWayTakesOver) {
    FakeCalls calls;
    calls.posixDeletion = false;
    calls.add(kData, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
    calls.add(kData + L"\\locked.txt", FILE_ATTRIBUTE_READONLY);
    calls.add(kData + L"\\empty", FILE_ATTRIBUTE_DIRECTORY);
    calls.add(kData + L"\\viewed.mp4")->heldSharingDelete = 1;
    EXPECT_FALSE(files::win::removeEntryAt(calls, kData + L"\\locked.txt"));
    EXPECT_FALSE(calls.has(kData + L"\\locked.txt"));
    EXPECT_FALSE(files::win::removeEntryAt(calls, kData + L"\\empty"));
    EXPECT_FALSE(calls.has(kData + L"\\empty"));
    EXPECT_FALSE(files::win::removeEntryAt(calls, kData + L"\\viewed.mp4"));
    EXPECT_TRUE(calls.has(kData + L"\\viewed.mp4"));
    calls.setAttributes(kData, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(files::win::removeEntryAt(calls, kData).value(), ERROR_DIR_NOT_EMPTY);
    EXPECT_TRUE(calls.handles.empty());
}

// The older way clears a read-only mark only on a file's one name, and puts
// it back when the deletion still fails: the mark is the file's, seen
// through every hard link.
TEST(WinDeletion, WithoutPosixDeletionAReadOnlyMarkIsClearedOnlyWhereItGoesWithTheFile) {
    struct Case {
        const char* name;
        bool secondLink;
        bool heldOnceOpened;
        bool linkCountUnknown;
        DWORD error;  // 0: removed
    };
    const Case cases[] = {
        {"one name: cleared and removed", false, false, false, 0},
        {"another hard link: reported, the mark kept", true, false, false, ERROR_ACCESS_DENIED},
        {"the links cannot be counted: reported, the mark kept", false, false, true, ERROR_ACCESS_DENIED},
        {"one name, then held: the retry fails and the mark is back", false, true, false, ERROR_SHARING_VIOLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCalls calls;
        calls.posixDeletion = false;
        calls.linkCountUnknown = c.linkCountUnknown;
        calls.add(kData, FILE_ATTRIBUTE_DIRECTORY);
        const auto file = calls.add(kData + L"\\settings.ini", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
        file->heldOnceOpened = c.heldOnceOpened;
        if (c.secondLink) calls.names[L"\\\\?\\C:\\Users\\other\\settings.ini"] = file;
        EXPECT_EQ(files::win::removeEntryAt(calls, kData + L"\\settings.ini").value(), static_cast<int>(c.error));
        EXPECT_EQ(calls.has(kData + L"\\settings.ini"), c.error != 0);
        if (c.error != 0) {
            EXPECT_EQ(file->attributes, static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
        }
        EXPECT_TRUE(calls.handles.empty());
    }
    // A read-only folder that still holds an entry keeps its mark too.
    FakeCalls calls;
    calls.posixDeletion = false;
    calls.add(kData, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
    calls.add(kData + L"\\a.txt");
    EXPECT_EQ(files::win::removeEntryAt(calls, kData).value(), ERROR_DIR_NOT_EMPTY);
    EXPECT_EQ(calls.getAttributes(kData), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
}

TEST(WinDeletion, RefusalsAndAbsence) {
    for (const bool posix : {true, false}) {
        SCOPED_TRACE(posix ? "POSIX deletion" : "the older way");
        FakeCalls calls;
        calls.posixDeletion = posix;
        calls.add(kData, FILE_ATTRIBUTE_DIRECTORY);
        calls.add(kData + L"\\recording.lock")->heldExclusively = true;
        calls.add(kData + L"\\full", FILE_ATTRIBUTE_DIRECTORY);
        calls.add(kData + L"\\full\\a.txt");
        EXPECT_EQ(files::win::removeEntryAt(calls, kData + L"\\recording.lock").value(), ERROR_SHARING_VIOLATION);
        EXPECT_TRUE(calls.has(kData + L"\\recording.lock"));
        EXPECT_EQ(files::win::removeEntryAt(calls, kData + L"\\full").value(), ERROR_DIR_NOT_EMPTY);
        EXPECT_TRUE(calls.has(kData + L"\\full\\a.txt"));
        EXPECT_FALSE(files::win::removeEntryAt(calls, kData + L"\\none"));
        EXPECT_TRUE(calls.handles.empty());
    }
}

// Only a reparse point that names another place is a link; a cloud file's
// placeholder or a deduplicated file is the file or folder it stands for.
TEST(WinReparsePoints, OnlyNameSurrogatesAreLinks) {
    constexpr DWORD reparse = FILE_ATTRIBUTE_REPARSE_POINT;
    constexpr DWORD folder = FILE_ATTRIBUTE_DIRECTORY;
    struct Case {
        const char* name;
        DWORD attributes;
        DWORD tag;
        Kind kind;
    };
    const Case cases[] = {
        {"a plain file", FILE_ATTRIBUTE_ARCHIVE, 0, Kind::file},
        {"a read-only file", FILE_ATTRIBUTE_READONLY, 0, Kind::file},
        {"a plain folder", folder, 0, Kind::folder},
        {"a junction", folder | reparse, IO_REPARSE_TAG_MOUNT_POINT, Kind::link},
        {"a symbolic link to a folder", folder | reparse, IO_REPARSE_TAG_SYMLINK, Kind::link},
        {"a symbolic link to a file", reparse, IO_REPARSE_TAG_SYMLINK, Kind::link},
        {"a reparse point whose tag is unknown (0)", folder | reparse, 0, Kind::link},
        {"a cloud file placeholder", reparse | FILE_ATTRIBUTE_OFFLINE, IO_REPARSE_TAG_CLOUD_6, Kind::file},
        {"a cloud folder placeholder", folder | reparse, IO_REPARSE_TAG_CLOUD, Kind::folder},
        {"a deduplicated file", reparse, IO_REPARSE_TAG_DEDUP, Kind::file},
        {"a single-instance file", reparse, IO_REPARSE_TAG_SIS, Kind::file},
        {"an app execution alias", reparse, IO_REPARSE_TAG_APPEXECLINK, Kind::file},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(files::win::kindOfAttributes(c.attributes, c.tag), c.kind) << c.name;
    }
}

}  // namespace

namespace {

// A volume, by its GUID path and the folder it is mounted on.
struct FakeVolume {
    std::wstring guidPath;    // "\\?\Volume{...}\"
    std::wstring mountPoint;  // "C:\" or "C:\Mounts\Data\"
};

// The flush calls by Windows' documented rules, over a model of what is on
// the disk: tar wrote and closed the staged files, so their data and the
// entries of their folders are not there yet.
// - GetVolumeNameForVolumeMountPointW takes a mount point with its trailing
//   backslash; a share has none.
// - The volume's GUID path without the trailing backslash opens the volume
//   (an administrator only); with it, the volume's root folder.
// - A folder opens only with FILE_FLAG_BACKUP_SEMANTICS.
// - FlushFileBuffers on a volume handle writes everything on the volume; on
//   a file handle that file's data; on a folder handle that folder's
//   entries and nothing of the files tar closed.
class FakeFlushCalls final : public files::win::FlushCalls {
public:
    bool administrator = true;
    std::vector<FakeVolume> volumes;
    std::set<std::wstring> files, folders, held;
    std::set<std::wstring> unwrittenData, unwrittenEntries;
    int opens = 0;

    bool volumePathName(const std::wstring& path, std::wstring& mountPoint) override {
        const bool extended = path.rfind(L"\\\\?\\", 0) == 0;
        const std::wstring plain = extended ? path.substr(4) : path;
        const FakeVolume* best = volumeOf(plain);
        if (best == nullptr) return fail(ERROR_PATH_NOT_FOUND, false);
        mountPoint = (extended ? L"\\\\?\\" : L"") + best->mountPoint;
        return true;
    }
    bool volumeNameForMountPoint(const std::wstring& mountPoint, std::wstring& volumeName) override {
        if (mountPoint.empty() || mountPoint.back() != L'\\') return fail(ERROR_INVALID_NAME, false);
        for (const FakeVolume& volume : volumes) {
            if (volume.mountPoint == mountPoint) {
                volumeName = volume.guidPath;
                return true;
            }
        }
        return fail(ERROR_INVALID_PARAMETER, false);
    }
    HANDLE openForFlush(const std::wstring& path, DWORD flags) override {
        ++opens;
        for (const FakeVolume& volume : volumes) {
            if (path + L"\\" == volume.guidPath) {
                if (!administrator) return fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
                return handle(L"volume " + volume.mountPoint);
            }
            if (path == volume.guidPath) {
                if (!(flags & FILE_FLAG_BACKUP_SEMANTICS)) return fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
                return handle(L"folder \\\\?\\" + volume.mountPoint.substr(0, volume.mountPoint.size() - 1));
            }
        }
        if (held.count(path)) return fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
        if (files.count(path)) return handle(L"file " + path);
        if (folders.count(path)) {
            if (!(flags & FILE_FLAG_BACKUP_SEMANTICS)) return fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
            return handle(L"folder " + path);
        }
        return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
    bool flushBuffers(HANDLE h) override {
        const std::wstring what = handles.at(static_cast<int>(reinterpret_cast<intptr_t>(h)));
        const size_t blank = what.find(L' ');
        const std::wstring kind = what.substr(0, blank), path = what.substr(blank + 1);
        if (kind == L"volume") {
            for (auto* set : {&unwrittenData, &unwrittenEntries}) {
                for (auto it = set->begin(); it != set->end();) {
                    const FakeVolume* on = volumeOf(it->substr(4));
                    it = on != nullptr && on->mountPoint == path ? set->erase(it) : std::next(it);
                }
            }
        } else if (kind == L"file") {
            unwrittenData.erase(path);
        } else {
            unwrittenEntries.erase(path);
        }
        return true;
    }
    void closeHandle(HANDLE h) override { handles.erase(static_cast<int>(reinterpret_cast<intptr_t>(h))); }
    DWORD lastError() override { return error; }

    std::map<int, std::wstring> handles;

private:
    // The volume mounted deepest on the way to the path ("C:\..." form).
    const FakeVolume* volumeOf(const std::wstring& plain) const {
        const FakeVolume* best = nullptr;
        for (const FakeVolume& volume : volumes) {
            const std::wstring& mount = volume.mountPoint;
            const bool below = (plain + L"\\").rfind(mount, 0) == 0;
            if (below && (best == nullptr || mount.size() > best->mountPoint.size())) best = &volume;
        }
        return best;
    }
    HANDLE handle(const std::wstring& what) {
        handles[++last] = what;
        return reinterpret_cast<HANDLE>(static_cast<intptr_t>(last));
    }
    template <class T>
    T fail(DWORD code, T value) {
        error = code;
        return value;
    }
    DWORD error = 0;
    int last = 0;
};

}  // namespace

TEST(WinFlush, WhatTheSwapNeedsReachesTheDiskOrTheFlushSaysItDidNot) {
    struct Case {
        const char* what;
        std::wstring client;  // the client folder, \\?\ form
        bool administrator;
        bool aFileHeld;
        bool succeeds;
        bool volumeAlone;  // one open: the volume's
    };
    const std::wstring onC = L"\\\\?\\C:\\Program Files (x86)\\Zintrex Orvanta\\ZaDizariZoredezeDavadi";
    const std::wstring mounted = L"\\\\?\\C:\\Mounts\\Data\\Zintrex Orvanta\\ZaDizariZoredezeDavadi";
    const std::wstring share = L"\\\\?\\UNC\\server\\share\\ZaDizariZoredezeDavadi";
    const Case cases[] = {
        {"drive root", onC, true, false, true, true},
        {"mounted folder", mounted, true, false, true, true},
        {"refused volume: each file and folder", onC, false, false, true, false},
        {"refused volume and a file held", onC, false, true, false, false},
        {"a share: no volume to open", share, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFlushCalls calls;
        calls.administrator = c.administrator;
        calls.volumes = {{L"\\\\?\\Volume{c0c0c0c0-0000-0000-0000-000000000001}\\", L"C:\\"},
                         {L"\\\\?\\Volume{d0d0d0d0-0000-0000-0000-000000000002}\\", L"C:\\Mounts\\Data\\"}};
        const std::wstring download = c.client + L"\\tmp";
        const std::wstring staging = download + L"\\staging";
        const std::vector<std::wstring> stagedFiles = {staging + L"\\Zintrex Dodeda Capture.exe",
                                                       staging + L"\\lib\\a.dll"};
        const std::vector<std::wstring> stagedFolders = {download, staging, staging + L"\\lib"};
        for (const std::wstring& file : stagedFiles) {
            calls.files.insert(file);
            calls.unwrittenData.insert(file);
        }
        for (const std::wstring& folder : stagedFolders) {
            calls.folders.insert(folder);
            calls.unwrittenEntries.insert(folder);
        }
        if (c.aFileHeld) calls.held.insert(stagedFiles.back());

        std::vector<files::Path> filePaths, folderPaths;
        for (const std::wstring& file : stagedFiles) filePaths.push_back(files::Path::fromNative(file));
        for (const std::wstring& folder : stagedFolders) folderPaths.push_back(files::Path::fromNative(folder));
        const std::error_code error =
            files::win::flushVolumeOrEachWith(calls, files::Path::fromNative(download), filePaths, folderPaths);
        EXPECT_EQ(!error, c.succeeds) << error.message();
        if (!error) {
            // Nothing passed off: what the swap needs is on the disk.
            EXPECT_TRUE(calls.unwrittenData.empty());
            EXPECT_TRUE(calls.unwrittenEntries.empty());
        }
        if (c.volumeAlone) {
            EXPECT_EQ(calls.opens, 1);
        }
        EXPECT_TRUE(calls.handles.empty());
    }
}

TEST(WinFlush, AVolumeAloneIsNeverAFolderHandle) {
    // Refused, the volume's flush says so: a flush of the root folder (its
    // GUID path with the backslash) or of the folder itself is no
    // substitute.
    FakeFlushCalls calls;
    calls.administrator = false;
    calls.volumes = {{L"\\\\?\\Volume{d0d0d0d0-0000-0000-0000-000000000002}\\", L"C:\\Mounts\\Data\\"}};
    const std::wstring folder = L"\\\\?\\C:\\Mounts\\Data\\Client\\tmp";
    calls.folders.insert(folder);
    EXPECT_TRUE(files::win::flushVolumeWith(calls, folder));
    calls.administrator = true;
    EXPECT_FALSE(files::win::flushVolumeWith(calls, folder));
}
