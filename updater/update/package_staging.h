#pragma once
// The package unpacked aside, in <client folder>/tmp/staging, and the plan
// of the swap that puts it in place.
#include <cstdint>
#include <string>
#include <vector>

#include "files.h"
#include "package_check.h"

struct PartialPackage;

// One file of the package and what putting it in place does: replace an
// installed file (moved aside into the backup first) or add a new one. The
// undoing follows this, never a guess from which copies are there.
struct PlannedFile {
    std::string name;  // relative to the client folder, '/' between parts, UTF-8
    bool replaces = false;
    uint64_t size = 0;  // of the staged copy, as planned; not recorded

    bool operator==(const PlannedFile& other) const = default;
};

struct SwapPlan {
    std::vector<PlannedFile> files;       // every file of the package
    std::vector<std::string> newFolders;  // folders to make, parents first

    // The names of its files, in plan order.
    std::vector<std::string> fileNames() const;
};

// A full path (UTF-8 text, such as the client folder) as a path of the
// platform; the plan's relative paths are appended to one with "/".
files::Path planPath(const std::string& text);

// Unpacks the checked package into the staging folder, checks what was
// unpacked against the package's listing, and plans the swap; false (with
// an "ERROR: " line) when the unpacking fails, what it made differs from the
// listing, or the package cannot be put in place without replacing a folder
// by a file or the other way round. The client folder is not changed.
// A package fetched in part (`partial`) is unpacked from its ranges, the
// entries the installed build already holds hard-linked from it.
bool stagePackage(const std::string& clientFolder, const PackageListing& listing, SwapPlan& plan,
                  const PartialPackage* partial = nullptr);

// Plans the swap of what lies in the staging folder; used by stagePackage.
bool planSwap(const std::string& clientFolder, SwapPlan& plan);
