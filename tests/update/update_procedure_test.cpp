#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_interpreter.h"
#include "product_config.h"
#include "temp_dir.h"
#include "test_config.h"
#include "update_procedure.h"

namespace fs = std::filesystem;

namespace {

const std::string kIdentifierCommand =
    "curl -H \"Origin: orvanta.test\" -X GET \"https://localhost:43488/monitor/identifier\""
    " --connect-timeout 10 --max-time 30";
const std::string kBase = "https://upgrade.test/ov-live-monitoring/public/api/upgrade/";
const std::string kPackageUrl = "https://cdn.test/builds/p.zip?sig=a%2Fb&x='1'";

std::string queryCommand(const std::string& query) {
    return "curl -s -i --header \"Content-Type: application/json\" \"" + kBase + query +
           "\" --http1.1 --suppress-connect-headers --connect-timeout 10 --max-time 60";
}

std::string reply(const std::string& version, const std::string& url = kPackageUrl) {
    return "HTTP/1.1 200 OK\r\n\r\n{\"version\":\"" + version + "\",\"url\":\"" + url + "\",\"filename\":\"p.zip\"}";
}

class UpdateProcedure : public ::testing::Test {
protected:
    void SetUp() override {
        testConfig().upgradeHost = "upgrade.test";
        testConfig().webOrigin = "orvanta.test";
        testConfig().clientPort = "43488";
        root.openTestLog();
        // What a successful download leaves; the fake interpreter's curl
        // writes nothing.
        stagePackage("PK\x03\x04 package");
    }

    void stagePackage(const std::string& content) const { writeFile(client() + "/tmp/OvDodedaDadorodu.zip", content); }

    std::string client() const { return clientFolder(); }
    std::string mkdirCommand() const { return "mkdir \"" + client() + "/tmp\""; }
    std::string downloadCommand(const std::string& url = kPackageUrl) const {
        return "curl \"" + url + "\" --output \"" + client() +
               "/tmp/OvDodedaDadorodu.zip\" --fail --globoff --connect-timeout 10 --speed-limit 1 --speed-time 60";
    }
    std::string killCommand() const { return "taskkill /f /t /im \"Zintrex Dodeda Capture.exe\""; }
    std::string unzipCommand() const {
        return "tar -xf \"" + client() + "/tmp/OvDodedaDadorodu.zip\" -C \"" + client() + "\"";
    }
    std::string rmdirCommand() const { return "rmdir /s /q \"" + client() + "/tmp/\""; }

    ProductRootFixture root;
};

const char kConfig10[] = "{\"identifier\":\"abc\",\"version\":\"1.0\"}";

}  // namespace

TEST(VersionsDiffer, ByteForByte) {
    EXPECT_FALSE(versionsDiffer("1.0", "1.0"));
    EXPECT_FALSE(versionsDiffer("", ""));
    EXPECT_TRUE(versionsDiffer("1.0", "1.0.0"));
    EXPECT_TRUE(versionsDiffer("1.0-RC", "1.0-rc"));
    EXPECT_TRUE(versionsDiffer("2.0", "1.0"));
    EXPECT_TRUE(versionsDiffer("-1", "1.0"));
}

TEST_F(UpdateProcedure, Decision) {
    const struct {
        const char* name;
        const char* config;  // null: no config.txt
        std::string upgradeReply;
        std::string query;
        bool updates;
    } cases[] = {
        {"same version", kConfig10, reply("1.0"), "?version=1.0&identifier=abc&platform=Windows", false},
        {"newer version", kConfig10, reply("2.0"), "?version=1.0&identifier=abc&platform=Windows", true},
        {"older version", kConfig10, reply("0.9"), "?version=1.0&identifier=abc&platform=Windows", true},
        {"letter case only", "{\"identifier\":\"abc\",\"version\":\"1.0-rc\"}", reply("1.0-RC"),
         "?version=1.0-rc&identifier=abc&platform=Windows", true},
        {"no upgrade available", kConfig10, "HTTP/1.1 204 No Content\r\n\r\n",
         "?version=1.0&identifier=abc&platform=Windows", false},
        {"nothing published, no file", nullptr, "HTTP/1.1 204 No Content\r\n\r\n", "?platform=Windows", false},
        {"200 without object, no file", nullptr, "HTTP/1.1 200 OK\r\n\r\nnothing", "?platform=Windows", false},
        {"unusable config.txt", "{\"identifier\":\"abc\"}", reply("2.0"), "?platform=Windows", false},
        {"reply without filename", kConfig10,
         "HTTP/1.1 200 OK\r\n\r\n{\"version\":\"2.0\",\"url\":\"https://cdn.test/p.zip\"}",
         "?version=1.0&identifier=abc&platform=Windows", false},
        {"service unreachable", kConfig10, "", "?version=1.0&identifier=abc&platform=Windows", false},
        {"url refused", kConfig10, reply("2.0", "https://cdn.test/p.zip\\\"&calc&\\\""),
         "?version=1.0&identifier=abc&platform=Windows", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(configPath(), ignored);
        if (c.config != nullptr) writeFile(configPath(), c.config);
        const std::string configBefore = c.config != nullptr ? c.config : "";
        const size_t logBefore = root.logText().size();

        FakeInterpreter fake;
        fake.addRule({"monitor/identifier", ""});
        fake.addRule({"ov-live-monitoring", c.upgradeReply});
        runUpdate();

        std::vector<std::string> expected = {kIdentifierCommand, queryCommand(c.query)};
        if (c.updates) {
            expected.insert(expected.end(),
                            {mkdirCommand(), downloadCommand(), killCommand(), unzipCommand(), rmdirCommand()});
        }
        EXPECT_EQ(fake.commands(), expected);
        const std::string log = root.logText().substr(logBefore);
        EXPECT_EQ(log.find("INFO: will start update\n") != std::string::npos, c.updates) << log;
        if (!c.updates) {
            EXPECT_EQ(c.config != nullptr ? readFile(configPath()) : std::string(), configBefore);
            EXPECT_EQ(fs::exists(configPath()), c.config != nullptr);
        }
    }
}

TEST_F(UpdateProcedure, FullRoadInOrder) {
    writeFile(configPath(), kConfig10);
    FakeInterpreter fake;
    fake.addRule({"monitor/identifier", "client-id-7\r\n"});
    fake.addRule({"ov-live-monitoring", reply("2.0.1")});
    runUpdate();

    const std::string query = "?version=1.0&identifier=client-id-7&platform=Windows";
    EXPECT_EQ(fake.commands(), (std::vector<std::string>{kIdentifierCommand, queryCommand(query), mkdirCommand(),
                                                         downloadCommand(), killCommand(), unzipCommand(),
                                                         rmdirCommand()}));
    EXPECT_EQ(root.logText(),
              "INFO: read LocalConfig content\n"
              "INFO: localInfo config - identifier: abc, version: 1.0\n"
              "INFO: get screen recorder identifier: " + kIdentifierCommand + "\n"
              "INFO: screen recorder identifier from screen client: client-id-7\n"
              "INFO: get version response for identifier: client-id-7\n"
              "INFO: get Ruzo Daruzivedu Version: " + queryCommand(query) + "\n"
              "INFO: recieved VersionResponse: version: 2.0.1 - downloadUrl: " + kPackageUrl + "\n"
              "INFO: will start update\n"
              "INFO: download Started\n"
              "INFO: download Finished\n"
              "INFO: kill existing process\n"
              "INFO: unzip Started\n"
              "INFO: unzip Finished\n"
              "INFO: execute removeDir: " + rmdirCommand() + "\n");
    // The identifier the client reported in this run, with the new version.
    EXPECT_EQ(readFile(configPath()), "{\"identifier\":\"client-id-7\",\"version\":\"2.0.1\"}");
}

TEST_F(UpdateProcedure, FirstRunCreatesConfigWithTheFileIdentifierWhenClientIsSilent) {
    FakeInterpreter fake;
    fake.addRule({"ov-live-monitoring", reply("2.0")});
    runUpdate();
    EXPECT_EQ(fake.commands().size(), 7u);
    EXPECT_EQ(readFile(configPath()), "{\"identifier\":\"\",\"version\":\"2.0\"}");

    // A later check while the client does not answer: the identifier read
    // from the file is asked for and stored again with the new version.
    writeFile(configPath(), "{\"identifier\":\"from-file\",\"version\":\"2.0\"}");
    FakeInterpreter again;
    again.addRule({"ov-live-monitoring", reply("3.0")});
    runUpdate();
    EXPECT_EQ(again.commands()[1], queryCommand("?version=2.0&identifier=from-file&platform=Windows"));
    EXPECT_EQ(readFile(configPath()), "{\"identifier\":\"from-file\",\"version\":\"3.0\"}");
}

TEST_F(UpdateProcedure, FailedStepKeepsConfigAndCleansUp) {
    const struct {
        const char* name;
        int downloadExit;
        int unzipExit;
        std::string error;
        bool killed;
    } cases[] = {
        {"download fails", 22, 0, "ERROR: downloadPackage failed with exit status 22\n", false},
        {"unpacking fails", 0, 2, "ERROR: unzipPackage failed with exit status 2\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(configPath(), kConfig10);
        const size_t logBefore = root.logText().size();
        FakeInterpreter fake;
        fake.addRule({"monitor/identifier", "abc"});
        fake.addRule({"ov-live-monitoring", reply("2.0")});
        fake.addRule({"--output", "", c.downloadExit});
        fake.addRule({"tar -xf", "", c.unzipExit});
        runUpdate();

        std::vector<std::string> expected = {kIdentifierCommand,
                                             queryCommand("?version=1.0&identifier=abc&platform=Windows"),
                                             mkdirCommand(), downloadCommand()};
        if (c.killed) expected.insert(expected.end(), {killCommand(), unzipCommand()});
        expected.push_back(rmdirCommand());
        EXPECT_EQ(fake.commands(), expected);
        EXPECT_EQ(readFile(configPath()), kConfig10);

        const std::string log = root.logText().substr(logBefore);
        const std::string tail = c.error + "INFO: execute removeDir: " + rmdirCommand() + "\n";
        ASSERT_GE(log.size(), tail.size());
        EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    }
    // The next check tries again.
    FakeInterpreter retry;
    retry.addRule({"monitor/identifier", "abc"});
    retry.addRule({"ov-live-monitoring", reply("2.0")});
    runUpdate();
    EXPECT_EQ(retry.commands().size(), 7u);
    EXPECT_EQ(readFile(configPath()), "{\"identifier\":\"abc\",\"version\":\"2.0\"}");
}

TEST_F(UpdateProcedure, EmptyDownloadIsAFailedDownload) {
    // A redirection or an empty 200 passes curl --fail and leaves an empty
    // file, which tar unpacks as an empty archive with exit status 0.
    stagePackage("");
    writeFile(configPath(), kConfig10);
    FakeInterpreter fake;
    fake.addRule({"monitor/identifier", "abc"});
    fake.addRule({"ov-live-monitoring", reply("2.0")});
    runUpdate();

    EXPECT_EQ(fake.commands(), (std::vector<std::string>{kIdentifierCommand,
                                                         queryCommand("?version=1.0&identifier=abc&platform=Windows"),
                                                         mkdirCommand(), downloadCommand(), rmdirCommand()}));
    EXPECT_EQ(readFile(configPath()), kConfig10);
    const std::string log = root.logText();
    const std::string tail = "INFO: download Finished\nERROR: downloadPackage failed: the package is empty\n"
                             "INFO: execute removeDir: " + rmdirCommand() + "\n";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

TEST_F(UpdateProcedure, InjectionNeverReachesTheInterpreter) {
    // Whatever the client and the upgrade service send, the interpreter sees
    // only the intended commands, with the outside text encoded or refused.
    const std::string hostileId = "x\" & calc.exe & \"%COMSPEC%!";
    const std::string query = "?version=1.0&identifier=x%22%20%26%20calc.exe%20%26%20%22%25COMSPEC%25%21&platform=Windows";
    writeFile(configPath(), kConfig10);
    {
        FakeInterpreter fake;
        fake.addRule({"monitor/identifier", hostileId + "\n"});
        fake.addRule({"ov-live-monitoring", reply("2.0", "https://cdn.test/p.zip\\\" & calc.exe & \\\"")});
        runUpdate();
        EXPECT_EQ(fake.commands(), (std::vector<std::string>{kIdentifierCommand, queryCommand(query)}));
        EXPECT_EQ(readFile(configPath()), kConfig10);
    }
    {
        FakeInterpreter fake;
        fake.addRule({"monitor/identifier", hostileId + "\n"});
        fake.addRule({"ov-live-monitoring", reply("2.0")});
        runUpdate();
        EXPECT_EQ(fake.commands(), (std::vector<std::string>{kIdentifierCommand, queryCommand(query), mkdirCommand(),
                                                             downloadCommand(), killCommand(), unzipCommand(),
                                                             rmdirCommand()}));
        // Stored escaped, read back whole.
        EXPECT_EQ(readFile(configPath()), "{\"identifier\":\"x\\\" & calc.exe & \\\"%COMSPEC%!\",\"version\":\"2.0\"}");
    }
}
