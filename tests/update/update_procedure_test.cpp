#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "command_runner.h"
#include "fake_interpreter.h"
#include "fake_session_platform.h"
#include "session_launcher.h"
#include "product_config.h"
#include "scoped_values.h"
#include "temp_dir.h"
#include "test_config.h"
#include "tuning.h"
#include "update_files.h"
#include "update_procedure.h"
#include "update_test_support.h"

namespace fs = std::filesystem;

namespace {

// Compared character for character with the recorded command. The origin and the port repeat
// webOrigin and clientPort from SetUp, so a change there must be made here too.
const std::string kIdentifierCommand =
    "curl -H \"Origin: orvanta.test\" -X GET \"https://localhost:43488/monitor/identifier\""
    " --connect-timeout 10 --max-time 30";
const std::string kBase = "https://upgrade.test/ov-live-monitoring/public/api/upgrade/";
// Holds a percent escape, an ampersand and single quotes, which are expected to reach the download
// command unchanged inside its double quotes.
const std::string kPackageUrl = "https://cdn.test/builds/p.zip?sig=a%2Fb&x='1'";
const std::string kAliveCommand =
    "tasklist /FI \"IMAGENAME eq Zintrex Dodeda Capture.exe\" /FO CSV | findstr \"Zintrex Dodeda Capture.exe\"";

// The query is appended as it stands, so callers pass it already percent-encoded. Without a usable
// config.txt it is just "?platform=Windows".
std::string queryCommand(const std::string& query) {
    return "curl -s -i --header \"Content-Type: application/json\" \"" + kBase + query +
           "\" --http1.1 --suppress-connect-headers --connect-timeout 10 --max-time 60";
}

// The status line and the blank line are part of the reply because the query runs curl with -i.
// Version and url go into the JSON without escaping, so a quote inside them must be passed as a
// backslash and a quote, as the refused urls below do.
std::string reply(const std::string& version, const std::string& url = kPackageUrl) {
    return "HTTP/1.1 200 OK\r\n\r\n{\"version\":\"" + version + "\",\"url\":\"" + url + "\",\"filename\":\"p.zip\"}";
}

// Tests compare config.txt with this text byte for byte to show that a run left it alone.
const char kConfig10[] = "{\"identifier\":\"abc\",\"version\":\"1.0\"}";
using Tree = std::vector<std::pair<std::string, std::string>>;

// The procedure with the fake interpreter in front of real effects
// (update_cmd.py): commands are recorded and can be made to fail, the
// package is a real zip, listed and unpacked by bsdtar.
class UpdateProcedure : public ::testing::Test {
protected:
    void SetUp() override {
        TestConfig values = testConfig();
        values.upgradeHost = "upgrade.test";
        values.webOrigin = "orvanta.test";
        values.clientPort = "43488";
        config_ = std::make_unique<ScopedTestConfig>(values);
        root.openTestLog();
        // A try or a deferral of another test is no concern of this one.
        forgetPendingDownload();
        // The whole package's road, command by command; the fetch by range
        // is tested against real servers (tests/e2e).
        Tuning whole = tuning();
        whole.rangeRequests = 0;
        wholeOnly_ = std::make_unique<ScopedTuning>(whole);
        fs::create_directories(client());
        writeFile(clientExePath(), "client 1.0");
        writeFile(client() + "/kept.txt", "not in the package");
        setPackage({{"Zintrex Dodeda Capture.exe", "client 2.0"}, {"lib/helper.dll", "helper 2.0"}});
    }

    // Writes over the same p.zip each time. A failed ASSERT_TRUE leaves just this method, so the
    // calling test goes on with its next statement.
    void setPackage(const std::vector<ZipEntry>& entries) {
        ASSERT_TRUE(writeZip(packages.str() + "/p.zip", entries));
        // The old override has to be destroyed before the new one is built. A plain assignment
        // would build the new one first and run the old one's destructor after it.
        package_.reset();
        package_ = std::make_unique<EnvOverride>("UPDATE_TEST_PACKAGE", packages.str() + "/p.zip");
    }
    // Puts raw bytes where setPackage wrote its zip, so the variable set there still names the
    // right file. setPackage must have run before, which SetUp sees to.
    void setPackageBytes(const std::string& bytes) { writeFile(packages.path() / "p.zip", bytes); }

    // Starts a fake interpreter for one run: the client answers, the
    // upgrade service publishes `version`.
    std::unique_ptr<FakeInterpreter> interpreter(const std::string& version = "2.0") {
        // The client the run before started, gone as a stop would end it.
        endStartedClients();
        auto fake = std::make_unique<FakeInterpreter>();
        fake->addRule({"monitor/identifier", "abc"});
        fake->addRule({"ov-live-monitoring", reply(version)});
        comspec_.reset();
        comspec_ = std::make_unique<EnvOverride>("COMSPEC", OV_UPDATE_CMD);
        return fake;
    }

    std::string client() const { return clientFolder(); }
    std::string mkdirCommand() const { return "mkdir \"" + client() + "/tmp\""; }
    std::string downloadCommand(const std::string& url = kPackageUrl) const {
        return "curl \"" + url +
               "\" --fail --globoff --connect-timeout 10 --speed-limit 1 --speed-time 60"
               " --max-time 1800 --max-filesize 1073741824 --dump-header \"" +
               client() + "/tmp/headers.txt\" --suppress-connect-headers";
    }
    std::string killCommand() const { return "taskkill /f /t /im \"Zintrex Dodeda Capture.exe\""; }
    std::string rmdirCommand() const { return "rmdir /s /q \"" + client() + "/tmp/\""; }
    // The old build set aside by the swap, the download folder in it.
    std::string asideRmdirCommand() const { return "rmdir /s /q \"" + client() + ".old/\""; }
    std::vector<std::string> road() const {
        return {kIdentifierCommand, queryCommand("?version=1.0&identifier=abc&platform=Windows"),
                mkdirCommand(),     downloadCommand(),
                killCommand(),      kAliveCommand};
    }
    Tree installed() const { return treeOf(client()); }
    std::string logTail(size_t from) const { return root.logText().substr(from); }

    ProductRootFixture root;
    std::unique_ptr<ScopedTestConfig> config_;
    std::unique_ptr<ScopedTuning> wholeOnly_;
    // The new client is started in a session right after the swap.
    FakeSessionPlatform sessions;
    const ScopedSessionPlatform sessionsInPlace{sessions};
    TempDir packages;
    EnvOverride fakeCmd_{"UPDATE_TEST_FAKE_CMD", OV_FAKE_CMD};
    std::unique_ptr<EnvOverride> package_;
    std::unique_ptr<EnvOverride> comspec_;
};

}  // namespace

// Versions are compared as text, not ranked: "1.0" and "1.0.0" differ, and so do two spellings in
// different letter case. Two empty versions count as equal.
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

        endStartedClients();
        FakeInterpreter fake;
        fake.addRule({"monitor/identifier", ""});
        fake.addRule({"ov-live-monitoring", c.upgradeReply});
        EnvOverride comspec("COMSPEC", OV_UPDATE_CMD);
        runUpdate();

        std::vector<std::string> expected = {kIdentifierCommand, queryCommand(c.query)};
        if (c.updates) {
            expected.insert(expected.end(), {mkdirCommand(), downloadCommand(), killCommand(), kAliveCommand});
        }
        EXPECT_EQ(fake.commands(), expected);
        const std::string log = logTail(logBefore);
        EXPECT_EQ(log.find("INFO: will start update\n") != std::string::npos, c.updates) << log;
        if (!c.updates) {
            EXPECT_EQ(c.config != nullptr ? readFile(configPath()) : std::string(), configBefore);
            EXPECT_EQ(fs::exists(configPath()), c.config != nullptr);
        }
        // Back to the old build for the next case.
        writeFile(clientExePath(), "client 1.0");
    }
}

TEST_F(UpdateProcedure, FullRoadInOrder) {
    writeFile(configPath(), kConfig10);
    auto fake = interpreter("2.0.1");
    runUpdate();

    EXPECT_EQ(fake->commands(), road());
    EXPECT_EQ(root.logText(),
              "INFO: read LocalConfig content\n"
              "INFO: localInfo config - identifier: abc, version: 1.0\n"
              "INFO: get screen recorder identifier: " +
                  kIdentifierCommand +
                  "\n"
                  "INFO: screen recorder identifier from screen client: abc\n"
                  "INFO: get version response for identifier: abc\n"
                  "INFO: get Ruzo Daruzivedu Version: " +
                  queryCommand("?version=1.0&identifier=abc&platform=Windows") +
                  "\n"
                  "INFO: recieved VersionResponse: version: 2.0.1 - downloadUrl: " +
                  kPackageUrl +
                  "\n"
                  "INFO: will start update\n"
                  "INFO: download Started\n"
                  "INFO: download Finished\n"
                  "INFO: package checked: 2 files, 20 bytes unpacked\n"
                  "INFO: unzip Started\n"
                  "INFO: unzip Finished: 2 entries, 20 bytes\n"
                  "INFO: no signer could be pinned (the installed client is not signed); the package's code "
                  "signatures are not checked\n"
                  "INFO: kill existing process\n"
                  // The new client at once, from the swap itself.
                  "INFO: start screen dadorodu\n"
                  "INFO: process started: \"" +
                  clientExePath() +
                  "\"\n"
                  "INFO: execute removeDir: " +
                  asideRmdirCommand() + "\n");
    EXPECT_EQ(readFile(configPath()), "{\"identifier\":\"abc\",\"version\":\"2.0.1\"}");
    // What the package holds is replaced; the rest of the folder stays.
    EXPECT_EQ(installed(), (Tree{{"Zintrex Dodeda Capture.exe", "client 2.0"},
                                 {"kept.txt", "not in the package"},
                                 {"lib", "<folder>"},
                                 {"lib/helper.dll", "helper 2.0"}}));
}

// The download folder's mode as the update's steps find it.
std::vector<unsigned> downloadFolderModes;
void recordDownloadFolderMode(const char*) {
    struct stat status {};
    if (lstat((clientFolder() + "/tmp").c_str(), &status) == 0) downloadFolderModes.push_back(status.st_mode & 07777);
}

TEST_F(UpdateProcedure, OnlyTheServiceMayWriteWhereCheckedFilesWait) {
    // The download folder is the service's alone at every step.
    writeFile(configPath(), kConfig10);
    Tuning values = tuning();
    values.stepReached = recordDownloadFolderMode;
    {
        const ScopedTuning watched(values);
        downloadFolderModes.clear();
        auto fake = interpreter("2.0.1");
        runUpdate();
        EXPECT_EQ(fake->commands(), road());
    }
    EXPECT_FALSE(downloadFolderModes.empty());
    for (const unsigned mode : downloadFolderModes) EXPECT_EQ(mode, 0700u);
    // The client the update started ends in the first root's log.
    endStartedClients();

    // A product root others may write: one line, then no update while the
    // service runs, whatever is published.
    ProductRootFixture open;
    open.openTestLog();
    fs::create_directories(clientFolder());
    writeFile(clientExePath(), "client 1.0");
    writeFile(configPath(), kConfig10);
    ASSERT_EQ(chmod(open.root().c_str(), 0777), 0);
    for (int check = 0; check < 2; ++check) {
        auto fake = interpreter("3.0");
        runUpdate();
        EXPECT_TRUE(fake->commands().empty());
    }
    chmod(open.root().c_str(), 0755);
    const std::string lines = open.logText();
    EXPECT_EQ(lines, "ERROR: the product root " + open.root() +
                         " can be written by others than the system and administrators (everyone may write (access "
                         "0x520d0046)); no update is made\n")
        << lines;
    EXPECT_EQ(readFile(configPath()), kConfig10);
}

TEST_F(UpdateProcedure, FirstRunCreatesConfigWithTheFileIdentifierWhenClientIsSilent) {
    {
        FakeInterpreter fake;
        fake.addRule({"ov-live-monitoring", reply("2.0")});
        EnvOverride comspec("COMSPEC", OV_UPDATE_CMD);
        runUpdate();
        EXPECT_EQ(fake.commands().size(), road().size());
        EXPECT_EQ(readFile(configPath()), "{\"identifier\":\"\",\"version\":\"2.0\"}");
    }
    // A later check while the client does not answer: the identifier read
    // from the file is asked for and stored again with the new version.
    writeFile(configPath(), "{\"identifier\":\"from-file\",\"version\":\"2.0\"}");
    endStartedClients();
    FakeInterpreter again;
    again.addRule({"ov-live-monitoring", reply("3.0")});
    EnvOverride comspec("COMSPEC", OV_UPDATE_CMD);
    runUpdate();
    EXPECT_EQ(again.commands()[1], queryCommand("?version=2.0&identifier=from-file&platform=Windows"));
    EXPECT_EQ(readFile(configPath()), "{\"identifier\":\"from-file\",\"version\":\"3.0\"}");
}

// Every failure before the swap: the client is not killed where the failure
// comes before the kill, its folder and config.txt stay as they were, the
// download folder goes, and the next check installs a good package.
TEST_F(UpdateProcedure, RefusedPackagesLeaveEverythingAsItWas) {
    const std::string huge(70000, 'x');
    const struct {
        const char* name;
        std::vector<ZipEntry> entries;  // empty: `bytes` is the package
        std::string bytes;
        std::string headers;  // empty: a 200 status line
        FakeRule rule;        // empty contains: none
        std::string error;
        bool killed;
    } cases[] = {
        {"download fails",
         {},
         "",
         "",
         {"--dump-header", "", 22},
         "ERROR: downloadPackage failed with exit status 22\n",
         false},
        {"redirection with a body",
         {},
         "<html>moved</html>",
         "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n",
         {},
         "ERROR: downloadPackage failed: the reply's status is 302, not 200\n",
         false},
        {"no headers at all",
         {},
         "PK\x03\x04",
         "-",
         {},
         "ERROR: downloadPackage failed: the reply's status is -1, not 200\n",
         false},
        {"empty download", {}, "", "", {}, "ERROR: downloadPackage failed: the package is empty\n", false},
        {"zero bytes", {}, std::string(2048, '\0'), "", {}, "ERROR: package refused: not a zip archive\n", false},
        {"html page", {}, "<html>hello</html>", "", {}, "ERROR: package refused: not a zip archive\n", false},
        {"empty zip",
         {},
         std::string("PK\x05\x06", 4) + std::string(18, '\0'),
         "",
         {},
         "ERROR: package refused: it holds no file\n",
         false},
        {"folders only", {{"a/", "", "folder"}}, "", "", {}, "ERROR: package refused: it holds no file\n", false},
        {"symbolic link",
         {{"Zintrex Dodeda Capture.exe", "x"}, {"data", "/etc", "link"}},
         "",
         "",
         {},
         "ERROR: package refused: a symbolic link entry: data\n",
         false},
        {"dot-dot",
         {{"a/../../evil.txt", "x"}},
         "",
         "",
         {},
         "ERROR: package refused: an entry with a \"..\" component: a/../../evil.txt\n",
         false},
        {"absolute",
         {{"/etc/evil.txt", "x"}},
         "",
         "",
         {},
         "ERROR: package refused: an absolute entry: /etc/evil.txt\n",
         false},
        {"drive letter",
         {{"C:/Windows/evil.txt", "x"}},
         "",
         "",
         {},
         "ERROR: package refused: an entry with a colon in its name: C:/Windows/evil.txt\n",
         false},
        {"into the download folder",
         {{"TMP/backup/x", "x"}},
         "",
         "",
         {},
         "ERROR: package refused: an entry inside the download folder: TMP/backup/x\n",
         false},
        {"over the size bound",
         {{"big.bin", huge}},
         "",
         "",
         {},
         "ERROR: package refused: unpacked it would take more than 65536 bytes\n",
         false},
        {"case twins",
         {{"lib/a.dll", "x"}, {"Lib/A.dll", "y"}},
         "",
         "",
         {},
         "ERROR: package refused: two entries whose names differ only in case: lib and Lib\n",
         false},
        {"device name",
         {{"lib/nul.txt", "x"}},
         "",
         "",
         {},
         "ERROR: package refused: an entry with a device name: lib/nul.txt\n",
         false},
        {"zip that fails midway",
         {{"a.txt", "first"}, {"b.txt", std::string(5000, 'b'), "corrupt"}},
         "",
         "",
         {},
         "ERROR: package refused: an entry whose deflate stream is damaged: b.txt\n",
         false},
        {"folder where a file is",
         {{"kept.txt/inner.txt", "x"}},
         "",
         "",
         {},
         "ERROR: package would replace the file kept.txt with a folder\n",
         false},
        {"client does not end",
         {{"a.txt", "x"}},
         "",
         "",
         {"tasklist", "\"Zintrex Dodeda Capture.exe\",\"7\"\n"},
         "ERROR: the client is still running 1000 ms after it was killed\n",
         true},
    };
    Tuning values = tuning();
    values.unpackedBytes = 65536;
    values.clientExitWaitMilliseconds = 1000;
    auto lowered = std::make_unique<ScopedTuning>(values);
    const Tree before = installed();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(configPath(), kConfig10);
        if (c.entries.empty()) {
            setPackageBytes(c.bytes);
        } else {
            setPackage(c.entries);
        }
        EnvOverride headers("UPDATE_TEST_HEADERS", c.headers.empty()  ? "HTTP/1.1 200 OK\r\n\r\n"
                                                   : c.headers == "-" ? ""
                                                                      : c.headers);
        const size_t logBefore = root.logText().size();
        auto fake = interpreter();
        if (!c.rule.contains.empty()) {
            FakeRule rule = c.rule;
            fake->addRule(rule);
        }
        runUpdate();

        const std::vector<std::string> ran = fake->commands();
        EXPECT_EQ(std::count(ran.begin(), ran.end(), killCommand()) > 0, c.killed);
        // Removed through the file layer, with the command's log line.
        EXPECT_EQ(std::count(ran.begin(), ran.end(), rmdirCommand()), 0);
        EXPECT_FALSE(fs::exists(client() + "/tmp"));
        EXPECT_FALSE(fs::exists(newBuildFolder()));
        EXPECT_EQ(readFile(configPath()), kConfig10);
        EXPECT_EQ(installed(), before);
        const std::string log = logTail(logBefore);
        // A transfer cut short is tried again soon; a refused package waits
        // for the next check.
        const std::string tail = c.error + "INFO: execute removeDir: " + rmdirCommand() + "\n" +
                                 (c.rule.exitCode == 22 ? "INFO: the download is tried again in 3 s\n" : "");
        ASSERT_GE(log.size(), tail.size()) << log;
        EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    }
    lowered.reset();

    // The next check tries again and installs a good package.
    setPackage({{"Zintrex Dodeda Capture.exe", "client 2.0"}});
    auto fake = interpreter();
    runUpdate();
    EXPECT_EQ(fake->commands().size(), road().size());
    EXPECT_EQ(readFile(configPath()), "{\"identifier\":\"abc\",\"version\":\"2.0\"}");
    EXPECT_EQ(readFile(clientExePath()), "client 2.0");
}

TEST_F(UpdateProcedure, InjectionNeverReachesTheInterpreter) {
    // Whatever the client and the upgrade service send, the interpreter sees
    // only the intended commands, with the outside text encoded or refused.
    const std::string hostileId = "x\" & calc.exe & \"%COMSPEC%!";
    // The identifier above in percent encoding: the quote becomes %22, a space %20, the ampersand
    // %26, the percent sign %25 and the exclamation mark %21.
    const std::string query =
        "?version=1.0&identifier=x%22%20%26%20calc.exe%20%26%20%22%25COMSPEC%25%21&platform=Windows";
    writeFile(configPath(), kConfig10);
    {
        FakeInterpreter fake;
        // The line end after the identifier is cut off: the expected query has no %0A.
        fake.addRule({"monitor/identifier", hostileId + "\n"});
        // Once the JSON is decoded this url holds real double quotes, so it is refused and the run
        // ends after two commands with config.txt unchanged.
        fake.addRule({"ov-live-monitoring", reply("2.0", "https://cdn.test/p.zip\\\" & calc.exe & \\\"")});
        EnvOverride comspec("COMSPEC", OV_UPDATE_CMD);
        runUpdate();
        EXPECT_EQ(fake.commands(), (std::vector<std::string>{kIdentifierCommand, queryCommand(query)}));
        EXPECT_EQ(readFile(configPath()), kConfig10);
    }
    {
        FakeInterpreter fake;
        fake.addRule({"monitor/identifier", hostileId + "\n"});
        // With an acceptable url the run goes through to the end, so the same identifier is also
        // written to config.txt.
        fake.addRule({"ov-live-monitoring", reply("2.0")});
        EnvOverride comspec("COMSPEC", OV_UPDATE_CMD);
        runUpdate();
        std::vector<std::string> expected = road();
        // The version query is the one command in road() that carries the identifier, so the rest
        // of the list must stay exactly the same.
        expected[1] = queryCommand(query);
        EXPECT_EQ(fake.commands(), expected);
        // Stored escaped, read back whole.
        EXPECT_EQ(readFile(configPath()), "{\"identifier\":\"x\\\" & calc.exe & \\\"%COMSPEC%!\",\"version\":\"2.0\"}");
    }
}

TEST_F(UpdateProcedure, ACutTransferIsTriedAgainSoonWithPausesThatDoubleForTheSamePublishedVersion) {
    writeFile(configPath(), kConfig10);
    const auto pauses = [&](size_t from) {
        std::vector<int> found;
        const std::string log = logTail(from);
        const std::string line = "INFO: the download is tried again in ";
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            found.push_back(std::atoi(log.c_str() + at + line.size()));
        return found;
    };
    auto fake = interpreter();
    // No connection, every time.
    fake->addRule({"--dump-header", "", 7});
    size_t logBefore = root.logText().size();
    for (int i = 0; i < 10; ++i) runUpdate();
    EXPECT_EQ(pauses(logBefore), (std::vector<int>{3, 6, 12, 24, 48, 96, 192, 384, 600, 600}));
    EXPECT_FALSE(fs::exists(client() + "/tmp"));
    EXPECT_EQ(readFile(configPath()), kConfig10);
    // Not due yet: the cycles between two checks run nothing.
    size_t ran = fake->commands().size();
    retryCutDownload();
    EXPECT_EQ(fake->commands().size(), ran);

    // Another published version begins at the first pause again.
    fake.reset();
    fake = interpreter("3.0");
    fake->addRule({"--dump-header", "", 7});
    logBefore = root.logText().size();
    runUpdate();
    EXPECT_EQ(pauses(logBefore), std::vector<int>{3});

    // Once due, the try runs the download alone: the upgrade service is
    // not asked again, the version is the one it published.
    Tuning values = tuning();
    values.downloadRetryFirstMilliseconds = 0;
    values.downloadRetryLastMilliseconds = 0;
    const ScopedTuning noPause(values);
    fake.reset();
    fake = interpreter("3.0");
    fake->addRule({"--dump-header", "", 7});
    runUpdate();
    ran = fake->commands().size();
    logBefore = root.logText().size();
    retryCutDownload();
    const std::vector<std::string> all = fake->commands();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(ran), all.end()),
              (std::vector<std::string>{mkdirCommand(), downloadCommand()}));
    EXPECT_NE(logTail(logBefore).find("INFO: trying the download of version 3.0 again\n"), std::string::npos);

    // A check that finds nothing to install ends the tries.
    fake.reset();
    fake = interpreter("1.0");
    runUpdate();
    ran = fake->commands().size();
    retryCutDownload();
    EXPECT_EQ(fake->commands().size(), ran);
}

TEST_F(UpdateProcedure, ARetryAfterOnTheQueryHoldsBackTheNextQueriesForAtMostADay) {
    const struct {
        const char* reply;
        int deferred;  // seconds; 0: none
    } cases[] = {
        {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 120\r\n\r\n", 120},
        {"HTTP/1.1 429 Too Many Requests\r\nretry-after:5\r\n\r\n", 5},
        {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 999999999\r\n\r\n", 86400},
        {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n", 86400},
        {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n", 0},
        {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: soon\r\n\r\n", 0},
        {"HTTP/1.1 503 Service Unavailable\r\n\r\n", 0},
        {"HTTP/1.1 500 Internal Server Error\r\nRetry-After: 120\r\n\r\n", 0},
        {"HTTP/1.1 200 OK\r\nRetry-After: 120\r\n\r\n{\"version\":\"1.0\",\"url\":\"https://cdn.test/p.zip\","
         "\"filename\":\"p.zip\"}",
         0},
    };
    writeFile(configPath(), kConfig10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        forgetPendingDownload();
        const size_t logBefore = root.logText().size();
        FakeInterpreter fake;
        fake.addRule({"monitor/identifier", "abc"});
        fake.addRule({"ov-live-monitoring", c.reply});
        EnvOverride comspec("COMSPEC", OV_UPDATE_CMD);
        runUpdate();
        const std::string line =
            "INFO: the upgrade service asks for the next query in " + std::to_string(c.deferred) + " s\n";
        EXPECT_EQ(logTail(logBefore).find(line) != std::string::npos, c.deferred > 0) << logTail(logBefore);
        const size_t ran = fake.commands().size();
        runUpdate();
        EXPECT_EQ(fake.commands().size() == ran, c.deferred > 0);
    }
}
