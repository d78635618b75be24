#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "json.h"
#include "temp_dir.h"

namespace {

// Owns one parsed tree for a test.
struct Parsed {
    explicit Parsed(const char* text) : result(parseJson(text)) {}
    ~Parsed() {
        if (result.succeeded()) freeJsonValue(result.value());
    }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    const JsonValue& value() const { return result.as.value; }
    const JsonObject* object() const { return result.as.value.payload.object; }
    JsonResult result;
};

class CopyMemberText : public ::testing::Test {
protected:
    void SetUp() override { root.openTestLog(); }
    ProductRootFixture root;
};

}  // namespace

TEST(FindMember, ProbesFromTheHomeSlot) {
    Parsed reply("{\"version\":\"2.0.1\",\"url\":\"u\",\"filename\":\"p.zip\"}");
    ASSERT_TRUE(reply.result.succeeded());
    ASSERT_EQ(reply.object()->count, 3u);
    ASSERT_NE(reply.object()->slots[1], nullptr);
    EXPECT_STREQ(reply.object()->slots[1]->key, "url");  // home slot 0 is taken

    const JsonResult url = findMember(reply.object(), "url");
    ASSERT_TRUE(url.succeeded());
    EXPECT_EQ(url.value().kind, JsonKind::String);
    // A shallow copy: the very text of the tree.
    EXPECT_EQ(url.value().payload.text, reply.object()->slots[1]->value.payload.text);

    for (const char* key : {static_cast<const char*>(nullptr), "", "URL", "Version", "missing", "ur"}) {
        SCOPED_TRACE(key == nullptr ? "(null)" : key);
        const JsonResult miss = findMember(reply.object(), key);
        ASSERT_TRUE(miss.failed());
        EXPECT_EQ(miss.error(), JsonError::InvalidKey);
    }
}

TEST(FindMember, FirstOfEqualKeysAndEmptySlots) {
    Parsed duplicates("{\"a\":\"b\",\"a\":\"c\"}");
    ASSERT_TRUE(duplicates.result.succeeded());
    EXPECT_STREQ(findMember(duplicates.object(), "a").value().payload.text, "b");

    // Counted members that failed leave empty slots; lookups pass over them.
    Parsed gaps("{\"a\":1 ,\"b\":2,\"c\":3}");
    ASSERT_TRUE(gaps.result.succeeded());
    ASSERT_EQ(gaps.object()->count, 2u);
    EXPECT_EQ(gaps.object()->slots[0], nullptr);
    EXPECT_EQ(findMember(gaps.object(), "a").value().payload.number.value.integer, 1);
    EXPECT_TRUE(findMember(gaps.object(), "b").failed());
}

TEST_F(CopyMemberText, ReadsTheVersionFile) {
    Parsed file("{\"identifier\":\"abc\",\"version\":\"1.0\"}");
    ASSERT_TRUE(file.result.succeeded());
    char version[20] = "x";
    char identifier[200] = "x";
    EXPECT_TRUE(copyMemberText(file.value(), "version", version, sizeof version));
    EXPECT_TRUE(copyMemberText(file.value(), "identifier", identifier, sizeof identifier));
    EXPECT_STREQ(version, "1.0");
    EXPECT_STREQ(identifier, "abc");
    EXPECT_EQ(root.logText(), "");
}

TEST_F(CopyMemberText, CutsLongTextsSilently) {
    Parsed reply("{\"a\":\"abcdefghijklmnopqrstuvwxy\",\"b\":\"0123456789012345678\"}");
    ASSERT_TRUE(reply.result.succeeded());
    char field[20];
    std::memset(field, 'X', sizeof field);
    EXPECT_TRUE(copyMemberText(reply.value(), "a", field, sizeof field));
    EXPECT_STREQ(field, "abcdefghijklmnopqrs");
    EXPECT_TRUE(copyMemberText(reply.value(), "b", field, sizeof field));
    EXPECT_STREQ(field, "0123456789012345678");
    EXPECT_EQ(root.logText(), "");
}

TEST_F(CopyMemberText, FailuresLogOneLineAndLeaveTheField) {
    // Every member is counted but none is stored.
    Parsed hollow("{\"x\":{\"n\":null},\"version\":\"v\"}");
    Parsed mixed("{\"n\":12,\"o\":{\"k\":\"v\"},\"s\":\"text\"}");
    Parsed array("[\"version\"]");
    Parsed text("\"version\"");
    ASSERT_TRUE(hollow.result.succeeded() && mixed.result.succeeded() && array.result.succeeded() &&
                text.result.succeeded());

    struct Case {
        const JsonValue& value;
        const char* key;
        const char* line;
    };
    const Case cases[] = {
        {hollow.value(), "version", "ERROR: parsing json field \"version\": Invalid key\n"},
        {mixed.value(), "filename", "ERROR: parsing json field \"filename\": Invalid key\n"},
        {mixed.value(), "", "ERROR: parsing json field \"\": Invalid key\n"},
        {mixed.value(), nullptr, "ERROR: parsing json field \"(null)\": Invalid key\n"},
        // Never read another kind's payload as text.
        {mixed.value(), "n", "ERROR: parsing json field \"n\": Invalid type\n"},
        {mixed.value(), "o", "ERROR: parsing json field \"o\": Invalid type\n"},
        {array.value(), "version", "ERROR: parsing json field \"version\": Invalid type\n"},
        {text.value(), "version", "ERROR: parsing json field \"version\": Invalid type\n"},
    };
    std::string expectedLog;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        char field[20] = "untouched";
        EXPECT_FALSE(copyMemberText(c.value, c.key, field, sizeof field));
        EXPECT_STREQ(field, "untouched");
        expectedLog += c.line;
        EXPECT_EQ(root.logText(), expectedLog);
    }

    char field[20] = "";
    EXPECT_TRUE(copyMemberText(mixed.value(), "s", field, sizeof field));
    EXPECT_STREQ(field, "text");
}

TEST(ParseJsonObject, OnlyAnOutermostObjectPasses) {
    struct Case {
        const char* text;
        bool ok;
        JsonError error;
    };
    const Case cases[] = {
        {"{\"a\":\"b\"}", true, JsonError::Empty},
        {"[\"a\"]", false, JsonError::InvalidType},  // the array is released
        {"\"text\"", false, JsonError::InvalidType},
        {"12", false, JsonError::InvalidType},
        {"{}", false, JsonError::Empty},
        {" {\"a\":1}", false, JsonError::InvalidType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const JsonResult result = parseJsonObject(c.text);
        ASSERT_EQ(result.succeeded(), c.ok);
        if (result.succeeded()) {
            EXPECT_EQ(result.value().kind, JsonKind::Object);
            freeJsonValue(result.value());
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
    }
}
