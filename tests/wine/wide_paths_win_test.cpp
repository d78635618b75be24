// A product root whose name lies outside the ANSI code page, under Wine:
// every path the service makes of it (the folder its command makes, the
// log, config.txt, the client's start and current folder) names the one
// folder, as only the wide calls do.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "command_runner.h"
#include "local_info.h"
#include "log.h"
#include "product_config.h"
#include "session_launcher.h"
#include "temp_dir.h"
#include "test_config.h"

namespace fs = std::filesystem;

namespace {

// "Zintrex Orvanta жи名" in UTF-8: Cyrillic and CJK, in no single ANSI code
// page with the other.
const char* const kRootName = "Zintrex Orvanta \xD0\xB6\xD0\xB8\xE5\x90\x8D";

std::string inQuotes(const std::string& text) {
    std::string result;
    result += '"';
    result += text;
    result += '"';
    return result;
}

std::string waitForText(const fs::path& path) {
    for (int round = 0; round < 100; ++round) {
        const std::string text = readTextModeFile(path);
        if (!text.empty()) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

TEST(WidePaths, AProductRootOutsideTheCodePageIsOneFolderEverywhere) {
    TempDir dir;
    TestConfig values = testConfig();
    values.productRoot = dir.str() + "/" + kRootName;
    const ScopedTestConfig config(values);
    const fs::path root = dir.path() / fs::path(reinterpret_cast<const char8_t*>(kRootName));
    const fs::path updater = root / "OvDodedaDadoroduUpdater";
    const fs::path client = root / "ZaDizariZoredezeDavadi";

    // The command text reaches cmd.exe as written (Wine's mkdir makes one
    // level only).
    fs::create_directories(root);
    const std::string folderArgument = inQuotes(updaterFolder());
    makeDir(folderArgument.c_str());
    ASSERT_TRUE(fs::is_directory(updater));

    openLog();
    ASSERT_NE(logStream, nullptr);
    logPrint("INFO: wide\n");
    std::fflush(logStream);
    EXPECT_EQ(readTextModeFile(updater / "log.txt"), "INFO: wide\n");

    LocalInfo written{};
    std::strcpy(written.version, "1.2.3");
    std::strcpy(written.identifier, "wide-1");
    EXPECT_TRUE(writeLocalInfo(written));
    EXPECT_EQ(readFile(updater / "config.txt"), "{\"identifier\":\"wide-1\",\"version\":\"1.2.3\"}");
    LocalInfo read{};
    std::strcpy(read.version, "-1");
    readLocalInfo(read);
    EXPECT_STREQ(read.version, "1.2.3");
    EXPECT_STREQ(read.identifier, "wide-1");

    // The client, started from its folder, in its folder.
    fs::create_directories(client);
    fs::copy_file(OV_CLIENT_STUB, client / kClientImageName);
    const std::string commandLine = inQuotes(clientExePath());
    startProcess(commandLine.c_str(), clientFolder().c_str());
    const std::string start = waitForText(client / "starts.txt");
    ASSERT_FALSE(start.empty()) << readTextModeFile(updater / "log.txt");
    const size_t pidAt = start.find("pid=");
    const DWORD pid = std::stoul(start.substr(pidAt + 4));
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
    }
    std::fflush(logStream);
    EXPECT_NE(readTextModeFile(updater / "log.txt").find("INFO: process started: " + commandLine + "\n"),
              std::string::npos);

    std::fclose(logStream);
    logStream = nullptr;
}

}  // namespace
