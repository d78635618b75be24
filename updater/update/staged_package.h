#pragma once
// The package once unpacked into the new build's folder: what tar made
// is the truth, so it is walked (following no link) and must hold exactly
// what the listing allowed; and an entry that names an installed file in
// other letter case takes the installed file's spelling, as unpacking over
// the folder would on Windows.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "package_check.h"

enum class StagedKind { file, folder, other };

struct StagedItem {
    std::string name;  // relative to the staging folder, "/" between parts
    StagedKind kind = StagedKind::other;
    uint64_t size = 0;  // a file's
};

// True when the walked tree holds the listing's files and folders, with
// their kinds and the files' sizes, and nothing else; else false with the
// reason. Tar makes a file of other contents or length than its entry
// states only from an archive other than the one judged.
bool compareStagedTree(const PackageListing& listing, const std::vector<StagedItem>& walked, std::string& reason);

// The names of an installed folder (relative to the client folder, "" for
// the client folder itself); empty when it is not there.
using InstalledFolderNames = std::function<std::vector<std::string>(const std::string& folder)>;

// The renames (old, new; relative to the staging folder, parents first, each
// relative to the tree as the ones before it left it) that give every
// listed item the spelling of the installed file or folder it matches
// without regard to case.
std::vector<std::pair<std::string, std::string>> installedSpellings(const PackageListing& listing,
                                                                    const InstalledFolderNames& installedNames);

// Walks the folder the package was unpacked into (`staging`) and compares;
// then renames its items to the installed spelling. False (with an "ERROR: "
// line) when the tree differs from the listing or cannot be read or renamed.
bool verifyStagedPackage(const std::string& clientFolder, const std::string& staging, const PackageListing& listing);
