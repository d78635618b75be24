// The judgement of bsdtar's long listing, line by line, and the whole check
// of real archives listed by bsdtar.
#include <gtest/gtest.h>

#include <string>

#include "package_check.h"

TEST(ListingLine, PlainFilesAndFoldersWithTheirNames) {
    const struct {
        const char* line;
        bool folder;
        uint64_t size;
        const char* name;
    } cases[] = {
        {"-rw-r--r--  0 0      0           5 Jan  1  2024 a.txt", false, 5, "a.txt"},
        {"drwxr-xr-x  0 0      0           0 Dec 13 21:48 lib/", true, 0, "lib/"},
        // Blanks inside and at the start of a name are the name's.
        {"-rw-------  0 0      0      100000 Dec 13 21:48 name with  blanks.txt", false, 100000, "name with  blanks.txt"},
        {"-rw-r--r--  0 0      0           1 Jan  1  1980  leading blank", false, 1, " leading blank"},
        // Windows' tar: day before month in some locales, owner names.
        {"-rw-r--r--  0 SYSTEM Administrators 12 13 Dez  2024 Zintrex Dodeda Capture.exe", false, 12,
         "Zintrex Dodeda Capture.exe"},
        {"-rw-r--r--  0 0      0           1 Jan  1  1980 ...hidden", false, 1, "...hidden"},
        {"-rw-r--r--  0 0      0           1 Jan  1  1980 a..b/c..", false, 1, "a..b/c.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ListedEntry entry;
        std::string reason;
        ASSERT_TRUE(judgeListingLine(c.line, entry, reason)) << reason;
        EXPECT_EQ(entry.isFolder, c.folder);
        EXPECT_EQ(entry.size, c.size);
        EXPECT_EQ(entry.name, c.name);
    }
}

TEST(ListingLine, RefusedEntries) {
    const struct {
        const char* line;
        const char* reason;
    } cases[] = {
        {"lrwxrwxrwx  0 0      0           0 Jan  1  1980 data -> /etc", "a symbolic link entry"},
        {"hrw-r--r--  0 0      0           0 Jan  1  1980 b link to a", "a hard link entry"},
        {"srwxrwxrwx  0 0      0           0 Jan  1  1980 sock", "an entry that is neither a file nor a folder"},
        {"crw-r--r--  0 0      0           0 Jan  1  1980 dev", "an entry that is neither a file nor a folder"},
        {"-rw-r--r--  0 0      0           1 Jan  1  1980 /etc/passwd", "an absolute entry"},
        {"-rw-r--r--  0 0      0           1 Jan  1  1980 \\\\server\\x", "an absolute entry"},
        {"-rw-r--r--  0 0      0           1 Jan  1  1980 C:/Windows/x.dll", "an entry with a colon in its name"},
        {"-rw-r--r--  0 0      0           1 Jan  1  1980 c:x.dll", "an entry with a colon in its name"},
        {"-rw-r--r--  0 0      0           1 Jan  1  1980 a.exe:stream", "an entry with a colon in its name"},
        {"-rw-r--r--  0 0      0           1 Jan  1  1980 ../x", "an entry with a \"..\" component"},
        {"-rw-r--r--  0 0      0           1 Jan  1  1980 a/../../x", "an entry with a \"..\" component"},
        {"-rw-r--r--  0 0      0           1 Jan  1  1980 a\\\\..\\\\..\\\\x", "an entry with a \"..\" component"},
        {"-rw-r--r--  0 0      0           1 Jan  1  1980 a/.. /x", "an entry with a \"..\" component"},
        {"-rw-r--r--  0 0      0           1 Jan  1  1980 a/...", "an entry with a \"..\" component"},
        {"-rw-r--r--  0 0      0           1 Jan  1  1980 tmp/swap-record.txt", "an entry inside the download folder"},
        {"drwxr-xr-x  0 0      0           0 Jan  1  1980 Tmp./", "an entry inside the download folder"},
        {"-rw-r--r--  0 0      0           1 Jan  1  1980 ", "an entry without a name"},
        {"-rw-r--r--  0 0      0           1 Jan  1  1980", "a listing line that cannot be read"},
        {"-rw-r--r--  0 0      0         1x2 Jan  1  1980 a", "a listing line that cannot be read"},
        {"-rw-r--r--  0 0      0 99999999999999999999999 Jan  1  1980 a", "a listing line that cannot be read"},
        {"tar: Error opening archive: Unrecognized archive format", "a listing line that cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ListedEntry entry;
        std::string reason;
        EXPECT_FALSE(judgeListingLine(c.line, entry, reason));
        EXPECT_EQ(reason, c.reason);
    }
}
