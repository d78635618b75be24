#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "json.h"
#include "json_internal.h"
#include "json_render.h"

namespace {

struct ParseCase {
    const char* input;
    const char* expected;  // renderJson of the tree, or "!<error text>"
};

void expectParses(const std::vector<ParseCase>& cases) {
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(std::string("input: ") + c.input);
        EXPECT_EQ(parseAndRender(c.input), c.expected);
    }
}

}  // namespace

TEST(JsonErrorText, GivesTheTextOfEachCode) {
    EXPECT_STREQ(jsonErrorText(JsonError::Empty), "Empty");
    EXPECT_STREQ(jsonErrorText(JsonError::InvalidType), "Invalid type");
    EXPECT_STREQ(jsonErrorText(JsonError::InvalidKey), "Invalid key");
    EXPECT_STREQ(jsonErrorText(JsonError::InvalidValue), "Invalid value");
    EXPECT_STREQ(jsonErrorText(static_cast<JsonError>(4)), "Unknown error");
    EXPECT_STREQ(jsonErrorText(static_cast<JsonError>(-1)), "Unknown error");
}

TEST(FreeJsonValue, ReleasesOnlyWhatIsOwned) {
    JsonValue number{};
    number.kind = JsonKind::Number;
    freeJsonValue(number);
    JsonValue flag{};
    flag.kind = JsonKind::Boolean;
    flag.payload.flag = 1;
    freeJsonValue(flag);
    freeJsonObject(nullptr);
    freeJsonArray(nullptr);

    // Records without slots or elements: only the record goes (the leak
    // checker sees the rest).
    auto* object = static_cast<JsonObject*>(std::malloc(sizeof(JsonObject)));
    *object = JsonObject{0, nullptr};
    freeJsonObject(object);
    auto* array = static_cast<JsonArray*>(std::malloc(sizeof(JsonArray)));
    *array = JsonArray{0, nullptr};
    freeJsonArray(array);
}

TEST(HashKey, SignedBytesTimes32) {
    EXPECT_EQ(hashKey(""), 0u);
    EXPECT_EQ(hashKey("a"), 97u);
    EXPECT_EQ(hashKey("ab"), 3202u);
    EXPECT_EQ(hashKey("version"), 130213950030u);
    EXPECT_EQ(hashKey("identifier"), 3807902683148562u);
    EXPECT_EQ(hashKey("url"), 123564u);
    EXPECT_EQ(hashKey("filename"), 3621169697285u);
    EXPECT_EQ(hashKey("\xC3\xA9"), UINT64_MAX - 2038u);  // 2^64 - 2039
}

TEST(ParseJson, TopLevel) {
    EXPECT_EQ(parseJson(nullptr).error(), JsonError::Empty);
    EXPECT_TRUE(parseJson(nullptr).failed());
    expectParses({
        {"", "!Empty"},
        {" {\"a\":\"b\"}", "!Invalid type"},
        {"\n[1]", "!Invalid type"},
        {"}", "!Invalid type"},
        {",", "!Invalid type"},
        {"{\"a\":\"b\"}\n", "{a:\"b\"}"},
        {"{\"a\":\"b\"}xyz{", "{a:\"b\"}"},
        {"{}", "!Empty"},
        {"[]", "!Empty"},
        {"\"\"", "!Empty"},
        {"null", "!Empty"},
        {"n", "!Empty"},
        {"tx", "true"},
        {"fals", "false"},
        {"t", "true"},
        {"12ab", "12"},
    });
}

TEST(ParseJson, Numbers) {
    expectParses({
        {"1.5", "1.5d"},
        {"-0.25e2", "-25d"},
        {"1e5", "1"},
        {"-", "0"},
        {"+", "0"},
        {".", "0d"},
        {"e", "0"},
        {"-2147483648", "-2147483648"},
        {"2147483647", "2147483647"},
        {"2147483648", "!Invalid value"},
        {"-2147483649", "!Invalid value"},
        {"99999999999999999999", "!Invalid value"},
        {"1.0e999", "!Invalid value"},
        {"1.5.2", "1.5d"},
        // The conversion leaves the cursor inside the run; the array walk
        // goes on from there.
        {"[1e5]", "[1,5]"},
        {"[1.5.2]", "[1.5d,2]"},
        {"[-,3]", "[0,3]"},
        {"[2147483648,7]", "[7]"},
    });
}

TEST(ParseJson, Strings) {
    expectParses({
        {"\"a\\tb\"", "\"a\tb\""},
        {"\"\\n\\\"x\"", "\"\n\"x\""},
        {"\"\\\"\\\\\\b\\f\\n\\r\\t\"", "\"\"\\\b\f\n\r\t\""},
        {"\"\\\\\\\"x\"", "\"\\\"x\""},  // an escaped quote after an escape pair
        {"\"\\\\\"", "\"\\\""},
        {"\"\xC3\xA9\x01\x7F\"", "\"\xC3\xA9\x01\x7F\""},
        {"\"abc", "!Empty"},
        {"\"a\\\"", "!Empty"},
        {"\"\\", "!Empty"},
        {"\"a\\/b\"", "!Invalid value"},
        {"\"\\u0041\"", "!Invalid value"},
    });
}

TEST(ParseJson, Arrays) {
    expectParses({
        {"[ 1 , 2 ]", "[1,2]"},
        {"[1,e]", "[1,0]"},
        {"[\"a\",null,\"b\"]", "[\"a\",\"b\"]"},
        {"[null]", "!Empty"},
        {"[[]]", "!Empty"},
        {"[", "!Empty"},
        {"[\"a\",", "[\"a\"]"},
        {"[true,false,[1,[2.5]],{\"k\":\"v\"}]", "[true,false,[1,[2.5d]],{k:\"v\"}]"},
        // The failed string leaves the cursor inside it: "0041" is read.
        {"[\"a\\u0041\"]", "[41]"},
        // The inner object counts nothing; the walk reads its key.
        {"[{\"n\":null}]", "[\"n\"]"},
        // A blank before '}' lets the object's member loop run on past the
        // array's next element.
        {"[{\"a\":1,\"b\":2 },3]", "[{b:2,a:1}]"},
    });
}

// Where the counting pass and the member loop part ways: slot counts, empty
// slots and which member lands where.
TEST(ParseJson, Objects) {
    expectParses({
        // Both keys have home slot 0.
        {"{\"identifier\":\"abc\",\"version\":\"1.0\"}", "{identifier:\"abc\",version:\"1.0\"}"},
        {"{\"version\":\"2.0.1\",\"url\":\"https://host/p.zip\",\"filename\":\"p.zip\"}",
         "{version:\"2.0.1\",url:\"https://host/p.zip\",filename:\"p.zip\"}"},
        {"{\"o\":{\"k\":[1,{\"z\":true}]},\"f\":false}", "{f:false,o:{k:[1,{z:true}]}}"},
        // Values that do not count are not stored either.
        {"{\"a\":null,\"b\":\"x\"}", "{b:\"x\"}"},
        {"{\"a\":\"\",\"b\":\"x\"}", "{b:\"x\"}"},
        {"{\"a\":[],\"b\":\"x\"}", "{b:\"x\"}"},
        {"{\"a\":{},\"b\":\"x\"}", "{b:\"x\"}"},
        {"{\"a\":null}", "!Empty"},
        // Blanks between tokens.
        {"{\"a\": \"b\"}", "!Empty"},
        {"{ \"a\":1}", "!Empty"},
        {"{ \"a\":\"b\"}", "{_}"},
        {"{\"a\":1, \"b\":2}", "{a:1}"},
        {"{\"a\":1 ,\"b\":2,\"c\":3}", "{_,a:1}"},
        {"{\"a\":1,\"b\":2 }", "{b:2,a:1}"},
        {"{\n  \"version\": \"1.2.3\",\n  \"url\": \"u\"\n}\n", "{  :0}"},
        // The inner object counts for the outer pass but fails; the loop
        // walks into it, stops at its '}' and never reads "version".
        {"{\"x\":{\"n\":null},\"version\":\"v\"}", "{_,_}"},
        // The bad escape drops a; the loop resumes inside its string.
        {"{\"a\":\"x\\/y\",\"b\":\"2\"}", "{_,/y:\"b\"}"},
        // The integer stops on the 'e'; the loop reads "," as a key.
        {"{\"a\":1e5,\"b\":\"c\"}", "{,:\":\",a:1}"},
        // Counted: b only. Parsed: b, then "," read from the number's rest,
        // which finds no free slot and is dropped.
        {"{\"b\":1e5,\"a\":\"\"}", "{b:1}"},
        // An empty key counts (keys play no part) but fails to parse.
        {"{\"\":\"a\",\"b\":\"c\"}", "{_,a:\"b\"}"},
        // Duplicates are all stored; the first lies first on the probe path.
        {"{\"a\":\"b\",\"a\":\"c\"}", "{a:\"c\",a:\"b\"}"},
        {"{\"a\":\"b\"", "{a:\"b\"}"},
        {"{", "!Empty"},
        {"{\"", "!Empty"},
    });
}

TEST(ParseJson, NestingIsBounded) {
    auto nested = [](int levels, const char* open, const char* inner, const char* close) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += open;
        text += inner;
        for (int i = 0; i < levels; ++i) text += close;
        return text;
    };
    const std::string deepest = nested(kJsonMaxDepth, "[", "1", "]");
    EXPECT_EQ(parseAndRender(deepest.c_str()), deepest);
    // One level more: the innermost array fails and its parent reads the 1.
    EXPECT_EQ(parseAndRender(nested(kJsonMaxDepth + 1, "[", "1", "]").c_str()), deepest);
    EXPECT_EQ(parseAndRender(std::string(100000, '[').c_str()), "!Empty");

    const std::string objects = nested(kJsonMaxDepth, "{\"k\":", "1", "}");
    EXPECT_EQ(parseAndRender(objects.c_str()), nested(kJsonMaxDepth, "{k:", "1", "}"));
    // The object one level too deep fails; its parent's walk finds k:1.
    EXPECT_EQ(parseAndRender(nested(kJsonMaxDepth + 1, "{\"k\":", "1", "}").c_str()),
              nested(kJsonMaxDepth, "{k:", "1", "}"));
    EXPECT_EQ(parseAndRender(std::string(3000, '{').c_str()), "{_}");
}

// Where each step leaves the cursor (never past the NUL).
TEST(ParserSteps, CursorPositions) {
    using namespace jsonInternal;
    struct StepCase {
        const char* input;
        JsonPayloadResult (*parse)(const char*&);
        const char* error;  // null: succeeds
        size_t offset;
    };
    auto object = [](const char*& c) { return parseObject(c, 1); };
    auto array = [](const char*& c) { return parseArray(c, 1); };
    auto null = [](const char*& c) { return parseElement(c, JsonKind::Null, 1); };
    const StepCase cases[] = {
        {"\"ab\",", parseString, nullptr, 4},
        {"\"\",", parseString, "Empty", 2},
        {"\"ab", parseString, "Empty", 2},
        {"\"", parseString, "Empty", 1},
        {"\"a\\qb\"", parseString, "Invalid value", 1},
        {"12,", parseNumber, nullptr, 2},
        {"1e5", parseNumber, nullptr, 1},
        {"-x", parseNumber, nullptr, 0},
        {"9999999999,", parseNumber, "Invalid value", 10},
        {"tru", parseBoolean, nullptr, 3},
        {"false,", parseBoolean, nullptr, 5},
        {"nu", null, "Empty", 2},
        {"null,", null, "Empty", 4},
        {"{},", object, "Empty", 2},
        {"{\"a\":null},", object, "Empty", 0},
        {"{\"a\":1},", object, nullptr, 7},
        {"[],", array, "Empty", 2},
        {"[null],", array, "Empty", 6},
        {"[null", array, "Empty", 5},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.input);
        const char* cursor = c.input;
        const JsonPayloadResult result = c.parse(cursor);
        EXPECT_EQ(static_cast<size_t>(cursor - c.input), c.offset);
        if (c.error == nullptr) {
            ASSERT_TRUE(result.succeeded());
            JsonValue value{};
            value.kind = sniffKind(c.input[0]).value();
            value.payload = result.value();
            freeJsonValue(value);
        } else {
            ASSERT_TRUE(result.failed());
            EXPECT_STREQ(jsonErrorText(result.error()), c.error);
        }
    }
}

TEST(ParserSteps, SniffKindAndFindStringEnd) {
    using namespace jsonInternal;
    EXPECT_EQ(sniffKind('"').value(), JsonKind::String);
    EXPECT_EQ(sniffKind('{').value(), JsonKind::Object);
    EXPECT_EQ(sniffKind('[').value(), JsonKind::Array);
    EXPECT_EQ(sniffKind('n').value(), JsonKind::Null);
    for (char c : std::string("0123456789+-.eE")) EXPECT_EQ(sniffKind(c).value(), JsonKind::Number) << c;
    EXPECT_EQ(sniffKind('t').value(), JsonKind::Boolean);
    EXPECT_EQ(sniffKind('f').value(), JsonKind::Boolean);
    for (char c : std::string(" \t\r\n,:}]xN\0", 11)) EXPECT_EQ(sniffKind(c).error(), JsonError::InvalidType) << int(c);

    EXPECT_EQ(findStringEnd("ab\"c"), 2u);
    EXPECT_EQ(findStringEnd("\"ab"), 0u);
    EXPECT_EQ(findStringEnd("a\\\"b\""), 4u);
    EXPECT_EQ(findStringEnd("\\\\\""), 2u);
    EXPECT_EQ(findStringEnd("ab"), 0u);
    EXPECT_EQ(findStringEnd("a\\"), 0u);
}
