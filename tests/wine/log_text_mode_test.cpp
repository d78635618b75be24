// The log on Windows: text mode stores every line end as CR LF, and the
// rotation measures the file as stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "log.h"
#include "product_config.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

class WinLogFile : public ::testing::Test {
protected:
    ProductRootFixture root;
};

TEST_F(WinLogFile, LinesEndInCrLfOnDisk) {
    writeFile(logPath(), "INFO: earlier\r\n");
    root.openTestLog();
    logPrint("INFO: %s\n", "first");
    logPrint("ERROR: %ld\n", 5L);
    std::fflush(logStream);
    EXPECT_EQ(readFile(logPath()), "INFO: earlier\r\nINFO: first\r\nERROR: 5\r\n");
}

TEST_F(WinLogFile, RotationCountsTheStoredBytes) {
    root.openTestLog();
    // One byte short of the limit, then a line end: as text that is the
    // limit itself, as stored (CR LF) one byte more, so the log rotates.
    std::string chunk(kLogRotateLimit - 1, 'x');
    std::fwrite(chunk.data(), 1, chunk.size(), logStream);
    logPrint("\n");
    std::fflush(logStream);
    ASSERT_EQ(fs::file_size(logPath()), static_cast<uintmax_t>(kLogRotateLimit + 1));
    rotateLogIfNeeded();
    EXPECT_EQ(fs::file_size(logOldPath()), static_cast<uintmax_t>(kLogRotateLimit + 1));
    EXPECT_EQ(fs::file_size(logPath()), 0u);
    logPrint("INFO:  ===== loop run start =====\n");
    std::fflush(logStream);
    EXPECT_EQ(readFile(logPath()), "INFO:  ===== loop run start =====\r\n");
}

TEST_F(WinLogFile, LimitAsStoredIsKept) {
    root.openTestLog();
    std::string chunk(kLogRotateLimit - 2, 'x');
    std::fwrite(chunk.data(), 1, chunk.size(), logStream);
    logPrint("\n");  // exactly the limit as stored
    std::fflush(logStream);
    rotateLogIfNeeded();
    EXPECT_FALSE(fs::exists(logOldPath()));
    EXPECT_EQ(fs::file_size(logPath()), static_cast<uintmax_t>(kLogRotateLimit));
}
