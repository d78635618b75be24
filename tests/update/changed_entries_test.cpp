// A package fetched in part, on both builds: the ranges merged so that the
// requests stay few, the package's bytes read back only where they were
// fetched, and the entries' local headers read only for the entries that
// were, by the whole check's rules.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "changed_entries.h"
#include "temp_dir.h"
#include "zip_structure.h"

namespace {

void put16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

uint32_t crcOf(const std::string& data) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// A zip of stored files, as a publisher's tool writes one.
struct Zip {
    std::string bytes;
    std::string directory;
    int count = 0;

    void add(const std::string& name, const std::string& data) {
        const uint32_t offset = static_cast<uint32_t>(bytes.size());
        const auto header = [&](std::string& out, bool central) {
            put32(out, central ? 0x02014b50 : 0x04034b50);
            if (central) put16(out, (3 << 8) | 20);
            put16(out, 20);
            put16(out, 0x0800);
            put16(out, 0);
            put16(out, 0);
            put16(out, 0x21);
            put32(out, crcOf(data));
            put32(out, static_cast<uint32_t>(data.size()));
            put32(out, static_cast<uint32_t>(data.size()));
            put16(out, static_cast<uint32_t>(name.size()));
            put16(out, 0);
            if (central) {
                put16(out, 0);
                put16(out, 0);
                put16(out, 0);
                put32(out, 0100644u << 16);
                put32(out, offset);
            }
            out += name;
        };
        header(bytes, false);
        bytes += data;
        header(directory, true);
        ++count;
    }

    std::string finished() const {
        std::string out = bytes + directory;
        put32(out, 0x06054b50);
        put16(out, 0);
        put16(out, 0);
        put16(out, count);
        put16(out, count);
        put32(out, static_cast<uint32_t>(directory.size()));
        put32(out, static_cast<uint32_t>(bytes.size()));
        put16(out, 0);
        return out;
    }
};

// The package's bytes that a fetch would hold: the given spans of it,
// stored back to back in a file.
struct Held {
    TempDir dir;
    std::FILE* file = nullptr;
    std::vector<HeldRange> ranges;

    Held(const std::string& package, const std::vector<ByteSpan>& spans) {
        const std::string path = (dir.path() / "ranges.bin").string();
        std::FILE* out = std::fopen(path.c_str(), "wb");
        uint64_t stored = 0;
        for (const ByteSpan& span : spans) {
            std::fwrite(package.data() + span.first, 1, span.length, out);
            ranges.push_back(HeldRange{span.first, span.length, stored});
            stored += span.length;
        }
        std::fclose(out);
        file = std::fopen(path.c_str(), "rb");
    }
    ~Held() { std::fclose(file); }
};

TEST(ChangedEntries, NearRangesAreMergedAndTheClosestUntilFewAreLeft) {
    struct Case {
        const char* name;
        std::vector<ByteSpan> spans;
        uint64_t gap;
        size_t limit;
        std::vector<std::pair<uint64_t, uint64_t>> merged;  // first, length
    };
    const std::vector<Case> cases = {
        {"apart", {{0, 10}, {100, 10}}, 5, 10, {{0, 10}, {100, 10}}},
        {"unsorted, touching", {{20, 10}, {0, 10}, {10, 10}}, 0, 10, {{0, 30}}},
        {"within the gap", {{0, 10}, {15, 5}}, 5, 10, {{0, 20}}},
        {"overlapping", {{0, 50}, {10, 5}, {40, 20}}, 0, 10, {{0, 60}}},
        {"empty spans dropped", {{5, 0}, {100, 1}}, 0, 10, {{100, 1}}},
        {"the closest merged to the limit", {{0, 1}, {10, 1}, {1000, 1}, {1003, 1}}, 0, 2, {{0, 11}, {1000, 4}}},
        {"one request at the least", {{0, 1}, {500, 1}, {900, 1}}, 0, 0, {{0, 901}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (const ByteSpan& span : mergeSpans(c.spans, c.gap, c.limit)) got.emplace_back(span.first, span.length);
        EXPECT_EQ(got, c.merged);
    }
}

TEST(ChangedEntries, OnlyTheFetchedBytesCanBeRead) {
    const std::string package = "0123456789abcdefghij";
    Held held(package, {{2, 3}, {5, 5}, {15, 5}});
    HeldRangesSource source(held.file, package.size(), held.ranges);
    char buffer[20] = {};
    // Across two ranges that meet.
    ASSERT_TRUE(source.read(3, buffer, 6));
    EXPECT_EQ(std::string(buffer, 6), "345678");
    ASSERT_TRUE(source.read(15, buffer, 5));
    EXPECT_EQ(std::string(buffer, 5), "fghij");
    EXPECT_FALSE(source.missed());
    // Into bytes never fetched, and past the package's end.
    EXPECT_FALSE(source.read(8, buffer, 4));
    EXPECT_TRUE(source.missed());
    HeldRangesSource other(held.file, package.size(), held.ranges);
    EXPECT_FALSE(other.read(18, buffer, 4));
    EXPECT_FALSE(other.read(0, buffer, 1));
    EXPECT_TRUE(other.missed());
}

TEST(ChangedEntries, OnlyTheWantedEntriesLocalHeadersAreReadByTheWholeChecksRules) {
    Zip zip;
    zip.add("a.txt", std::string(300, 'a'));
    zip.add("b.txt", std::string(300, 'b'));
    zip.add("c.txt", std::string(300, 'c'));
    const std::string package = zip.finished();
    const uint64_t b = 30 + 5 + 300;
    const uint64_t directory = zip.bytes.size();
    // b's header and data, the directory and the end record.
    Held held(package, {{b, b}, {directory, package.size() - directory}});
    const auto check = [](const std::string& bytes, Held& fetched, const std::vector<bool>& wanted,
                          std::string& reason) {
        MemoryZipSource whole(bytes.data(), bytes.size());
        ZipEnd end;
        std::vector<ZipMember> entries;
        EXPECT_TRUE(readZipEnd(whole, end, reason) &&
                    readZipDirectory(whole, end, ZipListingLimits{10, 1 << 16}, entries, reason))
            << reason;
        HeldRangesSource source(fetched.file, bytes.size(), fetched.ranges);
        const bool read = readZipLocalHeaders(source, end, entries, &wanted, reason);
        EXPECT_FALSE(source.missed());
        return read ? entries : std::vector<ZipMember>{};
    };
    std::string reason;
    const std::vector<ZipMember> entries = check(package, held, {false, true, false}, reason);
    ASSERT_EQ(entries.size(), 3u) << reason;
    EXPECT_EQ(entries[1].dataOffset, b + 30 + 5);

    // The fetched entry's header disagrees with its central record: refused
    // as the whole package would be (the held bytes are the package's).
    std::string forged = package;
    forged[b + 30] = 'x';
    Held forgedHeld(forged, {{b, b}, {directory, forged.size() - directory}});
    EXPECT_TRUE(check(forged, forgedHeld, {false, true, false}, reason).empty());
    EXPECT_EQ(reason, "a zip archive whose central directory and local headers disagree: b.txt");
}

TEST(ChangedEntries, AnEntryNotFetchedMustLeaveRoomForItsHeaderAndData) {
    // Two entries listed at offsets 0 and 10: the first claims 300 bytes of
    // data in ten. Fetched or not, the listing cannot be.
    Zip zip;
    zip.add("a.txt", std::string(300, 'a'));
    zip.add("b.txt", std::string(300, 'b'));
    std::string package = zip.finished();
    const size_t secondRecord = zip.bytes.size() + 46 + 5;
    const size_t offsetField = secondRecord + 42;
    package[offsetField] = 10;
    package[offsetField + 1] = 0;
    MemoryZipSource source(package.data(), package.size());
    ZipEnd end;
    std::vector<ZipMember> entries;
    std::string reason;
    ASSERT_TRUE(readZipEnd(source, end, reason) &&
                readZipDirectory(source, end, ZipListingLimits{10, 1 << 16}, entries, reason))
        << reason;
    const std::vector<bool> wanted = {false, true};
    EXPECT_FALSE(readZipLocalHeaders(source, end, entries, &wanted, reason));
    EXPECT_EQ(reason, "a zip archive whose entries overlap: a.txt");
}

TEST(ChangedEntries, TheInstalledFilesCrcIsZlibs) {
    TempDir dir;
    const std::string path = (dir.path() / "f.bin").string();
    std::string data;
    for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>(i * 7));
    std::FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), out);
    std::fclose(out);
    uint32_t crc = 0;
    ASSERT_TRUE(fileCrc32(path, crc));
    EXPECT_EQ(crc, crcOf(data));
    EXPECT_FALSE(fileCrc32((dir.path() / "missing").string(), crc));
}

}  // namespace
