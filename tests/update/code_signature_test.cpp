// Which staged files must be signed (by their own header), the pin of an
// update and the check over a staged tree, with a scripted signature reader.
// The real readers are tested end to end: code_signing_test.py (Linux) and
// the Windows build under Wine.
#include "code_signature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "product_config.h"
#include "temp_dir.h"
#include "test_config.h"

namespace {

std::string littleEndian(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// A DOS header whose e_lfanew is `peOffset`, padded to `size` bytes, with
// `signature` written at `signatureAt` when it fits.
std::string image(uint32_t peOffset, size_t size, const std::string& signature, size_t signatureAt) {
    std::string bytes(size, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    if (size >= 0x40) bytes.replace(0x3C, 4, littleEndian(peOffset));
    if (signatureAt + signature.size() <= size) bytes.replace(signatureAt, signature.size(), signature);
    return bytes;
}

const std::string kPe("PE\0\0", 4);

TEST(CodeSignature, PortableExecutablesAreKnownByTheirHeaderNotTheirName) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        ImageKind expected;
    };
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

CodeSignature valid(const std::string& subject, const std::string& issuer) {
    return CodeSignature{SignatureState::valid, subject, issuer, {}};
}

const std::string kPublisher = "/C=US/O=Zintrex/CN=Zintrex Dodeda";
const std::string kRoot = "/CN=Test Code Signing Root";

TEST(CodeSignature, ThePinIsTheInstalledSignerOrTheRequiredPublisher) {
    const CodeSignature unsignedFile{SignatureState::unsigned_, {}, {}, "not signed"};
    const CodeSignature expired{SignatureState::invalid, {}, {}, "certificate has expired"};

    const SignerPin installed = pinFor("", valid(kPublisher, kRoot));
    EXPECT_TRUE(installed.pinned);
    EXPECT_EQ(installed.subject, kPublisher);
    EXPECT_EQ(installed.issuer, kRoot);
    EXPECT_FALSE(pinFor("", unsignedFile).pinned);
    EXPECT_FALSE(pinFor("", expired).pinned);
    // The required publisher wins over the installed signer, and holds over
    // an unsigned client.
    for (const CodeSignature& client : {valid("/CN=Someone Else", kRoot), unsignedFile, expired}) {
        const SignerPin required = pinFor(kPublisher, client);
        EXPECT_TRUE(required.pinned);
        EXPECT_EQ(required.subject, kPublisher);
        EXPECT_EQ(required.issuer, "");
    }

    struct Case {
        const char* name;
        SignerPin pin;
        CodeSignature signature;
        std::string refusal;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"same signer", installed, valid(kPublisher, kRoot), ""},
        {"another subject", installed, valid("/C=US/O=Zintrex/CN=Zintrex Dodeda Tools", kRoot),
         "signed by /C=US/O=Zintrex/CN=Zintrex Dodeda Tools (issuer " + kRoot + "), not by " + kPublisher +
             " (issuer " + kRoot + ")"},
        {"same subject from another issuer", installed, valid(kPublisher, "/CN=Other Root"),
         "signed by " + kPublisher + " (issuer /CN=Other Root), not by " + kPublisher + " (issuer " + kRoot + ")"},
        {"unsigned", installed, unsignedFile, "not signed"},
        {"invalid", installed, expired, "the signature is not valid: certificate has expired"},
        {"required publisher, any trusted issuer", pinFor(kPublisher, unsignedFile),
         valid(kPublisher, "/CN=Other Root"), ""},
        {"required publisher, another subject", pinFor(kPublisher, unsignedFile), valid("/CN=Someone Else", kRoot),
         "signed by /CN=Someone Else (issuer " + kRoot + "), not by " + kPublisher},
        {"required publisher, unsigned", pinFor(kPublisher, unsignedFile), unsignedFile, "not signed"},
    };
    for (const Case& c : cases) EXPECT_EQ(signatureRefusal(c.pin, c.signature), c.refusal) << c.name;
}

// A product root with an installed client and a staging folder, and a
// reader that answers from a table by file name and counts its calls.
class StagedSignatures : public ::testing::Test {
protected:
    void SetUp() override {
        root.openTestLog();
        std::filesystem::create_directories(staging() + "/bin");
    }
    std::string client() const { return clientFolder(); }
    std::string staging() const { return clientFolder() + "/tmp/staging"; }
    void installClient(const std::string& content) { writeFile(clientFolder() + "/" + kClientImageName, content); }
    void stage(const std::string& name, const std::string& content) { writeFile(staging() + "/" + name, content); }

    bool check(const std::vector<std::string>& names, const std::string& required = "") {
        const SignatureReader reader = [this](const files::Path& path) {
            const std::string text = path.utf8();
            const std::string name = text.substr(text.find_last_of("/\\") + 1);
            read.push_back(name);
            const auto it = answers.find(name);
            return it == answers.end() ? CodeSignature{SignatureState::unsigned_, {}, {}, "not signed"} : it->second;
        };
        return checkStagedSignatures(client(), staging(), names, required, reader);
    }

    ProductRootFixture root;
    std::map<std::string, CodeSignature> answers;
    std::vector<std::string> read;
};

const std::string kImage = image(0x80, 0x200, kPe, 0x80);

TEST_F(StagedSignatures, EveryStagedImageMustBeThePinnedSigners) {
    installClient(kImage);
    stage("Zintrex Dodeda Capture.exe", kImage);
    stage("bin/capture.dll", kImage);
    stage("bin/codec.bin", kImage);
    stage("release-notes.txt", "notes\n");
    answers[kClientImageName] = valid(kPublisher, kRoot);
    answers["capture.dll"] = valid(kPublisher, kRoot);
    answers["codec.bin"] = valid("/CN=Someone Else", kRoot);

    const std::vector<std::string> names = {"Zintrex Dodeda Capture.exe", "bin/capture.dll", "bin/codec.bin",
                                            "release-notes.txt"};
    EXPECT_FALSE(check(names));
    // The installed client, then the staged images in order, up to the
    // refused one; the text file is never handed to the reader.
    EXPECT_EQ(read, (std::vector<std::string>{kClientImageName, kClientImageName, "capture.dll", "codec.bin"}));
    EXPECT_NE(root.logText().find("ERROR: package refused: bin/codec.bin: signed by /CN=Someone Else (issuer " + kRoot +
                                  "), not by " + kPublisher + " (issuer " + kRoot + ")\n"),
              std::string::npos)
        << root.logText();

    answers["codec.bin"] = valid(kPublisher, kRoot);
    read.clear();
    EXPECT_TRUE(check(names));
    EXPECT_EQ(read.size(), 4u);
    EXPECT_NE(root.logText().find("INFO: code signatures checked: executable files: 3, each signed by " + kPublisher +
                                  " (issuer " + kRoot + ")\n"),
              std::string::npos)
        << root.logText();
}

TEST_F(StagedSignatures, WithoutAPinTheUpdateProceedsWithOneLine) {
    stage("Zintrex Dodeda Capture.exe", kImage);
    const std::vector<std::string> names = {"Zintrex Dodeda Capture.exe"};
    // No installed client (a first install), then an unsigned one, then one
    // that is no PE image at all (a developer's stand-in).
    EXPECT_TRUE(check(names));
    installClient(kImage);
    EXPECT_TRUE(check(names));
    installClient("#!/bin/sh\n");
    EXPECT_TRUE(check(names));
    EXPECT_EQ(read, (std::vector<std::string>{kClientImageName}));
    const std::string log = root.logText();
    for (const char* why : {"there is no installed client", "the installed client is not signed"}) {
        EXPECT_NE(log.find(std::string("INFO: no signer could be pinned (") + why +
                           "); the package's code signatures are not checked\n"),
                  std::string::npos)
            << log;
    }
}

TEST_F(StagedSignatures, ASignedClientWhoseSignatureNoLongerHoldsRefusesEveryPackage) {
    installClient(kImage);
    stage("Zintrex Dodeda Capture.exe", kImage);
    answers[kClientImageName] = CodeSignature{SignatureState::invalid, {}, {}, "certificate has expired"};
    EXPECT_FALSE(check({"Zintrex Dodeda Capture.exe"}));
    EXPECT_NE(root.logText().find("ERROR: package refused: the installed client's signature is not valid: certificate "
                                  "has expired; no signer can be pinned\n"),
              std::string::npos)
        << root.logText();
    // A required publisher does not look at the installed client.
    read.clear();
    answers[kClientImageName] = valid(kPublisher, kRoot);
    EXPECT_TRUE(check({"Zintrex Dodeda Capture.exe"}, kPublisher));
    EXPECT_EQ(read, (std::vector<std::string>{kClientImageName}));
}

TEST_F(StagedSignatures, ARequiredPublisherRefusesUnsignedBuildsOverAnUnsignedClient) {
    installClient("#!/bin/sh\n");
    stage("Zintrex Dodeda Capture.exe", kImage);
    EXPECT_FALSE(check({"Zintrex Dodeda Capture.exe"}, kPublisher));
    EXPECT_NE(root.logText().find("ERROR: package refused: Zintrex Dodeda Capture.exe: not signed\n"),
              std::string::npos)
        << root.logText();
    answers[kClientImageName] = valid(kPublisher, "/CN=Another Trusted Root");
    EXPECT_TRUE(check({"Zintrex Dodeda Capture.exe"}, kPublisher));
}

TEST_F(StagedSignatures, AnImageThatCannotBeReadIsRefused) {
    installClient(kImage);
    answers[kClientImageName] = valid(kPublisher, kRoot);
    EXPECT_FALSE(check({"bin/gone.dll"}));
    EXPECT_NE(root.logText().find("ERROR: package refused: bin/gone.dll: could not be read\n"), std::string::npos)
        << root.logText();
}

}  // namespace
