// Test tool: holds a file open as a scanner or an indexer does, without
// FILE_SHARE_DELETE, so that moving, replacing or deleting it fails until
// this program ends. `file_holder <path> [nowrite]`: "nowrite" leaves out
// write sharing too (a reader that keeps others from changing the file).
// A file that is not there yet is waited for: a scanner takes a new file as
// it appears. Prints "held" once it holds the file, then waits until ended.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: file_holder <path> [nowrite]\n", stderr);
        return 2;
    }
    const DWORD sharing =
        argc > 2 && std::strcmp(argv[2], "nowrite") == 0 ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
    const int size = MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, nullptr, 0);
    std::wstring path(size > 0 ? size - 1 : 0, L'\0');
    if (size > 1) MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, path.data(), size);
    for (;;) {
        const HANDLE handle =
            CreateFileW(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            std::puts("held");
            std::fflush(stdout);
            Sleep(INFINITE);
        }
        Sleep(20);
    }
}
