#pragma once
// Puts the new build, made whole beside the client folder, in the client
// folder's place with two renames of whole folders: the client folder set
// aside, the new build renamed into its place. Each rename is all-or-nothing,
// and the swap record, written before the first, names the three folders, so
// that at every point the client folder is wholly the old build or wholly the
// new one (or, between the renames, not there, and either can be put back).
#include <string>

#include "files.h"

#include "package_staging.h"
#include "swap_record.h"
#include "tuning.h"

// The move of the swap and of its undoing: the one the settings name, else
// the file layer's move without replacing.
MoveFunction updateMove();

// Before anything moves: every file of the package is in the new build with
// the size it was unpacked with. False, with an "ERROR: " line naming the
// file, when one is not (an antivirus may have taken it away).
bool checkStagedPackage(const std::string& newBuild, const SwapPlan& plan);

// The new build's files (the package's data, every name made or linked) on
// the disk: through the volume, else each of the plan's files and every
// folder of the build by its own handle. False when neither could be done.
bool flushNewBuild(const std::string& newBuild, const SwapPlan& plan);

// The renames' names on the disk: the entries of the folder that holds the
// three (a rename of a folder changes nothing below it).
bool flushRenames(const SwapRecord& record);

enum class SwapOutcome {
    // The new build is the client folder, on the disk.
    Swapped,
    // Nothing changed, or everything is back: the old build is the client
    // folder and the new build is gone.
    NotMade,
    // Left for the next start with the record (a shutdown, or the old build
    // could not be put back at once).
    Left,
};

// The two renames, per the record (its phase "swapping" is written first):
// client folder aside, new build into its place, their names on the disk,
// then the record "swapped". A rename that fails even after retries (a file
// held open without delete sharing anywhere in the folder) puts back what
// moved, with an "ERROR: " line.
SwapOutcome swapFolders(const SwapRecord& record, MoveFunction move);

// Puts the old build back after an incomplete swap, as the three folders
// stand: the set-aside build back into the client folder's place when that
// is empty, the new build removed. True when the client folder is the old
// build again and the new build is gone (the record is left to the caller).
bool undoSwap(const SwapRecord& record, MoveFunction move);

// After a complete swap: the record's version into config.txt, the
// set-aside build removed (skipped at a shutdown), then the record. False
// (the record kept, so that it is tried again) when a step failed.
bool finishUpdate(const SwapRecord& record);
