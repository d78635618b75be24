#pragma once
// The Windows half's rules that tests check through a fake: which entries
// count as links, and the deletion of one entry over the Win32 calls it
// makes. Windows builds only.
#include <windows.h>

#include <string>
#include <system_error>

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

}  // namespace files::win
