#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "log.h"
#include "product_config.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

TEST(FormatBounded, CutsToCapacityAndReturnsFullLength) {
    char buffer[20];
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(formatBounded(buffer, 20, "%s", "abcdefghijklmnopqrstuvwxy"), 25);
    EXPECT_STREQ(buffer, "abcdefghijklmnopqrs");
}

TEST(FormatBounded, StoresFittingTextWhole) {
    char buffer[20];
    EXPECT_EQ(formatBounded(buffer, sizeof buffer, "v%d.%s", 2, "0.1"), 6);
    EXPECT_STREQ(buffer, "v2.0.1");
    // Exactly capacity - 1 characters still fit.
    EXPECT_EQ(formatBounded(buffer, sizeof buffer, "%s", "0123456789012345678"), 19);
    EXPECT_STREQ(buffer, "0123456789012345678");
}

class LogFile : public ::testing::Test {
protected:
    ProductRootFixture root;

    // Grows log.txt to exactly `size` bytes through the open stream.
    void fillLogTo(long size) {
        std::fseek(logStream, 0, SEEK_END);
        long have = std::ftell(logStream);
        std::string chunk(64 * 1024, 'x');
        while (have < size) {
            size_t n = static_cast<size_t>(std::min<long>(size - have, static_cast<long>(chunk.size())));
            std::fwrite(chunk.data(), 1, n, logStream);
            have += static_cast<long>(n);
        }
        std::fflush(logStream);
    }
};

TEST_F(LogFile, ContinuesAnExistingLog) {
    writeFile(logPath(), "INFO: earlier\n");
    root.openTestLog();
    logPrint("INFO: %s %d\n", "later", 7);
    EXPECT_EQ(root.logText(), "INFO: earlier\nINFO: later 7\n");
}

TEST_F(LogFile, RotationBoundary) {
    root.openTestLog();
    fillLogTo(kLogRotateLimit);
    rotateLogIfNeeded();
    EXPECT_EQ(fs::file_size(logPath()), static_cast<uintmax_t>(kLogRotateLimit));
    EXPECT_FALSE(fs::exists(logOldPath()));

    fillLogTo(kLogRotateLimit + 1);
    rotateLogIfNeeded();
    EXPECT_EQ(fs::file_size(logOldPath()), static_cast<uintmax_t>(kLogRotateLimit + 1));
    EXPECT_EQ(fs::file_size(logPath()), 0u);
    ASSERT_NE(logStream, nullptr);
    logPrint("INFO:  ===== loop run start =====\n");
    EXPECT_EQ(root.logText(), "INFO:  ===== loop run start =====\n");
}

TEST_F(LogFile, RotationReplacesAnOlderGeneration) {
    writeFile(logOldPath(), "older generation\n");
    root.openTestLog();
    logPrint("INFO: newest\n");
    fillLogTo(kLogRotateLimit + 1);
    rotateLogIfNeeded();
    const std::string old = readFile(logOldPath());
    EXPECT_EQ(old.size(), static_cast<size_t>(kLogRotateLimit + 1));
    EXPECT_EQ(old.rfind("INFO: newest", 0), 0u);
    EXPECT_EQ(fs::file_size(logPath()), 0u);
}

TEST_F(LogFile, UnopenableLogLeavesStreamMissing) {
    fs::remove_all(updaterFolder());  // no folder: the log cannot be created
    testing::internal::CaptureStdout();
    root.openTestLog();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not open or create log.txt\n");
    EXPECT_EQ(logStream, nullptr);
    logPrint("INFO: dropped\n");  // no stream: nothing happens
    rotateLogIfNeeded();
    EXPECT_FALSE(fs::exists(logPath()));
}
