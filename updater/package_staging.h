#pragma once
// The package unpacked aside, in <client folder>/tmp/staging, and the plan
// of the swap that puts it in place.
#include <string>
#include <vector>

#include "files.h"

struct SwapPlan {
    // Paths relative to the client folder, '/' between parts, UTF-8.
    std::vector<std::string> files;       // every file of the package
    std::vector<std::string> newFolders;  // folders to make, parents first
};

// A full path (UTF-8 text, such as the client folder) as a path of the
// platform; the plan's relative paths are appended to one with "/".
files::Path planPath(const std::string& text);

// Unpacks the checked package into the staging folder and plans the swap;
// false (with an "ERROR: " line) when the unpacking fails or the package
// cannot be put in place without replacing a folder by a file or the other
// way round. The client folder is not changed.
bool stagePackage(const std::string& clientFolder, SwapPlan& plan);

// Plans the swap of what lies in the staging folder; used by stagePackage.
bool planSwap(const std::string& clientFolder, SwapPlan& plan);
