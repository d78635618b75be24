#include "cleanup_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

CleanerRun exited(unsigned long status, std::string output) {
    CleanerRun run;
    run.exitCode = status;
    run.output = std::move(output);
    return run;
}

using Lines = std::vector<std::string>;

constexpr const char* kGoOn =
    "ERROR: the uninstall goes on without a complete cleanup; remove what is left by hand, as the operator's guide "
    "tells under Remove";

TEST(CleanupReport, EachLineOfTheToolThenItsOutcome) {
    struct Case {
        const char* name;
        CleanerRun run;
        Lines lines;
        bool failed;
    };
    CleanerRun notStarted;
    notStarted.end = CleanerRun::End::NotStarted;
    notStarted.error = 2;
    CleanerRun timedOut = exited(0, "Removing path C:\\a\r\n");
    timedOut.end = CleanerRun::End::TimedOut;
    const Case cases[] = {
        {"nothing to remove", exited(0, ""), {"OvCleaner ended with exit status 0"}, false},
        {"removals, CR LF or LF, blank lines dropped",
         exited(0, "Removing path C:\\Users\\a\\AppData\\Roaming\\Orvanta\\Pendrel\r\n\r\nRemoving path C:\\b\n"),
         {"OvCleaner: Removing path C:\\Users\\a\\AppData\\Roaming\\Orvanta\\Pendrel", "OvCleaner: Removing path C:\\b",
          "OvCleaner ended with exit status 0"},
         false},
        // The tool ends with 0 whatever failed: its own lines tell.
        {"a folder it could not remove",
         exited(0, "Removing path C:\\b\r\nCan't remove path=C:\\b, message=Access is denied.\r\n"),
         {"OvCleaner: Removing path C:\\b", "OvCleaner: Can't remove path=C:\\b, message=Access is denied.",
          "ERROR: OvCleaner could not remove 1 folder", kGoOn},
         true},
        {"two it could not remove, last line without its end",
         exited(0, "Can't remove path=C:\\b, message=x\nCan't remove path=C:\\c, message=y"),
         {"OvCleaner: Can't remove path=C:\\b, message=x", "OvCleaner: Can't remove path=C:\\c, message=y",
          "ERROR: OvCleaner could not remove 2 folders", kGoOn},
         true},
        {"a failing exit status",
         exited(3, "boom\n"),
         {"OvCleaner: boom", "ERROR: OvCleaner ended with exit status 3", kGoOn},
         true},
        {"not started",
         notStarted,
         {"ERROR: OvCleaner could not be started: \"C:\\P\\OvCleaner\\OvCleaner.exe\", Windows error 2", kGoOn},
         true},
        {"ended after the time limit",
         timedOut,
         {"OvCleaner: Removing path C:\\a", "ERROR: OvCleaner did not end within 300 seconds and was ended", kGoOn},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CleanupReport report = reportCleanerRun(c.run, "C:\\P\\OvCleaner\\OvCleaner.exe");
        EXPECT_EQ(report.lines, c.lines);
        EXPECT_EQ(report.failed, c.failed);
    }
}

// A profile's folder name is outside input: it may not break the log's
// lines or forge one of them.
TEST(CleanupReport, ControlCharactersCannotMakeLines) {
    const CleanupReport report =
        reportCleanerRun(exited(0, "Removing path C:\\Users\\x\rOvCleaner ended\x1b[2K\tz\n"), "t");
    EXPECT_EQ(report.lines, (Lines{"OvCleaner: Removing path C:\\Users\\x?OvCleaner ended?[2K\tz",
                                   "OvCleaner ended with exit status 0"}));
}

TEST(CleanupReport, OutputBeyondTheLimitIsSaid) {
    CleanerRun run = exited(0, "Removing path C:\\a\n");
    run.outputCut = true;
    const CleanupReport report = reportCleanerRun(run, "t");
    EXPECT_EQ(report.lines, (Lines{"OvCleaner: Removing path C:\\a", "OvCleaner: (output beyond 262144 bytes not kept)",
                                   "OvCleaner ended with exit status 0"}));
    EXPECT_FALSE(report.failed);
}

}  // namespace
