// libFuzzer target for the package's listing: the zip's central directory
// and local headers read as the check reads them, then judged by Windows'
// name rules and the bounds; what passes is written anew as the check
// writes it for tar, and that archive must read back as the same entries
// with the same data. Seeded with small archives
// (tests/fuzz/zip_corpus). Built by scripts/fuzz with clang++
// -fsanitize=fuzzer,address,undefined.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "package_check.h"
#include "package_rewrite.h"
#include "product_config.h"
#include "windows_names.h"
#include "zip_structure.h"

// The log's path functions want the compiled-in root; the check's own log
// lines are not written here.
const char* productRoot() { return "/nonexistent/Zintrex Orvanta"; }
const char* upgradeHost() { return "127.0.0.1:9"; }
const char* webOrigin() { return "orvanta.test"; }
const char* clientPort() { return "43488"; }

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

    // The second reading, of the archive written anew, equals the first.
    MemoryZipSink sink;
    if (!writeJudgedArchive(source, members, sink)) __builtin_trap();
    MemoryZipSource again(sink.bytes.data(), sink.bytes.size());
    ZipEnd secondEnd;
    std::vector<ZipMember> second;
    if (!readZipEnd(again, secondEnd, reason) ||
        !readZipListing(again, secondEnd, ZipListingLimits{64, 1 << 16}, second, reason) ||
        second.size() != members.size()) {
        __builtin_trap();
    }
    for (size_t i = 0; i < members.size(); ++i) {
        const ZipMember& a = members[i];
        const ZipMember& b = second[i];
        if (a.name != b.name || a.folder != b.folder || a.size != b.size || a.executable != b.executable) {
            __builtin_trap();
        }
        if (a.folder) continue;
        if (a.method != b.method || a.crc != b.crc || a.compressedSize != b.compressedSize || a.dosTime != b.dosTime ||
            a.dosDate != b.dosDate ||
            std::memcmp(data + a.dataOffset, sink.bytes.data() + b.dataOffset, a.compressedSize) != 0) {
            __builtin_trap();
        }
    }
    PackageListing secondListing;
    if (!judgePackageEntries(second, 40, 1 << 20, secondListing, reason) ||
        secondListing.items.size() != listing.items.size() || secondListing.bytes != listing.bytes) {
        __builtin_trap();
    }
    return 0;
}
