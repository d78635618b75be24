// Every parsing case of the public JSONTestSuite corpus goes through the
// reader as the service would use it; the sanitizers judge what happens.
// Values are checked only where a file is compact JSON the dialect reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "json.h"
#include "json_render.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

const fs::path kCorpus = OV_JSON_TEST_SUITE_DIR;

// Looks up and copies every member of every object in the tree, as well as
// the keys the service asks for.
void readEverything(const JsonValue& value) {
    char small[20];
    char large[1000];
    for (const char* key : {"version", "identifier", "url", "filename", "", "a"}) {
        copyMemberText(value, key, small, sizeof small);
        copyMemberText(value, key, large, sizeof large);
    }
    if (value.kind == JsonKind::Object) {
        const JsonObject& object = *value.payload.object;
        for (uint64_t i = 0; i < object.count; ++i) {
            const JsonMember* member = object.slots[i];
            if (member == nullptr) continue;
            const JsonResult found = findMember(&object, member->key);
            EXPECT_TRUE(found.succeeded()) << member->key;
            copyMemberText(value, member->key, small, sizeof small);
            readEverything(member->value);
        }
    } else if (value.kind == JsonKind::Array) {
        for (uint64_t i = 0; i < value.payload.array->count; ++i) readEverything(value.payload.array->elements[i]);
    }
}

}  // namespace

class JsonTestSuite : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_directory(kCorpus))
            << "JSONTestSuite corpus not found at " << kCorpus.string()
            << " (configure with -DOV_JSON_TEST_SUITE_DIR=<checkout> to read it elsewhere)";
        root.openTestLog();
    }
    // The field-access error lines go to a real log.
    ProductRootFixture root;
};

TEST_F(JsonTestSuite, EveryFileParsesAndReleasesSafely) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(kCorpus)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_GT(files.size(), 300u);

    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        // Some files hold NUL bytes or lack a final one: the reader gets the
        // bytes as a NUL-terminated string, and the first NUL ends its input.
        const std::string bytes = readFile(file);
        const JsonResult result = parseJson(bytes.c_str());
        if (result.failed()) continue;
        readEverything(result.value());
        renderJson(result.value());
        freeJsonValue(result.value());
    }
}

TEST_F(JsonTestSuite, CompactFilesGiveTheirValues) {
    struct Case {
        const char* file;
        const char* expected;
    };
    const Case cases[] = {
        {"y_object_basic.json", "{asd:\"sdf\"}"},
        {"y_object_duplicated_key.json", "{a:\"c\",a:\"b\"}"},
        {"y_object_simple.json", "!Empty"},  // "[]" does not count
        {"y_object_empty_key.json", "{_}"},  // the empty key counts but fails
        // "\/" fails the string; the walk inside it reads "\f" and "\t" as booleans.
        {"y_string_allowed_escapes.json", "[false,true]"},
        {"y_array_false.json", "[false]"},
        {"y_structure_true_in_array.json", "[true]"},
        {"y_number_simple_real.json", "[123.457d]"},
        {"y_number_real_capital_e_neg_exp.json", "[1,-2]"},  // no '.': the integer stops on the 'E'
        {"y_structure_lonely_negative_real.json", "-0.1d"},
        {"y_array_heterogeneous.json", "[1,\"1\"]"},
        // The blank after the comma shifts the walk: "dfg" becomes "g".
        {"y_object.json", "{asd:\"sdf\",g:\"fgh\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = readFile(kCorpus / c.file);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(parseAndRender(bytes.c_str()), c.expected);
    }

    const std::string basic = readFile(kCorpus / "y_object_basic.json");
    const JsonResult parsed = parseJson(basic.c_str());
    ASSERT_TRUE(parsed.succeeded());
    char field[20] = "";
    EXPECT_TRUE(copyMemberText(parsed.value(), "asd", field, sizeof field));
    EXPECT_STREQ(field, "sdf");
    freeJsonValue(parsed.value());
}
