#include <windows.h>
#include <io.h>

#include <cstdio>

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
