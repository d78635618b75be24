// The file layer on real folders: the Linux build here, the Windows build
// under Wine, from the same tables. Wine differs from Windows where noted:
// it shows a Unix symbolic link to a folder as a reparse point (a link to a
// file as a plain file, so those cases are the Linux build's), it cannot
// delete a link to a folder (it opens the target), its MoveFileExW may move
// a folder link's target, and its DeleteFileW on a Unix link to a file
// deletes the target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "files.h"
#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

using files::Kind;
using files::Path;

namespace {

Path pathOf(const TempDir& dir) { return Path::fromNative(dir.path().native()); }

std::FILE* openFile(const Path& path, bool write) {
#ifdef _WIN32
    return _wfopen(path.c_str(), write ? L"wb" : L"rb");
#else
    return std::fopen(path.c_str(), write ? "wb" : "rb");
#endif
}

void put(const Path& path, const std::string& text) {
    std::FILE* file = openFile(path, true);
    ASSERT_NE(file, nullptr) << path.utf8();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

std::string get(const Path& path) {
    std::FILE* file = openFile(path, false);
    if (file == nullptr) return "<missing>";
    std::string text;
    char chunk[256];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    std::fclose(file);
    return text;
}

void makeReadOnly(const Path& path) {
#ifdef _WIN32
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY)) << GetLastError();
#else
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
#endif
}

#ifdef _WIN32
// Wine's own entry points: a Unix symbolic link in the prefix's drive is
// what Win32 then sees as a reparse point.
using SpawnFn = int(__cdecl*)(char* const argv[], int wait);
using UnixNameFn = char*(__cdecl*)(const wchar_t* dosName);

std::string unixName(const Path& path) {
    const auto toUnix = reinterpret_cast<UnixNameFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (toUnix == nullptr) return {};
    char* name = toUnix(path.c_str());
    if (name == nullptr) return {};
    std::string result(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}
#endif

// A symbolic link at `at` to the folder `target`.
bool makeFolderLink(const Path& target, const Path& at) {
#ifdef _WIN32
    const auto spawn = reinterpret_cast<SpawnFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "__wine_unix_spawnvp")));
    if (spawn == nullptr) {
        return CreateSymbolicLinkW(at.c_str(), target.c_str(),
                                   SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
    }
    std::vector<std::string> command = {"/bin/ln", "-s", unixName(target), unixName(at)};
    std::vector<char*> argv;
    for (std::string& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    return spawn(argv.data(), 1) == 0;
#else
    return symlink(target.c_str(), at.c_str()) == 0;
#endif
}

bool underWine();

// Removes a link left behind (under Wine, from the Linux side).
void dropLink(const Path& link) {
#ifdef _WIN32
    if (!underWine()) return;
    const auto spawn = reinterpret_cast<SpawnFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "__wine_unix_spawnvp")));
    std::vector<std::string> command = {"/bin/rm", "-f", unixName(link)};
    std::vector<char*> argv;
    for (std::string& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    spawn(argv.data(), 1);
#else
    (void)link;
#endif
}

bool underWine() {
#ifdef _WIN32
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// A tree to work on, and a folder outside it that a link may point to.
class FileLayer : public ::testing::Test {
protected:
    void SetUp() override {
        root = pathOf(dir) / "root";
        ASSERT_FALSE(files::makeFolders(pathOf(dir), "root/a/b"));
        put(root / "a/f.txt", "f");
        put(root / "a/b/g.txt", "g");
        target = pathOf(outside) / "target";
        ASSERT_FALSE(files::makeFolder(target));
        put(target / "sentinel.txt", "sentinel");
    }

    std::vector<std::string> walked(const Path& from) {
        std::vector<std::string> seen;
        const std::error_code error = files::walk(from, [&](const std::string& relative, Kind kind) {
            seen.push_back(relative + (kind == Kind::folder ? "/" : kind == Kind::link ? "@" : ""));
            return true;
        });
        EXPECT_FALSE(error) << error.message();
        std::sort(seen.begin(), seen.end());
        return seen;
    }

    TempDir dir;
    TempDir outside;
    Path root;
    Path target;
};

TEST_F(FileLayer, KindsWithoutFollowing) {
    std::error_code error;
    EXPECT_EQ(files::statusOf(root, error), Kind::folder);
    EXPECT_EQ(files::statusOf(root / "a/f.txt", error), Kind::file);
    EXPECT_EQ(files::statusOf(root / "none", error), Kind::absent);
    EXPECT_EQ(files::statusOf(root / "a/f.txt/below", error), Kind::absent);
    EXPECT_EQ(files::statusBelow(root, "a/b/g.txt", error), Kind::file);
    EXPECT_EQ(files::statusBelow(root, "a/none/g.txt", error), Kind::absent);
    EXPECT_NE(files::holdFolderBelow(root, "a/b", error), nullptr);
    EXPECT_EQ(files::holdFolderBelow(root, "a/f.txt", error), nullptr);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(walked(root), (std::vector<std::string>{"a/", "a/b/", "a/b/g.txt", "a/f.txt"}));
}

// A link at the start, on the way and as the last part: seen as a link,
// never entered, never removed through, moved as itself.
TEST_F(FileLayer, LinksAtEveryPosition) {
    struct Case {
        const char* name;
        std::string linkAt;             // below the temporary folder
        std::string through;            // a relative path below the temporary folder that passes the link
        std::vector<std::string> walk;  // of root, when root stays a folder
    };
    const Case cases[] = {
        {"the start", "start", "start/sentinel.txt", {}},
        {"on the way", "root/a/mid", "root/a/mid/sentinel.txt", {"a/", "a/b/", "a/b/g.txt", "a/f.txt", "a/mid@"}},
        {"the last part", "root/last", "root/last", {"a/", "a/b/", "a/b/g.txt", "a/f.txt", "last@"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const Path link = pathOf(dir) / c.linkAt;
        ASSERT_TRUE(makeFolderLink(target, link));
        std::error_code error;
        EXPECT_EQ(files::statusOf(link, error), Kind::link);
        EXPECT_EQ(files::statusBelow(pathOf(dir), c.through, error), Kind::link);
        EXPECT_FALSE(error) << error.message();

        // Nothing is made through the link.
        EXPECT_TRUE(files::makeFolders(pathOf(dir), c.linkAt + "/made"));
        EXPECT_EQ(files::statusOf(target / "made", error), Kind::absent);
        EXPECT_FALSE(error) << "made: " << error.message();
        // Nothing held through it.
        EXPECT_EQ(files::holdFolderBelow(pathOf(dir), c.linkAt + "/", error), nullptr);
        EXPECT_FALSE(error) << "held: " << error.message();
        if (!c.walk.empty()) {
            EXPECT_EQ(walked(root), c.walk);
        }

        // Moved as itself (Wine's MoveFileExW may move a folder link's
        // target instead).
        if (!underWine()) {
            const Path moved = link.parent().child(link.name() + files::NativeText(1, 'x'));
            ASSERT_FALSE(files::renameNoReplace(link, moved));
            EXPECT_EQ(files::statusOf(moved, error), Kind::link);
            EXPECT_EQ(get(target / "sentinel.txt"), "sentinel");
            ASSERT_FALSE(files::renameNoReplace(moved, link));
        }

        // Removed as itself, never through. Wine opens a folder link's
        // target when asked for the link, and so cannot remove it.
        const std::error_code removed = files::removeTree(c.linkAt == "start" ? link : root);
        EXPECT_EQ(get(target / "sentinel.txt"), "sentinel");
        if (!underWine()) {
            EXPECT_FALSE(removed) << removed.message();
            EXPECT_EQ(files::statusOf(link, error), Kind::absent);
        }
        EXPECT_FALSE(error) << error.message();
        // Whatever the removal left goes before the next case.
        dropLink(link);
        files::removeTree(root);
    }
}

#ifndef _WIN32
// A link to a file (Wine shows those as plain files).
TEST_F(FileLayer, FileLinkIsALink) {
    ASSERT_EQ(symlink((target / "sentinel.txt").c_str(), (root / "a/file-link").c_str()), 0);
    std::error_code error;
    EXPECT_EQ(files::statusOf(root / "a/file-link", error), Kind::link);
    EXPECT_FALSE(files::removeTree(root));
    EXPECT_EQ(get(target / "sentinel.txt"), "sentinel");
}
#endif

TEST_F(FileLayer, ReadOnlyEntriesGo) {
    makeReadOnly(root / "a/f.txt");
    makeReadOnly(root / "a/b/g.txt");
    makeReadOnly(root / "a/b");
    EXPECT_FALSE(files::removeTree(root));
    std::error_code error;
    EXPECT_EQ(files::statusOf(root, error), Kind::absent);
    EXPECT_FALSE(error);
}

TEST_F(FileLayer, PathBeyondMaxPath) {
    std::string deep = "a";
    for (int level = 0; level < 8; ++level) deep += "/" + std::string(60, static_cast<char>('c' + level));
    ASSERT_FALSE(files::makeFolders(root, deep));
    const Path file = root / (deep + "/last.txt");
    ASSERT_GT(file.native().size(), 300u);
    put(file, "deep");
    EXPECT_FALSE(files::flushFile(file));
    EXPECT_FALSE(files::flushFolder(file.parent()));
    EXPECT_FALSE(files::renameNoReplace(file, root / (deep + "/moved.txt")));
    EXPECT_EQ(get(root / (deep + "/moved.txt")), "deep");
    std::error_code error;
    EXPECT_EQ(files::statusBelow(root, deep + "/moved.txt", error), Kind::file);
    size_t entries = 0;
    EXPECT_FALSE(files::walk(root, [&](const std::string&, Kind) { return ++entries > 0; }));
    EXPECT_EQ(entries, 4u + 8u + 1u);
    EXPECT_FALSE(files::removeTree(root / "a"));
    EXPECT_EQ(files::statusOf(root / "a", error), Kind::absent);
}

TEST_F(FileLayer, MovesAndFlushes) {
    const Path f = root / "a/f.txt";
    const Path g = root / "a/b/g.txt";
    // Onto an existing name: refused, both files as they were.
    EXPECT_TRUE(files::renameNoReplace(f, g));
    EXPECT_EQ(get(f), "f");
    EXPECT_EQ(get(g), "g");
    // A folder onto an existing folder: refused as well.
    ASSERT_FALSE(files::makeFolder(root / "c"));
    EXPECT_TRUE(files::renameNoReplace(root / "a/b", root / "c"));
    // Replacing, for records.
    EXPECT_FALSE(files::renameReplace(f, g));
    EXPECT_EQ(get(g), "f");
    std::error_code error;
    EXPECT_EQ(files::statusOf(f, error), Kind::absent);
    // A flush of a file and of its folder; of something not there, an error.
    EXPECT_FALSE(files::flushFile(g));
    EXPECT_FALSE(files::flushFolder(g.parent()));
    EXPECT_TRUE(files::flushFile(f));
    EXPECT_TRUE(files::flushFolder(root / "none"));
#ifndef _WIN32
    EXPECT_FALSE(files::flushVolume(g.parent()));
#endif
    EXPECT_TRUE(files::flushVolume(root / "none"));
    // The volume, else each by its own handle (Wine opens no volume).
    EXPECT_FALSE(files::flushVolumeOrEach(g.parent(), {g}, {g.parent()}));
    // A folder that exists is made without an error; a file is not one.
    EXPECT_FALSE(files::makeFolder(root / "a"));
    EXPECT_TRUE(files::makeFolder(g));
    // Sizes of files only.
    EXPECT_EQ(files::sizeOf(g, error), 1u);
    EXPECT_FALSE(error);
    files::sizeOf(root / "a", error);
    EXPECT_TRUE(error);
    error.clear();
    // One entry alone: a folder only when empty.
    EXPECT_TRUE(files::removeOne(root / "a"));
    EXPECT_FALSE(files::removeOne(g));
    EXPECT_FALSE(files::removeOne(root / "a/b"));
    EXPECT_EQ(files::statusOf(root / "a/b", error), Kind::absent);
    // Not there: nothing to remove.
    EXPECT_FALSE(files::removeOne(root / "none"));
    EXPECT_FALSE(files::removeTree(root / "none"));
    EXPECT_FALSE(files::removeTree(root / "none/deeper"));
}

// The new build of an update: made whole beside the client folder with hard
// links, then swapped in by renaming whole folders.
TEST_F(FileLayer, HardLinksAccessAndWholeFolderRenames) {
    const Path f = root / "a/f.txt";
    const Path built = pathOf(dir) / "built";
    ASSERT_FALSE(files::makeFolder(built));
    EXPECT_FALSE(files::copyAccess(root, built));
    EXPECT_TRUE(files::copyAccess(f, built));
#ifndef _WIN32
    ASSERT_EQ(chmod(root.c_str(), 0750), 0);
    EXPECT_FALSE(files::copyAccess(root, built));
    struct stat status {};
    ASSERT_EQ(stat(built.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0750u);
#endif
    // A second name of the same file, not a copy: a change through one
    // name shows through the other.
    EXPECT_FALSE(files::hardLink(f, built / "f.txt"));
    put(f, "changed");
    EXPECT_EQ(get(built / "f.txt"), "changed");
    // Not onto an existing name, not of a folder, not of what is not there.
    EXPECT_TRUE(files::hardLink(f, built / "f.txt"));
    EXPECT_TRUE(files::hardLink(root / "a", built / "a"));
    EXPECT_TRUE(files::hardLink(root / "none", built / "none"));
    // The two renames of a swap: the folder aside, the other into its place.
    const Path aside = pathOf(dir) / "aside";
    EXPECT_FALSE(files::renameNoReplace(root, aside));
    EXPECT_FALSE(files::renameNoReplace(built, root));
    EXPECT_EQ(get(root / "f.txt"), "changed");
    EXPECT_EQ(get(aside / "a/b/g.txt"), "g");
    // The set-aside name's file goes; the other name keeps the data.
    EXPECT_FALSE(files::removeOne(aside / "a/f.txt"));
    EXPECT_EQ(get(root / "f.txt"), "changed");
}

TEST_F(FileLayer, ARemovalStopsWhenItsStepSaysSo) {
    for (int i = 0; i < 20; ++i) put(root / ("a/b/n" + std::to_string(i)), "n");
    int steps = 0;
    const std::error_code stopped = files::removeTree(root, [&steps] { return ++steps < 5; });
    EXPECT_EQ(stopped, std::make_error_code(std::errc::operation_canceled));
    EXPECT_EQ(steps, 5);
    std::error_code error;
    EXPECT_EQ(files::statusOf(root, error), Kind::folder);
    steps = 0;
    EXPECT_FALSE(files::removeTree(root, [&steps] { return ++steps > 0; }));
    EXPECT_EQ(steps, 20);  // 22 files and 3 folders, 5 of them gone already
    EXPECT_EQ(files::statusOf(root, error), Kind::absent);
}

TEST(FilePath, PartsOfAPath) {
    const Path base = Path::fromUtf8("/tmp/x");
    const Path below = base / "a/b.txt";
    EXPECT_EQ(below.parent().parent(), base);
    EXPECT_EQ(files::utf8Name(below.name()), "b.txt");
    EXPECT_EQ(base / "", base);
#ifdef _WIN32
    // Full and in the \\?\ form, "/" made "\", "." and ".." resolved once.
    EXPECT_EQ(Path::fromUtf8("C:/x/./y/../z/").utf8(), "\\\\?\\C:\\x\\z");
    EXPECT_EQ(Path::fromUtf8("C:/").parent().utf8(), "\\\\?\\C:\\");
    EXPECT_EQ((Path::fromUtf8("C:/") / "a").utf8(), "\\\\?\\C:\\a");
    EXPECT_EQ((Path::fromUtf8("C:/") / "a").parent().utf8(), "\\\\?\\C:\\");
    EXPECT_EQ(Path::fromUtf8("\\\\server\\share\\a").utf8(), "\\\\?\\UNC\\server\\share\\a");
    EXPECT_EQ(Path::fromUtf8("C:/\xc3\xa9t\xc3\xa9").name(), L"\u00e9t\u00e9");
#else
    EXPECT_EQ(Path::fromUtf8("/tmp/x/").utf8(), "/tmp/x");
    EXPECT_EQ(Path::fromUtf8("/").parent().utf8(), "/");
#endif
}

}  // namespace
