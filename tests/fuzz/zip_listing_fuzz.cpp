// libFuzzer target for the package's listing: the zip's central directory
// and local headers read as the check reads them, then judged by Windows'
// name rules and the bounds; what passes is unpacked as the service unpacks
// it, into a temporary folder, which must then hold nothing but listed
// entries, no file larger than listed, and on success exactly the listing.
// Seeded with small archives (tests/fuzz/zip_corpus). Built by scripts/fuzz
// with clang++ -fsanitize=fuzzer,address,undefined.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "log.h"
#include "package_check.h"
#include "files.h"
#include "package_unpack.h"
#include "product_config.h"
#include "windows_names.h"
#include "zip_structure.h"

// The log's path functions want the compiled-in root; the check's own log
// lines are not written here.
const char* productRoot() { return "/nonexistent/Zintrex Orvanta"; }
const char* upgradeHost() { return "127.0.0.1:9"; }
const char* webOrigin() { return "orvanta.test"; }
const char* clientPort() { return "43488"; }
namespace {

const files::Path& unpackFolder();
void removeUnpackFolder() { files::removeTree(unpackFolder()); }

// One folder for the whole run, emptied before each input, removed at the
// end.
const files::Path& unpackFolder() {
    static const files::Path folder = [] {
        char name[] = "/tmp/ov-ziplisting-fuzz-XXXXXX";
        if (mkdtemp(name) == nullptr) __builtin_trap();
        return files::Path::fromUtf8(name);
    }();
    static const bool removedAtExit = std::atexit(removeUnpackFolder) == 0;
    (void)removedAtExit;
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryZipSource source(data, size);
    ZipEnd end;
    std::string reason;
    if (!readZipEnd(source, end, reason)) return 0;
    std::vector<ZipMember> members;
    // Low bounds, so that they are met too.
    if (!readZipListing(source, end, ZipListingLimits{64, 1 << 16}, members, reason)) {
        if (reason.empty() || !members.empty()) __builtin_trap();
        return 0;
    }
    if (members.size() != end.entries) __builtin_trap();
    for (const ZipMember& member : members) {
        if (!isUtf8(member.name) || member.localOffset >= size || (member.folder && member.size != 0)) {
            __builtin_trap();
        }
    }
    PackageListing listing;
    if (!judgePackageEntries(members, 40, 1 << 20, listing, reason)) {
        if (reason.empty() || !listing.items.empty()) __builtin_trap();
        return 0;
    }
    // Every item is a name Windows takes as written, within the bounds, once
    // without regard to case, and sorted.
    uint64_t bytes = 0;
    for (size_t i = 0; i < listing.items.size(); ++i) {
        const PackageItem& item = listing.items[i];
        std::string why;
        if (!judgeClientName(item.name, why) || 40 + utf16Length(item.name) > kFilePathUnitLimit) __builtin_trap();
        if (i > 0 && !(listing.items[i - 1].name < item.name)) __builtin_trap();
        for (size_t j = 0; j < i; ++j) {
            if (windowsNameKey(listing.items[j].name) == windowsNameKey(item.name)) __builtin_trap();
        }
    }
    for (const ZipMember& member : members) bytes += member.folder ? 0 : member.size;
    if (bytes != listing.bytes || bytes > (1 << 20)) __builtin_trap();

    // Unpacked, the folder holds listed entries only, of their kind, no
    // file larger than listed; and all of them when the unpacking succeeds.
    const files::Path& folder = unpackFolder();
    if (files::removeTree(folder) || files::makeFolder(folder)) __builtin_trap();
    const UnpackResult result = unpackEntries(source, members, folder, [] { return true; });
    if (result.failure == UnpackFailure::stopped) __builtin_trap();
    if (result.failure == UnpackFailure::none && result.bytes != listing.bytes) __builtin_trap();
    std::map<std::string, const PackageItem*> listed;
    for (const PackageItem& item : listing.items) listed[item.name] = &item;
    size_t found = 0;
    std::error_code error;
    const std::error_code walked = files::walk(folder, [&](const std::string& name, files::Kind kind) {
        const auto it = listed.find(name);
        if (it == listed.end() || it->second->folder != (kind == files::Kind::folder)) __builtin_trap();
        if (kind != files::Kind::folder &&
            (kind != files::Kind::file || files::sizeOf(folder / name, error) > it->second->size)) {
            __builtin_trap();
        }
        if (result.failure == UnpackFailure::none && kind == files::Kind::file &&
            files::sizeOf(folder / name, error) != it->second->size) {
            __builtin_trap();
        }
        ++found;
        return true;
    });
    if (walked || error) __builtin_trap();
    if (result.failure == UnpackFailure::none && found != listing.items.size()) __builtin_trap();
    return 0;
}
