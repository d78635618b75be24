/*
 * Writes and reads the small JSON record of identifier and version, and checks the parsed fields,
 * the failure flag, the bytes on disk and the log lines. Reading tests place a file at
 * configPath(), start from a preset LocalInfo and call readLocalInfo; writing tests call
 * writeLocalInfo and look at the file or read it back. The fixture opens a log in its own product
 * root, and log text accumulates within a test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "local_info.h"
#include "product_config.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The version "-1" is what remains after a read that finds no usable version, and the zeroed bytes
// leave identifier empty and failed at 0. Starting from it lets a test tell an untouched field
// from a parsed one.
LocalInfo presetInfo() {
    LocalInfo info;
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.version, "-1");
    return info;
}

LocalInfo makeInfo(const std::string& identifier, const std::string& version) {
    LocalInfo info = presetInfo();
    // snprintf cuts a value that is too long for its field and still ends it with a null.
    std::snprintf(info.identifier, sizeof info.identifier, "%s", identifier.c_str());
    std::snprintf(info.version, sizeof info.version, "%s", version.c_str());
    return info;
}

// The version file as the service reads it: text mode.
std::string readTextFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class LocalInfoStore : public ::testing::Test {
protected:
    void SetUp() override { root.openTestLog(); }
    ProductRootFixture root;
};

}  // namespace

struct ReadCase {
    const char* name;
    const char* content;  // null: no file
    const char* log;
    const char* version;
    const char* identifier;
    // Expected to be 1 when the text is not an object with a usable version. A missing file, an
    // empty file and a missing identifier leave it at 0.
    int failed;
};

// The version is parsed before the identifier: with {"identifier":"abc"} the error names the
// version, and the identifier stays empty although the file holds one. With {"version":"1.2.3"}
// the version is kept and the missing identifier costs one error line.
TEST_F(LocalInfoStore, ReadSituations) {
    // Longer than the version field: the first 19 of the 25 characters are kept, and the read does
    // not count as failed.
    const std::string v25 = "1234567890123456789012345";
    const std::string file25 = "{\"identifier\":\"abc\",\"version\":\"" + v25 + "\"}";
    const ReadCase cases[] = {
        {"no file", nullptr, "INFO: could not read LocalInfo from config or does not exist\n", "-1", "", 0},
        {"empty file", "", "INFO: read LocalConfig content\n", "-1", "", 0},
        {"not JSON", "hello",
         "INFO: read LocalConfig content\nERROR: parsing LocalInfo: Invalid type\n"
         "INFO: localInfo config - identifier: , version: -1\n",
         "-1", "", 1},
        {"version missing", "{\"identifier\":\"abc\"}",
         "INFO: read LocalConfig content\nERROR: parsing json field \"version\": Invalid key\n"
         "INFO: localInfo config - identifier: , version: -1\n",
         "-1", "", 1},
        {"identifier missing", "{\"version\":\"1.2.3\"}",
         "INFO: read LocalConfig content\nERROR: parsing json field \"identifier\": Invalid key\n"
         "INFO: localInfo config - identifier: , version: 1.2.3\n",
         "1.2.3", "", 0},
        {"both members", "{\"identifier\":\"abc\",\"version\":\"1.0\"}",
         "INFO: read LocalConfig content\nINFO: localInfo config - identifier: abc, version: 1.0\n", "1.0", "abc", 0},
        {"members reversed", "{\"version\":\"1.0\",\"identifier\":\"abc\"}",
         "INFO: read LocalConfig content\nINFO: localInfo config - identifier: abc, version: 1.0\n", "1.0", "abc", 0},
        {"line end after brace", "{\"identifier\":\"abc\",\"version\":\"1.0\"}\n",
         "INFO: read LocalConfig content\nINFO: localInfo config - identifier: abc, version: 1.0\n", "1.0", "abc", 0},
        {"other members ignored", "{\"x\":\"y\",\"identifier\":\"abc\",\"version\":\"1.0\"}",
         "INFO: read LocalConfig content\nINFO: localInfo config - identifier: abc, version: 1.0\n", "1.0", "abc", 0},
        {"empty object", "{}",
         "INFO: read LocalConfig content\nERROR: parsing LocalInfo: Empty\n"
         "INFO: localInfo config - identifier: , version: -1\n",
         "-1", "", 1},
        {"not an object", "[\"1.0\"]",
         "INFO: read LocalConfig content\nERROR: parsing LocalInfo: Invalid type\n"
         "INFO: localInfo config - identifier: , version: -1\n",
         "-1", "", 1},
        {"version not a string", "{\"identifier\":\"abc\",\"version\":2}",
         "INFO: read LocalConfig content\nERROR: parsing json field \"version\": Invalid type\n"
         "INFO: localInfo config - identifier: , version: -1\n",
         "-1", "", 1},
        {"control characters escaped in the log", "{\"identifier\":\"a\\nERROR: b\",\"version\":\"1.0\\r\"}",
         "INFO: read LocalConfig content\nINFO: localInfo config - identifier: a\\nERROR: b, version: 1.0\\r\n",
         "1.0\r", "a\nERROR: b", 0},
        {"25-character version", file25.c_str(),
         "INFO: read LocalConfig content\nINFO: localInfo config - identifier: abc, version: 1234567890123456789\n",
         "1234567890123456789", "abc", 0},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // The overload with an error code does not throw. Without the removal, a case with null
        // content could read the file of the case before it.
        fs::remove(configPath(), ignored);
        if (c.content != nullptr) writeFile(configPath(), c.content);
        const size_t logBefore = root.logText().size();

        LocalInfo info = presetInfo();
        readLocalInfo(info);

        EXPECT_EQ(root.logText().substr(logBefore), c.log);
        EXPECT_STREQ(info.version, c.version);
        EXPECT_STREQ(info.identifier, c.identifier);
        EXPECT_EQ(info.failed, c.failed);
    }
}

TEST_F(LocalInfoStore, LongFileIsReadWithinItsBuffer) {
    // Far beyond the 1999 characters kept: the object's members come first.
    writeFile(configPath(), "{\"identifier\":\"abc\",\"version\":\"1.0\"}" + std::string(5000, ' '));
    // The object takes 36 characters and the blanks bring the file to 5036, so a read that stops
    // at 1999 still holds the whole object.
    LocalInfo info = presetInfo();
    readLocalInfo(info);
    EXPECT_STREQ(info.version, "1.0");
    EXPECT_STREQ(info.identifier, "abc");
    EXPECT_EQ(info.failed, 0);
}

TEST_F(LocalInfoStore, WritesTheCompactObjectWithoutLineEnd) {
    writeLocalInfo(makeInfo("abc", "2.0.1"));
    const std::string content = readFile(configPath());
    EXPECT_EQ(content, "{\"identifier\":\"abc\",\"version\":\"2.0.1\"}");
    // The skeleton takes 30 characters, "abc" 3 and "2.0.1" 5. One more byte would be a line end.
    EXPECT_EQ(content.size(), 38u);
    // A write that succeeds logs nothing.
    EXPECT_EQ(root.logText(), "");
}

TEST_F(LocalInfoStore, RoundTripsEveryValue) {
    const struct {
        const char* identifier;
        const char* version;
        const char* file;  // null: not checked
    } cases[] = {
        {"abc", "1.0", "{\"identifier\":\"abc\",\"version\":\"1.0\"}"},
        {"", "1.0", nullptr},
        {"a\"b\\c", "1\"0", "{\"identifier\":\"a\\\"b\\\\c\",\"version\":\"1\\\"0\"}"},
        {"line\nfeed\r\ttab\b\f", "v\n1", "{\"identifier\":\"line\\nfeed\\r\\ttab\\b\\f\",\"version\":\"v\\n1\"}"},
        {"\x01\x7f\xc3\xa9", "1.0", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        writeLocalInfo(makeInfo(c.identifier, c.version));
        if (c.file != nullptr) {
            EXPECT_EQ(readTextFile(configPath()), c.file);
        }
        // A fresh preset for each case, so that a value left from the case before cannot pass for
        // a parsed one.
        LocalInfo info = presetInfo();
        readLocalInfo(info);
        EXPECT_STREQ(info.identifier, c.identifier);
        EXPECT_STREQ(info.version, c.version);
        EXPECT_EQ(info.failed, 0);
    }
    // Full fields, every character escaped: still one readable file.
    const std::string quotes199(199, '"');
    // Each quote and backslash doubles when escaped: 398 characters for the identifier and 38 for
    // the version, with the skeleton's 30 a file of 466, well below the 1999 that a read keeps.
    const std::string slashes19(19, '\\');
    writeLocalInfo(makeInfo(quotes199, slashes19));
    LocalInfo info = presetInfo();
    readLocalInfo(info);
    EXPECT_EQ(info.identifier, quotes199);
    EXPECT_EQ(info.version, slashes19);
}

// The new text is shorter than the old, so writing over it in place would leave a tail of the old
// file. The temporary file beside it must be gone after success.
TEST_F(LocalInfoStore, ReplacesAnExistingFileWhole) {
    writeFile(configPath(), "{\"identifier\":\"a-much-longer-old-identifier\",\"version\":\"0.9.9-old\"}");
    EXPECT_TRUE(writeLocalInfo(makeInfo("abc", "2.0.1")));
    EXPECT_EQ(readFile(configPath()), "{\"identifier\":\"abc\",\"version\":\"2.0.1\"}");
    EXPECT_FALSE(fs::exists(configPath() + ".tmp"));
    EXPECT_EQ(root.logText(), "");
}

TEST_F(LocalInfoStore, FailedWriteLeavesTheOldFile) {
    const std::string old = "{\"identifier\":\"abc\",\"version\":\"1.0\"}";
    writeFile(configPath(), old);

    // The temporary file cannot be made.
    // The writer says so: the update keeps its record and tries again.
    fs::create_directory(configPath() + ".tmp");
    // A folder already has the temporary file's name, so the write fails before the old file is
    // touched.
    EXPECT_FALSE(writeLocalInfo(makeInfo("abc", "2.0")));
    EXPECT_EQ(readFile(configPath()), old);
    EXPECT_EQ(root.logText(), "ERROR: could not write LocalInfo to config\n");
    fs::remove(configPath() + ".tmp");

    // The replacement fails: config.txt is a folder that holds something.
    fs::remove(configPath());
    fs::create_directories(fs::path(configPath()) / "keep");
    EXPECT_FALSE(writeLocalInfo(makeInfo("abc", "2.0")));
    EXPECT_TRUE(fs::is_directory(fs::path(configPath()) / "keep"));
    // Here the temporary file could be written and only the last step failed; the writer must take
    // it away again.
    EXPECT_FALSE(fs::exists(configPath() + ".tmp"));
    // One line from each of the two failures, as the log is not cleared in between.
    EXPECT_EQ(root.logText(),
              "ERROR: could not write LocalInfo to config\nERROR: could not write LocalInfo to config\n");
}
