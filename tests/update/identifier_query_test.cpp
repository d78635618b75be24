/*
 * Runs the identifier query against a scripted interpreter and checks three things together: the
 * destination buffer, the exact command and the log. The fixture fixes origin and port for each
 * test and opens a log in its product root. Tests seed the destination first, since a query
 * without a usable answer has to leave it as it was.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_interpreter.h"
#include "env_override.h"
#include "identifier_query.h"
#include "log.h"
#include "temp_dir.h"
#include "test_config.h"

namespace {

// Origin and port repeat the values that SetUp puts in force, so the two places must change
// together.
const char kCommand[] =
    "curl -H \"Origin: orvanta.test\" -X GET \"https://localhost:43488/monitor/identifier\""
    " --connect-timeout 10 --max-time 30";

class IdentifierQuery : public ::testing::Test {
protected:
    void SetUp() override {
        // Copying the values in force and changing two of them keeps the others, such as the
        // product root, as they were.
        TestConfig values = testConfig();
        values.webOrigin = "orvanta.test";
        values.clientPort = "43488";
        config_ = std::make_unique<ScopedTestConfig>(values);
        root.openTestLog();
    }
    ProductRootFixture root;
    // Declared after root and so destroyed first: the former values are back while root still
    // exists.
    std::unique_ptr<ScopedTestConfig> config_;
};

}  // namespace

TEST_F(IdentifierQuery, Answers) {
    const std::string id199(199, 'i');
    const std::string id200(200, 'j');
    const std::string id250(250, 'k');
    const std::string tooLong = "ERROR: screen recorder identifier longer than 199 characters, ignored\n";
    const struct {
        const char* name;
        std::string answer;
        std::string expected;  // the destination afterwards; it starts as "from-file"
        std::string errorLine;
    } cases[] = {
        {"one line", "abc-123", "abc-123", ""},
        {"line end", "abc-123\n", "abc-123", ""},
        {"CR LF line end", "abc-123\r\n", "abc-123", ""},
        {"two lines", "first\nsecond", "second", ""},
        {"two lines, blank line after", "first\nsecond\n\n", "second", ""},
        {"199 characters with line end", id199 + "\n", id199, ""},
        {"200 characters", id200, "from-file", tooLong},
        {"250 characters with line end", id250 + "\n", "from-file", tooLong},
        {"long line, then a good one", id250 + "\nabc", "abc", ""},
        {"good line, then a long one", "abc\n" + id250, "from-file", tooLong},
        {"no answer", "", "from-file", ""},
        {"only a line end", "\n", "from-file", ""},
        {"escape sequences and a lone CR", "id\x1b[2K\rERROR: forged", "id\x1b[2K\rERROR: forged", ""},
    };
    // The last line that is not empty decides: "first\nsecond" gives "second", while a good line
    // followed by one of 250 characters leaves "from-file". The limit of 199 is counted without
    // the line end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInterpreter fake;
        fake.addRule({"monitor/identifier", c.answer});
        // The log grows over the cases, so each one compares just the text added after this point.
        const size_t logBefore = root.logText().size();

        char destination[kIdentifierCapacity];
        std::memset(destination, 0, sizeof destination);
        std::strcpy(destination, "from-file");
        getDodedaDadoroduIdentifier(destination);

        EXPECT_EQ(std::string(destination), c.expected);
        EXPECT_EQ(fake.commands(), std::vector<std::string>{kCommand});
        // The error line stands between the command and the result. The result passes through
        // logValue, so control characters in an answer cannot start a log line of their own.
        EXPECT_EQ(root.logText().substr(logBefore),
                  std::string("INFO: get screen recorder identifier: ") + kCommand + "\n" + c.errorLine +
                      "INFO: screen recorder identifier from screen client: " + logValue(c.expected.c_str()).text +
                      "\n");
    }
}

TEST_F(IdentifierQuery, CompiledInOriginAndPort) {
    TestConfig values = testConfig();
    values.webOrigin = "vendor.example";
    values.clientPort = "50001";
    // Nested inside the fixture's scope; the fixture's values return when this one ends.
    const ScopedTestConfig vendor(values);
    FakeInterpreter fake;
    char destination[kIdentifierCapacity] = "";
    getDodedaDadoroduIdentifier(destination);
    EXPECT_EQ(
        fake.commands(),
        std::vector<std::string>{"curl -H \"Origin: vendor.example\" -X GET "
                                 "\"https://localhost:50001/monitor/identifier\" --connect-timeout 10 --max-time 30"});
}

TEST_F(IdentifierQuery, PipeFailureKeepsTheDestination) {
    char destination[kIdentifierCapacity] = "from-file";
    {
        NoInterpreter noInterpreter;
        getDodedaDadoroduIdentifier(destination);
    }
    EXPECT_STREQ(destination, "from-file");
    EXPECT_EQ(root.logText(), std::string("INFO: get screen recorder identifier: ") + kCommand +
                                  "\nERROR: could not request screen recorder on localhost\n");
}
