// Which staged files must be signed (by their own header), the pin of an
// update and the check over a staged tree, with a scripted signature reader.
// The real readers are tested end to end: code_signing_test.py (Linux) and
// the Windows build under Wine.
#include "code_signature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "product_config.h"
#include "signer_pin.h"
#include "update_files.h"
#include "temp_dir.h"
#include "test_config.h"

namespace {

// Byte i takes bits 8*i to 8*i+7, so 0x80 becomes 80 00 00 00 whatever the byte order of the host
// that runs the test.
std::string littleEndian(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// A DOS header whose e_lfanew is `peOffset`, padded to `size` bytes, with
// `signature` written at `signatureAt` when it fits.
std::string image(uint32_t peOffset, size_t size, const std::string& signature, size_t signatureAt) {
    // Zero filling leaves every byte that is not set below as padding. The two writes that follow
    // need a size of at least 2.
    std::string bytes(size, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // The offset field takes bytes 0x3C to 0x3F, so an image shorter than 0x40 bytes has no room
    // for it.
    if (size >= 0x40) bytes.replace(0x3C, 4, littleEndian(peOffset));
    // A signature that does not fit is left out, since replacing at a position past the end would
    // throw. In beyond-end.exe, 0x400 + 4 exceeds 0x200, so the header points at nothing.
    // Replacing the same number of bytes keeps the image at its requested size.
    if (signatureAt + signature.size() <= size) bytes.replace(signatureAt, signature.size(), signature);
    return bytes;
}

// The explicit length keeps the two zero bytes. Built from the literal alone, the string would
// stop at the first zero and hold just "PE".
const std::string kPe("PE\0\0", 4);

TEST(CodeSignature, PortableExecutablesAreKnownByTheirHeaderNotTheirName) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        ImageKind expected;
    };
    // The sizes sit at the edges. library.dll is 0x44 bytes long, so the signature at 0x40 to 0x43
    // is its last four bytes and still counts. cut-signature.exe ends at 0x82, two bytes into the
    // signature, and does not.
    const std::vector<Case> cases = {
        {"program.exe", image(0x80, 0x200, kPe, 0x80), ImageKind::portableExecutable},
        {"library.dll", image(0x40, 0x44, kPe, 0x40), ImageKind::portableExecutable},
        // A DLL by another name is code all the same.
        {"notes.txt", image(0xF8, 0x400, kPe, 0xF8), ImageKind::portableExecutable},
        {"plugin", image(0x80, 0x100, kPe, 0x80), ImageKind::portableExecutable},
        // "MZ" alone is no PE image: the header it points at must say so.
        {"dos.exe", image(0x80, 0x200, "NE", 0x80), ImageKind::other},
        {"beyond-end.exe", image(0x400, 0x200, kPe, 0x400), ImageKind::other},
        {"far-offset.exe", image(0xFFFFFFF0u, 0x200, kPe, 0), ImageKind::other},
        {"cut-signature.exe", image(0x80, 0x82, "PE", 0x80), ImageKind::other},
        {"short.exe", std::string("MZ\x90\0", 4), ImageKind::other},
        {"empty.exe", std::string(), ImageKind::other},
        {"script.exe", "#!/usr/bin/env python3\nprint('PE')\n", ImageKind::other},
        // The PE signature where a DOS header does not point at it.
        {"no-mz.exe", "ZM" + image(0x80, 0x200, kPe, 0x80).substr(2), ImageKind::other},
    };
    for (const Case& c : cases) {
        writeFile(dir.path() / c.name, c.content);
        EXPECT_EQ(imageKindOfFile(files::Path::fromUtf8((dir.path() / c.name).generic_string())), c.expected) << c.name;
    }
    // A file that cannot be read is not passed over as data.
    EXPECT_EQ(imageKindOfFile(files::Path::fromUtf8((dir.path() / "missing.exe").generic_string())),
              ImageKind::unreadable);
}

// A PE image's headers: PE32 (magic 0x10B) or PE32+ (0x20B) with `count`
// data directories, the security directory's size `tableSize`.
std::string headers(uint16_t magic, uint32_t count, uint32_t tableSize) {
    // Offset of the directory count within the optional header: 92 in PE32, 108 in PE32+. Any
    // other magic gets the PE32+ layout, so the 0x107 row below is complete and differs from a
    // good header by its magic alone.
    const uint32_t countAt = magic == 0x10B ? 92 : 108;
    // Four bytes for the count itself and eight for each directory. With 16 directories that is
    // 108 + 4 + 128 = 240 for PE32+ and 92 + 4 + 128 = 224 for PE32.
    const uint32_t optionalSize = countAt + 4 + count * 8;
    // The 24 bytes are the 4-byte PE signature and the 20-byte file header; the optional header
    // starts right after them, at 0x98.
    std::string bytes = image(0x80, 0x80 + 24 + optionalSize, kPe, 0x80);
    // The optional header's size is a 16-bit field 16 bytes into the file header, low byte first:
    // 240 is stored as F0 00.
    bytes[0x80 + 4 + 16] = static_cast<char>(optionalSize & 0xFF);
    bytes[0x80 + 4 + 17] = static_cast<char>(optionalSize >> 8);
    bytes[0x80 + 24] = static_cast<char>(magic & 0xFF);
    bytes[0x80 + 25] = static_cast<char>(magic >> 8);
    bytes.replace(0x80 + 24 + countAt, 4, littleEndian(count));
    // The security directory is entry 4, and its size is the second half of the eight-byte entry,
    // hence 4 * 8 + 4. With only 4 directories that place would be 112 + 36 = 148 bytes into a
    // 144-byte header, past the end. The entry's first half, the table's offset, stays zero; the
    // signed rows still expect the size.
    if (count > 4) bytes.replace(0x80 + 24 + countAt + 4 + 4 * 8 + 4, 4, littleEndian(tableSize));
    return bytes;
}

TEST(CodeSignature, UnsignedOnlyWithoutACertificateTableOrWithTheDocumentedCodes) {
    // The certificate table, read from the PE header.
    struct Header {
        const char* name;
        std::string bytes;
        int64_t size;
    };
    // Zero and -1 must stay apart: zero is a well-formed header that names no certificate table,
    // -1 is a header that gives no answer. The row cut short keeps 60 bytes of the optional
    // header, so it ends before the directory count at 108.
    const std::vector<Header> tables = {
        {"PE32+ signed", headers(0x20B, 16, 0x2A8), 0x2A8},
        {"PE32+ unsigned", headers(0x20B, 16, 0), 0},
        {"PE32 signed", headers(0x10B, 16, 0x100), 0x100},
        {"no security directory", headers(0x20B, 4, 0), 0},
        {"an optional header of another kind", headers(0x107, 16, 0x100), -1},
        {"cut short", headers(0x20B, 16, 0x100).substr(0, 0x80 + 24 + 60), -1},
        {"no PE image", "#!/bin/sh\n", -1},
    };
    for (const Header& h : tables) {
        // Serves the bytes from memory in place of a file. A read is whole or nothing: one that
        // runs past the end copies nothing and reports tooShort. The lambda refers to h, so it is
        // good for this turn of the loop only.
        const ByteReader read = [&](uint64_t offset, void* buffer, size_t size) {
            if (offset + size > h.bytes.size()) return FileRead::tooShort;
            std::memcpy(buffer, h.bytes.data() + offset, size);
            return FileRead::read;
        };
        EXPECT_EQ(certificateTableSize(read), h.size) << h.name;
    }

    // Microsoft's rule: only these are a file without a signature.
    constexpr uint32_t kBadDigest = 0x80096010;
    constexpr uint32_t kFileNotFound = 2;
    struct Case {
        const char* name;
        bool table;
        uint32_t status;
        uint32_t lastError;
        bool unsignedFile;
    };
    // Without a table the codes do not matter. With one, a file counts as unsigned only if the
    // status is kTrustNoSignature and the last error is one of the three accepted codes. The row
    // with kTrustSubjectFormUnknown as status shows that an accepted last error does not count as
    // a status.
    const std::vector<Case> cases = {
        {"no certificate table", false, kTrustNoSignature, kTrustNoSignature, true},
        {"no certificate table, whatever the answer", false, 0, 0, true},
        {"no signature", true, kTrustNoSignature, kTrustNoSignature, true},
        {"subject form unknown", true, kTrustNoSignature, kTrustSubjectFormUnknown, true},
        {"provider unknown", true, kTrustNoSignature, kTrustProviderUnknown, true},
        // A damaged or unreadable table: the signature does not hold.
        {"no signature, the file could not be read", true, kTrustNoSignature, kFileNotFound, false},
        {"no signature, the digest is bad", true, kTrustNoSignature, kBadDigest, false},
        {"no signature, no last error", true, kTrustNoSignature, 0, false},
        {"another answer with the codes as last error", true, kTrustSubjectFormUnknown, kTrustNoSignature, false},
        {"a bad digest", true, kBadDigest, kTrustNoSignature, false},
    };
    for (const Case& c : cases) {
        // Status and last error are both plain 32-bit numbers, so swapping them would still
        // compile; the rows where the two differ would catch it.
        EXPECT_EQ(unsignedOnWindows(c.table, c.status, c.lastError), c.unsignedFile) << c.name;
    }
}

const std::string kPublisher = "/C=US/O=Zintrex/CN=Zintrex Dodeda";
const std::string kRootName = "/CN=Test Code Signing Root";
// Any text serves as a key here, because the signature reader is scripted. The key is what a pin
// compares; the root's name appears in messages but does not identify the root.
const std::string kRootKey = "key of the test root";

// The intermediate is the same for every signature made here and no refusal below mentions it.
// Tests vary the subject, the root's key and the root's name.
CodeSignature valid(const std::string& subject, const std::string& root = kRootKey,
                    const std::string& rootName = kRootName) {
    return CodeSignature{SignatureState::valid, subject, "/CN=Test Intermediate", root, rootName, {}};
}

const CodeSignature kUnsigned{SignatureState::unsigned_, {}, {}, {}, {}, "not signed"};
// The last field is the reason, which a refusal repeats after "the signature is not valid: ".
const CodeSignature kExpired{SignatureState::invalid, {}, {}, {}, {}, "certificate has expired"};

SignerPin pinned(const std::string& subject, const std::string& root, const std::string& rootName) {
    return SignerPin{true, subject, root, rootName};
}

// signatureRefusal gets a pin and a signature and answers with the reason for refusing, so an
// empty string means accepted. The full texts are compared because they end up in the log lines
// that later tests look for.
TEST(CodeSignature, APinIsTheLeafsSubjectUnderItsRoot) {
    const SignerPin pin = pinned(kPublisher, kRootKey, kRootName);
    // With kAnyTrustedRoot only the subject is compared, and there is no root to name. That is why
    // the refusal for this pin ends with the bare publisher instead of the longer text in shown.
    const SignerPin required = pinned(kPublisher, kAnyTrustedRoot, "");
    const std::string shown = kPublisher + " (root " + kRootName + ")";
    struct Case {
        const char* name;
        SignerPin pin;
        CodeSignature signature;
        std::string refusal;  // empty: accepted
    };
    // The "Tools" subject begins with the whole pinned subject and is still refused, so the
    // comparison must cover the full string and not a prefix. When another key comes under the
    // same root name, both halves of the message would read alike, so a closing remark tells them
    // apart.
    const std::vector<Case> cases = {
        // A renewed leaf or another intermediate: same subject, same root.
        {"same subject under the same root", pin, valid(kPublisher), ""},
        {"another subject", pin, valid("/C=US/O=Zintrex/CN=Zintrex Dodeda Tools"),
         "signed by /C=US/O=Zintrex/CN=Zintrex Dodeda Tools (root " + kRootName + "), not by " + shown},
        {"same subject under another root", pin, valid(kPublisher, "another key", "/CN=Other Root"),
         "signed by " + kPublisher + " (root /CN=Other Root), not by " + shown},
        {"same subject under another root of the same name", pin, valid(kPublisher, "another key"),
         "signed by " + shown + ", not by " + shown + " (another root of the same name)"},
        {"unsigned", pin, kUnsigned, "not signed"},
        {"invalid", pin, kExpired, "the signature is not valid: certificate has expired"},
        {"required publisher, any trusted root", required, valid(kPublisher, "another key", "/CN=Other Root"), ""},
        {"required publisher, another subject", required, valid("/CN=Someone Else"),
         "signed by /CN=Someone Else (root " + kRootName + "), not by " + kPublisher},
        {"required publisher, unsigned", required, kUnsigned, "not signed"},
    };
    for (const Case& c : cases) EXPECT_EQ(signatureRefusal(c.pin, c.signature), c.refusal) << c.name;
}

TEST(CodeSignature, ThePinRecordReadsBackOrIsDamaged) {
    const SignerPin pin = pinned(kPublisher, "sha256:00ff", kRootName);
    const std::string text = pinRecordText(pin);
    EXPECT_EQ(text, "signer-pin 1\nsubject " + kPublisher + "\nroot sha256:00ff\nroot-name " + kRootName + "\nend\n");
    SignerPin read;
    ASSERT_TRUE(parsePinRecord(text, read));
    EXPECT_TRUE(read.pinned);
    // Writing the parsed pin again and comparing the text covers all the recorded fields at once,
    // without naming each one here.
    EXPECT_EQ(pinRecordText(read), text);
    // An empty root name is allowed in a record, unlike an empty subject or an empty root, which
    // the table below lists as damage.
    ASSERT_TRUE(parsePinRecord(pinRecordText(pinned(kPublisher, kAnyTrustedRoot, "")), read));
    EXPECT_EQ(read.root, kAnyTrustedRoot);

    // "signer-pin 1" is 12 characters, so substr(12) starts at its newline and substr(13) at the
    // subject line. Position 20 is 13 + 7, the space after the word "subject", where the zero byte
    // goes in. The row cut short lacks only the final newline, and that is enough to make the
    // record damaged.
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"empty", ""},
        {"cut short", text.substr(0, text.size() - 1)},
        {"cut at a line", text.substr(0, text.find("root-name"))},
        {"another header", "signer-pin 2" + text.substr(12)},
        {"a line more", text + "end\n"},
        {"no subject", pinRecordText(pinned("", "sha256:00ff", kRootName))},
        {"no root", pinRecordText(pinned(kPublisher, "", kRootName))},
        {"a carriage return", "signer-pin 1\r\n" + text.substr(13)},
        {"a zero byte", text.substr(0, 20) + std::string(1, '\0') + text.substr(20)},
        {"fields out of order", "signer-pin 1\nroot sha256:00ff\nsubject " + kPublisher + "\nroot-name \nend\n"},
    };
    for (const auto& [name, bytes] : damaged) {
        // A fresh pin for each row: a failed parse must leave pinned false, and a value left by an
        // earlier row would hide a mistake there.
        SignerPin untouched;
        EXPECT_FALSE(parsePinRecord(bytes, untouched)) << name;
        EXPECT_FALSE(untouched.pinned) << name;
    }
}

// A product root with an installed client and a staging folder, and a
// reader that answers from a table by file name and counts its calls.
class StagedSignatures : public ::testing::Test {
protected:
    void SetUp() override {
        // The log must be open before any check runs, since the tests judge results by the lines
        // that root.logText() returns.
        root.openTestLog();
        std::filesystem::create_directories(staging() + "/bin");
    }
    std::string client() const { return clientFolder(); }
    std::string staging() const { return clientFolder() + "/tmp/staging"; }
    std::string record() const { return signerPinPath(); }
    void installClient(const std::string& content) { writeFile(clientFolder() + "/" + kClientImageName, content); }
    void stage(const std::string& name, const std::string& content) { writeFile(staging() + "/" + name, content); }

    // The answer depends on the last path component alone, so an installed and a staged file of
    // the same name share one answer. A name with no entry is unsigned. The lambda holds this, so
    // a reader must not outlive the fixture.
    SignatureReader reader() {
        return [this](const files::Path& path) {
            const std::string text = path.utf8();
            // If there is no separator, npos + 1 wraps to 0 and the whole text is the name.
            const std::string name = text.substr(text.find_last_of("/\\") + 1);
            // Noted before the lookup, so files without a scripted answer are counted as well.
            read.push_back(name);
            const auto it = answers.find(name);
            return it == answers.end() ? kUnsigned : it->second;
        };
    }
    PinReading pin(const std::string& required = "") { return readPin(record(), client(), required, reader()); }
    // The pin is read anew for each check, as in a separate update run. On a first call this may
    // log and write a record; later calls find that record on disk.
    bool check(const std::vector<std::string>& names, const std::string& required = "") {
        return checkStagedSignatures(staging(), names, pin(required), record(), reader());
    }
    // Counts over the whole log since the start of the test, not since the last check, so an
    // expected 1 after several checks means that nothing was logged again.
    size_t count(const std::string& line) const {
        const std::string log = root.logText();
        size_t found = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
        return found;
    }
    std::string recorded() const { return readFile(record()); }

    ProductRootFixture root;
    std::map<std::string, CodeSignature> answers;
    // Names handed to the reader, in call order. It grows until a test clears it.
    std::vector<std::string> read;
};

// Just enough header to be taken for a program; whether it is signed, and by whom, comes from
// answers. It is built from kPe, so it must stay below it: constants in one file are initialised
// in the order they are defined.
const std::string kImage = image(0x80, 0x200, kPe, 0x80);
const std::string kShownPin = kPublisher + " (root " + kRootName + ")";

TEST_F(StagedSignatures, EveryStagedImageMustBeThePinnedSigners) {
    installClient(kImage);
    stage("Zintrex Dodeda Capture.exe", kImage);
    stage("bin/capture.dll", kImage);
    stage("bin/codec.bin", kImage);
    stage("release-notes.txt", "notes\n");
    // This one entry answers for the installed client and for the staged one, which bear the same
    // name.
    answers[kClientImageName] = valid(kPublisher);
    answers["capture.dll"] = valid(kPublisher);
    answers["codec.bin"] = valid("/CN=Someone Else");

    const std::vector<std::string> names = {"Zintrex Dodeda Capture.exe", "bin/capture.dll", "bin/codec.bin",
                                            "release-notes.txt"};
    EXPECT_FALSE(check(names));
    // The installed client (pinned now), then the staged images in order,
    // up to the refused one; the text file is never handed to the reader.
    EXPECT_EQ(read, (std::vector<std::string>{kClientImageName, kClientImageName, "capture.dll", "codec.bin"}));
    // The pin is kept although the package is refused further on, because it came from the
    // installed client and not from the package.
    EXPECT_EQ(count("INFO: signer pinned: " + kShownPin + "; kept in " + record() + "\n"), 1u) << root.logText();
    EXPECT_EQ(count("ERROR: package refused: bin/codec.bin: signed by /CN=Someone Else (root " + kRootName +
                    "), not by " + kShownPin + "\n"),
              1u)
        << root.logText();

    // From then on the record is the pin: the installed client is not read.
    answers["codec.bin"] = valid(kPublisher);
    read.clear();
    EXPECT_TRUE(check(names));
    EXPECT_EQ(read, (std::vector<std::string>{kClientImageName, "capture.dll", "codec.bin"}));
    // Three of the four names are counted; the text file is no executable.
    EXPECT_EQ(count("INFO: code signatures checked: executable files: 3, each signed by " + kShownPin + "\n"), 1u)
        << root.logText();
    EXPECT_EQ(count("INFO: signer pinned: "), 1u);
}

TEST_F(StagedSignatures, ThePinIsKeptWhateverTheInstalledClientBecomes) {
    installClient(kImage);
    answers[kClientImageName] = valid(kPublisher);
    ASSERT_EQ(pin().state, PinReading::State::pinned);
    const std::string first = recorded();
    stage("Zintrex Dodeda Capture.exe", kImage);
    // Whatever the installed client becomes (its certificate expired,
    // another program, gone), it is not read again: the record holds.
    for (const std::string& installed : {kImage, std::string("#!/bin/sh\n"), std::string()}) {
        if (installed.empty()) std::filesystem::remove(clientFolder() + "/" + kClientImageName);
        if (!installed.empty()) installClient(installed);
        answers.clear();
        // Installed and staged client share this answer. If the installed one were read again, the
        // change to another root below would move the pin along with it and that package would
        // pass; its refusal shows that the record decided.
        answers[kClientImageName] = valid(kPublisher, kRootKey);
        EXPECT_TRUE(check({"Zintrex Dodeda Capture.exe"}));
        answers[kClientImageName] = valid(kPublisher, "another key", "/CN=Other Root");
        EXPECT_FALSE(check({"Zintrex Dodeda Capture.exe"}));
        answers[kClientImageName] = kUnsigned;
        EXPECT_FALSE(check({"Zintrex Dodeda Capture.exe"}));
        EXPECT_EQ(recorded(), first);
    }
    EXPECT_EQ(count("INFO: signer pinned: "), 1u);
    EXPECT_EQ(count("INFO: no signer could be pinned"), 0u);
}

TEST_F(StagedSignatures, ADamagedPinRecordRefusesEveryUpdate) {
    installClient(kImage);
    answers[kClientImageName] = valid(kPublisher);
    // The record stops in the middle of its root line, as after an interrupted write.
    writeFile(record(), "signer-pin 1\nsubject " + kPublisher + "\nroot ");
    const PinReading reading = pin();
    EXPECT_EQ(reading.state, PinReading::State::refused);
    EXPECT_EQ(count("ERROR: the signer's pin record " + record() + " cannot be read; no update is made\n"), 1u)
        << root.logText();
    // Neither read as "no pin" nor replaced by the installed client's.
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(recorded(), "signer-pin 1\nsubject " + kPublisher + "\nroot ");
    stage("Zintrex Dodeda Capture.exe", kImage);
    // Passes the reading made above instead of calling pin() again, which would log a second time.
    // The count below then shows that the check itself refuses without repeating the message.
    EXPECT_FALSE(checkStagedSignatures(staging(), {"Zintrex Dodeda Capture.exe"}, reading, record(), reader()));
    EXPECT_EQ(count("ERROR: the signer's pin record"), 1u);
    // A folder in the record's place is no record either.
    std::filesystem::remove(record());
    std::filesystem::create_directory(record());
    EXPECT_EQ(pin().state, PinReading::State::refused);
}

TEST_F(StagedSignatures, APinThatCannotBeRecordedRefusesTheUpdate) {
    installClient(kImage);
    answers[kClientImageName] = valid(kPublisher);
    // The parent folder does not exist, so the record cannot be written even though the installed
    // client has a valid signer to pin.
    const std::string nowhere = root.root() + "/no such folder/signer-pin.txt";
    EXPECT_EQ(readPin(nowhere, client(), "", reader()).state, PinReading::State::refused);
    EXPECT_EQ(count("ERROR: the signer's pin could not be recorded in " + nowhere + "; no update is made\n"), 1u)
        << root.logText();
    EXPECT_FALSE(std::filesystem::exists(nowhere));
}

TEST_F(StagedSignatures, TheClientImageMustBeASignedProgramInAnySpelling) {
    installClient(kImage);
    answers[kClientImageName] = valid(kPublisher);
    // The scripted table is case-sensitive, so the lower-case spelling needs its own entry.
    // Without it the signed program in that row would come back as unsigned.
    answers["zintrex dodeda capture.exe"] = valid(kPublisher);
    answers["capture.dll"] = valid(kPublisher);
    // The pin is recorded before the loop, so the rows differ only in what is staged.
    ASSERT_EQ(pin().state, PinReading::State::pinned);
    struct Case {
        const char* name;
        std::string file;  // under the staging folder
        std::string content;
        std::string line;
        bool passes;
    };
    const std::string notAProgram = ": the client's executable is not a program (PE image)\n";
    // The refused rows name the client's image in some spelling, but no PE image is there. For the
    // folder, the refusal names the folder and not the file inside it. The accepted rows count 2
    // executables with a client and 1 with the DLL alone.
    const std::vector<Case> cases = {
        {"a text file", kClientImageName, "not a program\n", kClientImageName + notAProgram, false},
        {"MZ without PE", kClientImageName, image(0x80, 0x200, "NE", 0x80), kClientImageName + notAProgram, false},
        {"MZ pointing past the end", kClientImageName, image(0x400, 0x200, kPe, 0x400), kClientImageName + notAProgram,
         false},
        {"a lower-case text file", "zintrex dodeda capture.exe", "not a program\n",
         "zintrex dodeda capture.exe" + notAProgram, false},
        {"a folder in its place", std::string("ZINTREX DODEDA CAPTURE.EXE/readme.txt"), "notes\n",
         "ZINTREX DODEDA CAPTURE.EXE" + notAProgram, false},
        {"a lower-case signed program", "zintrex dodeda capture.exe", kImage,
         "INFO: code signatures checked: executable files: 2", true},
        // No client executable: the installed one stays.
        {"none at all", "release-notes.txt", "notes\n", "INFO: code signatures checked: executable files: 1", true},
    };
    for (const Case& c : cases) {
        // Cleared for each row, or a client image staged by an earlier row would still lie there
        // under its own spelling.
        std::filesystem::remove_all(staging());
        std::filesystem::create_directories(staging() + "/bin");
        stage("bin/capture.dll", kImage);
        stage(c.file, c.content);
        // The log's length before the check lets the search below see this row's lines alone;
        // several rows expect the same text.
        const size_t before = root.logText().size();
        const bool passes = check({c.file, "bin/capture.dll"});
        EXPECT_EQ(passes, c.passes) << c.name;
        const std::string lines = root.logText().substr(before);
        EXPECT_NE(lines.find(c.line), std::string::npos) << c.name << "\n" << lines;
    }
}

TEST_F(StagedSignatures, WithoutAPinTheFirstSignedBuildInstalledIsPinned) {
    stage("Zintrex Dodeda Capture.exe", kImage);
    stage("bin/capture.dll", kImage);
    const std::vector<std::string> names = {"Zintrex Dodeda Capture.exe", "bin/capture.dll"};
    // No installed client (a first install), then an unsigned one, then one
    // that is no PE image at all (a developer's stand-in); unsigned builds.
    EXPECT_TRUE(check(names));
    installClient(kImage);
    EXPECT_TRUE(check(names));
    installClient("#!/bin/sh\n");
    EXPECT_TRUE(check(names));
    // Three runs share these two reasons, so the lines are tested for presence and not for an
    // exact count.
    for (const char* why : {"there is no installed client", "the installed client is not signed"}) {
        EXPECT_NE(count(std::string("INFO: no signer could be pinned (") + why +
                        "); the package's code signatures are not checked\n"),
                  0u)
            << root.logText();
    }
    EXPECT_FALSE(std::filesystem::exists(record()));

    // A signed client with an unsigned DLL: refused, and nothing pinned.
    answers[kClientImageName] = valid(kPublisher);
    // The installed file is still the script, so the valid answer applies to the staged client
    // alone. The signer of a package may be pinned only once all its images pass; recording it
    // earlier would leave a pin from a refused package.
    EXPECT_FALSE(check(names));
    EXPECT_EQ(count("ERROR: package refused: bin/capture.dll: not signed\n"), 1u) << root.logText();
    EXPECT_FALSE(std::filesystem::exists(record()));
    // Signed throughout: its signer is pinned, and holds for the next.
    answers["capture.dll"] = valid(kPublisher);
    EXPECT_TRUE(check(names));
    EXPECT_EQ(count("INFO: signer pinned: " + kShownPin + "; kept in " + record() + "\n"), 1u) << root.logText();
    answers.clear();
    // The same unsigned package passed at the start of this test. Now that a signer is on record
    // it is refused, at its first image.
    EXPECT_FALSE(check(names));
    EXPECT_EQ(count("ERROR: package refused: Zintrex Dodeda Capture.exe: not signed\n"), 1u) << root.logText();
}

TEST_F(StagedSignatures, ASignedClientWhoseSignatureNoLongerHoldsRefusesEveryPackageUntilPinned) {
    installClient(kImage);
    stage("Zintrex Dodeda Capture.exe", kImage);
    // The staged client gets this expired answer too, but the expected message blames the
    // installed one: the failure to pin comes before the package is looked at.
    answers[kClientImageName] = kExpired;
    EXPECT_FALSE(check({"Zintrex Dodeda Capture.exe"}));
    EXPECT_NE(root.logText().find("ERROR: package refused: the installed client's signature is not valid: certificate "
                                  "has expired; no signer can be pinned\n"),
              std::string::npos)
        << root.logText();
    EXPECT_FALSE(std::filesystem::exists(record()));
    // A required publisher does not look at the installed client, and is
    // recorded as it stands, under any trusted root.
    read.clear();
    answers[kClientImageName] = valid(kPublisher, "another key", "/CN=Other Root");
    EXPECT_TRUE(check({"Zintrex Dodeda Capture.exe"}, kPublisher));
    // A single read, that of the staged client. If the installed one had been consulted, the name
    // would appear twice.
    EXPECT_EQ(read, (std::vector<std::string>{kClientImageName}));
    // The record keeps kAnyTrustedRoot and not the root that this package happened to be signed
    // under, so a later build by the same publisher under a different trusted root would still
    // match.
    EXPECT_EQ(recorded(), pinRecordText(pinned(kPublisher, kAnyTrustedRoot, "")));
    EXPECT_EQ(count("INFO: signer pinned: " + kPublisher + "; kept in "), 1u) << root.logText();
}

TEST_F(StagedSignatures, ARequiredPublisherRefusesUnsignedBuildsOverAnUnsignedClient) {
    installClient("#!/bin/sh\n");
    stage("Zintrex Dodeda Capture.exe", kImage);
    // Without a required publisher, the same unsigned package over the same script would be let
    // through unchecked, as in the test of first installs.
    EXPECT_FALSE(check({"Zintrex Dodeda Capture.exe"}, kPublisher));
    EXPECT_NE(root.logText().find("ERROR: package refused: Zintrex Dodeda Capture.exe: not signed\n"),
              std::string::npos)
        << root.logText();
    answers[kClientImageName] = valid(kPublisher, "another key", "/CN=Another Trusted Root");
    EXPECT_TRUE(check({"Zintrex Dodeda Capture.exe"}, kPublisher));
}

TEST_F(StagedSignatures, AnImageThatCannotBeReadIsRefused) {
    installClient(kImage);
    answers[kClientImageName] = valid(kPublisher);
    // This file was never staged. A listed name that cannot be opened must stop the update;
    // treating it as data would skip its signature.
    EXPECT_FALSE(check({"bin/gone.dll"}));
    EXPECT_NE(root.logText().find("ERROR: package refused: bin/gone.dll: could not be read\n"), std::string::npos)
        << root.logText();
}

}  // namespace
