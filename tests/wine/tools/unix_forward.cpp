// Test stand-in for curl.exe, which a Wine prefix lacks: runs the Linux
// curl with the arguments given, Windows paths turned into Linux ones, and
// relays its standard output to this program's own, so that a pipe reader
// gets it. Installed into the prefix's system32 by the Wine tests.
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using SpawnFn = int(__cdecl*)(char* const argv[], int wait);
using UnixNameFn = char*(__cdecl*)(const wchar_t* dosName);

std::wstring widen(const char* text) {
    const int size = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring result(size > 0 ? size - 1 : 0, L'\0');
    if (size > 1) MultiByteToWideChar(CP_ACP, 0, text, -1, result.data(), size);
    return result;
}

std::string unixName(UnixNameFn toUnix, const std::wstring& dosName) {
    char* name = toUnix(dosName.c_str());
    if (name == nullptr) return {};
    std::string result(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

bool isDosPath(const std::string& arg) {
    return arg.size() >= 3 && std::isalpha(static_cast<unsigned char>(arg[0])) && arg[1] == ':' &&
           (arg[2] == '/' || arg[2] == '\\');
}

}  // namespace

int main(int argc, char** argv) {
    auto spawn = reinterpret_cast<SpawnFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "__wine_unix_spawnvp")));
    auto toUnix = reinterpret_cast<UnixNameFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (spawn == nullptr || toUnix == nullptr) {
        std::fputs("unix_forward: not running under Wine\n", stderr);
        return 127;
    }

    wchar_t self[MAX_PATH];
    const DWORD selfLength = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring selfPath(self, selfLength);
    const size_t slash = selfPath.find_last_of(L"\\/");
    const std::wstring folder = selfPath.substr(0, slash);
    std::vector<std::string> args;
    args.push_back("curl");
    {
        // Like curl for Windows, trust the CA bundle kept beside the program.
        const std::wstring bundle = folder + L"\\curl-ca-bundle.crt";
        if (GetFileAttributesW(bundle.c_str()) != INVALID_FILE_ATTRIBUTES) {
            args.push_back("--cacert");
            args.push_back(unixName(toUnix, bundle));
        }
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (isDosPath(arg)) arg = unixName(toUnix, widen(arg.c_str()));
        // curl's "@file" arguments (--header @<file>) name a file too.
        if (arg.size() > 1 && arg[0] == '@' && isDosPath(arg.substr(1)))
            arg = "@" + unixName(toUnix, widen(arg.c_str() + 1));
        args.push_back(arg);
    }

    // The Linux program's output goes to a file, then to our standard
    // output: a Windows pipe is no Linux descriptor.
    wchar_t tempFolder[MAX_PATH], tempFile[MAX_PATH];
    GetTempPathW(MAX_PATH, tempFolder);
    GetTempFileNameW(tempFolder, L"fwd", 0, tempFile);
    const std::string outPath = unixName(toUnix, tempFile);

    // The machine's proxy settings are no part of the prefix's network.
    // curl.exe ends with its process, when a job ends it; so
    // must the Linux program: it gets SIGKILL once this process dies (the
    // parent-death signal survives the exec of sh and of the program).
    std::vector<std::string> command = {
        "/usr/bin/setpriv",
        "--pdeathsig",
        "KILL",
        "/bin/sh",
        "-c",
        "out=$1; shift; unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY; exec \"$@\" </dev/null >\"$out\"",
        "sh",
        outPath};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> spawnArgs;
    for (std::string& part : command) spawnArgs.push_back(part.data());
    spawnArgs.push_back(nullptr);
    const int status = spawn(spawnArgs.data(), 1);

    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (FILE* relay = _wfopen(tempFile, L"rb")) {
        char chunk[8192];
        size_t got = 0;
        DWORD written = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, relay)) > 0)
            if (!WriteFile(out, chunk, static_cast<DWORD>(got), &written, nullptr)) break;
        std::fclose(relay);
    }
    DeleteFileW(tempFile);
    return status;
}
