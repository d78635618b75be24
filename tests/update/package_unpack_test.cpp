// The service's own unpacking of judged entries, on both builds: each
// entry's data inflated or copied to exactly its listed size and CRC, each
// file created new under the staging folder, nothing through a link, a
// stop ending it between pieces of work.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command_runner.h"
#include "package_staging.h"
#include "package_unpack.h"
#include "product_config.h"
#include "temp_dir.h"
#include "update_files.h"

namespace fs = std::filesystem;

namespace {

std::string rawDeflate(const std::string& data) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

uint32_t crcOf(const std::string& data) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Entries over one block of stored bytes, as readZipListing would give
// them: what unpackEntries reads of each is its method, offset, sizes, CRC.
struct Archive {
    std::string bytes;
    std::vector<ZipMember> entries;

    ZipMember& add(const std::string& name, const std::string& stored, uint16_t method, uint64_t size, uint32_t crc) {
        ZipMember entry;
        entry.name = name;
        entry.method = method;
        entry.dataOffset = bytes.size() + 30;  // as after a local header
        bytes += std::string(30, 'H') + stored;
        entry.compressedSize = stored.size();
        entry.size = size;
        entry.crc = crc;
        entries.push_back(entry);
        return entries.back();
    }
    ZipMember& stored(const std::string& name, const std::string& data) {
        return add(name, data, 0, data.size(), crcOf(data));
    }
    ZipMember& deflated(const std::string& name, const std::string& data) {
        return add(name, rawDeflate(data), 8, data.size(), crcOf(data));
    }
    ZipMember& folder(const std::string& name) {
        ZipMember& entry = add(name, "", 0, 0, 0);
        entry.folder = true;
        return entry;
    }
};

class Unpack : public ::testing::Test {
protected:
    UnpackResult unpack(
        const Archive& archive, const std::function<bool()>& keepGoing = [] { return true; }) {
        MemoryZipSource source(archive.bytes.data(), archive.bytes.size());
        return unpackEntries(source, archive.entries, files::Path::fromUtf8(staging.str()), keepGoing);
    }
    // Every entry under the staging folder, with a file's contents.
    std::vector<std::pair<std::string, std::string>> tree() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& entry : fs::recursive_directory_iterator(staging.path())) {
            const std::string name = fs::relative(entry.path(), staging.path()).generic_string();
            out.emplace_back(name, entry.is_directory() ? std::string("<folder>") : readFile(entry.path()));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir staging;
};

}  // namespace

TEST_F(Unpack, EntriesBecomeFilesAndFoldersAsListed) {
    Archive archive;
    archive.deflated("Zintrex Dodeda Capture.exe", "program").executable = true;
    archive.stored("lib/deep/helper.dll", std::string(200000, 'h'));
    archive.folder("empty");
    archive.deflated("lib/empty.txt", "");
    archive.add("lib/none.txt", "", 8, 0, 0);  // empty, deflated, no stream at all
    const std::string big = std::string(150000, 'x') + std::string(70000, 'y');
    archive.deflated("big.bin", big);

    const UnpackResult result = unpack(archive);
    EXPECT_EQ(result.failure, UnpackFailure::none) << result.entry << ": " << result.reason;
    EXPECT_EQ(result.entries, 6u);
    EXPECT_EQ(result.bytes, 7u + 200000u + big.size());
    using Tree = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(tree(), (Tree{{"Zintrex Dodeda Capture.exe", "program"},
                            {"big.bin", big},
                            {"empty", "<folder>"},
                            {"lib", "<folder>"},
                            {"lib/deep", "<folder>"},
                            {"lib/deep/helper.dll", std::string(200000, 'h')},
                            {"lib/empty.txt", ""},
                            {"lib/none.txt", ""}}));
#ifndef _WIN32
    // The service's modes, not the archive's.
    EXPECT_EQ(fs::status(staging.path() / "Zintrex Dodeda Capture.exe").permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::status(staging.path() / "big.bin").permissions(), static_cast<fs::perms>(0644));
#endif
}

// Data that is not what the listing says: refused, naming the entry, and
// no file ever holds more than its listed size.
TEST_F(Unpack, DataOtherThanListedIsRefused) {
    const std::string data = std::string(100000, 'a') + "tail";
    const std::string stream = rawDeflate(data);
    std::string damaged = stream;
    for (size_t i = 10; i < damaged.size(); ++i) damaged[i] = '\xFF';
    const struct {
        const char* what;
        std::string stored;
        uint16_t method;
        uint64_t size;
        uint32_t crc;
        const char* reason;
    } cases[] = {
        {"a deflate stream longer than listed", stream, 8, data.size() - 1, crcOf(data),
         "an entry whose data unpacks to more than its listed size"},
        {"a bomb stated small", rawDeflate(std::string(5000000, '\0')), 8, 5, crcOf(std::string(5, '\0')),
         "an entry whose data unpacks to more than its listed size"},
        {"a deflate stream shorter than listed", stream, 8, data.size() + 1, crcOf(data),
         "an entry whose data unpacks to less than its listed size"},
        {"a stream cut short", stream.substr(0, stream.size() / 2), 8, data.size(), crcOf(data),
         "an entry whose data unpacks to less than its listed size"},
        {"a damaged stream", damaged, 8, data.size(), crcOf(data), "an entry whose deflate stream is damaged"},
        {"stored bytes after the stream's end", stream + "hidden", 8, data.size(), crcOf(data),
         "an entry whose deflate stream ends before its stored data"},
        {"a CRC mismatch, deflated", stream, 8, data.size(), crcOf(data) ^ 1,
         "an entry whose CRC-32 is not the listed one"},
        {"a CRC mismatch, stored", data, 0, data.size(), crcOf(data) ^ 1,
         "an entry whose CRC-32 is not the listed one"},
        // What the check refuses first, refused here too.
        {"stored data longer than listed", data, 0, 5, crcOf(data.substr(0, 5)),
         "an entry whose data unpacks to more than its listed size"},
        {"no stored data for a size", "", 8, 1000, crcOf(std::string(1000, '\0')),
         "an entry whose data unpacks to less than its listed size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(staging.path());
        fs::create_directories(staging.path());
        Archive archive;
        archive.stored("first.txt", "first");
        archive.add("lib/second.bin", c.stored, c.method, c.size, c.crc);
        const UnpackResult result = unpack(archive);
        EXPECT_EQ(result.failure, UnpackFailure::refused);
        EXPECT_EQ(result.entry, "lib/second.bin");
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_LE(fs::file_size(staging.path() / "lib/second.bin"), c.size);
    }
}

// Nothing replaces what is there, and nothing is written through a link.
TEST_F(Unpack, NothingIsReplacedOrWrittenThroughALink) {
    Archive archive;
    archive.stored("a.txt", "new");
    writeFile(staging.path() / "a.txt", "there");
    UnpackResult result = unpack(archive);
    EXPECT_EQ(result.failure, UnpackFailure::disk);
    EXPECT_EQ(result.entry, "a.txt");
    EXPECT_EQ(result.reason, "a file that exists");
    EXPECT_EQ(readFile(staging.path() / "a.txt"), "there");
#ifndef _WIN32
    TempDir outside;
    writeFile(outside.path() / "target.txt", "outside");
    fs::remove(staging.path() / "a.txt");
    fs::create_symlink(outside.path() / "target.txt", staging.path() / "a.txt");
    result = unpack(archive);
    EXPECT_EQ(result.reason, "a file that exists");
    fs::create_directory_symlink(outside.path(), staging.path() / "lib");
    Archive below;
    below.stored("lib/b.txt", "new");
    result = unpack(below);
    EXPECT_EQ(result.failure, UnpackFailure::disk);
    EXPECT_EQ(result.entry, "lib/b.txt");
    EXPECT_EQ(readFile(outside.path() / "target.txt"), "outside");
    EXPECT_FALSE(fs::exists(outside.path() / "b.txt"));
#endif
}

// A stop is seen between pieces of work of a bounded size: a large entry
// asks at every 64 KiB it writes, and a stop ends it there.
TEST_F(Unpack, AStopEndsTheUnpackingBetweenPiecesOfWork) {
    Archive archive;
    archive.stored("a.txt", "first");
    archive.deflated("zeros.bin", std::string(8 << 20, '\0'));
    int asked = 0;
    UnpackResult result = unpack(archive, [&] {
        ++asked;
        return true;
    });
    EXPECT_EQ(result.failure, UnpackFailure::none);
    EXPECT_GE(asked, (8 << 20) / (64 << 10));

    fs::remove_all(staging.path());
    fs::create_directories(staging.path());
    int left = 20;
    result = unpack(archive, [&] { return --left > 0; });
    EXPECT_EQ(result.failure, UnpackFailure::stopped);
    EXPECT_EQ(result.entry, "zeros.bin");
    EXPECT_LT(fs::file_size(staging.path() / "zeros.bin"), 8u << 20);
}

// The staging's unpacking ends at once when a stop has cancelled the
// service's work, as a command does, and says so.
TEST(UnpackPackage, AStopOfTheServiceEndsIt) {
    ProductRootFixture root;
    root.openTestLog();
    Archive archive;
    archive.stored("a.txt", "first");
    writeFile(clientFolder() + "/tmp/OvDodedaDadorodu.zip", archive.bytes);
    PackageListing listing;
    listing.items = {PackageItem{"a.txt", false, 5}};
    listing.files = 1;
    listing.bytes = 5;
    listing.entries = archive.entries;
    SwapPlan plan;
    ASSERT_TRUE(stagePackage(clientFolder(), newBuildFolder(), listing, plan)) << root.logText();
    EXPECT_EQ(root.logText(), "INFO: unzip Started\nINFO: unzip Finished: 1 entries, 5 bytes\n");
    fs::remove_all(newBuildFolder());
    cancelCommands();
    const bool staged = stagePackage(clientFolder(), newBuildFolder(), listing, plan);
    allowCommands();
    EXPECT_FALSE(staged);
    EXPECT_FALSE(fs::exists(newBuildFolder() + "/a.txt"));
    EXPECT_NE(root.logText().find("INFO: the unpacking of a.txt was ended by a stop\n"), std::string::npos)
        << root.logText();
}
