// The swap and its recovery: a move that fails puts everything back, and a
// service that dies at any move, or between the steps after the swap, leaves
// a folder that the next start makes wholly old or wholly new, with
// config.txt naming it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "fake_interpreter.h"
#include "file_replace.h"
#include "package_staging.h"
#include "package_swap.h"
#include "product_config.h"
#include "swap_record.h"
#include "swap_recovery.h"
#include "temp_dir.h"
#include "update_files.h"
#include "tuning.h"
#include "update_test_support.h"

namespace fs = std::filesystem;

namespace {

using Tree = std::vector<std::pair<std::string, std::string>>;

struct Crash {};

// Moves for real until the given move, which "kills the service".
int movesBeforeCrash = -1;
int failingMoves = 0;  // the next this many moves fail
int failFrom = -1;     // this move fails at every attempt
int failAllFrom = -1;  // this move and every later one fail
int moveCount = 0;
bool scriptedMove(const files::Path& from, const files::Path& to) {
    const int number = moveCount++;
    if (number == movesBeforeCrash) throw Crash{};
    if (failAllFrom >= 0 && number >= failAllFrom) return false;
    if (failFrom >= 0 && number >= failFrom && number < failFrom + kMoveAttempts) return false;
    if (failingMoves > 0) {
        --failingMoves;
        return false;
    }
    return moveWithoutReplacing(from, to);
}

std::string crashStep;
void crashAtStep(const char* step) {
    if (crashStep == step) throw Crash{};
}

const Tree kOld = {
    {"Zintrex Dodeda Capture.exe", "old exe"}, {"kept.txt", "kept"}, {"lib", "<folder>"}, {"lib/a.dll", "old a"}};
const Tree kNew = {{"Zintrex Dodeda Capture.exe", "new exe"},
                   {"c.txt", "new c"},
                   {"kept.txt", "kept"},
                   {"lib", "<folder>"},
                   {"lib/a.dll", "new a"},
                   {"lib/new", "<folder>"},
                   {"lib/new/b.dll", "new b"}};
const char kOldConfig[] = "{\"identifier\":\"abc\",\"version\":\"1.0\"}";
const char kNewConfig[] = "{\"identifier\":\"ab\\nc\",\"version\":\"2.0\"}";

class Swap : public ::testing::Test {
protected:
    void SetUp() override {
        root.openTestLog();
        comspec_ = std::make_unique<EnvOverride>("COMSPEC", OV_UPDATE_CMD);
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
        movesBeforeCrash = failFrom = failAllFrom = -1;
        failingMoves = moveCount = 0;
    }

    // The old build installed, the new one staged, the swap planned.
    void prepare() {
        fs::remove_all(client());
        for (const auto& [path, content] : kOld) {
            if (content == "<folder>") {
                fs::create_directories(client() + "/" + path);
            } else {
                writeFile(client() + "/" + path, content);
            }
        }
        const std::string staging = client() + "/tmp/staging/";
        writeFile(staging + "Zintrex Dodeda Capture.exe", "new exe");
        writeFile(staging + "c.txt", "new c");
        writeFile(staging + "lib/a.dll", "new a");
        writeFile(staging + "lib/new/b.dll", "new b");
        writeFile(client() + "/tmp/OvDodedaDadorodu.zip", "PK\x03\x04");
        writeFile(configPath(), kOldConfig);
        record = SwapRecord{};
        record.update = "2.0@test";
        record.version = "2.0";
        record.identifier = "ab\nc";
        ASSERT_TRUE(planSwap(client(), record.plan));
        moveCount = 0;
    }

    // The road from the swap on, as runUpdate takes it.
    void swapAndRecord() {
        if (swapPackage(client(), record, scriptedMove)) completeUpdate(record);
    }

    std::string client() const { return clientFolder(); }
    Tree tree() const { return treeOf(client()); }

    ProductRootFixture root;
    FakeInterpreter fake;
    std::unique_ptr<EnvOverride> fakeCmd_ = std::make_unique<EnvOverride>("UPDATE_TEST_FAKE_CMD", OV_FAKE_CMD);
    std::unique_ptr<EnvOverride> comspec_;
    std::unique_ptr<ScopedTuning> tuning_;
    SwapRecord record;
};

}  // namespace

TEST(SwapRecordFile, RoundTripWithAnyBytes) {
    TempDir dir;
    SwapRecord written;
    const std::string path = dir.str() + "/swap-record.txt";
    written.update = "2.0@1";
    written.phase = "swapping";
    written.version = "2.0\n";
    written.identifier = std::string("a\0b\r\n\xff", 6);
    // Plan names pass the client folder's name rules; the other fields may
    // hold any byte.
    written.plan.files = {{"a b/c.txt", true, 0}, {"100%;x.txt", false, 0}, {"\xc3\xa9t\xc3\xa9.dll", true, 0}};
    written.plan.newFolders = {"a b"};
    ASSERT_TRUE(writeSwapRecord(path, written));
    SwapRecord read;
    ASSERT_EQ(readSwapRecord(path, read), SwapRecordState::Read);
    EXPECT_EQ(read.update, written.update);
    EXPECT_EQ(read.phase, written.phase);
    EXPECT_EQ(read.version, written.version);
    EXPECT_EQ(read.identifier, written.identifier);
    EXPECT_EQ(read.plan.files, written.plan.files);
    EXPECT_EQ(read.plan.newFolders, written.plan.newFolders);

    // Cut short, or of another kind: not a record to act on.
    const std::string text = readFile(dir.path() / "swap-record.txt");
    writeFile(dir.path() / "swap-record.txt", text.substr(0, text.size() - 4));
    EXPECT_EQ(readSwapRecord(path, read), SwapRecordState::Unreadable);
    writeFile(dir.path() / "swap-record.txt", "{\"identifier\":\"abc\"}");
    EXPECT_EQ(readSwapRecord(path, read), SwapRecordState::Unreadable);
    // A record of an earlier build, which did not say whether a file
    // replaced an installed one: nothing can be put back by it.
    writeFile(dir.path() / "swap-record.txt",
              "ov-swap-record 1\nupdate 3240\nphase swapping\nversion 32\nidentifier \nfile 612e747874\nend\n");
    EXPECT_EQ(readSwapRecord(path, read), SwapRecordState::Unreadable);
    fs::remove(dir.path() / "swap-record.txt");
    writeFile(dir.path() / "swap-record.txt.tmp", text);
    EXPECT_EQ(readSwapRecord(path, read), SwapRecordState::None);
    EXPECT_FALSE(fs::exists(dir.path() / "swap-record.txt.tmp"));
}

TEST_F(Swap, CompleteSwapReplacesPackageFilesOnly) {
    swapAndRecord();
    EXPECT_EQ(tree(), kNew);
    EXPECT_EQ(readFile(configPath()), kNewConfig);
}

TEST_F(Swap, BrieflyHeldFilesAreRetried) {
    failingMoves = kMoveAttempts - 1;
    swapAndRecord();
    EXPECT_EQ(tree(), kNew);
    EXPECT_EQ(readFile(configPath()), kNewConfig);
}

// The volume's flush refused (a service without the right, a share): each
// staged file and changed folder is flushed by its own handle instead, and
// the update goes on.
int volumeFlushes = 0;
std::error_code refusedVolumeFlush(const files::Path&) {
    ++volumeFlushes;
    return std::make_error_code(std::errc::permission_denied);
}

TEST_F(Swap, ARefusedVolumeFlushIsMadeGoodFileByFile) {
    Tuning values = tuning();
    values.flushVolume = refusedVolumeFlush;
    const ScopedTuning refused(values);
    volumeFlushes = 0;
    swapAndRecord();
    EXPECT_EQ(tree(), kNew);
    EXPECT_EQ(readFile(configPath()), kNewConfig);
    // Before "swapping" and before "swapped".
    EXPECT_EQ(volumeFlushes, 2);
}

TEST_F(Swap, AMoveThatKeepsFailingPutsEverythingBack) {
    // Four files, of which two replace installed ones: six moves.
    for (int failing = 0; failing < 6; ++failing) {
        SCOPED_TRACE("move " + std::to_string(failing) + " fails");
        prepare();
        const size_t logBefore = root.logText().size();
        failFrom = failing;
        EXPECT_FALSE(swapPackage(client(), record, scriptedMove));
        failFrom = -1;
        EXPECT_EQ(tree(), kOld);
        EXPECT_EQ(readFile(configPath()), kOldConfig);
        EXPECT_NE(root.logText().find("ERROR: swap failed: ", logBefore), std::string::npos);
    }
}

TEST_F(Swap, APutBackThatFailsTooIsFinishedBeforeTheClientStarts) {
    // Two moves go through, then every move fails, putting back included:
    // the record stays, and the recovery that the next client start waits
    // for puts the old build back.
    failAllFrom = 2;
    EXPECT_FALSE(swapPackage(client(), record, scriptedMove));
    failAllFrom = -1;
    EXPECT_NE(tree(), kOld);
    EXPECT_TRUE(fs::exists(swapRecordPath()));
    EXPECT_NE(root.logText().find("ERROR: could not put every installed file back; the client is not started until "
                                  "they are\n"),
              std::string::npos);

    EXPECT_EQ(settleInterruptedUpdate(), Settlement::Settled);
    EXPECT_FALSE(fs::exists(swapRecordPath()));
    EXPECT_EQ(tree(), kOld);
    EXPECT_EQ(readFile(configPath()), kOldConfig);
}

TEST_F(Swap, KilledAtAnyMoveTheNextStartPutsTheOldBuildBack) {
    for (int crashAt = 0; crashAt < 6; ++crashAt) {
        SCOPED_TRACE("killed at move " + std::to_string(crashAt));
        prepare();
        movesBeforeCrash = crashAt;
        EXPECT_THROW(swapAndRecord(), Crash);
        movesBeforeCrash = -1;
        settleInterruptedUpdate();
        EXPECT_EQ(tree(), kOld);
        EXPECT_EQ(readFile(configPath()), kOldConfig);
    }
}

TEST_F(Swap, PuttingBackFollowsTheRecordWhereverAFilesCopiesAre) {
    // A swap cut with one file of the plan in each place its copies may
    // be, the others not moved yet; a staged copy may be gone (taken by an
    // antivirus). The undoing leaves the installed build whole and removes
    // nothing of it.
    struct Row {
        const char* what;
        const char* file;
        bool staged;
        const char* installed;  // "old", "new" or nothing
        bool backup;
    };
    const Row rows[] = {
        {"staged only (new file, not moved yet)", "c.txt", true, "", false},
        {"installed only (staged copy gone)", "lib/a.dll", false, "old", false},
        {"backup only (moved aside, staged copy gone)", "lib/a.dll", false, "", true},
        {"staged and backup (moved aside)", "lib/a.dll", true, "", true},
        {"installed and backup (swapped in)", "lib/a.dll", false, "new", true},
        {"installed, staged and backup", "lib/a.dll", true, "new", true},
        {"a new file swapped in", "c.txt", false, "new", false},
        {"installed only (staged copies of every file gone)", "kept.txt", false, "old", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        prepare();
        SwapRecord cut = record;
        cut.phase = "swapping";
        ASSERT_TRUE(writeSwapRecord(swapRecordPath(), cut));
        const std::string installed = client() + "/" + row.file;
        const std::string staged = client() + "/tmp/staging/" + row.file;
        if (row.backup) {
            const std::string backup = client() + "/tmp/backup/" + row.file;
            fs::create_directories(fs::path(backup).parent_path());
            fs::rename(installed, backup);
        }
        if (std::string(row.installed) == "new") writeFile(installed, readFile(staged));
        if (!row.staged) fs::remove(staged);
        if (std::string(row.what).find("every file") != std::string::npos) {
            fs::remove_all(client() + "/tmp/staging");
        }

        EXPECT_EQ(settleInterruptedUpdate(), Settlement::Settled);
        EXPECT_EQ(tree(), kOld);
        EXPECT_EQ(readFile(configPath()), kOldConfig);
    }
}

TEST_F(Swap, AStagedFileTakenAwayEndsTheUpdateBeforeAnythingMoves) {
    for (const bool emptied : {false, true}) {
        SCOPED_TRACE(emptied ? "emptied" : "gone");
        prepare();
        const size_t before = root.logText().size();
        if (emptied) {
            writeFile(client() + "/tmp/staging/lib/new/b.dll", "");
        } else {
            fs::remove(client() + "/tmp/staging/lib/new/b.dll");
        }
        EXPECT_FALSE(swapPackage(client(), record, scriptedMove));
        EXPECT_EQ(moveCount, 0);
        EXPECT_EQ(tree(), kOld);
        EXPECT_EQ(readFile(configPath()), kOldConfig);
        const std::string log = root.logText().substr(before);
        EXPECT_NE(log.find(emptied ? "ERROR: the staged file lib/new/b.dll has changed since it was unpacked; no "
                                     "update is made\n"
                                   : "ERROR: the staged file lib/new/b.dll is missing; no update is made\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("swap failed"), std::string::npos);
    }
}

TEST_F(Swap, KilledWhilePuttingBackTheNextStartFinishesPuttingBack) {
    for (int crashAt = 0; crashAt < 6; ++crashAt) {
        SCOPED_TRACE("putting back killed at move " + std::to_string(crashAt));
        // Every file swapped, and the record of it not written: the swap
        // puts everything back, and is killed midway through that.
        prepare();
        crashStep = "swapped";
        EXPECT_THROW(swapAndRecord(), Crash);
        crashStep.clear();
        SwapRecord cut = record;
        cut.phase = "swapping";
        ASSERT_TRUE(writeSwapRecord(swapRecordPath(), cut));
        moveCount = 0;
        movesBeforeCrash = crashAt;
        try {
            rollBackSwap(client(), record.plan, scriptedMove);
        } catch (const Crash&) {
        }
        movesBeforeCrash = -1;
        settleInterruptedUpdate();
        EXPECT_EQ(tree(), kOld);
        EXPECT_EQ(readFile(configPath()), kOldConfig);
    }
}

TEST_F(Swap, KilledAfterTheSwapTheNextStartFinishesTheUpdate) {
    for (const char* step : {"swapped", "record-moved", "download-removed", "recorded"}) {
        SCOPED_TRACE(step);
        prepare();
        crashStep = step;
        EXPECT_THROW(swapAndRecord(), Crash);
        crashStep.clear();
        settleInterruptedUpdate();
        EXPECT_EQ(tree(), kNew);
        EXPECT_EQ(readFile(configPath()), kNewConfig);
    }
    // Killed before the first move: nothing to undo.
    prepare();
    crashStep = "swap-started";
    EXPECT_THROW(swapAndRecord(), Crash);
    crashStep.clear();
    settleInterruptedUpdate();
    EXPECT_EQ(tree(), kOld);
    EXPECT_EQ(readFile(configPath()), kOldConfig);
}

TEST_F(Swap, ALeftoverDownloadFolderIsRemovedAndAnUnreadableRecordKept) {
    settleInterruptedUpdate();
    EXPECT_EQ(tree(), kOld);
    EXPECT_NE(root.logText().find("INFO: removing a leftover download folder\n"), std::string::npos);

    prepare();
    writeFile(client() + "/tmp/swap-record.txt", "garbage");
    settleInterruptedUpdate();
    EXPECT_TRUE(fs::exists(client() + "/tmp/staging"));
    EXPECT_NE(root.logText().find("ERROR: the swap record of an interrupted update cannot be read"), std::string::npos);
}

TEST_F(Swap, TheDownloadFolderGoesWithoutFollowingALinkInsideIt) {
    // The backup holds whatever the swap moved aside, a link to a folder
    // outside included: the link goes, what it points at stays.
    TempDir outside;
    writeFile(outside.path() / "sentinel.txt", "outside");
    fs::create_directories(client() + "/tmp/backup/lib");
    fs::create_directory_symlink(outside.path(), client() + "/tmp/backup/lib/plugins");
    const size_t before = root.logText().size();
    EXPECT_EQ(settleInterruptedUpdate(), Settlement::Settled);
    EXPECT_FALSE(fs::exists(client() + "/tmp"));
    EXPECT_EQ(treeOf(outside.str()), (Tree{{"sentinel.txt", "outside"}}));
    EXPECT_NE(root.logText().find("INFO: execute removeDir: rmdir /s /q \"" + client() + "/tmp/\"\n", before),
              std::string::npos);
}

TEST_F(Swap, NoMoveFollowsALinkInTheClientFolder) {
    // An installed file that is a link is moved aside itself, and a folder
    // link where the package has a folder stops the update before the kill.
    TempDir outside;
    writeFile(outside.path() / "target.txt", "outside");
    fs::remove(client() + "/kept.txt");
    fs::create_symlink(outside.path() / "target.txt", client() + "/c.txt");
    ASSERT_TRUE(planSwap(client(), record.plan));
    swapAndRecord();
    EXPECT_EQ(readFile(client() + "/c.txt"), "new c");
    EXPECT_EQ(readFile(outside.path() / "target.txt"), "outside");

    prepare();
    fs::remove_all(client() + "/lib");
    fs::create_directory_symlink(outside.path(), client() + "/lib");
    SwapPlan plan;
    EXPECT_FALSE(planSwap(client(), plan));
    EXPECT_NE(root.logText().find("ERROR: package would replace the file lib with a folder\n"), std::string::npos);
}

TEST_F(Swap, ARecordWhoseNamesLeaveTheClientFolderIsNeverReplayed) {
    // A crafted record: names that climb out, absolute ones, a drive, the
    // download folder itself. Each is unreadable, nothing moves, and the
    // client is not started from the folder.
    TempDir outside;
    writeFile(outside.path() / "sentinel.txt", "outside");
    const std::string climb = fs::relative(outside.path() / "sentinel.txt", client()).generic_string();
    for (const std::string& name : {climb, std::string("lib/../../x"), outside.str() + "/sentinel.txt",
                                    std::string("C:x"), std::string("tmp/backup/a")}) {
        SCOPED_TRACE(name);
        prepare();
        SwapRecord crafted = record;
        crafted.phase = "swapping";
        crafted.plan.files = {{"kept.txt", true, 0}, {name, true, 0}};
        ASSERT_TRUE(writeSwapRecord(swapRecordPath(), crafted));
        writeFile(client() + "/tmp/backup/kept.txt", "backup");
        EXPECT_EQ(settleInterruptedUpdate(), Settlement::Unsettled);
        EXPECT_EQ(readFile(outside.path() / "sentinel.txt"), "outside");
        EXPECT_EQ(treeOf(outside.str()), (Tree{{"sentinel.txt", "outside"}}));
        EXPECT_EQ(readFile(client() + "/kept.txt"), "kept");
        EXPECT_TRUE(fs::exists(swapRecordPath()));
    }
}

TEST_F(Swap, AFinishedRecordIsSettledBeforeAnotherUpdatesRecordIsTouched) {
    // 2.0 was swapped in, but config.txt could not be written: its record
    // waits beside config.txt.
    fs::create_directories(configPath() + ".tmp/held");
    swapAndRecord();
    EXPECT_EQ(tree(), kNew);
    EXPECT_EQ(readFile(configPath()), kOldConfig);
    ASSERT_TRUE(fs::exists(finishedRecordPath()));
    EXPECT_EQ(settleInterruptedUpdate(), Settlement::Blocked);

    // The record of another update never replaces it, nor is finished as it.
    SwapRecord other = record;
    other.update = "3.0@other";
    other.version = "3.0";
    other.phase = "swapped";
    other.plan = SwapPlan{};
    fs::create_directories(client() + "/tmp");
    ASSERT_TRUE(writeSwapRecord(swapRecordPath(), other));
    EXPECT_FALSE(completeUpdate(other));
    SwapRecord beside;
    ASSERT_EQ(readSwapRecord(finishedRecordPath(), beside), SwapRecordState::Read);
    EXPECT_EQ(beside.update, "2.0@test");
    EXPECT_TRUE(fs::exists(swapRecordPath()));

    // Once config.txt can be written, 2.0 is recorded first, then the
    // other record is settled as its own.
    fs::remove_all(configPath() + ".tmp");
    EXPECT_EQ(settleInterruptedUpdate(), Settlement::Settled);
    EXPECT_FALSE(fs::exists(finishedRecordPath()));
    EXPECT_EQ(readFile(configPath()), "{\"identifier\":\"ab\\nc\",\"version\":\"3.0\"}");
}

TEST_F(Swap, ADamagedFinishedRecordIsSetAsideAndTheVersionTakenAsUnknown) {
    // A finished record stands for a whole folder: once damaged, only the
    // version is unknown. It is set aside, config.txt says "-1" (so that the
    // next check installs the published build), and the client may start.
    // Beside it, a swap cut midway, then the finished record damaged too:
    // the cut swap is still undone from its own record.
    const std::string damaged = "ov-swap-record 1\nphase swa";
    for (const bool cutToo : {false, true}) {
        SCOPED_TRACE(cutToo ? "with a cut swap" : "alone");
        prepare();
        fs::remove(updaterFolder() + "/update-record-damaged.txt");
        if (cutToo) {
            movesBeforeCrash = 3;
            EXPECT_THROW(swapAndRecord(), Crash);
            movesBeforeCrash = -1;
        } else {
            swapAndRecord();
            ASSERT_EQ(tree(), kNew);
            writeFile(configPath(), kOldConfig);
        }
        writeFile(finishedRecordPath(), damaged);
        const size_t before = root.logText().size();
        EXPECT_EQ(settleInterruptedUpdate(), Settlement::Settled);
        EXPECT_EQ(settleBeforeClientStart(), Settlement::Settled);
        EXPECT_EQ(tree(), cutToo ? kOld : kNew);
        EXPECT_EQ(readFile(configPath()), "{\"identifier\":\"abc\",\"version\":\"-1\"}");
        EXPECT_FALSE(fs::exists(finishedRecordPath()));
        EXPECT_EQ(readFile(updaterFolder() + "/update-record-damaged.txt"), damaged);
        EXPECT_NE(root.logText().find("ERROR: the record of a finished update cannot be read; it is set aside as "
                                      "update-record-damaged.txt, the installed version is taken as unknown and "
                                      "the next check installs the published build\n",
                                      before),
                  std::string::npos);
    }

    // config.txt cannot take the unknown version: the record stays, and
    // the client may still start, since the folder is whole.
    prepare();
    writeFile(finishedRecordPath(), damaged);
    fs::create_directories(configPath() + ".tmp/held");
    EXPECT_EQ(settleInterruptedUpdate(), Settlement::Blocked);
    EXPECT_EQ(settleBeforeClientStart(), Settlement::Blocked);
    EXPECT_EQ(readFile(finishedRecordPath()), damaged);
    EXPECT_EQ(readFile(configPath()), kOldConfig);
    fs::remove_all(configPath() + ".tmp");
    EXPECT_EQ(settleInterruptedUpdate(), Settlement::Settled);
    EXPECT_FALSE(fs::exists(finishedRecordPath()));
}

TEST_F(Swap, AFileHeldAcrossCyclesIsReportedOnceAndPutBackWhenFreed) {
    failAllFrom = 2;
    EXPECT_FALSE(swapPackage(client(), record, scriptedMove));
    const size_t before = root.logText().size();
    // Held still: the undoing at each cycle fails again, silently after
    // the first report; nothing starts meanwhile.
    for (int cycle = 0; cycle < 3; ++cycle) EXPECT_EQ(settleBeforeClientStart(), Settlement::Unsettled);
    const std::string log = root.logText().substr(before);
    const std::string error = "ERROR: could not put every installed file back";
    const size_t first = log.find(error);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(error, first + 1), std::string::npos);
    EXPECT_EQ(log.find("INFO: undoing an interrupted update\n", log.find("INFO: undoing") + 1), std::string::npos);

    failAllFrom = -1;
    EXPECT_EQ(settleBeforeClientStart(), Settlement::Settled);
    EXPECT_EQ(tree(), kOld);
    EXPECT_EQ(readFile(configPath()), kOldConfig);
}

TEST_F(Swap, ALinkAtTheDownloadFolderIsNeitherFollowedNorEmptied) {
    TempDir outside;
    writeFile(outside.path() / "swap-record.txt", "ov-swap-record 1\n");
    writeFile(outside.path() / "staging/kept.txt", "outside");
    fs::remove_all(client() + "/tmp");
    fs::create_directory_symlink(outside.path(), client() + "/tmp");
    EXPECT_EQ(settleInterruptedUpdate(), Settlement::Blocked);
    EXPECT_EQ(
        treeOf(outside.str()),
        (Tree{{"staging", "<folder>"}, {"staging/kept.txt", "outside"}, {"swap-record.txt", "ov-swap-record 1\n"}}));
    EXPECT_EQ(tree().size(), kOld.size() + 1);
}
