#include <windows.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "file_replace.h"

bool syncFileToDisk(FILE* stream) { return std::fflush(stream) == 0 && _commit(_fileno(stream)) == 0; }

// The runtime's rename() refuses an existing target; MoveFileEx replaces it,
// and write-through returns only once the move is on the disk.
bool replaceFile(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists;
// a link (reparse point) is renamed itself.
bool moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return MoveFileExW(from.c_str(), to.c_str(), 0) != 0;
}

// The records are put in place with MOVEFILE_WRITE_THROUGH, which "does not
// return until the file is actually moved on the disk": nothing more to do.
bool syncFolderOf(const char* /*path*/) { return true; }

// FlushFileBuffers: "To flush all open files on a volume, call
// FlushFileBuffers with a handle to the volume. The caller must have
// administrative privileges." The service runs as LocalSystem. The volume
// is opened as \\.\X: from the path's volume mount point.
bool flushFileSystemOf(const char* path) {
    const int wideLength = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    if (wideLength <= 0) return false;
    std::wstring wide(static_cast<size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path, -1, wide.data(), wideLength);
    wchar_t mountPoint[MAX_PATH + 1] = {};
    if (!GetVolumePathNameW(wide.c_str(), mountPoint, MAX_PATH + 1)) return false;
    wchar_t volumeName[64] = {};
    if (!GetVolumeNameForVolumeMountPointW(mountPoint, volumeName, 64)) return false;
    // "\\?\Volume{...}\" names the volume's root; without the trailing
    // backslash it names the volume itself, which FlushFileBuffers wants.
    std::wstring volume = volumeName;
    if (!volume.empty() && volume.back() == L'\\') volume.pop_back();
    HANDLE handle = CreateFileW(volume.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool flushed = FlushFileBuffers(handle) != 0;
    CloseHandle(handle);
    return flushed;
}
