// Test program run through the command runner: given handle values (in
// decimal) that its parent holds, prints for each "open <path>" when the
// value names a file in this process, else "none": a handle the runner let
// the command inherit shows up here under the same value. With "stdin" it
// instead reads its standard input and prints what the read gave.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "stdin") == 0) {
        char buffer[64];
        DWORD got = 0;
        const BOOL ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr);
        std::printf("read ok=%d bytes=%lu\n", ok ? 1 : 0, got);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[i], nullptr, 10)));
        wchar_t path[MAX_PATH * 2];
        const DWORD length = GetFileType(handle) == FILE_TYPE_DISK
                                 ? GetFinalPathNameByHandleW(handle, path, MAX_PATH * 2, FILE_NAME_NORMALIZED)
                                 : 0;
        if (length > 0 && length < MAX_PATH * 2) {
            std::printf("open %ls\n", path);
        } else {
            std::printf("none\n");
        }
    }
    return 0;
}
