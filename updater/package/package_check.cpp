#include "package_check.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "composed_names.h"
#include "files.h"
#include "log.h"
#include "tuning.h"
#include "windows_names.h"

namespace {

struct Seen {
    size_t item;
    bool listed;  // an entry of its own, not only implied by a path
};

}  // namespace

bool entryNameAllowed(const std::string& name, std::string& reason) { return judgeClientName(name, reason); }

bool judgePackageEntries(const std::vector<ZipMember>& entries, size_t stagingPrefixUnits, uint64_t byteLimit,
                         PackageListing& listing, std::string& reason) {
    listing = PackageListing{};
    // Keyed as Windows compares names: two spellings of one key are one file.
    std::unordered_map<std::string, Seen> seen;
    seen.reserve(entries.size() * 2);
    const auto refuse = [&](const std::string& why, const std::string& name) {
        reason = why + ": " + name.substr(0, 200);
        listing = PackageListing{};
        return false;
    };
    // Adds a file or folder; false on a twin or a clash of kinds.
    const auto add = [&](const std::string& name, bool folder, bool listed, uint64_t size) {
        const size_t limit = folder ? kFolderPathUnitLimit : kFilePathUnitLimit;
        if (stagingPrefixUnits + utf16Length(name) > limit) {
            return refuse("an entry whose path would be longer than Windows allows", name);
        }
        const auto [it, added] = seen.try_emplace(windowsNameKey(name), Seen{listing.items.size(), listed});
        if (added) {
            if (listing.items.size() >= kPackageItemLimit) {
                reason = "more than " + std::to_string(kPackageItemLimit) + " files and folders";
                listing = PackageListing{};
                return false;
            }
            listing.items.push_back(PackageItem{name, folder, size});
            return true;
        }
        PackageItem& existing = listing.items[it->second.item];
        if (existing.name != name) {
            return refuse("two entries whose names differ only in case", existing.name + " and " + name);
        }
        if (existing.folder != folder) return refuse("an entry that is both a file and a folder", name);
        if (listed && it->second.listed) return refuse("an entry listed twice", name);
        it->second.listed = it->second.listed || listed;
        return true;
    };

    for (const ZipMember& entry : entries) {
        std::string why;
        if (!judgeClientName(entry.name, why)) return refuse(why, entry.name);
        // Tar would write the name composed: another name than listed, and
        // one file for two names that differ only in their form.
        if (!isComposedForm(entry.name)) {
            return refuse("an entry whose name is not in the composed Unicode form (NFC)", entry.name);
        }
        const size_t depth = static_cast<size_t>(std::count(entry.name.begin(), entry.name.end(), '/')) + 1;
        if (depth > kPackageDepthLimit) {
            return refuse("an entry nested deeper than " + std::to_string(kPackageDepthLimit) + " folders", entry.name);
        }
        // The folders on the way first, as tar makes them.
        for (size_t slash = entry.name.find('/'); slash != std::string::npos; slash = entry.name.find('/', slash + 1)) {
            if (!add(entry.name.substr(0, slash), true, false, 0)) return false;
        }
        if (!add(entry.name, entry.folder, true, entry.folder ? 0 : entry.size)) return false;
        if (!entry.folder) {
            ++listing.files;
            if (entry.size > byteLimit || listing.bytes + entry.size > byteLimit) {
                reason = "unpacked it would take more than " + std::to_string(byteLimit) + " bytes";
                listing = PackageListing{};
                return false;
            }
            listing.bytes += entry.size;
        }
    }
    std::sort(listing.items.begin(), listing.items.end(),
              [](const PackageItem& a, const PackageItem& b) { return a.name < b.name; });
    return true;
}

bool judgePackageDirectory(ZipSource& source, const char* clientFolder, ZipEnd& end, PackageListing& listing,
                           std::string& refusal) {
    listing = PackageListing{};
    std::vector<ZipMember> entries;
    const ZipListingLimits limits{kPackageItemLimit, kDirectoryByteLimit};
    if (!readZipEnd(source, end, refusal)) return false;
    if (end.entries == 0) {
        refusal = "it holds no file";
        return false;
    }
    if (!readZipDirectory(source, end, limits, entries, refusal)) return false;
    const size_t stagingUnits = utf16Length(std::string(clientFolder) + "/tmp/staging/");
    if (!judgePackageEntries(entries, stagingUnits, tuning().unpackedBytes, listing, refusal)) return false;
    if (listing.files == 0) {
        refusal = "it holds no file";
        listing = PackageListing{};
        return false;
    }
    listing.entries = std::move(entries);
    return true;
}

bool checkPackage(const char* clientFolder, PackageListing& listing) {
    listing = PackageListing{};
    char package[2000];
    formatBounded(package, sizeof package, "%s/tmp/OvDodedaDadorodu.zip", clientFolder);
    std::string refusal;
    FILE* file = files::openFile(files::Path::fromUtf8(package), "rb");
    if (file == nullptr) {
        refusal = "the package could not be read";
    } else {
        uint64_t size = 0;
        if (std::fseek(file, 0, SEEK_END) == 0) {
            const long end = std::ftell(file);
            size = end > 0 ? static_cast<uint64_t>(end) : 0;
        }
        FileZipSource source(file, size);
        ZipEnd end;
        if (judgePackageDirectory(source, clientFolder, end, listing, refusal)) {
            readZipLocalHeaders(source, end, listing.entries, nullptr, refusal);
        }
        std::fclose(file);
    }
    if (!refusal.empty()) {
        logPrint("ERROR: package refused: %s\n", logValue(refusal.c_str()).text);
        listing = PackageListing{};
        return false;
    }
    logPrint("INFO: package checked: %llu files, %llu bytes unpacked\n", static_cast<unsigned long long>(listing.files),
             static_cast<unsigned long long>(listing.bytes));
    return true;
}
