// OvCleaner.exe run as a child process under Wine, with WINDIR, PUBLIC and
// APPDATA pointing into folder trees of the prefix: its lines as Windows
// prints them, with the separators as they stand.
#include <gtest/gtest.h>

// Windows 10 1809's declarations, for FILE_DISPOSITION_INFO_EX.
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0A000006
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct ToolRun {
    DWORD status = 0xFFFFFFFF;
    std::vector<std::string> lines;  // without their CR LF
    std::string output;              // standard output as it came
};

// Wine's own entry points for the Linux side of the prefix: a Unix
// symbolic link inside the prefix's drive is what Win32 then sees as a
// reparse point.
using SpawnFn = int(__cdecl*)(char* const argv[], int wait);
using UnixNameFn = char*(__cdecl*)(const wchar_t* dosName);

std::string unixName(const std::string& dosName) {
    const auto toUnix = reinterpret_cast<UnixNameFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (toUnix == nullptr) return {};
    const std::wstring wide = fs::path(dosName).wstring();
    char* name = toUnix(wide.c_str());
    if (name == nullptr) return {};
    std::string result(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// Runs a Linux program to its end; its exit status, or -1 when not under Wine.
int runUnix(std::vector<std::string> command) {
    const auto spawn = reinterpret_cast<SpawnFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "__wine_unix_spawnvp")));
    if (spawn == nullptr) return -1;
    std::vector<char*> argv;
    for (std::string& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    return spawn(argv.data(), 1);
}

// A Unix symbolic link at `at` (a Windows path) to `target` (a Windows path).
void unixLink(const std::string& target, const std::string& at) {
    fs::create_directories(fs::path(at).parent_path());
    ASSERT_EQ(runUnix({"/bin/ln", "-s", unixName(target), unixName(at)}), 0) << at;
}

fs::path ownFolder() {
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return fs::path(std::wstring(buffer, length)).parent_path();
}

// A tree with the tool installed as "Zintrex Orvanta\OvCleaner\OvCleaner.exe".
class Sandbox {
public:
    Sandbox() {
        fs::create_directories(at("Zintrex Orvanta\\OvCleaner"));
        fs::copy_file(ownFolder() / "OvCleaner.exe", at("Zintrex Orvanta\\OvCleaner\\OvCleaner.exe"));
        fs::create_directories(at("run"));
    }
    std::string at(const std::string& relative) const { return (dir_.path() / relative).string(); }
    bool has(const std::string& relative) const { return fs::exists(dir_.path() / relative); }
    std::string dir(const std::string& relative) const {
        fs::create_directories(at(relative));
        return at(relative);
    }

    // Runs the tool with exactly these variables (and SystemRoot).
    ToolRun run(const std::vector<std::string>& variables) const {
        std::string block;
        std::vector<std::string> all = variables;
        all.push_back("SystemRoot=C:\\windows");
        std::sort(all.begin(), all.end());  // Windows keeps the block sorted
        for (const std::string& entry : all) block += entry + '\0';
        block += '\0';

        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nul;
        startup.hStdOutput = writeEnd;
        startup.hStdError = nul;
        std::string exe = at("Zintrex Orvanta\\OvCleaner\\OvCleaner.exe");
        std::string commandLine = "\"" + exe + "\"";
        PROCESS_INFORMATION process{};
        ToolRun result;
        const BOOL started = CreateProcessA(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, block.data(),
                                            at("run").c_str(), &startup, &process);
        EXPECT_TRUE(started) << GetLastError();
        CloseHandle(writeEnd);
        CloseHandle(nul);
        char chunk[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0) result.output.append(chunk, got);
        CloseHandle(readEnd);
        if (!started) return result;
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &result.status);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);

        size_t start = 0;
        while (start < result.output.size()) {
            size_t end = result.output.find("\r\n", start);
            EXPECT_NE(end, std::string::npos) << "line not ended by CR LF: " << result.output.substr(start);
            if (end == std::string::npos) break;
            result.lines.push_back(result.output.substr(start, end - start));
            start = end + 2;
        }
        return result;
    }

    // Links go as links before the folder itself goes: the library's
    // removal would walk into them.
    ~Sandbox() { runUnix({"/bin/rm", "-rf", unixName(dir_.path().string())}); }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

private:
    TempDir dir_;
};

const char kData[] = "\\AppData\\Roaming\\Orvanta\\Pendrel";

std::string removing(const std::string& path) { return "Removing path " + path; }

// The system's own text for an error number (Windows and Wine word them
// differently).
std::string systemText(DWORD error) {
    char text[512] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                  sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) --length;
    return std::string(text, length);
}

// Whether this system deletes with POSIX semantics (Windows 10 1809 and
// later on NTFS). Wine 8 refuses FILE_DISPOSITION_INFO_EX altogether, so
// the tool takes the older way there; the rules behind the new one are then
// checked through a fake of the Win32 calls (tests/files).
bool posixDeletion() {
    TempDir dir;
    const std::wstring path = (dir.path() / "probe.txt").wstring();
    const HANDLE file = CreateFileW(path.c_str(), DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    FILE_DISPOSITION_INFO_EX disposition{};
    disposition.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                        FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    const bool done = SetFileInformationByHandle(file, FileDispositionInfoEx, &disposition, sizeof disposition);
    CloseHandle(file);
    return done;
}

}  // namespace

TEST(WinCleaner, NothingThereNothingPrinted) {
    Sandbox box;
    box.dir("Users\\Public");
    const ToolRun run = box.run({"WINDIR=" + box.at("Windows"), "PUBLIC=" + box.at("Users\\Public"),
                                 "APPDATA=" + box.at("Users\\demo\\AppData\\Roaming")});
    EXPECT_EQ(run.status, 0u);
    EXPECT_EQ(run.output, "");
}

TEST(WinCleaner, SystemProfileOfTheRealWindowsFolder) {
    // The prefix's own C:\Windows, as on a workstation.
    const std::string data = "C:\\Windows\\SysWOW64\\config\\systemprofile\\AppData\\Roaming\\Orvanta\\Pendrel";
    fs::create_directories(data + "\\cache");
    Sandbox box;
    box.dir("Zintrex Orvanta\\ZaDizariZoredezeDavadi\\plugins");
    const ToolRun run = box.run({"WINDIR=C:\\Windows"});
    EXPECT_EQ(run.status, 0u);
    EXPECT_EQ(run.lines,
              (std::vector<std::string>{
                  "Removing path C:\\Windows\\SysWOW64/config/systemprofile/AppData/Roaming\\Orvanta\\Pendrel",
                  removing(box.at("Zintrex Orvanta\\ZaDizariZoredezeDavadi"))}));
    EXPECT_FALSE(fs::exists(data));
    EXPECT_TRUE(fs::exists("C:\\Windows\\SysWOW64\\config\\systemprofile\\AppData\\Roaming\\Orvanta"));
    EXPECT_FALSE(box.has("Zintrex Orvanta\\ZaDizariZoredezeDavadi"));
}

TEST(WinCleaner, WindirWithATrailingBackslash) {
    Sandbox box;
    box.dir("Windows\\SysWOW64\\config\\systemprofile\\AppData\\Roaming\\Orvanta\\Pendrel");
    const ToolRun run = box.run({"WINDIR=" + box.at("Windows") + "\\"});
    EXPECT_EQ(run.lines,
              (std::vector<std::string>{
                  removing(box.at("Windows") + "\\SysWOW64/config/systemprofile/AppData/Roaming\\Orvanta\\Pendrel")}));
}

TEST(WinCleaner, EveryProfileOnceWhenPublicAndAppDataAgree) {
    Sandbox box;
    box.dir("Users\\Public");
    box.dir("Users\\demo" + std::string(kData) + "\\logs");
    box.dir("Users\\other" + std::string(kData));
    box.dir("Users\\empty\\AppData\\Roaming");
    const ToolRun run =
        box.run({"PUBLIC=" + box.at("Users\\Public"), "APPDATA=" + box.at("Users\\demo\\AppData\\Roaming")});
    EXPECT_EQ(run.status, 0u);
    std::vector<std::string> expected;
    for (const auto& entry : fs::directory_iterator(box.at("Users"))) {
        const std::string name = entry.path().filename().string();
        if (name == "demo" || name == "other") expected.push_back(removing(box.at("Users\\" + name + kData)));
    }
    EXPECT_EQ(run.lines, expected);
    EXPECT_FALSE(box.has("Users\\demo" + std::string(kData)));
    EXPECT_FALSE(box.has("Users\\other" + std::string(kData)));
    EXPECT_TRUE(box.has("Users\\demo\\AppData\\Roaming\\Orvanta"));
}

TEST(WinCleaner, AppDataWithATrailingSeparatorSweepsTheProfileItself) {
    Sandbox box;
    // Three parents of "...\demo\AppData\Roaming\" lead to "...\demo", whose
    // entries are then taken for profiles.
    box.dir("Users\\demo\\AppData" + std::string(kData));
    const ToolRun run = box.run({"APPDATA=" + box.at("Users\\demo\\AppData\\Roaming") + "\\"});
    EXPECT_EQ(run.lines, (std::vector<std::string>{removing(box.at("Users\\demo\\AppData") + kData)}));
}

TEST(WinCleaner, FileHeldOpenWithoutDeleteSharing) {
    Sandbox box;
    box.dir("Users\\Public");
    const std::string data = box.dir("Users\\demo" + std::string(kData));
    box.dir("Zintrex Orvanta\\ZaDizariZoredezeDavadi");
    writeFile(data + "\\recording.lock", "busy");
    // Files around the held one still go.
    writeFile(data + "\\a.txt", "before");
    fs::create_directories(data + "\\z");
    writeFile(data + "\\z\\after.txt", "after");
    // Another process (this one) keeps the file open, sharing read only.
    HANDLE held = CreateFileA((data + "\\recording.lock").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    const ToolRun run =
        box.run({"PUBLIC=" + box.at("Users\\Public"), "APPDATA=" + box.at("Users\\demo\\AppData\\Roaming")});
    CloseHandle(held);

    // The system's own text for ERROR_SHARING_VIOLATION (Windows and Wine
    // word it differently).
    char text[512] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  ERROR_SHARING_VIOLATION, 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) --length;
    ASSERT_GT(length, 0u);
    const std::string failed = "Can't remove path=" + data + ", message=" + std::string(text, length);
    // Step 3 reaches the same folder again and reports it again; then the
    // client folder still goes.
    EXPECT_EQ(run.lines, (std::vector<std::string>{removing(data), failed, removing(data), failed,
                                                   removing(box.at("Zintrex Orvanta\\ZaDizariZoredezeDavadi"))}));
    EXPECT_EQ(run.status, 0u);
    EXPECT_TRUE(fs::exists(data + "\\recording.lock"));
    EXPECT_FALSE(fs::exists(data + "\\a.txt"));
    EXPECT_FALSE(fs::exists(data + "\\z"));
    EXPECT_FALSE(box.has("Zintrex Orvanta\\ZaDizariZoredezeDavadi"));
}

// A program that holds a file with delete sharing (an indexer, a viewer)
// does not stop the removal: the file is deleted with POSIX semantics, so
// its name goes at once and so does its folder, where DeleteFileW would only
// mark it and leave the folder behind.
TEST(WinCleaner, FileHeldWithDeleteSharingGoesWithItsFolder) {
    if (!posixDeletion()) GTEST_SKIP() << "no POSIX deletion on this system (Wine 8)";
    Sandbox box;
    box.dir("Users\\Public");
    const std::string data = box.dir("Users\\demo" + std::string(kData));
    writeFile(data + "\\viewed.mp4", "recording");
    HANDLE held = CreateFileA((data + "\\viewed.mp4").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    const ToolRun run = box.run({"PUBLIC=" + box.at("Users\\Public")});
    const bool gone = !fs::exists(data);
    char first = 0;
    DWORD got = 0;
    // The holder still reads what it opened.
    EXPECT_TRUE(ReadFile(held, &first, 1, &got, nullptr));
    CloseHandle(held);

    EXPECT_EQ(run.lines, std::vector<std::string>{removing(data)});
    EXPECT_EQ(run.status, 0u);
    EXPECT_TRUE(gone);
    EXPECT_EQ(first, 'r');
}

// A read-only file at `kept`, outside the profiles, hard-linked into the
// data folder of a user's profile; returns that data folder.
std::string hardLinkReadOnlyInto(Sandbox& box, const std::string& kept) {
    writeFile(kept, "settings");
    EXPECT_TRUE(SetFileAttributesA(kept.c_str(), FILE_ATTRIBUTE_READONLY));
    box.dir("Users\\Public");
    const std::string data = box.dir("Users\\demo" + std::string(kData));
    EXPECT_TRUE(CreateHardLinkA((data + "\\linked.ini").c_str(), kept.c_str(), nullptr)) << GetLastError();
    return data;
}

// A read-only file whose owner hard-linked it in from outside the profile:
// the removal takes the name in the profile and leaves the file's read-only
// mark alone, which every other link to the file shares.
TEST(WinCleaner, ReadOnlyFileHardLinkedFromOutsideKeepsItsMark) {
    if (!posixDeletion()) GTEST_SKIP() << "no POSIX deletion on this system (Wine 8)";
    Sandbox box;
    TempDir outside;
    const std::string kept = (outside.path() / "system.ini").string();
    const std::string data = hardLinkReadOnlyInto(box, kept);

    const ToolRun run = box.run({"PUBLIC=" + box.at("Users\\Public")});

    EXPECT_EQ(run.lines, std::vector<std::string>{removing(data)});
    EXPECT_FALSE(fs::exists(data));
    const DWORD attributes = GetFileAttributesA(kept.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(readFile(kept), "settings");
    SetFileAttributesA(kept.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Where the system refuses the POSIX deletion (Wine 8; Windows 10 before
// 1809, FAT), a read-only file goes only once its mark is cleared, and the
// mark is the file's, seen through every link: with another link it is
// reported and left, its mark kept.
TEST(WinCleaner, WithoutPosixDeletionAReadOnlyFileWithAnotherLinkIsReportedAndKeepsItsMark) {
    if (posixDeletion()) GTEST_SKIP() << "POSIX deletion removes it with its mark untouched (see above)";
    Sandbox box;
    TempDir outside;
    const std::string kept = (outside.path() / "system.ini").string();
    const std::string data = hardLinkReadOnlyInto(box, kept);

    const ToolRun run = box.run({"PUBLIC=" + box.at("Users\\Public")});

    char text[512] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  ERROR_ACCESS_DENIED, 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) --length;
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             removing(data), "Can't remove path=" + data + ", message=" + std::string(text, length)}));
    EXPECT_EQ(readFile(data + "\\linked.ini"), "settings");
    for (const std::string& name : {kept, data + "\\linked.ini"}) {
        const DWORD attributes = GetFileAttributesA(name.c_str());
        ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY) << name;
    }
    SetFileAttributesA(kept.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(WinCleaner, NeverRemovesThroughALink) {
    // Unix links in the prefix, which Win32 sees as reparse points, into a
    // victim folder outside the sandbox. Wine cannot remove a link to a
    // folder (RemoveDirectory fails with 145): a "Can't remove" line for the
    // folder holding it is then fine; the link's target must stay. Links to
    // files are left to the Linux tests: Wine shows them as plain files, and
    // its DeleteFile removes their target, where Windows marks them as
    // reparse points and DeleteFile removes the link itself.
    struct Case {
        const char* name;
        std::string linkAt;   // in the sandbox
        std::string target;   // in the victim folder, which holds target\sentinel.txt
        std::string removed;  // the folder reported, if any
    };
    const std::string evil = "Users\\evil" + std::string(kData);
    const std::string client = "Zintrex Orvanta\\ZaDizariZoredezeDavadi";
    const Case cases[] = {
        {"a profile that is a link", "Users\\evil", "home", ""},
        {"AppData a link", "Users\\evil\\AppData", "home\\AppData", ""},
        {"Orvanta a link", "Users\\evil\\AppData\\Roaming\\Orvanta", "home\\AppData\\Roaming\\Orvanta", ""},
        {"Pendrel a link", evil, "home" + std::string(kData), ""},
        {"a folder link inside Pendrel", evil + "\\shared", "shared", evil},
        {"a link inside the client folder", client + "\\plugins", "plugins", client},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        TempDir victim;
        const std::string sentinel =
            (victim.path() / "home" / "AppData" / "Roaming" / "Orvanta" / "Pendrel" / "sentinel.txt").string();
        fs::create_directories(fs::path(sentinel).parent_path());
        writeFile(sentinel, "sentinel");
        fs::create_directories(victim.path() / "shared");
        writeFile(victim.path() / "shared" / "sentinel.txt", "sentinel");
        fs::create_directories(victim.path() / "plugins");
        writeFile(victim.path() / "plugins" / "sentinel.txt", "sentinel");
        box.dir("Users\\Public");
        box.dir("Users\\control" + std::string(kData) + "\\cache");
        box.dir("Zintrex Orvanta\\ZaDizariZoredezeDavadi");
        if (c.removed == evil) box.dir(evil + "\\cache");
        unixLink((victim.path() / c.target).string(), box.at(c.linkAt));
        ASSERT_NE(GetFileAttributesA(box.at(c.linkAt).c_str()), INVALID_FILE_ATTRIBUTES);

        const ToolRun run = box.run({"PUBLIC=" + box.at("Users\\Public")});

        const std::string evilLine = removing(box.at(evil));
        std::vector<std::string> expected;
        for (const auto& entry : fs::directory_iterator(box.at("Users"))) {
            const std::string name = entry.path().filename().string();
            if (name == "control") expected.push_back(removing(box.at("Users\\control" + std::string(kData))));
            if (name == "evil" && c.removed == evil) expected.push_back(evilLine);
        }
        expected.push_back(removing(box.at(client)));
        // Wine may fail on the folder link (and so on the folder holding it).
        std::vector<std::string> lines = run.lines;
        if (!c.removed.empty()) {
            const std::string failed =
                "Can't remove path=" + box.at(c.removed) + ", message=" + systemText(ERROR_DIR_NOT_EMPTY);
            lines.erase(std::remove(lines.begin(), lines.end(), failed), lines.end());
        }
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(run.status, 0u);
        EXPECT_FALSE(box.has("Users\\control" + std::string(kData)));
        for (const fs::path& kept : {fs::path(sentinel), victim.path() / "shared" / "sentinel.txt",
                                     victim.path() / "plugins" / "sentinel.txt"})
            EXPECT_EQ(readFile(kept), "sentinel") << kept.string();
    }
}

TEST(WinCleaner, ReadOnlyFileAndPathBeyondMaxPathGo) {
    Sandbox box;
    box.dir("Users\\Public");
    const std::string data = box.dir("Users\\demo" + std::string(kData));
    writeFile(data + "\\locked.txt", "read only");
    ASSERT_TRUE(SetFileAttributesA((data + "\\locked.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    // Folders below the data folder to well beyond MAX_PATH, made through
    // the \\?\ form.
    std::wstring deep = L"\\\\?\\" + fs::path(data).wstring();
    for (int level = 0; level < 8; ++level) {
        deep += L"\\" + std::wstring(60, static_cast<wchar_t>(L'a' + level));
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
    }
    const HANDLE file = CreateFileW((deep + L"\\last.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    ASSERT_GT(deep.size(), static_cast<size_t>(MAX_PATH) + 100);

    const ToolRun run = box.run({"PUBLIC=" + box.at("Users\\Public")});
    EXPECT_EQ(run.lines, std::vector<std::string>{removing(data)});
    EXPECT_EQ(run.status, 0u);
    EXPECT_FALSE(fs::exists(data));
    EXPECT_TRUE(box.has("Users\\demo\\AppData\\Roaming\\Orvanta"));
}
