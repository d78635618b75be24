/*
 * Checks that an unpacked package on the disk is exactly what its listing says, then renames its
 * entries to the spellings already used in the client folder. The staging folder is walked into a
 * flat list and compared with the listing in both directions; only a full match goes on to the
 * renames. That order matters, because a renamed entry no longer carries its listed name. The
 * renames are worked out as a list of pairs first and carried out afterwards, in the same order.
 */
#include "staged_package.h"

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>

#include "files.h"
#include "log.h"
#include "windows_names.h"

namespace {

// "a/b/c.txt" gives "a/b"; a name without a slash gives the empty string, which stands for the top
// folder here and in joined.
std::string parentOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

std::string lastPart(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

// The listing must be sorted by name in byte order, as the binary search relies on it. The walked
// items may come in any order. On false, reason holds the first mismatch, its name cut to 200
// bytes.
bool compareStagedTree(const PackageListing& listing, const std::vector<StagedItem>& walked, std::string& reason) {
    std::vector<bool> found(listing.items.size(), false);
    const auto refuse = [&](const std::string& why, const std::string& name) {
        reason = why + ": " + name.substr(0, 200);
        return false;
    };
    for (const StagedItem& item : walked) {
        if (item.kind == StagedKind::other) return refuse("a link or special file once unpacked", item.name);
        const auto it = std::lower_bound(listing.items.begin(), listing.items.end(), item.name,
                                         [](const PackageItem& a, const std::string& b) { return a.name < b; });
        if (it == listing.items.end() || it->name != item.name) {
            return refuse("an unpacked entry that the listing does not hold", item.name);
        }
        if (it->folder != (item.kind == StagedKind::folder)) {
            return refuse("an unpacked entry of another kind than listed", item.name);
        }
        // Sizes are compared for files only; walkStaging gives a folder the size 0.
        if (item.kind == StagedKind::file && item.size != it->size) {
            return refuse("an unpacked file of another size than listed", item.name);
        }
        const size_t index = static_cast<size_t>(it - listing.items.begin());
        if (found[index]) return refuse("an entry unpacked twice", item.name);
        found[index] = true;
    }
    // The loop above proves that each unpacked entry is listed; this one proves the reverse.
    for (size_t i = 0; i < found.size(); ++i) {
        if (!found[i]) return refuse("a listed entry missing once unpacked", listing.items[i].name);
    }
    return true;
}

// Gives pairs of old and new path for entries whose name has the same key as an installed one but
// another spelling. If the listing has "Data" and "Data/a.txt", the client folder "data" and
// "data/A.TXT", and the keys agree, the pairs are "Data" to "data", then "data/a.txt" to
// "data/A.TXT".
std::vector<std::pair<std::string, std::string>> installedSpellings(const PackageListing& listing,
                                                                    const InstalledFolderNames& installedNames) {
    std::vector<std::pair<std::string, std::string>> renames;
    // Each listed folder's path as it will be once renamed, and whether it
    // is installed (so that what it holds can match installed names).
    std::unordered_map<std::string, std::pair<std::string, bool>> resolved;
    // Installed folders' names by their key, read once a folder.
    using Spellings = std::unordered_map<std::string, std::vector<std::string>>;
    std::map<std::string, Spellings> installed;
    // A folder is read at its first use, and an empty result is kept too. The returned reference
    // stays valid while other folders are added, because a std::map does not move its elements.
    const auto namesOf = [&](const std::string& folder) -> const Spellings& {
        auto [it, added] = installed.try_emplace(folder);
        if (added) {
            for (const std::string& name : installedNames(folder)) it->second[windowsNameKey(name)].push_back(name);
        }
        return it->second;
    };
    // Sorted by name, so a folder comes before what it holds.
    for (const PackageItem& item : listing.items) {
        const std::string parent = parentOf(item.name);
        std::string parentNow;
        bool parentInstalled = true;
        if (!parent.empty()) {
            const auto it = resolved.find(parent);
            // An entry whose parent is not listed before it as a folder gets no rename.
            if (it == resolved.end()) continue;
            parentNow = it->second.first;
            parentInstalled = it->second.second;
        }
        const std::string name = lastPart(item.name);
        std::string spelled = name;
        bool isInstalled = false;
        // Below a folder that is not installed there is nothing to match, so the name stays as
        // listed.
        if (parentInstalled) {
            const auto& names = namesOf(parentNow);
            const auto match = names.find(windowsNameKey(name));
            if (match != names.end()) {
                isInstalled = true;
                // The same spelling wins over a twin (only Linux has twins).
                const std::vector<std::string>& spellings = match->second;
                if (std::find(spellings.begin(), spellings.end(), name) == spellings.end()) {
                    spelled = spellings.front();
                    // Both paths start with the parent's new spelling, since the parent has been
                    // renamed by the time this pair is carried out. The pairs therefore work only
                    // in order.
                    renames.emplace_back(joined(parentNow, name), joined(parentNow, spelled));
                }
            }
        }
        // Files are left out, as only a folder can be looked up as a parent.
        if (item.folder) resolved[item.name] = {joined(parentNow, spelled), isInstalled};
    }
    return renames;
}

namespace {

// Walks the staging folder without entering links; stops once it holds
// more than the listing (what follows cannot make it agree).
bool walkStaging(const std::string& staging, size_t enough, std::vector<StagedItem>& walked, std::string& error) {
    const files::Path root = files::Path::fromUtf8(staging);
    std::error_code sizeError;
    const std::error_code failure = files::walk(root, [&](const std::string& relative, files::Kind kind) {
        StagedKind staged = StagedKind::other;
        if (kind == files::Kind::file) staged = StagedKind::file;
        if (kind == files::Kind::folder) staged = StagedKind::folder;
        uint64_t size = 0;
        if (staged == StagedKind::file) {
            size = files::sizeOf(root / relative, sizeError);
            // This ends the walk; the cause stays in sizeError, which is checked after it.
            if (sizeError) return false;
        }
        walked.push_back(StagedItem{relative, staged, size});
        // The item that ends the walk is already in the list, so compareStagedTree sees it and
        // refuses. With three listed entries the walk stops at the fourth, which must be unlisted
        // or a duplicate.
        return walked.size() <= enough && staged != StagedKind::other;
    });
    if (failure || sizeError) error = (failure ? failure : sizeError).message();
    return !failure && !sizeError;
}

// The names in an installed folder; none when it is not a folder proper.
std::vector<std::string> namesIn(const std::string& clientFolder, const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    const files::Path client = files::Path::fromUtf8(clientFolder);
    const std::unique_ptr<files::HeldFolder> held =
        folder.empty() ? files::holdFolder(client, error) : files::holdFolderBelow(client, folder, error);
    // A folder that cannot be opened gives no names, so its entries count as not installed and
    // keep the package's spelling.
    if (!held) return names;
    for (const files::FolderEntry& entry : held->list(error)) names.push_back(files::utf8Name(entry.name));
    return names;
}

bool renameStaged(const std::string& from, const std::string& to) {
    return !files::renameNoReplace(files::Path::fromUtf8(from), files::Path::fromUtf8(to));
}

}  // namespace

// False means the staging folder must not be used as it stands: when a rename fails, those made
// before it stay.
bool verifyStagedPackage(const std::string& clientFolder, const std::string& staging, const PackageListing& listing) {
    std::vector<StagedItem> walked;
    std::string error;
    if (!walkStaging(staging, listing.items.size(), walked, error)) {
        logPrint("ERROR: could not read the staged package: %s\n", logValue(error.c_str()).text);
        return false;
    }
    std::string reason;
    if (!compareStagedTree(listing, walked, reason)) {
        logPrint("ERROR: package refused: %s\n", logValue(reason.c_str()).text);
        return false;
    }
    const auto renames =
        installedSpellings(listing, [&](const std::string& folder) { return namesIn(clientFolder, folder); });
    for (const auto& [from, to] : renames) {
        // Through a name no entry can have ("~" and a digit), since on
        // Windows the new name is the old one.
        const std::string aside = staging + "/" + from + "~0";
        // For "Data" to "data" the steps are "Data" to "Data~0", then "Data~0" to "data". Neither
        // step replaces an existing entry.
        if (!renameStaged(staging + "/" + from, aside) || !renameStaged(aside, staging + "/" + to)) {
            logPrint("ERROR: could not give the staged %s the installed name %s\n",
                     logValue(from.substr(0, 200).c_str()).text, logValue(to.substr(0, 200).c_str()).text);
            return false;
        }
    }
    return true;
}
