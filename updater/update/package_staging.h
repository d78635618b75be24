#pragma once
// The new build made whole beside the client folder: the package unpacked
// into the new build's folder (update_files.h's newBuildFolder), checked
// against its listing, then completed with a hard link of every installed
// file that the package does not hold, so that renaming the folder into the
// client folder's place changes only what the package changes.
#include <cstdint>
#include <string>
#include <vector>

#include "files.h"
#include "package_check.h"

struct PartialPackage;

// One file of the package, as it was unpacked.
struct PlannedFile {
    std::string name;  // relative to the build's folder, '/' between parts, UTF-8
    uint64_t size = 0;

    bool operator==(const PlannedFile& other) const = default;
};

// The package's files in the new build.
struct SwapPlan {
    std::vector<PlannedFile> files;

    // The names of its files, in plan order.
    std::vector<std::string> fileNames() const;
};

// A full path (UTF-8 text, such as the client folder) as a path of the
// platform; the plan's relative paths are appended to one with "/".
files::Path planPath(const std::string& text);

// Makes the new build's folder (with the client folder's permissions),
// unpacks the checked package into it, checks what was unpacked against the
// package's listing, plans, and completes the build from the client folder
// (completeNewBuild). False (with an "ERROR: " line) when a step fails or
// the package cannot be put in place without replacing a folder by a file
// or the other way round. The client folder is not changed. A package
// fetched in part (`partial`) is unpacked from its ranges, the entries the
// installed build already holds hard-linked from it.
bool stagePackage(const std::string& clientFolder, const std::string& newBuild, const PackageListing& listing,
                  SwapPlan& plan, const PartialPackage* partial = nullptr);

// The package's files in the new build, before it is completed; false when
// one of its entries would replace an installed folder by a file or the
// other way round. Used by stagePackage.
bool planSwap(const std::string& clientFolder, const std::string& newBuild, SwapPlan& plan);

// Every installed file and folder outside the download folder that the new
// build lacks: a folder is made, a file hard-linked (the same file, not a
// copy: its data, attributes and permissions stay as installed). Run again
// once the client has ended, it adds only what the client made meanwhile.
// A file of the package (`plan`) is never filled in from the installed
// build: one missing from the new build (an antivirus took it) fails with
// the staged file's line.
// False (with an "ERROR: " line) when the client folder holds a link or
// anything but files and folders (nothing in it is followed, nor left out
// silently), when an installed entry and the new build's disagree on file
// or folder, or when a link cannot be made. `linked` counts what it added.
// Before the client has ended, programs (PE images) are left for the pass
// after it: Windows removes no name of a program that runs, so a new build
// holding one could not be removed were the update abandoned meanwhile.
enum class LinkPass { BeforeClientEnd, AfterClientEnd };
bool completeNewBuild(const std::string& clientFolder, const std::string& newBuild, const SwapPlan& plan, LinkPass pass,
                      size_t& linked);
