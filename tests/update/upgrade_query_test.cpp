#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_interpreter.h"
#include "temp_dir.h"
#include "test_config.h"
#include "env_override.h"
#include "upgrade_query.h"

namespace {

const std::string kBase = "https://upgrade.test:8443/ov-live-monitoring/public/api/upgrade/";
const std::string kPlatformUrl = kBase + "?platform=Windows";
const std::string kReply = "{\"version\":\"2.0.1\",\"url\":\"https://cdn.test/p.zip\",\"filename\":\"p.zip\"}";

std::string queryCommand(const std::string& url) {
    return "curl -s -i --header \"Content-Type: application/json\" \"" + url +
           "\" --http1.1 --connect-timeout 10 --max-time 60";
}

std::string ok200(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
}

std::string received(const std::string& version, const std::string& url) {
    return "INFO: recieved VersionResponse: version: " + version + " - downloadUrl: " + url + "\n";
}

class UpgradeQuery : public ::testing::Test {
protected:
    void SetUp() override {
        testConfig().upgradeHost = "upgrade.test:8443";
        root.openTestLog();
    }

    // Runs the query against a scripted reply. Checks the one command and the
    // two request lines; gives the record and the log lines after them.
    VersionResponse ask(const std::string& version, const std::string& identifier, const std::string& reply,
                        const std::string& url, const std::string& firstLine, std::string& logAfter) {
        FakeInterpreter fake;
        fake.addRule({"ov-live-monitoring", reply});
        const size_t logBefore = root.logText().size();

        VersionResponse response;
        std::memset(&response, 0, sizeof response);
        std::snprintf(response.version, sizeof response.version, "%s", version.c_str());
        getVersionResponse(version.c_str(), identifier.c_str(), response);

        EXPECT_EQ(fake.commands(), std::vector<std::string>{queryCommand(url)});
        const std::string log = root.logText().substr(logBefore);
        const std::string head = firstLine + "INFO: get Ruzo Daruzivedu Version: " + queryCommand(url) + "\n";
        EXPECT_EQ(log.substr(0, head.size()), head);
        logAfter = log.size() >= head.size() ? log.substr(head.size()) : log;
        return response;
    }

    ProductRootFixture root;
};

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
    const std::string urlAbc = kBase + "?version=1.0&identifier=abc&platform=Windows";
    const std::string big(70000, 'x');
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
         "ERROR: parsing json field \"filename\": Invalid key\n" + received("2.0.1", "https://cdn.test/p.zip"),
         "2.0.1", "https://cdn.test/p.zip", "", 1},
        {"200, {}", "1.0", "abc", ok200("{}"), "ERROR: parsing VersionResponse: Empty\n" + received("1.0", ""), "1.0",
         "", "", 1},
        {"200, no {", "1.0", "abc", ok200("no update today"), received("1.0", ""), "1.0", "", "", 0},
        {"200, no body", "1.0", "abc", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", received("1.0", ""), "1.0", "",
         "", 0},
        {"200, headers with braces", "1.0", "abc",
         "HTTP/1.1 200 OK\r\nReport-To: {\"group\":\"default\",\"max_age\":3600}\r\n"
         "NEL: {\"report_to\":\"default\"}\r\n\r\n" + kReply,
         received("2.0.1", "https://cdn.test/p.zip"), "2.0.1", "https://cdn.test/p.zip", "p.zip", 0},
        {"200, headers only, one with braces", "1.0", "abc", "HTTP/1.1 200 OK\r\nNEL: " + kReply + "\r\n",
         received("1.0", ""), "1.0", "", "", 0},
        {"200, large headers still read", "1.0", "abc",
         "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(20000, 'p') + "\r\n\r\n" + kReply,
         received("2.0.1", "https://cdn.test/p.zip"), "2.0.1", "https://cdn.test/p.zip", "p.zip", 0},
        {"200, oversized", "1.0", "abc", ok200(kReply + big),
         "ERROR: version response longer than 65535 characters\n", "1.0", "", "", 1},
    };
    for (const ReplyCase& c : cases) {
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
        {"values percent-encoded", "1.0+b", "a b&c=d#e", kBase + "?version=1.0%2Bb&identifier=a%20b%26c%3Dd%23e&platform=Windows",
         "INFO: get version response for identifier: a b&c=d#e\n",
         "ERROR: Could not find identifier: a b&c=d#e\n"},
        {"injection in the identifier", "1.0", "x\" & calc.exe & rem \"%PATH%!",
         kBase + "?version=1.0&identifier=x%22%20%26%20calc.exe%20%26%20rem%20%22%25PATH%25%21&platform=Windows",
         "INFO: get version response for identifier: x\" & calc.exe & rem \"%PATH%!\n",
         "ERROR: Could not find identifier: x\" & calc.exe & rem \"%PATH%!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        const VersionResponse r =
            ask(c.version, c.identifier, "HTTP/1.1 404 Not Found\r\n\r\n", c.url, c.firstLine, log);
        EXPECT_EQ(log, c.notFound);
        EXPECT_EQ(r.failed, 1);
    }
}

TEST_F(UpgradeQuery, RefusedDownloadUrls) {
    const std::string longUrl = "https://cdn.test/" + std::string(1000, 'a') + ".zip";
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
        {"longer than the field", longUrl, longUrl.substr(0, 999),
         "ERROR: VersionResponse url refused: longer than 999 characters\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        const VersionResponse r =
            ask("1.0", "abc",
                ok200("{\"version\":\"2.0\",\"url\":\"" + c.jsonUrl + "\",\"filename\":\"p.zip\"}"),
                kBase + "?version=1.0&identifier=abc&platform=Windows",
                "INFO: get version response for identifier: abc\n", log);
        EXPECT_EQ(log, c.error + received("2.0", c.url));
        EXPECT_EQ(r.failed, 1);
    }
}

TEST_F(UpgradeQuery, PipeFailure) {
    VersionResponse response;
    std::memset(&response, 0, sizeof response);
    std::strcpy(response.version, "1.0");
    {
        NoInterpreter noInterpreter;
        getVersionResponse("1.0", "abc", response);
    }
    EXPECT_EQ(response.failed, 1);
    EXPECT_EQ(root.logText(), "INFO: get version response for identifier: abc\nINFO: get Ruzo Daruzivedu Version: " +
                                  queryCommand(kBase + "?version=1.0&identifier=abc&platform=Windows") +
                                  "\nERROR: could not read version response from ov-live-monitoring service\n");
}
