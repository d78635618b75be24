/*
 * Runs the upgrade query from the built command line to the filled record, with curl's output
 * scripted in advance. The fixture sets the configured host to the one in kBase, and ask() runs
 * one query, checks the command and the request lines, then returns the record and the remaining
 * log for the table rows to compare. Tests in which no command runs, or no interpreter can start,
 * call getVersionResponse themselves, because ask() insists on exactly one command. The last two
 * tests feed single reads to the reply reader, which is started before its first read. Commands
 * and log lines are compared character for character.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_interpreter.h"
#include "temp_dir.h"
#include "test_config.h"
#include "env_override.h"
#include "log.h"
#include "upgrade_query.h"

namespace {

// The host must equal the upgradeHost set in SetUp, and the path holds the text
// "ov-live-monitoring" that the fake interpreter's rules are keyed on. Changing either alone makes
// the expected commands differ or the rule miss.
const std::string kBase = "https://upgrade.test:8443/ov-live-monitoring/public/api/upgrade/";
const std::string kPlatformUrl = kBase + "?platform=Windows";
const std::string kReply = "{\"version\":\"2.0.1\",\"url\":\"https://cdn.test/p.zip\",\"filename\":\"p.zip\"}";

// The expected command serves twice, for the fake's record of what ran and for the log line, so a
// changed curl option has to be changed here as well. The -i option puts the status line and
// headers in front of the body, which is why the scripted replies begin with them.
std::string queryCommand(const std::string& url) {
    return "curl -s -i --header \"Content-Type: application/json\" \"" + url +
           "\" --http1.1 --suppress-connect-headers --connect-timeout 10 --max-time 60";
}

std::string ok200(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
}

// Unclosed {"k": heads, the shape that the reader walks longest.
std::string nestedHeads(size_t size) {
    // One head is 5 characters, so 65536 takes 13107 heads (65535 characters) and one "x". The
    // loop stops before passing the size, so the subtraction below cannot wrap; a size under 5
    // gives just the padding.
    std::string text;
    while (text.size() + 5 <= size) text += "{\"k\":";
    text.append(size - text.size(), 'x');
    return text;
}

// The spelling "recieved" is part of the expected text. Arguments go in as the log shows them, so
// a value with control characters has to be passed already escaped.
std::string received(const std::string& version, const std::string& url) {
    return "INFO: recieved VersionResponse: version: " + version + " - downloadUrl: " + url + "\n";
}

class UpgradeQuery : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts from the common test values and changes the host alone. The override is held in
        // config_, so it lasts for the whole test body, and it is in place before the first query
        // builds a URL.
        TestConfig values = testConfig();
        values.upgradeHost = "upgrade.test:8443";
        config_ = std::make_unique<ScopedTestConfig>(values);
        root.openTestLog();
    }

    // Runs the query against a scripted reply. Checks the one command and the
    // two request lines; gives the record and the log lines after them.
    VersionResponse ask(const std::string& version, const std::string& identifier, const std::string& reply,
                        const std::string& url, const std::string& firstLine, std::string& logAfter) {
        // The fake lives for one call, so its command list starts empty for each table row and can
        // be compared with a list of one.
        FakeInterpreter fake;
        fake.addRule({"ov-live-monitoring", reply});
        // The rows of a table share one log. Its size before the query marks where this query's
        // lines begin.
        const size_t logBefore = root.logText().size();

        VersionResponse response;
        // With the record zeroed, a url, filename or failed flag that the query leaves alone reads
        // as "" or 0. The version starts as the current one, so a row that expects "1.0" shows
        // that it was not overwritten.
        std::memset(&response, 0, sizeof response);
        std::snprintf(response.version, sizeof response.version, "%s", version.c_str());
        getVersionResponse(version.c_str(), identifier.c_str(), response);

        // Comparing whole lists catches a second command as well as a wrong or absent one.
        EXPECT_EQ(fake.commands(), std::vector<std::string>{queryCommand(url)});
        const std::string log = root.logText().substr(logBefore);
        const std::string head = firstLine + "INFO: get Ruzo Daruzivedu Version: " + queryCommand(url) + "\n";
        EXPECT_EQ(log.substr(0, head.size()), head);
        // substr throws when its start lies past the end. If the log is shorter than the two
        // request lines, the whole of it is returned, and the test reports a mismatch instead of
        // ending in an exception.
        logAfter = log.size() >= head.size() ? log.substr(head.size()) : log;
        return response;
    }

    ProductRootFixture root;
    // A pointer, because the configuration values are put together in SetUp, after the fixture is
    // constructed. Being declared after root, it is destroyed before it.
    std::unique_ptr<ScopedTestConfig> config_;
};

// One scripted reply and what it must leave behind. The strings newVersion, url and filename are
// the raw contents of the record, while log holds escaped text; the row with a line feed in its
// version shows the difference.
struct ReplyCase {
    const char* name;
    std::string version;
    std::string identifier;
    std::string reply;
    std::string log;  // after the two request lines
    std::string newVersion;
    std::string url;
    std::string filename;
    int failed;
};

}  // namespace

TEST_F(UpgradeQuery, Replies) {
    // One URL does for the table because its rows all ask with version "1.0" and identifier "abc".
    // A row with other values would need its own URL.
    const std::string urlAbc = kBase + "?version=1.0&identifier=abc&platform=Windows";
    const std::string big(70000, 'x');
    // The size rows sit on the 4096 limit. kReply has 69 characters, so 4027 blanks make exactly
    // 4096 and pass, and 4028 fail; with 4026 blanks, CR LF must count as one to stay within it.
    // Headers do not count, nor does the body of a 204. A 200 without "{" in its body is no
    // failure, but "{}" is. In the read's edge row, "X-Pad: " and 492 letters fill 499 characters,
    // so the line feed comes in a read of its own and must not be taken for the empty line before
    // the body.
    const ReplyCase cases[] = {
        {"204", "1.0", "abc", "HTTP/1.1 204 No Content\r\n\r\n", "INFO: No upgrade available\n", "1.0", "", "", 0},
        {"404", "1.0", "abc", "HTTP/1.1 404 Not Found\r\n\r\nnope", "ERROR: Could not find identifier: abc\n", "1.0",
         "", "", 1},
        {"500", "1.0", "abc", "HTTP/1.1 500 Internal Server Error\r\n\r\n",
         "ERROR: HTTP request failed with status code 500\n", "1.0", "", "", 1},
        {"redirect", "1.0", "abc", "HTTP/1.1 302 Found\r\nLocation: https://elsewhere/\r\n\r\n",
         "ERROR: HTTP request failed with status code 302\n", "1.0", "", "", 1},
        {"no output", "1.0", "abc", "", "ERROR: HTTP request failed with status code \n", "1.0", "", "", 1},
        {"HTTP/2 status line", "1.0", "abc", "HTTP/2 200\r\n\r\n" + kReply,
         "ERROR: HTTP request failed with status code \n", "1.0", "", "", 1},
        {"HTTP/1.0 status line", "1.0", "abc", "HTTP/1.0 200 OK\r\n\r\n" + kReply,
         "ERROR: HTTP request failed with status code \n", "1.0", "", "", 1},
        {"200", "1.0", "abc", ok200(kReply), received("2.0.1", "https://cdn.test/p.zip"), "2.0.1",
         "https://cdn.test/p.zip", "p.zip", 0},
        {"200, members reversed", "1.0", "abc",
         ok200("{\"filename\":\"p.zip\",\"url\":\"https://cdn.test/p.zip\",\"version\":\"2.0.1\"}"),
         received("2.0.1", "https://cdn.test/p.zip"), "2.0.1", "https://cdn.test/p.zip", "p.zip", 0},
        {"200, url first", "1.0", "abc",
         ok200("{\"url\":\"https://cdn.test/p.zip\",\"filename\":\"p.zip\",\"version\":\"2.0.1\",\"x\":\"y\"}\n"),
         received("2.0.1", "https://cdn.test/p.zip"), "2.0.1", "https://cdn.test/p.zip", "p.zip", 0},
        {"200, filename missing", "1.0", "abc", ok200("{\"version\":\"2.0.1\",\"url\":\"https://cdn.test/p.zip\"}"),
         "ERROR: parsing json field \"filename\": Invalid key\n" + received("2.0.1", "https://cdn.test/p.zip"), "2.0.1",
         "https://cdn.test/p.zip", "", 1},
        {"200, {}", "1.0", "abc", ok200("{}"), "ERROR: parsing VersionResponse: Empty\n" + received("1.0", ""), "1.0",
         "", "", 1},
        {"200, no {", "1.0", "abc", ok200("no update today"), received("1.0", ""), "1.0", "", "", 0},
        {"200, no body", "1.0", "abc", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", received("1.0", ""), "1.0", "", "",
         0},
        {"200, headers with braces", "1.0", "abc",
         "HTTP/1.1 200 OK\r\nReport-To: {\"group\":\"default\",\"max_age\":3600}\r\n"
         "NEL: {\"report_to\":\"default\"}\r\n\r\n" +
             kReply,
         received("2.0.1", "https://cdn.test/p.zip"), "2.0.1", "https://cdn.test/p.zip", "p.zip", 0},
        {"200, headers only, one with braces", "1.0", "abc", "HTTP/1.1 200 OK\r\nNEL: " + kReply + "\r\n",
         received("1.0", ""), "1.0", "", "", 0},
        {"200, large headers still read", "1.0", "abc",
         "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(20000, 'p') + "\r\n\r\n" + kReply,
         received("2.0.1", "https://cdn.test/p.zip"), "2.0.1", "https://cdn.test/p.zip", "p.zip", 0},
        {"200, oversized", "1.0", "abc", ok200(kReply + big), "ERROR: version response longer than 4096 characters\n",
         "1.0", "", "", 1},
        {"200, body of exactly 4096 characters", "1.0", "abc", ok200(kReply + std::string(4096 - kReply.size(), ' ')),
         received("2.0.1", "https://cdn.test/p.zip"), "2.0.1", "https://cdn.test/p.zip", "p.zip", 0},
        {"200, body of 4097 characters", "1.0", "abc", ok200(kReply + std::string(4097 - kReply.size(), ' ')),
         "ERROR: version response longer than 4096 characters\n", "1.0", "", "", 1},
        {"200, CR LF counted as one character", "1.0", "abc",
         ok200(kReply + std::string(4096 - kReply.size() - 1, ' ') + "\r\n"),
         received("2.0.1", "https://cdn.test/p.zip"), "2.0.1", "https://cdn.test/p.zip", "p.zip", 0},
        {"200, nested heads over the bound", "1.0", "abc", ok200(nestedHeads(65536)),
         "ERROR: version response longer than 4096 characters\n", "1.0", "", "", 1},
        {"204 with a long body", "1.0", "abc", "HTTP/1.1 204 No Content\r\n\r\n" + big, "INFO: No upgrade available\n",
         "1.0", "", "", 0},
        {"status line longer than a read", "1.0", "abc", "HTTP/1.1 200 " + std::string(600, 'r') + "\r\n\r\n" + kReply,
         received("2.0.1", "https://cdn.test/p.zip"), "2.0.1", "https://cdn.test/p.zip", "p.zip", 0},
        {"header line ending just past a read's edge", "1.0", "abc",
         "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(499 - 7, 'p') +
             "\r\nX-Json: {\"version\":\"6.6\",\"url\":\"https://cdn.test/h.zip\",\"filename\":\"h\"}\r\n\r\n" + kReply,
         received("2.0.1", "https://cdn.test/p.zip"), "2.0.1", "https://cdn.test/p.zip", "p.zip", 0},
        {"control characters in the status", "1.0", "abc", "HTTP/1.1 \x1b[2\r\n\r\n",
         "ERROR: HTTP request failed with status code \\x1B[2\n", "1.0", "", "", 1},
        {"control characters in the version", "1.0", "abc",
         ok200("{\"version\":\"2.0\\nERROR: forged\",\"url\":\"https://cdn.test/p.zip\",\"filename\":\"p.zip\"}"),
         received("2.0\\nERROR: forged", "https://cdn.test/p.zip"), "2.0\nERROR: forged", "https://cdn.test/p.zip",
         "p.zip", 0},
    };
    for (const ReplyCase& c : cases) {
        // The EXPECT checks do not stop the loop, so the row's name is attached to each failure to
        // tell the rows apart.
        SCOPED_TRACE(c.name);
        std::string log;
        const VersionResponse r =
            ask(c.version, c.identifier, c.reply, urlAbc, "INFO: get version response for identifier: abc\n", log);
        EXPECT_EQ(log, c.log);
        EXPECT_STREQ(r.version, c.newVersion.c_str());
        EXPECT_STREQ(r.url, c.url.c_str());
        EXPECT_STREQ(r.filename, c.filename.c_str());
        EXPECT_EQ(r.failed, c.failed);
    }
}

// The identifier form of the URL needs both values: version "-1" or an empty identifier leads to
// the platform form. Values are percent-encoded in the URL but logged as given, so "a b&c=d#e"
// becomes a%20b%26c%3Dd%23e in the command and stays readable in the log. A double quote turns
// into %22 and so cannot end the quoted URL.
TEST_F(UpgradeQuery, UrlChoice) {
    const struct {
        const char* name;
        std::string version;
        std::string identifier;
        std::string url;
        std::string firstLine;
        std::string notFound;  // the 404 line
    } cases[] = {
        {"no version", "-1", "abc", kPlatformUrl, "INFO: get version response for platform: Windows\n",
         "ERROR: Could not find identifier: abc\n"},
        {"no identifier", "1.0", "", kPlatformUrl, "INFO: get version response for platform: Windows\n",
         "ERROR: Could not find identifier: \n"},
        {"neither", "-1", "", kPlatformUrl, "INFO: get version response for platform: Windows\n",
         "ERROR: Could not find identifier: \n"},
        {"both", "1.0", "abc", kBase + "?version=1.0&identifier=abc&platform=Windows",
         "INFO: get version response for identifier: abc\n", "ERROR: Could not find identifier: abc\n"},
        {"values percent-encoded", "1.0+b", "a b&c=d#e",
         kBase + "?version=1.0%2Bb&identifier=a%20b%26c%3Dd%23e&platform=Windows",
         "INFO: get version response for identifier: a b&c=d#e\n", "ERROR: Could not find identifier: a b&c=d#e\n"},
        {"injection in the identifier", "1.0", "x\" & calc.exe & rem \"%PATH%!",
         kBase + "?version=1.0&identifier=x%22%20%26%20calc.exe%20%26%20rem%20%22%25PATH%25%21&platform=Windows",
         "INFO: get version response for identifier: x\" & calc.exe & rem \"%PATH%!\n",
         "ERROR: Could not find identifier: x\" & calc.exe & rem \"%PATH%!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        // A 404 makes the query log the identifier again, which shows that the platform form still
        // reports the caller's value, even an empty one.
        const VersionResponse r =
            ask(c.version, c.identifier, "HTTP/1.1 404 Not Found\r\n\r\n", c.url, c.firstLine, log);
        EXPECT_EQ(log, c.notFound);
        EXPECT_EQ(r.failed, 1);
    }
}

TEST_F(UpgradeQuery, RefusedDownloadUrls) {
    // 17 + 1000 + 4 = 1021 characters, more than the 999 that the record's field can hold. The
    // expected record therefore keeps the first 999 characters, even though the URL is refused.
    const std::string longUrl = "https://cdn.test/" + std::string(1000, 'a') + ".zip";
    // jsonUrl carries one more layer of escaping than url: the JSON text \" arrives as a plain
    // quote and \n as a line feed. The "%CD%2F" row consists of two well-formed escapes, %CD and
    // %2F, but the command interpreter would read %CD% in it, hence its separate error.
    const struct {
        const char* name;
        std::string jsonUrl;  // as written in the reply's JSON
        std::string url;      // as it then stands in the record
        std::string error;
    } cases[] = {
        {"plain http", "http://cdn.test/p.zip", "http://cdn.test/p.zip",
         "ERROR: VersionResponse url refused: not a plain https URL\n"},
        {"quote and command", "https://cdn.test/p.zip\\\" & calc & \\\"", "https://cdn.test/p.zip\" & calc & \"",
         "ERROR: VersionResponse url refused: not a plain https URL\n"},
        {"blank and command", "https://cdn.test/p.zip & calc", "https://cdn.test/p.zip & calc",
         "ERROR: VersionResponse url refused: not a plain https URL\n"},
        {"variable", "https://cdn.test/%PATH%.zip", "https://cdn.test/%PATH%.zip",
         "ERROR: VersionResponse url refused: not a plain https URL\n"},
        {"delayed expansion", "https://cdn.test/!PATH!.zip", "https://cdn.test/!PATH!.zip",
         "ERROR: VersionResponse url refused: not a plain https URL\n"},
        {"line feed", "https://cdn.test/p.zip\\ncalc", "https://cdn.test/p.zip\ncalc",
         "ERROR: VersionResponse url refused: not a plain https URL\n"},
        {"dynamic variable", "https://cdn.test/%CD%2Fp.zip", "https://cdn.test/%CD%2Fp.zip",
         "ERROR: VersionResponse url refused: the command interpreter would expand %CD%\n"},
        {"dynamic variable in lower case", "https://cdn.test/p.zip?d=%date%20", "https://cdn.test/p.zip?d=%date%20",
         "ERROR: VersionResponse url refused: the command interpreter would expand %date%\n"},
        {"longer than the field", longUrl, longUrl.substr(0, 999),
         "ERROR: VersionResponse url refused: longer than 999 characters\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        const VersionResponse r =
            ask("1.0", "abc", ok200("{\"version\":\"2.0\",\"url\":\"" + c.jsonUrl + "\",\"filename\":\"p.zip\"}"),
                kBase + "?version=1.0&identifier=abc&platform=Windows",
                "INFO: get version response for identifier: abc\n", log);
        // A refusal does not end the processing: the error comes first and the usual received line
        // follows. The refused URL stays in the record, so failed is what tells a caller not to
        // use it. The expected URL passes through logValue because the line feed row is logged
        // with its escape.
        EXPECT_EQ(log, c.error + received("2.0", logValue(c.url.c_str()).text));
        EXPECT_EQ(r.failed, 1);
    }
}

TEST_F(UpgradeQuery, PipeFailure) {
    VersionResponse response;
    std::memset(&response, 0, sizeof response);
    std::strcpy(response.version, "1.0");
    {
        // The block limits the missing interpreter to the query itself and ends it before the
        // results are checked.
        NoInterpreter noInterpreter;
        getVersionResponse("1.0", "abc", response);
    }
    EXPECT_EQ(response.failed, 1);
    // The request lines are expected too, because they are written before the command is started.
    // The whole log is compared, as this test makes a single query.
    EXPECT_EQ(root.logText(), "INFO: get version response for identifier: abc\nINFO: get Ruzo Daruzivedu Version: " +
                                  queryCommand(kBase + "?version=1.0&identifier=abc&platform=Windows") +
                                  "\nERROR: could not read version response from ov-live-monitoring service\n");
}

TEST_F(UpgradeQuery, IdentifierFromOutsideIsLoggedOnOneLine) {
    std::string log;
    // The same bytes are written in two ways. In the URL, CR, ESC and LF become %0D, %1B and %0A;
    // in the log they become \r, \x1B and \n, so the forged "ERROR:" does not start a line of its
    // own.
    const VersionResponse r = ask("1.0", "id\r\x1b[1A\nERROR: forged", "HTTP/1.1 404 Not Found\r\n\r\n",
                                  kBase + "?version=1.0&identifier=id%0D%1B%5B1A%0AERROR%3A%20forged&platform=Windows",
                                  "INFO: get version response for identifier: id\\r\\x1B[1A\\nERROR: forged\n", log);
    EXPECT_EQ(log, "ERROR: Could not find identifier: id\\r\\x1B[1A\\nERROR: forged\n");
    EXPECT_EQ(r.failed, 1);
}

TEST_F(UpgradeQuery, QueryThatTheInterpreterWouldExpandIsNeverRun) {
    // Encoding can itself produce a variable name. Bytes CD 2F become %CD%2F, which contains %CD%.
    // In DA 54 45 20 the middle bytes are the letters T and E, which stay as they are, so the
    // result %DATE%20 contains %DATE%.
    const struct {
        const char* name;
        std::string version;
        std::string identifier;
        std::string url;
        std::string variable;
    } cases[] = {
        {"identifier with the bytes CD 2F", "1.0", "\xcd\x2f",
         kBase + "?version=1.0&identifier=%CD%2F&platform=Windows", "CD"},
        {"identifier with the bytes DA 54 45 20", "1.0", "\xda\x54\x45\x20",
         kBase + "?version=1.0&identifier=%DATE%20&platform=Windows", "DATE"},
        {"version with the bytes CD 2F", "\xcd\x2f", "abc", kBase + "?version=%CD%2F&identifier=abc&platform=Windows",
         "CD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInterpreter fake;
        // The rule would answer with a usable reply, so a query that ran after all would show in
        // the url as well as in the command list.
        fake.addRule({"ov-live-monitoring", ok200(kReply)});
        const size_t logBefore = root.logText().size();
        VersionResponse response;
        std::memset(&response, 0, sizeof response);
        getVersionResponse(c.version.c_str(), c.identifier.c_str(), response);

        EXPECT_TRUE(fake.commands().empty());
        EXPECT_EQ(response.failed, 1);
        EXPECT_STREQ(response.url, "");
        // The command is logged before it is refused, so the log shows the text that was held
        // back.
        EXPECT_EQ(root.logText().substr(logBefore),
                  "INFO: get version response for identifier: " + std::string(logValue(c.identifier.c_str()).text) +
                      "\nINFO: get Ruzo Daruzivedu Version: " + queryCommand(c.url) +
                      "\nERROR: upgrade query refused: the command interpreter would expand %" + c.variable + "%\n");
    }
}

TEST(VersionReply, ReadsCurlsOutputReadByRead) {
    // The reads as readPipeLine gives them (CR LF already a LF).
    const struct {
        const char* name;
        // Each string is one read. A line longer than a read arrives in several pieces, so a lone
        // line feed counts as the empty line only when the piece before it ended its line.
        std::vector<std::string> reads;
        std::string status;
        std::string body;
        bool oversized;
    } cases[] = {
        {"nothing", {}, "", "", false},
        {"status only", {"HTTP/1.1 204 No Content\n"}, "204", "", false},
        {"headers and body",
         {"HTTP/1.1 200 OK\n", "A: b\n", "\n", "{\"x\":\"y\"}\n", "tail"},
         "200",
         "{\"x\":\"y\"}\ntail",
         false},
        {"empty line inside the body is body", {"HTTP/1.1 200 OK\n", "\n", "a\n", "\n", "b"}, "200", "a\n\nb", false},
        {"line feed that ends a long header is no empty line",
         {"HTTP/1.1 200 OK\n", std::string(499, 'h'), "\n", "A: {\"x\":\"y\"}\n", "\n", "body"},
         "200",
         "body",
         false},
        {"no empty line, no body", {"HTTP/1.1 200 OK\n", "A: b\n", "{\"x\":\"y\"}"}, "200", "", false},
        {"other protocol", {"HTTP/2 200\n", "\n", "{}"}, "", "{}", false},
        {"status longer than three characters", {"HTTP/1.1 2000 OK\n"}, "200", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VersionReply reply;
        startVersionReply(reply);
        // A true result means that the reader is willing to take more; rows that stay within the
        // bound must get it for each read.
        for (const std::string& read : c.reads) EXPECT_TRUE(addVersionReplyRead(reply, read.c_str()));
        EXPECT_STREQ(reply.status, c.status.c_str());
        // Built from bodyLength, so a wrong length is noticed as well as wrong text.
        EXPECT_EQ(std::string(reply.body, reply.bodyLength), c.body);
        EXPECT_EQ(reply.oversized, c.oversized);
    }
}

TEST(VersionReply, StopsTakingReadsPastTheBound) {
    VersionReply reply;
    startVersionReply(reply);
    ASSERT_TRUE(addVersionReplyRead(reply, "HTTP/1.1 200 OK\n"));
    ASSERT_TRUE(addVersionReplyRead(reply, "\n"));
    // The longest text that fits a read buffer beside its terminating null.
    const std::string piece(kReplyReadCapacity - 1, 'b');
    size_t taken = 0;
    while (addVersionReplyRead(reply, piece.c_str())) taken += piece.size();
    // A read that would cross the bound is refused as a whole, so the body ends at the last full
    // piece. With a bound of 4096 and pieces of 499, for example, that is 8 * 499 = 3992
    // characters.
    EXPECT_EQ(taken, kMaxReplyBody / piece.size() * piece.size());
    EXPECT_TRUE(reply.oversized);
    EXPECT_EQ(reply.bodyLength, taken);
    // The refusal is lasting: after it, even a single character is turned away.
    EXPECT_FALSE(addVersionReplyRead(reply, "x"));
}
