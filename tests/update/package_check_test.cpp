// The package check's pure parts: Windows' name rules, the zip read by its
// structure (archives written byte by byte here, so that each one differs
// from an honest archive only where the case says), the bounds on what
// unpacking costs, and the unpacked tree held against the listing.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "composed_names.h"
#include "package_check.h"
#include "staged_package.h"
#include "windows_names.h"
#include "zip_structure.h"

namespace {

// --- a zip written byte by byte ----------------------------------------------

struct Member {
    // zipOf writes an entry twice, as a local header before its data and as a record in the
    // central directory. The fields here feed both copies; those named local... change the local
    // header alone, which is how a case makes the two disagree.
    std::string name;
    std::string data;
    // The high byte names the system whose attributes `external` carries, the low byte the zip
    // version. With 3 in the high byte the Unix mode counts; the DOS folder case puts 0 there
    // instead.
    uint16_t madeBy = 0x0314;            // Unix, 2.0
    // The Unix mode sits in the upper 16 bits, hence the shift. The lower bits hold DOS
    // attributes, where 0x10 means a folder.
    uint32_t external = 0100644u << 16;  // a plain file
    uint16_t flags = 0;
    uint16_t method = 0;             // stored
    // A marker and not the empty string, so that a case could still ask for an empty local name.
    std::string localName = "\x01";  // "\x01": as `name`
    uint16_t localFlags = 0xFFFF;    // as `flags`
    std::string cdExtra, localExtra;
    // Replaces both sizes in the local header. The marker is 0xFFFFFFFE because 0xFFFFFFFF is the
    // zip64 placeholder, which some cases have to write as it is.
    uint32_t localSizes = 0xFFFFFFFE;  // as the data's size
    // Changes the number written in the directory, not where the bytes go. It is signed so that a
    // record can point back at an earlier entry.
    int64_t offsetShift = 0;           // added to the recorded offset
    // Goes into the local header, the data descriptor and the directory alike, so the copies still
    // agree and what is wrong is the size against the stored bytes.
    uint32_t statedSize = 0xFFFFFFFE;  // unpacked, in both headers; as the data's size
    // Not computed from `data`. The accepted archives carry 0 beside real contents, so reading the
    // structure must not depend on a CRC that matches the data.
    uint32_t crc = 0;
    uint32_t localCrc = 0xFFFFFFFE;  // as `crc`
};

// Low byte first, as zip stores numbers: 0x0314 becomes 14 03. Bits above the lowest 16 are
// dropped without notice, so a name or an extra field must stay below 65,536 bytes for its length
// to come out right.
void put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first, which together with put16 gives little-endian order over the four
// bytes.
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void put64(std::string& out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v));
    put32(out, static_cast<uint32_t>(v >> 32));
}

// The cases fill this by position, as in ZipShape{"", false, "", 1, "", ""}. Swapping two members
// of one type, such as the last two strings, would still compile and quietly turn one case into
// another.
struct ZipShape {
    std::string prefix;  // bytes before the first entry
    bool zip64 = false;  // zip64 end records, the plain one full of 0xFF
    std::string comment;
    // Signed, as one case claims fewer entries than the directory holds.
    int countShift = 0;          // added to the entry count of the end record
    // Not counted in the recorded directory size, so offset plus size stops short of the end
    // records.
    std::string afterDirectory;  // bytes between the directory and the end records
    // Written before the directory's offset is taken, so that offset stays true and the stray
    // bytes are the one thing wrong.
    std::string afterEntries;    // bytes between the last entry and the directory
};

// Writes the entries to `out` and gathers their directory records on the side in the same pass,
// since each record needs the offset at which its entry began. The directory, the optional zip64
// records and the plain end record follow. Nothing is validated: what a member or the shape asks
// for is written as it stands.
std::string zipOf(const std::vector<Member>& members, const ZipShape& shape = {}) {
    std::string out = shape.prefix;
    std::string directory;
    for (const Member& m : members) {
        // Taken before the local header is written, so it is the header's own position, with a
        // prefix included. The sum is made in signed 64 bits so that a negative shift works: 39
        // with a shift of -39 records 0.
        const uint32_t offset = static_cast<uint32_t>(static_cast<int64_t>(out.size()) + m.offsetShift);
        const std::string localName = m.localName == "\x01" ? m.name : m.localName;
        const uint16_t localFlags = m.localFlags == 0xFFFF ? m.flags : m.localFlags;
        const uint32_t stated = m.statedSize == 0xFFFFFFFE ? static_cast<uint32_t>(m.data.size()) : m.statedSize;
        // What is stored and what it unpacks to are kept apart. With four bytes of data and a
        // statedSize of 1000000, both headers say 4 and 1000000. With localSizes at 1, the local
        // header says 1 and 1 while the directory keeps 4 and 4.
        const uint32_t compressed = m.localSizes == 0xFFFFFFFE ? static_cast<uint32_t>(m.data.size()) : m.localSizes;
        const uint32_t unpacked = m.localSizes == 0xFFFFFFFE ? stated : m.localSizes;
        out += "PK\x03\x04";
        put16(out, 20);
        put16(out, localFlags);
        put16(out, m.method);
        put32(out, 0);  // time, date
        // Bit 3 says that the CRC and sizes follow the data, so the CRC is written as 0 here. The
        // sizes are not cleared along with it: a case that sets the bit also has to set localSizes
        // to 0.
        put32(out, (localFlags & 8) ? 0 : m.localCrc == 0xFFFFFFFE ? m.crc : m.localCrc);
        put32(out, compressed);
        put32(out, unpacked);
        put16(out, static_cast<uint32_t>(localName.size()));
        put16(out, static_cast<uint32_t>(m.localExtra.size()));
        out += localName + m.localExtra + m.data;
        // The descriptor takes 16 bytes: signature, CRC and two sizes of four bytes each. It
        // depends on the local flags, so a case that changes just the directory's flags gets none.
        // It holds the member's real values even where the local header holds zeros.
        if (localFlags & 8) {
            out += "PK\x07\x08";
            put32(out, m.crc);
            put32(out, static_cast<uint32_t>(m.data.size()));
            put32(out, stated);
        }
        // Built from the fields without local... in their names, so an override of the local
        // header leaves this copy as it was. The compressed size is the data's real length in
        // every case.
        directory += "PK\x01\x02";
        put16(directory, m.madeBy);
        put16(directory, 20);
        put16(directory, m.flags);
        put16(directory, m.method);
        put32(directory, 0);
        put32(directory, m.crc);
        put32(directory, static_cast<uint32_t>(m.data.size()));
        put32(directory, stated);
        put16(directory, static_cast<uint32_t>(m.name.size()));
        put16(directory, static_cast<uint32_t>(m.cdExtra.size()));
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, m.external);
        put32(directory, offset);
        directory += m.name + m.cdExtra;
    }
    out += shape.afterEntries;
    // The true start of the directory, past any prefix and stray bytes, so those cases fail for
    // the extra bytes and not for a wrong offset.
    const uint64_t directoryOffset = out.size();
    out += directory + shape.afterDirectory;
    // The shift wraps around in unsigned arithmetic, which gives the right result for a negative
    // one: two members with -1 make 1.
    const uint64_t count = members.size() + static_cast<uint64_t>(static_cast<int64_t>(shape.countShift));
    if (shape.zip64) {
        const uint64_t zip64Offset = out.size();
        out += "PK\x06\x06";
        // The record's size leaves out the signature and this field itself: 56 bytes in all, less
        // 12, are 44. The case with extensible data has to raise this number by hand.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, directory.size());
        put64(out, directoryOffset);
        // The locator, 20 bytes, through which a reader finds the zip64 record: its disk, its
        // offset and the number of disks. The changed zip64 archives further down rely on these
        // lengths, and on 22 for the plain end record without a comment.
        out += "PK\x06\x07";
        put32(out, 0);
        put64(out, zip64Offset);
        put32(out, 1);
    }
    out += "PK\x05\x06";
    put16(out, 0);
    put16(out, 0);
    // The count is written twice, for this disk and for the whole archive. With zip64 both are
    // placeholders that send the reader to the zip64 record, as are the size and offset after
    // them.
    put16(out, shape.zip64 ? 0xFFFF : static_cast<uint32_t>(count));
    put16(out, shape.zip64 ? 0xFFFF : static_cast<uint32_t>(count));
    put32(out, shape.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(directory.size()));
    put32(out, shape.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(directoryOffset));
    put16(out, static_cast<uint32_t>(shape.comment.size()));
    out += shape.comment;
    return out;
}

// One field: id, length, data. The result is a plain string, so fields can be joined with + to
// make a field given twice, and a malformed one can be written without this function.
std::string extraField(uint16_t id, const std::string& data) {
    std::string out;
    put16(out, id);
    put16(out, static_cast<uint32_t>(data.size()));
    return out + data;
}

// The CRC-32 that zip uses, computed bit by bit and returned as the four little-endian bytes a
// Unicode path field holds. The loop reads unsigned char because a signed 0xC3 would be widened
// with ones and spoil the upper bits of the CRC.
std::string crcBytes(const std::string& text) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : text) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    std::string out;
    put32(out, ~crc);
    return out;
}

// Reads the archive as the check does; the reason, or "" with the members.
std::string readZip(const std::string& bytes, std::vector<ZipMember>* members = nullptr,
                    ZipListingLimits limits = {kPackageItemLimit, kDirectoryByteLimit}) {
    // The source is given the string's own buffer, so `bytes` has to stay alive and unchanged
    // while the two readers run.
    MemoryZipSource source(bytes.data(), bytes.size());
    ZipEnd end;
    std::string reason;
    std::vector<ZipMember> read;
    // The order matters: readZipListing works from the ZipEnd that readZipEnd fills in, and is not
    // called when that fails. On a refusal the caller's members are left as they were.
    if (!readZipEnd(source, end, reason) || !readZipListing(source, end, limits, read, reason)) return reason;
    if (members != nullptr) *members = read;
    return "";
}

// An honest stored file. With the default four bytes and a name of five characters it takes 30 + 5
// + 4 = 39 bytes in the archive, a number that the overlap case counts on.
Member file(const std::string& name, const std::string& data = "data") {
    Member m;
    m.name = name;
    m.data = data;
    return m;
}

}  // namespace

// --- Windows' name rules --------------------------------------------------------

TEST(WindowsNames, NamesWindowsTakesAsWritten) {
    // Near misses of the rules tested below: device names with a letter or digit too many or too
    // few (COM10, LPT, CONSOLE), a tilde without a digit after it, dots and blanks that lead
    // instead of trail, and tmp as a file's stem or below another folder. A rule written too
    // broadly fails here.
    for (const char* name :
         {"a.txt", "lib/a.dll", "Zintrex Dodeda Capture.exe", "...hidden", "a..b/c.d", "caf\xC3\xA9/na\xC3\xAFve.txt",
          "CONSOLE.txt", "COM10", "LPT", "con-fig/nul-x", "~x", "a~b", "tmpfile", "tmp.txt", "lib/tmp", "annul.txt",
          "name with  blanks.txt", " leading blank"}) {
        std::string reason;
        EXPECT_TRUE(judgeClientName(name, reason)) << name << ": " << reason;
    }
}

TEST(WindowsNames, NamesRefusedWithTheirReason) {
    // One more than the 255 characters a name part may have.
    const std::string longPart(256, 'x');
    // Several names break two rules, and the expected reason fixes which is reported: \\server\x
    // is absolute before its backslashes count, and Tmp./x ends in a dot before it could be taken
    // for the download folder. The letter z follows \x01 because a b would be read as part of the
    // hex escape.
    const struct {
        // A std::string and not a char pointer, so that the name with a zero byte inside keeps its
        // three characters and is not cut to "a".
        std::string name;
        const char* reason;
    } cases[] = {
        {"", "an entry without a name"},
        {"/etc/passwd", "an absolute entry"},
        {"\\\\server\\x", "an absolute entry"},
        {"C:/Windows/x.dll", "an entry with a colon in its name"},
        {"a.exe:stream", "an entry with a colon in its name"},
        {"../x", "an entry with a \"..\" component"},
        {"a/../../x", "an entry with a \"..\" component"},
        {"a/./b", "an entry with a \"..\" component"},
        {"a//b", "an entry with an empty name part"},
        {"CON", "an entry with a device name"},
        {"con.txt", "an entry with a device name"},
        {"lib/nul.txt", "an entry with a device name"},
        {"AUX.txt", "an entry with a device name"},
        {"COM1.dll", "an entry with a device name"},
        {"lpt9", "an entry with a device name"},
        {"Com0.tar.gz", "an entry with a device name"},
        {"COM\xC2\xB9.txt", "an entry with a device name"},
        {"NUL .txt", "an entry with a device name"},
        {"conin$", "an entry with a device name"},
        {"a.", "an entry whose name ends in a dot or a blank"},
        {"a ", "an entry whose name ends in a dot or a blank"},
        {"dir./x", "an entry whose name ends in a dot or a blank"},
        {"a/...", "an entry whose name ends in a dot or a blank"},
        {"Tmp./x", "an entry whose name ends in a dot or a blank"},
        {"a<b", "an entry with a character Windows forbids in names"},
        {"a>b", "an entry with a character Windows forbids in names"},
        {"a\"b", "an entry with a character Windows forbids in names"},
        {"a|b", "an entry with a character Windows forbids in names"},
        {"a?b", "an entry with a character Windows forbids in names"},
        {"a*b", "an entry with a character Windows forbids in names"},
        {"a\\b", "an entry with a character Windows forbids in names"},
        {"a\x01z", "an entry with a character Windows forbids in names"},
        {"a\nz", "an entry with a character Windows forbids in names"},
        {std::string("a\0z", 3), "an entry with a character Windows forbids in names"},
        {"ZINTRE~1.EXE", "an entry shaped like a short 8.3 name"},
        {"lib/PROGRA~12/x", "an entry shaped like a short 8.3 name"},
        {"tmp/swap-record.txt", "an entry inside the download folder"},
        {"TMP", "an entry inside the download folder"},
        {"\xFF.txt", "an entry whose name is not UTF-8"},
        {"\xC0\xAF", "an entry whose name is not UTF-8"},
        {"\xED\xA0\x80", "an entry whose name is not UTF-8"},
        {longPart, "an entry with a name longer than 255 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        EXPECT_FALSE(judgeClientName(c.name, reason));
        // Comparing the reason as well shows that a name fails for the rule it was written for and
        // not for an earlier one.
        EXPECT_EQ(reason, c.reason);
    }
}

TEST(WindowsNames, KeysAreEqualWhereWindowsSeesOneName) {
    // The ß of one case ends its literal right after \x9F, because the e that follows is a hex
    // digit and would be drawn into the escape. That pair and the last one guard the two edges:
    // folding must not change a name's length, and a character without case is equal to itself.
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"Lib/A.dll", "lib/a.dll", true},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true},  // Été / éTÉ
        {"\xCE\xA3", "\xCF\x83", true},                    // Σ σ
        {"\xCE\xA3", "\xCF\x82", true},                    // Σ ς
        {"\xD0\x96", "\xD0\xB6", true},                    // Ж ж
        {"\xC5\x81", "\xC5\x82", true},                    // Ł ł
        {"a", "b", false},
        {"stra\xC3\x9F"
         "e",
         "STRASSE", false},  // no full folding on Windows
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        // Compares the keys with each other and not with fixed text, so the form of a key may
        // change as long as equal names still share one.
        EXPECT_EQ(windowsNameKey(c.a) == windowsNameKey(c.b), c.same);
    }
    // Six bytes of UTF-8 but three UTF-16 units: lengths are counted the way Windows counts them,
    // not in bytes.
    EXPECT_EQ(utf16Length("a\xC3\xA9\xE4\xB8\xAD"), 3u);
    // Beyond U+FFFF a character takes a surrogate pair, so these four bytes make two units.
    EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80"), 2u);
}

TEST(ComposedNames, OnlyNamesInTheComposedFormPass) {
    // Neither shortcut passes all cases: refusing every combining mark would refuse the Hindi
    // word, whose signs have no composed form, and looking for marks alone would let the Angstrom
    // sign and the compatibility ideograph through, as they are single characters.
    const struct {
        const char* name;
        bool composed;
    } cases[] = {
        {"plain/ascii.txt", true},
        {"caf\xC3\xA9.txt", true},                                                           // é, one character
        {"Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t.txt", true},                                      // Vietnamese, composed
        {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87", true},  // a virama
        {"\xED\x95\x9C\xEA\xB5\xAD", true},                                                  // Hangul syllables
        {"\xE3\x82\xAC", true},                                                              // ガ
        {"\xF0\x9F\x98\x80.txt", true},
        {"cafe\xCC\x81.txt", false},          // e and a combining acute
        {"\xE2\x84\xAB", false},              // the Angstrom sign, Å composed is U+00C5
        {"a\xCC\x81\xCC\x96", false},         // marks out of canonical order
        {"a\xCC\x96\xCC\x81", false},         // in order, but the acute composes with a
        {"\xE1\x84\x80\xE1\x85\xA1", false},  // Hangul jamo that compose
        {"\xEF\xA4\x80", false},              // a CJK compatibility ideograph
        {"\xE3\x82\xAB\xE3\x82\x99", false},  // カ and a combining voiced mark
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isComposedForm(c.name), c.composed);
    }
}

// --- the zip's structure ----------------------------------------------------------

TEST(ZipStructure, HonestArchivesAreListed) {
    std::vector<ZipMember> members;

    // The slash at the end marks a folder in the archive; the listing is expected to give the name
    // without it.
    Member folder = file("lib/", "");
    folder.external = 040755u << 16;
    Member described = file("lib/a.dll", "contents");
    described.localFlags = 8;  // sizes after the data: zero in the local header
    described.flags = 8;
    // zipOf does not clear the sizes because of the flag, so they are set to 0 here. The size of 8
    // expected below can then come from the directory or the descriptor but not from the local
    // header.
    described.localSizes = 0;
    Member stamped = file("caf\xC3\xA9.txt");
    stamped.flags = stamped.localFlags = 0x0800;
    // The lengths are given because the data holds zero bytes, at which a plain literal would be
    // cut. The local copy of the first field has 9 bytes and the directory's has 5: extra fields
    // may differ between the two places without the archive being refused.
    stamped.localExtra = extraField(0x5455, std::string("\x03\0\0\0\0\0\0\0\0", 9)) +
                         extraField(0x7875, std::string("\x01\x04\xe8\x03\0\0\x04\xe8\x03\0\0", 11));
    stamped.cdExtra = extraField(0x5455, std::string("\x03\0\0\0\0", 5));
    // No slash and no Unix mode: the DOS attribute 0x10 is all that says this is a folder.
    Member dosFolder = file("docs", "");
    dosFolder.madeBy = 0x0014;
    dosFolder.external = 0x10;
    // Info-ZIP's way: the name unmarked, repeated in a Unicode path field
    // with its CRC.
    Member unicodePath = file("r\xC3\xA9sum\xC3\xA9.txt");
    // A version byte, the CRC of the name in the header, and the name again. The right CRC is what
    // lets the unmarked name pass; the refused case further down has the same field with four
    // zeros in its place.
    unicodePath.localExtra =
        extraField(0x7075, std::string("\x01", 1) + crcBytes("r\xC3\xA9sum\xC3\xA9.txt") + "r\xC3\xA9sum\xC3\xA9.txt");
    ASSERT_EQ(readZip(zipOf({folder, described, stamped, dosFolder, unicodePath}), &members), "");
    ASSERT_EQ(members.size(), 5u);
    EXPECT_EQ(members[0].name, "lib");
    EXPECT_TRUE(members[0].folder);
    EXPECT_EQ(members[1].name, "lib/a.dll");
    EXPECT_FALSE(members[1].folder);
    EXPECT_EQ(members[1].size, 8u);
    EXPECT_EQ(members[2].name, "caf\xC3\xA9.txt");
    EXPECT_EQ(members[3].name, "docs");
    EXPECT_TRUE(members[3].folder);

    // Zip64 end records, and a short comment.
    ZipShape zip64;
    // The plain end record now holds placeholders, so the count of 2 has to come from the zip64
    // record, and the comment moves the end records away from the end of the file.
    zip64.zip64 = true;
    zip64.comment = "build 2.0";
    ASSERT_EQ(readZip(zipOf({file("a.txt"), file("b/c.txt")}, zip64), &members), "");
    EXPECT_EQ(members.size(), 2u);

    // Padded with zeros to a block of 10,240 bytes, as tar writes to a pipe.
    std::string padded = zipOf({file("a.txt")});
    // Fills the file up to 10,240 bytes in total. The refused case adds 10,240 zeros to a whole
    // archive instead, which goes beyond the block.
    padded.resize(10240, '\0');
    EXPECT_EQ(readZip(padded), "");
}

TEST(ZipStructure, ArchivesReadOtherwiseThanListedAreRefused) {
    const std::string honest = zipOf({file("a.txt")});
    // Takes an honest a.txt and applies one change to it, so the refusal can be put down to that
    // change. Most expected reasons end in a.txt for the same cause.
    const auto member = [](auto change) {
        Member m = file("a.txt");
        change(m);
        return m;
    };
    // The end record hidden in a comment is 4 + 18 = 22 bytes, a whole empty one. Ending the file,
    // it is expected to be taken for the real one, and its directory of size 0 at offset 0 does
    // not fit. With "xy" behind it, it no longer ends the file, hence the other reason.
    const struct {
        const char* what;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"nothing", "", "not a zip archive"},
        {"zeros", std::string(2048, '\0'), "not a zip archive"},
        {"bytes after the end record", honest + "x", "a zip archive whose end record does not end the file"},
        {"zeros after the end record beyond a block", honest + std::string(10240, '\0'),
         "a zip archive whose end record does not end the file"},
        {"an end record in the comment",
         zipOf({file("a.txt")}, ZipShape{"", false, std::string("PK\x05\x06", 4) + std::string(18, '\0'), 0, "", ""}),
         "a zip archive whose central directory is not where its end record says"},
        {"an end record in a longer comment",
         zipOf({file("a.txt")},
               ZipShape{"", false, std::string("PK\x05\x06", 4) + std::string(18, '\0') + "xy", 0, "", ""}),
         "a zip archive whose end record does not end the file"},
        {"a longer count than the directory holds", zipOf({file("a.txt")}, ZipShape{"", false, "", 1, "", ""}),
         "a zip archive whose central directory does not hold its entry count"},
        {"a shorter count", zipOf({file("a.txt"), file("b.txt")}, ZipShape{"", false, "", -1, "", ""}),
         "a zip archive whose central directory does not hold its entry count"},
        {"bytes between the directory and the end record",
         zipOf({file("a.txt")}, ZipShape{"", false, "", 0, "junk", ""}),
         "a zip archive whose central directory is not where its end record says"},
        {"data before the first entry", zipOf({file("a.txt")}, ZipShape{"prefix", false, "", 0, "", ""}),
         "a zip archive with other data before its first entry"},
        {"a first entry that does not start the file", zipOf({member([](Member& m) { m.offsetShift = 4; })}),
         "a zip archive with other data before its first entry"},
        {"a local name that differs", zipOf({member([](Member& m) { m.localName = "b.txt"; })}),
         "a zip archive whose central directory and local headers disagree: a.txt"},
        {"a local name that is longer", zipOf({member([](Member& m) { m.localName = "a.txt/../../x"; })}),
         "a zip archive whose central directory and local headers disagree: a.txt"},
        {"a local UTF-8 mark that differs", zipOf({member([](Member& m) { m.localFlags = 0x0800; })}),
         "a zip archive whose central directory and local headers disagree: a.txt"},
        {"local sizes that differ", zipOf({member([](Member& m) { m.localSizes = 1; })}),
         "a zip archive whose central directory and local headers disagree: a.txt"},
        {"a second name in a local extra field",
         zipOf({member([](Member& m) { m.localExtra = extraField(0x7075, std::string("\x01\0\0\0\0", 5) + "CON"); })}),
         "an entry with a second name in its extra fields: a.txt"},
        {"a kind in a local extra field",
         zipOf({member([](Member& m) { m.localExtra = extraField(0x6c78, std::string("\x05\x03\0\0\xff\xa1", 6)); })}),
         "an entry with extra fields that can make it a link or another kind: a.txt"},
        {"a truncated extra field", zipOf({member([](Member& m) { m.cdExtra = "\x55\x54\x09"; })}),
         "an entry with malformed extra fields: a.txt"},
        {"an encrypted entry", zipOf({member([](Member& m) { m.flags = 1; })}), "an encrypted entry: a.txt"},
        {"bzip2", zipOf({member([](Member& m) { m.method = 12; })}),
         "an entry compressed otherwise than stored or deflated: a.txt"},
        {"a link", zipOf({member([](Member& m) { m.external = 0120777u << 16; })}), "a symbolic link entry: a.txt"},
        {"a pipe", zipOf({member([](Member& m) { m.external = 010644u << 16; })}),
         "an entry that is neither a file nor a folder: a.txt"},
        {"a folder with contents", zipOf({file("lib/", "data")}), "a folder entry with contents: lib/"},
        {"a name not marked as UTF-8", zipOf({file("caf\xC3\xA9")}),
         "an entry whose name is not marked as UTF-8: caf\xC3\xA9"},
        {"a Unicode path field with another CRC", zipOf({member([](Member& m) {
             // The four bytes after the version are zeros and not the CRC of the name, so the
             // field does not vouch for it and the name counts as unmarked.
             m.name = "caf\xC3\xA9";
             m.localExtra = extraField(0x7075, std::string("\x01\0\0\0\0", 5) + m.name);
         })}),
         "an entry whose name is not marked as UTF-8: caf\xC3\xA9"},
        {"a name marked but not UTF-8", zipOf({member([](Member& m) {
             // A lone 0xE9 is é in Latin-1 but an unfinished sequence in UTF-8, so the flag claims
             // what the bytes do not keep.
             m.name = "caf\xE9";
             m.flags = 0x0800;
         })}),
         "an entry whose name is not UTF-8: caf\xE9"},
        // What the unpacking relies on.
        {"a stored entry whose sizes differ", zipOf({member([](Member& m) { m.statedSize = 1000000; })}),
         "a stored entry whose two sizes differ: a.txt"},
        {"a size but no stored bytes", zipOf({member([](Member& m) {
             // Deflated, because for a stored entry the rule on two differing sizes would give its
             // own reason. Here 0 bytes are said to unpack to 1000000.
             m.method = 8;
             m.data = "";
             m.statedSize = 1000000;
         })}),
         "an entry that stores no data for its size: a.txt"},
        {"an empty entry that stores bytes", zipOf({member([](Member& m) { m.statedSize = 0; })}),
         "a stored entry whose two sizes differ: a.txt"},
        {"an empty entry with a CRC", zipOf({member([](Member& m) {
             // With no data both sizes are 0 and agree, which leaves the CRC as the one thing
             // wrong.
             m.data = "";
             m.crc = 0x12345678;
         })}),
         "an empty entry whose CRC is not 0: a.txt"},
        {"a local CRC that differs", zipOf({member([](Member& m) { m.localCrc = 7; })}),
         "a zip archive whose central directory and local headers disagree: a.txt"},
        {"a local flag that differs", zipOf({member([](Member& m) { m.localFlags = 0x0002; })}),
         "a zip archive whose central directory and local headers disagree: a.txt"},
        {"two entries at one offset", zipOf({file("a.txt"), member([](Member& m) {
                                                 // The first entry takes 39 bytes, so the second
                                                 // starts at 39 and the shift makes its record point
                                                 // at 0. The header found there is named a.txt, yet
                                                 // the overlap is the expected reason: it has to be
                                                 // noticed before the names are compared.
                                                 m.name = m.localName = "b.txt";
                                                 m.offsetShift = -39;
                                             })}),
         "a zip archive whose entries overlap: b.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readZip(c.bytes), c.reason);
    }

    // What readers take differently: a field given twice, a local zip64
    // field that says other sizes than the directory, bytes that belong to
    // no entry.
    const auto zip64Field = [](uint64_t size, uint64_t compressed) {
        std::string data;
        put64(data, size);
        put64(data, compressed);
        return extraField(0x0001, data);
    };
    // Valid by itself; one of the accepted archives carries the same field. Repeating it is what
    // the first case below gets refused for.
    const std::string time = extraField(0x5455, std::string("\x03\0\0\0\0", 5));
    const struct {
        const char* what;
        std::string bytes;
        const char* reason;
    } readersDiffer[] = {
        {"a field twice in the directory", zipOf({member([&](Member& m) { m.cdExtra = time + time; })}),
         "an entry with an extra field given twice: a.txt"},
        {"two zip64 fields in a local header", zipOf({member([&](Member& m) {
             // The placeholders send a reader to the zip64 field, and here there are two: the
             // first says 4 bytes unpacked, the second 1000000. Which size counts would depend on
             // whether a reader takes the first or the last.
             m.localSizes = 0xFFFFFFFF;
             m.localExtra = zip64Field(4, 4) + zip64Field(1000000, 4);
         })}),
         "an entry with an extra field given twice: a.txt"},
        {"a local zip64 field with other sizes", zipOf({member([&](Member& m) {
             // A single field, so nothing is ambiguous, but it says 1000000 where the directory
             // says 4. The sizes must be compared after the placeholders are resolved.
             m.localSizes = 0xFFFFFFFF;
             m.localExtra = zip64Field(1000000, 4);
         })}),
         "a zip archive whose central directory and local headers disagree: a.txt"},
        {"a local zip64 field beside full sizes", zipOf({member([&](Member& m) { m.localExtra = zip64Field(4, 9); })}),
         "a zip archive whose central directory and local headers disagree: a.txt"},
        {"local placeholders without a zip64 field", zipOf({member([](Member& m) { m.localSizes = 0xFFFFFFFF; })}),
         "a zip archive whose central directory and local headers disagree: a.txt"},
        {"bytes after the last entry", zipOf({file("a.txt")}, ZipShape{"", false, "", 0, "", "PK\x03\x04hidden"}),
         "a zip archive with bytes between or after its entries: a.txt"},
        {"bytes after a data descriptor",
         zipOf({member([](Member& m) {
                   // The junk comes after the 16 bytes of the descriptor, so a reader has to know
                   // the descriptor's length to see that these bytes belong to no entry.
                   m.flags = m.localFlags = 8;
                   m.localSizes = 0;
               })},
               ZipShape{"", false, "", 0, "", "junk"}),
         "a zip archive with bytes between or after its entries: a.txt"},
    };
    for (const auto& c : readersDiffer) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readZip(c.bytes), c.reason);
    }
    {
        // A descriptor with its signature between two entries.
        Member m = file("a.txt");
        m.flags = m.localFlags = 8;
        m.localSizes = 0;
        const std::string bytes = zipOf({m, file("b.txt")});
        std::vector<ZipMember> read;
        ASSERT_EQ(readZip(bytes, &read), "");
        // Four bytes of data and the 16 of the descriptor lie between the two: with the data at 30
        // + 5 = 35, the next header is at 55. An archive with a descriptor has no gap if that is
        // counted in.
        EXPECT_EQ(read[1].localOffset, read[0].dataOffset + 4 + 16);
    }

    // The zip64 end records must say what the plain one says.
    std::string zip64 = zipOf({file("a.txt")}, ZipShape{"", true, "", 0, "", ""});
    std::string changed = zip64;
    // Counted from the end: 22 bytes of plain end record, 20 of locator, 56 of zip64 record.
    // Offset 32 in that record is the count for the whole archive; the count for this disk, at 24,
    // stays 1, and the difference reads as a second disk.
    changed[changed.size() - 22 - 20 - 56 + 32] = 2;  // the zip64 entry count
    EXPECT_EQ(readZip(changed), "a zip archive of more than one disk");
    changed = zip64;
    // Offset 16 in the locator, after the signature, a disk number and the 8-byte offset, is the
    // number of disks.
    changed[changed.size() - 22 - 20 + 16] = 2;  // two disks
    EXPECT_EQ(readZip(changed), "a zip archive whose zip64 end records do not match");
    // Placeholders in the plain record, and no zip64 record they point to.
    changed = zip64;
    // Takes out the locator alone. The zip64 record is still in the file, but nothing points to it
    // any more.
    changed.erase(changed.size() - 22 - 20, 20);
    EXPECT_EQ(readZip(changed), "a zip archive whose zip64 end records do not match");
    // A zip64 end record with extensible data: tar skips a long one and may
    // find another directory in it.
    changed = zip64;
    // Eight bytes go in at the end of the zip64 record, right before the locator. The record's
    // start does not move, so the locator's offset remains true.
    changed.insert(changed.size() - 22 - 20, "PK\x01\x02more");
    // The record is now 56 + 8 = 64 bytes long, and its size field, at offset 4, is raised to
    // match. The record is consistent with itself, so the refusal is for the added data and not
    // for a wrong length.
    changed[changed.size() - 22 - 20 - 64 + 4] = 44 + 8;
    EXPECT_EQ(readZip(changed), "a zip archive whose zip64 end record holds more than its fixed fields");
}

TEST(ZipStructure, BoundsOnTheDirectory) {
    std::vector<Member> members;
    // Eleven entries, one more than the smaller limit. A directory record has 46 fixed bytes and
    // the name, which makes 11 * 46 + 23 = 529 bytes in all, well over the 100 allowed below.
    for (int i = 0; i < 11; ++i) members.push_back(file("f" + std::to_string(i)));
    const std::string bytes = zipOf(members);
    EXPECT_EQ(readZip(bytes, nullptr, {10, 1 << 20}), "more than 10 entries");
    EXPECT_EQ(readZip(bytes, nullptr, {11, 100}), "a central directory larger than 100 bytes");
    // Exactly as many entries as the limit allows: the bound is inclusive.
    EXPECT_EQ(readZip(bytes, nullptr, {11, 1 << 20}), "");
}

// --- the listing judged --------------------------------------------------------------

namespace {

// Judges a listing without building a zip. Each pair is a name and whether it is a folder, with
// names written as the zip reader gives them, without a slash at the end. Returns the reason, or
// "" with the listing in `out`, which a refusal leaves untouched.
std::string judge(const std::vector<std::pair<std::string, bool>>& names, PackageListing* out = nullptr,
                  size_t prefixUnits = 20, uint64_t bytes = 1000) {
    std::vector<ZipMember> members;
    for (const auto& [name, folder] : names) {
        ZipMember m;
        m.name = name;
        m.folder = folder;
        // Ten bytes for each file, so the totals are easy to count, and the default bound of 1000
        // is enough for 100 files. The tree tests further down expect this size too.
        m.size = folder ? 0 : 10;
        members.push_back(m);
    }
    PackageListing listing;
    std::string reason;
    if (!judgePackageEntries(members, prefixUnits, bytes, listing, reason)) return reason;
    if (out != nullptr) *out = listing;
    return "";
}

}  // namespace

TEST(PackageListing, FoldersImpliedByPathsAreListed) {
    PackageListing listing;
    ASSERT_EQ(judge({{"a/b/c.txt", false}, {"a", true}, {"d.txt", false}}, &listing), "");
    std::vector<std::string> names;
    // The slash shows the kind in the compared text, so a folder listed as a file would fail the
    // comparison.
    for (const PackageItem& item : listing.items) names.push_back(item.name + (item.folder ? "/" : ""));
    // The folder a is given after a path that already implies it, and must appear once and not
    // count as listed twice. Folders come before what they hold, whatever the order of the
    // entries.
    EXPECT_EQ(names, (std::vector<std::string>{"a/", "a/b/", "a/b/c.txt", "d.txt"}));
    EXPECT_EQ(listing.files, 2u);
    EXPECT_EQ(listing.bytes, 20u);
}

TEST(PackageListing, RefusedListings) {
    std::vector<std::pair<std::string, bool>> deep;
    std::string path;
    // Makes "d/d/.../d" with 33 parts, one more than allowed. The last part counts too, although
    // it is the file itself.
    for (int i = 0; i < 33; ++i) path += (i ? "/" : "") + std::string("d");
    // Twins are found part by part, with implied folders included: lib/a.dll and Lib/A.dll are
    // reported as lib and Lib, the first part where they differ. The last case would be twins to
    // the eye, but the decomposed name is refused for its form.
    const struct {
        const char* what;
        std::vector<std::pair<std::string, bool>> names;
        std::string reason;
    } cases[] = {
        {"case twins",
         {{"lib/a.dll", false}, {"Lib/A.dll", false}},
         "two entries whose names differ only in case: lib and Lib"},
        {"file twins",
         {{"a.dll", false}, {"A.DLL", false}},
         "two entries whose names differ only in case: a.dll and A.DLL"},
        {"twins beyond ASCII",
         {{"\xC3\x89.txt", false}, {"\xC3\xA9.txt", false}},
         "two entries whose names differ only in case: \xC3\x89.txt and \xC3\xA9.txt"},
        {"a file and a folder", {{"a", false}, {"a/b", false}}, "an entry that is both a file and a folder: a"},
        {"twice", {{"a", false}, {"a", false}}, "an entry listed twice: a"},
        {"a device name", {{"lib/AUX.dll", false}}, "an entry with a device name: lib/AUX.dll"},
        {"too deep", {{path, false}}, "an entry nested deeper than 32 folders: " + path},
        {"a decomposed name",
         {{"lib/cafe\xCC\x81.txt", false}},
         "an entry whose name is not in the composed Unicode form (NFC): lib/cafe\xCC\x81.txt"},
        {"twins by their form",
         {{"caf\xC3\xA9", false}, {"cafe\xCC\x81", false}},
         "an entry whose name is not in the composed Unicode form (NFC): cafe\xCC\x81"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(judge(c.names), c.reason);
    }
    // Two files of 10 bytes make 20, one over the bound of 19.
    EXPECT_EQ(judge({{"a", false}, {"b", false}}, nullptr, 20, 19), "unpacked it would take more than 19 bytes");
    // Dropping the first "d/" leaves 32 parts, the deepest path that is accepted.
    EXPECT_EQ(judge({{path.substr(2), false}}), "");  // 32 deep
}

TEST(PackageListing, PathsWithinWindowsLengthLimit) {
    // Files up to 259 UTF-16 units with the staging path, folders up to 247,
    // implied folders included; a character beyond U+FFFF counts two.
    const size_t prefix = 100;
    // 100 + 159 = 259, the longest file path allowed. No separator is added in between, so the
    // prefix has to count the one after the staging folder.
    const std::string file159(159, 'f');
    EXPECT_EQ(judge({{file159, false}}, nullptr, prefix), "");
    EXPECT_EQ(judge({{file159 + "x", false}}, nullptr, prefix),
              "an entry whose path would be longer than Windows allows: " + (file159 + "x").substr(0, 200));
    // 73 + 1 + 73 = 147 units, which with the prefix gives 247, the limit for folders. It is split
    // in two so that the length comes from the whole path.
    const std::string folder147 = std::string(73, 'd') + "/" + std::string(73, 'e');
    EXPECT_EQ(judge({{folder147, true}}, nullptr, prefix), "");
    const std::string tooLong = "an entry whose path would be longer than Windows allows: ";
    EXPECT_EQ(judge({{folder147 + "e", true}}, nullptr, prefix), tooLong + folder147 + "e");
    // The file itself would fit, with 100 + 150 = 250 units, but the folder it implies comes to
    // 248. The reason therefore names the folder and not the entry given.
    EXPECT_EQ(judge({{folder147 + "e/f", false}}, nullptr, prefix), tooLong + folder147 + "e");
    std::string wide;
    for (int i = 0; i < 80; ++i) wide += "\xF0\x9F\x98\x80";  // 160 units
    // 100 + 160 = 260 units, one too many, though there are just 80 characters. Counting
    // characters would let it through.
    EXPECT_NE(judge({{wide, false}}, nullptr, prefix), "");
    // Four bytes are one such character, so 158 units are left and the path has 258. The name
    // still has 316 bytes, so a limit counted in bytes would refuse it.
    EXPECT_EQ(judge({{wide.substr(4), false}}, nullptr, prefix), "");
}

TEST(PackageListing, FilesAndFoldersCountedTogether) {
    // 50,000 at most, the folders the paths imply included.
    std::vector<std::pair<std::string, bool>> names;
    // Each path brings a file and a folder of its own, so half the limit in entries fills it
    // exactly.
    for (uint64_t i = 0; i < kPackageItemLimit / 2; ++i) names.push_back({"d" + std::to_string(i) + "/f", false});
    // The byte bound is raised because 25,000 files of 10 bytes exceed the default of 1000, and
    // the refusal would then be for the size.
    EXPECT_EQ(judge(names, nullptr, 20, 1ull << 40), "");
    names.push_back({"last", false});
    EXPECT_EQ(judge(names, nullptr, 20, 1ull << 40), "more than 50000 files and folders");
}

// --- the unpacked tree against the listing ---------------------------------------------

TEST(StagedTree, MustHoldWhatTheListingAllowsAndNothingElse) {
    PackageListing listing;
    ASSERT_EQ(judge({{"a/b.txt", false}, {"c.txt", false}}, &listing), "");
    // What a walk of a faithful copy reports: the folder a, which the listing merely implies, and
    // files of the 10 bytes that judge gives them. The cases below each depart from this.
    const std::vector<StagedItem> exact = {
        {"a", StagedKind::folder, 0}, {"a/b.txt", StagedKind::file, 10}, {"c.txt", StagedKind::file, 10}};
    // Where a tree is wrong in two ways the expected reason fixes the order: a link in place of a
    // is reported before the missing a/b.txt, and a/B.txt as not listed before a/b.txt as missing.
    // That last case also shows that names are compared exactly here, with case.
    const struct {
        const char* what;
        std::vector<StagedItem> walked;
        const char* reason;
    } cases[] = {
        {"the same", exact, ""},
        {"in another order", {exact[2], exact[0], exact[1]}, ""},
        {"one more file",
         {exact[0], exact[1], exact[2], {"d.txt", StagedKind::file, 1}},
         "an unpacked entry that the listing does not hold: d.txt"},
        {"one missing", {exact[0], exact[1]}, "a listed entry missing once unpacked: c.txt"},
        {"a folder for a file",
         {exact[0], exact[1], {"c.txt", StagedKind::folder}},
         "an unpacked entry of another kind than listed: c.txt"},
        {"a link", {{"a", StagedKind::other}, exact[2]}, "a link or special file once unpacked: a"},
        {"a longer file",
         {exact[0], {"a/b.txt", StagedKind::file, 11}, exact[2]},
         "an unpacked file of another size than listed: a/b.txt"},
        {"a shorter file",
         {exact[0], exact[1], {"c.txt", StagedKind::file, 0}},
         "an unpacked file of another size than listed: c.txt"},
        {"another name",
         {exact[0], {"a/B.txt", StagedKind::file, 10}, exact[2]},
         "an unpacked entry that the listing does not hold: a/B.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string reason;
        // The result and the reason must agree: true comes with an empty reason, false with a
        // text.
        EXPECT_EQ(compareStagedTree(listing, c.walked, reason), std::string(c.reason).empty());
        EXPECT_EQ(reason, c.reason);
    }
}

TEST(StagedTree, EntriesTakeTheSpellingOfTheInstalledFiles) {
    PackageListing listing;
    ASSERT_EQ(judge({{"Lib/A.dll", false},
                     {"Lib/new.dll", false},
                     {"Lib/Sub/x.dat", false},
                     {"README.txt", false},
                     {"Same.txt", false},
                     {"New/y.txt", false}},
                    &listing),
              "");
    // The keys are folders in their installed spelling, with "" for the root; the values are the
    // names found directly inside. The installed tmp has no counterpart in the listing and must
    // lead to no rename.
    const std::map<std::string, std::vector<std::string>> installed = {
        {"", {"lib", "readme.TXT", "Same.txt", "tmp"}},
        {"lib", {"a.dll", "sub"}},
        {"lib/sub", {"X.DAT"}},
    };
    // Records the folders asked for, in order. New is not among them, as the root's names already
    // show that it is not installed.
    std::vector<std::string> asked;
    const auto renames = installedSpellings(listing, [&](const std::string& folder) {
        asked.push_back(folder);
        const auto it = installed.find(folder);
        return it == installed.end() ? std::vector<std::string>{} : it->second;
    });
    // The renames are meant to be applied in this order. Once Lib has become lib, the later
    // sources start with lib/, so a different order would name paths that do not exist yet or no
    // longer do. Same.txt already matches, and new.dll and New/y.txt have no installed spelling to
    // take.
    const std::vector<std::pair<std::string, std::string>> expected = {{"Lib", "lib"},
                                                                       {"lib/A.dll", "lib/a.dll"},
                                                                       {"lib/Sub", "lib/sub"},
                                                                       {"lib/sub/x.dat", "lib/sub/X.DAT"},
                                                                       {"README.txt", "readme.TXT"}};
    EXPECT_EQ(renames, expected);
    // Each installed folder is read once, and none that is not installed.
    EXPECT_EQ(asked, (std::vector<std::string>{"", "lib", "lib/sub"}));
}
