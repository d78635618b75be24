#pragma once
// The Windows half's rules that tests check through a fake: which entries
// count as links, and the deletion of one entry over the Win32 calls it
// makes. Windows builds only.
#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

#include "files.h"

namespace files::win {

// What an entry is from its attributes and, for a reparse point, its tag.
Kind kindOfAttributes(DWORD attributes, DWORD tag);

// The Win32 calls of a deletion: the real ones, or a fake that keeps
// Windows' documented rules in memory. Each failure leaves its code for
// lastError(), as the system does.
class DeletionCalls {
public:
    virtual ~DeletionCalls() = default;
    virtual DWORD getAttributes(const std::wstring& path) = 0;                   // GetFileAttributesW
    virtual bool setAttributes(const std::wstring& path, DWORD attributes) = 0;  // SetFileAttributesW
    // The number of names (hard links) of the file, from
    // GetFileInformationByHandle on a handle opened for its attributes
    // alone; 0 when it cannot be had.
    virtual DWORD linkCount(const std::wstring& path) = 0;
    // CreateFileW with DELETE access, every sharing mode,
    // FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS.
    virtual HANDLE openForDeletion(const std::wstring& path) = 0;
    // SetFileInformationByHandle(FileDispositionInfoEx) with these flags.
    virtual bool setDisposition(HANDLE handle, DWORD flags) = 0;
    virtual void closeHandle(HANDLE handle) = 0;
    virtual bool deleteFile(const std::wstring& path) = 0;       // DeleteFileW
    virtual bool removeDirectory(const std::wstring& path) = 0;  // RemoveDirectoryW
    virtual DWORD lastError() = 0;
};

// The system's own calls.
DeletionCalls& systemCalls();

// Removes the entry at the path itself (a file, a link, an empty folder);
// not there is no error.
std::error_code removeEntryAt(DeletionCalls& calls, const std::wstring& path);

// The Win32 calls of a flush: the real ones, or a fake that keeps Windows'
// documented rules (a volume's handle needs an administrator; a folder's
// handle flushes nothing of the files in it).
class FlushCalls {
public:
    virtual ~FlushCalls() = default;
    // GetVolumePathNameW: the mount point (drive root or mounted folder)
    // of the volume that holds the path, with its trailing backslash.
    virtual bool volumePathName(const std::wstring& path, std::wstring& mountPoint) = 0;
    // GetVolumeNameForVolumeMountPointW: "\\?\Volume{GUID}\".
    virtual bool volumeNameForMountPoint(const std::wstring& mountPoint, std::wstring& volumeName) = 0;
    // CreateFileW with GENERIC_WRITE, every sharing mode, OPEN_EXISTING and
    // these flags.
    virtual HANDLE openForFlush(const std::wstring& path, DWORD flags) = 0;
    virtual bool flushBuffers(HANDLE handle) = 0;  // FlushFileBuffers
    virtual void closeHandle(HANDLE handle) = 0;
    virtual DWORD lastError() = 0;
};

FlushCalls& systemFlushCalls();

// The volume that holds the folder, through its GUID path, whatever folder
// it is mounted on: every file's data and every name on it.
std::error_code flushVolumeWith(FlushCalls& calls, const std::wstring& folder);

// The volume, else each file's data and each folder's entries by its own
// handle; an error when neither covered everything.
std::error_code flushVolumeOrEachWith(FlushCalls& calls, const Path& folder, const std::vector<Path>& files,
                                      const std::vector<Path>& folders);

// Each file's data and each folder's entries by its own handle.
std::error_code flushEachWith(FlushCalls& calls, const std::vector<Path>& files, const std::vector<Path>& folders);

}  // namespace files::win
