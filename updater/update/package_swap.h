#pragma once
// Puts the staged package in place file by file, each installed file moved
// aside into <client folder>/tmp/backup first, so that the client folder is
// either wholly the old build or, once the swap is complete, wholly the new
// one; and records the new version.
#include <string>

#include "files.h"

#include "package_staging.h"
#include "swap_record.h"
#include "tuning.h"

// The move of the swap and of its undoing: the one the settings name, else
// the file layer's move without replacing.
MoveFunction updateMove();

// Swaps per the plan, keeping the swap record up to date. On a move that
// fails even after retries, puts back everything moved so far, writes an
// "ERROR: " line and returns false. True when every file is in place and the
// record says so; the version is not recorded yet.
bool swapPackage(const std::string& clientFolder, const SwapRecord& record, MoveFunction move);

// Before anything moves: every staged file is there with the size it was
// unpacked with, and each file's plan says whether it replaces an installed
// file as the client folder now stands. False, with an "ERROR: " line
// naming the file, when one is not.
bool checkStagedPackage(const std::string& clientFolder, SwapPlan& plan);

// Puts the old build back after an incomplete swap, as the plan says of
// each file: a replaced file whose backup is there goes back to its place
// (what stood there to the staging folder), a new file that was moved in
// goes back to the staging folder; an installed file without a backup is
// never moved. The folders made for the package go. True when all is back.
bool rollBackSwap(const std::string& clientFolder, const SwapPlan& plan, MoveFunction move);

// After a complete swap: moves the swap record of this update beside
// config.txt, removes the download folder, records the version in
// config.txt and removes the record. False (the record kept, so that it is
// tried again) when config.txt could not be written, or when a record of
// another update is in the way. The client folder is wholly the new build
// either way.
bool completeUpdate(const SwapRecord& record);

// The last step: the record's version into config.txt, then the record
// beside it removed. False when either failed; the record is then kept.
bool recordVersion(const SwapRecord& record);
