// The swap as two renames of whole folders and its recovery: a rename that
// fails puts the old build back, and a service that dies at any step of the
// swap, or again during the recovery of the first cut, leaves a client
// folder that the next start makes wholly old or wholly new, with config.txt
// naming it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "fake_interpreter.h"
#include "file_replace.h"
#include "package_staging.h"
#include "package_swap.h"
#include "product_config.h"
#include "stop_progress.h"
#include "swap_record.h"
#include "swap_recovery.h"
#include "temp_dir.h"
#include "tuning.h"
#include "update_files.h"
#include "update_test_support.h"

namespace fs = std::filesystem;

namespace {

using Tree = std::vector<std::pair<std::string, std::string>>;

struct Crash {};

// Moves for real, except those whose source is held (every attempt fails,
// as a folder holding a file open without delete sharing does on Windows).
std::string heldSource;
int failingMoves = 0;  // the next this many moves fail
bool scriptedMove(const files::Path& from, const files::Path& to) {
    if (!heldSource.empty() && from.utf8() == heldSource) return false;
    if (failingMoves > 0) {
        --failingMoves;
        return false;
    }
    return moveWithoutReplacing(from, to);
}

// "Kills the service" at the named step, the nth time it is reached.
std::string crashStep;
int crashAfter = 0;
void crashAtStep(const char* step) {
    if (crashStep == step && crashAfter-- <= 0) throw Crash{};
}

const Tree kOld = {{"Zintrex Dodeda Capture.exe", "old exe"},
                   {"kept.txt", "kept"},
                   {"lib", "<folder>"},
                   {"lib/a.dll", "old a"},
                   {"logs", "<folder>"},
                   {"logs/today.log", "the client's own"}};
const Tree kNew = {{"Zintrex Dodeda Capture.exe", "new exe"},
                   {"c.txt", "new c"},
                   {"kept.txt", "kept"},
                   {"lib", "<folder>"},
                   {"lib/a.dll", "new a"},
                   {"lib/new", "<folder>"},
                   {"lib/new/b.dll", "new b"},
                   {"logs", "<folder>"},
                   {"logs/today.log", "the client's own"}};
const char kOldConfig[] = "{\"identifier\":\"abc\",\"version\":\"1.0\"}";
const char kNewConfig[] = "{\"identifier\":\"ab\\nc\",\"version\":\"2.0\"}";

ino_t inodeOf(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class Swap : public ::testing::Test {
protected:
    void SetUp() override {
        root.openTestLog();
        Tuning values;
        values.stepReached = crashAtStep;
        values.moveRetryFirstMilliseconds = 1;
        values.move = scriptedMove;
        tuning_ = std::make_unique<ScopedTuning>(values);
        prepare();
    }
    void TearDown() override {
        tuning_.reset();
        crashStep.clear();
        crashAfter = 0;
        heldSource.clear();
        failingMoves = 0;
        markShutdownUnderWay(false);
    }

    // The old build installed with a download folder in it, the package
    // unpacked into the new build's folder, which is then completed.
    void prepare() {
        fs::remove_all(client());
        fs::remove_all(newBuildFolder());
        fs::remove_all(setAsideFolder());
        fs::remove(swapRecordPath());
        for (const auto& [path, content] : kOld) {
            if (content == "<folder>") {
                fs::create_directories(client() + "/" + path);
            } else {
                writeFile(client() + "/" + path, content);
            }
        }
        writeFile(client() + "/tmp/OvDodedaDadorodu.zip", "PK\x03\x04");
        const std::string build = newBuildFolder() + "/";
        writeFile(build + "Zintrex Dodeda Capture.exe", "new exe");
        writeFile(build + "c.txt", "new c");
        writeFile(build + "lib/a.dll", "new a");
        writeFile(build + "lib/new/b.dll", "new b");
        writeFile(configPath(), kOldConfig);
        ASSERT_TRUE(planSwap(client(), newBuildFolder(), plan));
        size_t linked = 0;
        ASSERT_TRUE(completeNewBuild(client(), newBuildFolder(), plan, LinkPass::BeforeClientEnd, linked));
        EXPECT_EQ(linked, 3u);  // kept.txt, logs, logs/today.log
        record = swapRecordFor("2.0@test", "2.0", "ab\nc");
    }

    // The road from the swap on, as runUpdate takes it.
    SwapOutcome swapAndFinish() {
        const SwapOutcome outcome = swapFolders(record, scriptedMove);
        if (outcome == SwapOutcome::Swapped) {
            crashAtStep("client-started");
            finishUpdate(record);
        }
        return outcome;
    }

    // Nothing of the update is left but one whole build and its config.txt.
    void expectOneBuild(const Tree& build, const char* config) {
        EXPECT_EQ(tree(), build);
        EXPECT_EQ(readFile(configPath()), config);
        EXPECT_FALSE(fs::exists(newBuildFolder()));
        EXPECT_FALSE(fs::exists(setAsideFolder()));
        EXPECT_FALSE(fs::exists(swapRecordPath()));
    }

    std::string client() const { return clientFolder(); }
    Tree tree() const { return treeOf(client()); }

    ProductRootFixture root;
    std::unique_ptr<ScopedTuning> tuning_;
    SwapPlan plan;
    SwapRecord record;
};

}  // namespace

TEST(SwapRecordFile, RoundTripWithAnyBytesAndOnlyThisServicesFolders) {
    ProductRootFixture root;
    const std::string path = swapRecordPath();
    fs::create_directories(updaterFolder());
    SwapRecord written = swapRecordFor("2.0@1", "2.0\n", std::string("a\0b\r\n\xff", 6));
    written.phase = "swapped";
    ASSERT_TRUE(writeSwapRecord(path, written));
    SwapRecord read;
    ASSERT_EQ(readSwapRecord(path, read), SwapRecordState::Read);
    EXPECT_EQ(read.update, written.update);
    EXPECT_EQ(read.phase, written.phase);
    EXPECT_EQ(read.version, written.version);
    EXPECT_EQ(read.identifier, written.identifier);
    EXPECT_EQ(read.clientFolder, clientFolder());
    EXPECT_EQ(read.newBuild, newBuildFolder());
    EXPECT_EQ(read.setAside, setAsideFolder());

    const std::string text = readFile(path);
    struct Case {
        const char* what;
        std::string text;
    };
    SwapRecord elsewhere = written;
    elsewhere.setAside = "/tmp/elsewhere";
    ASSERT_TRUE(writeSwapRecord(path, elsewhere));
    const std::string otherFolder = readFile(path);
    const Case unreadable[] = {
        {"cut short", text.substr(0, text.size() - 4)},
        {"of another kind", "{\"identifier\":\"abc\"}"},
        // A per-file swap's record: nothing of it applies to whole folders.
        {"an earlier build's", "ov-swap-record 1\nupdate 3240\nphase swapping\nversion 32\nidentifier \nend\n"},
        // A crafted record would rename folders the service never made.
        {"naming another folder", otherFolder},
    };
    for (const Case& c : unreadable) {
        SCOPED_TRACE(c.what);
        writeFile(path, c.text);
        EXPECT_EQ(readSwapRecord(path, read), SwapRecordState::Unreadable);
    }
    // What is left of a damaged record still gives its identifier, when
    // that line is whole.
    writeFile(path, text.substr(0, text.find("\nclient ") + 1));
    std::string identifier;
    ASSERT_TRUE(salvageRecordIdentifier(path, identifier));
    EXPECT_EQ(identifier, written.identifier);
    writeFile(path, text.substr(0, text.find("\nidentifier ") + 14));
    EXPECT_FALSE(salvageRecordIdentifier(path, identifier));

    fs::remove(path);
    writeFile(path + ".tmp", text);
    EXPECT_EQ(readSwapRecord(path, read), SwapRecordState::None);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(Swap, FilesThePackageDoesNotHoldStayHardLinkedNotCopied) {
    const ino_t kept = inodeOf(client() + "/kept.txt");
    const ino_t log = inodeOf(client() + "/logs/today.log");
    EXPECT_EQ(swapAndFinish(), SwapOutcome::Swapped);
    expectOneBuild(kNew, kNewConfig);
    EXPECT_EQ(inodeOf(client() + "/kept.txt"), kept);
    EXPECT_EQ(inodeOf(client() + "/logs/today.log"), log);
    // The download folder went with the old build.
    EXPECT_FALSE(fs::exists(client() + "/tmp"));
}

TEST_F(Swap, WhatTheClientMadeMeanwhileIsLinkedOnTheSecondPass) {
    writeFile(client() + "/logs/later.log", "written after the first pass");
    size_t linked = 0;
    ASSERT_TRUE(completeNewBuild(client(), newBuildFolder(), plan, LinkPass::AfterClientEnd, linked));
    EXPECT_EQ(linked, 1u);
    EXPECT_EQ(readFile(newBuildFolder() + "/logs/later.log"), "written after the first pass");
    // A file of the package taken from the new build is never filled in
    // with the installed one of the same name.
    fs::remove(newBuildFolder() + "/lib/a.dll");
    EXPECT_FALSE(completeNewBuild(client(), newBuildFolder(), plan, LinkPass::AfterClientEnd, linked));
    EXPECT_FALSE(fs::exists(newBuildFolder() + "/lib/a.dll"));
    EXPECT_NE(root.logText().find("ERROR: the staged file lib/a.dll is missing; no update is made\n"),
              std::string::npos);
}

TEST_F(Swap, ProgramsTheClientMayRunAreLinkedOnlyOnceItHasEnded) {
    // Windows removes no name of a running program: a new build holding
    // one before the client's end could not be removed were the update
    // abandoned there.
    std::string program(0x44, '\0');
    program.replace(0, 2, "MZ");
    program[0x3C] = 0x40;
    program.replace(0x40, 4, std::string("PE\0\0", 4));
    writeFile(client() + "/lib/codec.dll", program);
    size_t linked = 0;
    ASSERT_TRUE(completeNewBuild(client(), newBuildFolder(), plan, LinkPass::BeforeClientEnd, linked));
    EXPECT_EQ(linked, 0u);
    EXPECT_FALSE(fs::exists(newBuildFolder() + "/lib/codec.dll"));
    ASSERT_TRUE(completeNewBuild(client(), newBuildFolder(), plan, LinkPass::AfterClientEnd, linked));
    EXPECT_EQ(linked, 1u);
    EXPECT_EQ(inodeOf(newBuildFolder() + "/lib/codec.dll"), inodeOf(client() + "/lib/codec.dll"));
}

TEST_F(Swap, AClientFolderThatHoldsALinkIsNeverBuiltFrom) {
    TempDir outside;
    writeFile(outside.path() / "target.txt", "outside");
    fs::create_symlink(outside.path() / "target.txt", client() + "/pointer.txt");
    size_t linked = 0;
    EXPECT_FALSE(completeNewBuild(client(), newBuildFolder(), plan, LinkPass::AfterClientEnd, linked));
    EXPECT_NE(root.logText().find("ERROR: the client folder holds a link or a special file: pointer.txt; no update "
                                  "is made\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(newBuildFolder() + "/pointer.txt"));
}

TEST_F(Swap, AHeldFileMovesNothingAndTheNextTryInstalls) {
    struct Case {
        const char* what;
        std::string held;
        const char* error;
    };
    // Held in the client folder: the first rename fails, nothing moved.
    // Held in the new build: the second fails, the old build goes back.
    for (const Case& c : {Case{"in the client folder", clientFolder(), "could not move aside the client folder"},
                          Case{"in the new build", newBuildFolder(), "could not put in place the new build"}}) {
        SCOPED_TRACE(c.what);
        prepare();
        heldSource = c.held;
        const size_t before = root.logText().size();
        EXPECT_EQ(swapAndFinish(), SwapOutcome::NotMade);
        EXPECT_EQ(readFile(client() + "/Zintrex Dodeda Capture.exe"), "old exe");
        EXPECT_EQ(readFile(configPath()), kOldConfig);
        EXPECT_FALSE(fs::exists(newBuildFolder()));
        EXPECT_FALSE(fs::exists(setAsideFolder()));
        EXPECT_FALSE(fs::exists(swapRecordPath()));
        EXPECT_NE(root.logText().find(
                      std::string("ERROR: swap failed: ") + c.error + "; putting the installed files back\n", before),
                  std::string::npos);
        heldSource.clear();
        removeDownloadFolder();
        EXPECT_EQ(tree(), kOld);
    }
    // Briefly held: retried.
    prepare();
    failingMoves = kMoveAttempts - 1;
    EXPECT_EQ(swapAndFinish(), SwapOutcome::Swapped);
    expectOneBuild(kNew, kNewConfig);
}

TEST_F(Swap, EveryPowerCutOfTheSwapAndOfItsRecoveryLeavesOneWholeBuild) {
    struct Case {
        const char* step;
        int after;  // the step's nth time
        const Tree* build;
        const char* config;
    };
    // Before the first rename, between the two, after the second, with the
    // record written, the version recorded, during the removal and after it.
    const Case cases[] = {
        {"swap-started", 0, &kOld, kOldConfig},   {"set-aside", 0, &kOld, kOldConfig},
        {"renamed", 0, &kNew, kNewConfig},        {"swapped", 0, &kNew, kNewConfig},
        {"client-started", 0, &kNew, kNewConfig}, {"recorded", 0, &kNew, kNewConfig},
        {"removal-step", 0, &kNew, kNewConfig},   {"removal-step", 2, &kNew, kNewConfig},
        {"removed", 0, &kNew, kNewConfig},
    };
    // The recovery cut again, wherever it reaches a step of its own.
    const char* again[] = {nullptr, "recorded", "removal-step", "removed"};
    for (const Case& c : cases) {
        for (const char* second : again) {
            SCOPED_TRACE(std::string(c.step) + " #" + std::to_string(c.after) + ", then " +
                         (second ? second : "no second cut"));
            prepare();
            // Enough entries in the old build for several removal steps.
            for (int i = 0; i < 3 * static_cast<int>(kRemovalReportEntries); ++i) {
                writeFile(client() + "/tmp/many/" + std::to_string(i), "x");
            }
            crashStep = c.step;
            crashAfter = c.after;
            EXPECT_THROW(swapAndFinish(), Crash);
            if (second != nullptr) {
                crashStep = second;
                crashAfter = 0;
                try {
                    settleInterruptedUpdate();
                } catch (const Crash&) {
                }
            }
            crashStep.clear();
            EXPECT_EQ(settleInterruptedUpdate(), Settlement::Settled);
            if (c.build == &kOld) removeDownloadFolder();
            expectOneBuild(*c.build, c.config);
        }
    }
}

TEST_F(Swap, AShutdownDuringTheRemovalLeavesItToTheNextStart) {
    for (int i = 0; i < 3 * static_cast<int>(kRemovalReportEntries); ++i) {
        writeFile(client() + "/tmp/many/" + std::to_string(i), "x");
    }
    ASSERT_EQ(swapFolders(record, scriptedMove), SwapOutcome::Swapped);
    markShutdownUnderWay(true);
    EXPECT_FALSE(finishUpdate(record));
    EXPECT_TRUE(fs::exists(setAsideFolder()));
    EXPECT_TRUE(fs::exists(swapRecordPath()));
    EXPECT_EQ(tree(), kNew);
    markShutdownUnderWay(false);
    EXPECT_EQ(settleInterruptedUpdate(), Settlement::Settled);
    expectOneBuild(kNew, kNewConfig);
}

TEST_F(Swap, AFileTakenFromTheSetAsideBuildChangesNothingOfTheNewOne) {
    // The quarantine case: an antivirus takes a file of the old build once
    // it is set aside, a file the new build shares by a hard link among them.
    ASSERT_EQ(swapFolders(record, scriptedMove), SwapOutcome::Swapped);
    fs::remove(setAsideFolder() + "/kept.txt");
    fs::remove(setAsideFolder() + "/lib/a.dll");
    EXPECT_TRUE(finishUpdate(record));
    expectOneBuild(kNew, kNewConfig);
}

TEST_F(Swap, AnUnreadableRecordStillPutsTheSetAsideBuildBackAndKeepsTheIdentifier) {
    struct Case {
        const char* what;
        const char* config;   // config.txt as the cut left it
        bool identifierLine;  // the damaged record's identifier line whole
        const char* after;    // config.txt once settled
    };
    const Case cases[] = {
        {"config.txt readable", kOldConfig, false, "{\"identifier\":\"abc\",\"version\":\"-1\"}"},
        {"config.txt unreadable, the record's line whole", "{\"identifier\":", true,
         "{\"identifier\":\"ab\\nc\",\"version\":\"-1\"}"},
        {"nothing holds it", "{\"identifier\":", false, "{\"identifier\":"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepare();
        fs::remove(damagedRecordPath());
        crashStep = "set-aside";
        EXPECT_THROW(swapAndFinish(), Crash);
        crashStep.clear();
        const std::string text = readFile(swapRecordPath());
        const std::string damaged = c.identifierLine ? text.substr(0, text.find("\nclient ") + 3)
                                                     : text.substr(0, text.find("\nidentifier ") + 5);
        writeFile(swapRecordPath(), damaged);
        writeFile(configPath(), c.config);
        EXPECT_EQ(settleInterruptedUpdate(), Settlement::Settled);
        EXPECT_EQ(tree(), kOld);
        EXPECT_EQ(readFile(configPath()), c.after);
        EXPECT_FALSE(fs::exists(newBuildFolder()));
        EXPECT_FALSE(fs::exists(setAsideFolder()));
        EXPECT_EQ(readFile(damagedRecordPath()), damaged);
    }
}

TEST_F(Swap, ASetAsideBuildWithItsPlaceEmptyGoesBackEvenWithoutARecord) {
    crashStep = "set-aside";
    EXPECT_THROW(swapAndFinish(), Crash);
    crashStep.clear();
    fs::remove(swapRecordPath());
    EXPECT_EQ(settleInterruptedUpdate(), Settlement::Settled);
    EXPECT_EQ(tree(), kOld);
    EXPECT_FALSE(fs::exists(newBuildFolder()));
    EXPECT_FALSE(fs::exists(setAsideFolder()));
}

TEST_F(Swap, NeitherBuildInPlaceKeepsTheClientFromStarting) {
    // The set-aside build held as it would go back: no client folder, and
    // nothing starts until it is back.
    crashStep = "set-aside";
    EXPECT_THROW(swapAndFinish(), Crash);
    crashStep.clear();
    heldSource = setAsideFolder();
    const size_t before = root.logText().size();
    for (int cycle = 0; cycle < 3; ++cycle) EXPECT_EQ(settleBeforeClientStart(), Settlement::Unsettled);
    const std::string log = root.logText().substr(before);
    const std::string error = "ERROR: the client folder is not there and its build could not be put back";
    const size_t first = log.find(error);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(error, first + 1), std::string::npos);
    heldSource.clear();
    EXPECT_EQ(settleBeforeClientStart(), Settlement::Settled);
    EXPECT_EQ(tree(), kOld);
}

TEST_F(Swap, ALinkAtTheDownloadFolderIsNeitherFollowedNorEmptied) {
    fs::remove_all(newBuildFolder());
    TempDir outside;
    writeFile(outside.path() / "kept.txt", "outside");
    fs::remove_all(client() + "/tmp");
    fs::create_directory_symlink(outside.path(), client() + "/tmp");
    EXPECT_EQ(settleInterruptedUpdate(), Settlement::Blocked);
    EXPECT_EQ(treeOf(outside.str()), (Tree{{"kept.txt", "outside"}}));
    EXPECT_EQ(tree().size(), kOld.size() + 1);
}
