#include "code_signature.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

#include "command_runner.h"
#include "log.h"
#include "product_config.h"
#include "stop_progress.h"
#include "windows_names.h"

namespace {

uint32_t littleEndian32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// A signer as the log shows it: its subject and the root it chains to.
std::string signerText(const std::string& subject, const std::string& rootName) {
    return rootName.empty() ? subject : subject + " (root " + rootName + ")";
}

// Names and reasons come from the package's files: escaped and bounded.
std::string shown(const std::string& text) { return logValue(text.substr(0, 300).c_str()).text; }

}  // namespace

ImageKind imageKind(const ByteReader& read) {
    unsigned char dosHeader[0x40];
    switch (read(0, dosHeader, sizeof dosHeader)) {
        case FileRead::failed: return ImageKind::unreadable;
        case FileRead::tooShort: return ImageKind::other;
        case FileRead::read: break;
    }
    if (dosHeader[0] != 'M' || dosHeader[1] != 'Z') return ImageKind::other;
    const uint32_t peOffset = littleEndian32(dosHeader + 0x3C);
    unsigned char signature[4];
    switch (read(peOffset, signature, sizeof signature)) {
        case FileRead::failed: return ImageKind::unreadable;
        case FileRead::tooShort: return ImageKind::other;
        case FileRead::read: break;
    }
    return std::memcmp(signature, "PE\0\0", 4) == 0 ? ImageKind::portableExecutable : ImageKind::other;
}

ImageKind imageKindOfFile(const files::Path& path) {
    return imageKind(
        [&](uint64_t offset, void* buffer, size_t size) { return readFileBytes(path, offset, buffer, size); });
}

bool unsignedOnWindows(bool hasCertificateTable, uint32_t trustStatus, uint32_t lastError) {
    if (!hasCertificateTable) return true;
    return trustStatus == kTrustNoSignature &&
           (lastError == kTrustNoSignature || lastError == kTrustSubjectFormUnknown ||
            lastError == kTrustProviderUnknown);
}

int64_t certificateTableSize(const ByteReader& read) {
    unsigned char dosHeader[0x40];
    if (read(0, dosHeader, sizeof dosHeader) != FileRead::read || dosHeader[0] != 'M' || dosHeader[1] != 'Z') return -1;
    const uint64_t pe = littleEndian32(dosHeader + 0x3C);
    // The signature, the COFF header (20 bytes) and the optional header's
    // magic.
    unsigned char headers[4 + 20 + 2];
    if (read(pe, headers, sizeof headers) != FileRead::read || std::memcmp(headers, "PE\0\0", 4) != 0) return -1;
    const uint32_t optionalSize = static_cast<uint32_t>(headers[4 + 16]) | static_cast<uint32_t>(headers[4 + 17]) << 8;
    const uint32_t magic = static_cast<uint32_t>(headers[24]) | static_cast<uint32_t>(headers[25]) << 8;
    // Where the count of data directories and the directories start in
    // PE32 and PE32+ optional headers.
    uint32_t countAt = 0;
    if (magic == 0x10B) {
        countAt = 92;
    } else if (magic == 0x20B) {
        countAt = 108;
    } else {
        return -1;
    }
    const uint64_t optional = pe + 24;
    unsigned char count[4];
    if (optionalSize < countAt + 4 || read(optional + countAt, count, sizeof count) != FileRead::read) return -1;
    // The security directory is the fifth; a header without it has none.
    constexpr uint32_t kSecurity = 4;
    if (littleEndian32(count) <= kSecurity || optionalSize < countAt + 4 + (kSecurity + 1) * 8) return 0;
    unsigned char entry[8];
    if (read(optional + countAt + 4 + kSecurity * 8, entry, sizeof entry) != FileRead::read) return -1;
    return littleEndian32(entry + 4);
}

std::string signatureRefusal(const SignerPin& pin, const CodeSignature& signature) {
    switch (signature.state) {
        case SignatureState::unsigned_: return "not signed";
        case SignatureState::invalid: return "the signature is not valid: " + signature.reason;
        case SignatureState::valid: break;
    }
    // A renewed leaf, or one from a new intermediate, has the same subject
    // under the same root.
    if (signature.subject != pin.subject || (pin.root != kAnyTrustedRoot && signature.root != pin.root)) {
        std::string refusal = "signed by " + signerText(signature.subject, signature.rootName) + ", not by " +
                              signerText(pin.subject, pin.root == kAnyTrustedRoot ? "" : pin.rootName);
        if (signature.subject == pin.subject && signature.rootName == pin.rootName) {
            refusal += " (another root of the same name)";
        }
        return refusal;
    }
    return {};
}

namespace {

SignerPin pinOf(const CodeSignature& signature) {
    SignerPin pin;
    pin.pinned = true;
    pin.subject = signature.subject;
    pin.root = signature.root;
    pin.rootName = signature.rootName;
    return pin;
}

bool recordPin(const std::string& recordPath, const SignerPin& pin) {
    if (!writePinRecord(recordPath, pin)) {
        logPrint("ERROR: the signer's pin could not be recorded in %s; no update is made\n", shown(recordPath).c_str());
        return false;
    }
    logPrint("INFO: signer pinned: %s; kept in %s\n",
             shown(signerText(pin.subject, pin.root == kAnyTrustedRoot ? "" : pin.rootName)).c_str(),
             shown(recordPath).c_str());
    return true;
}

bool sameName(const std::string& a, const std::string& b) { return windowsNameKey(a) == windowsNameKey(b); }

}  // namespace

PinReading readPin(const std::string& recordPath, const std::string& clientFolder, const std::string& requiredPublisher,
                   const SignatureReader& reader) {
    PinReading reading;
    switch (readPinRecord(recordPath, reading.pin)) {
        case PinRecordRead::read: reading.state = PinReading::State::pinned; return reading;
        case PinRecordRead::damaged:
            // Never "no pin": that would let any build in.
            logPrint("ERROR: the signer's pin record %s cannot be read; no update is made\n",
                     shown(recordPath).c_str());
            reading.state = PinReading::State::refused;
            return reading;
        case PinRecordRead::absent: break;
    }
    if (!requiredPublisher.empty()) {
        const SignerPin pin{true, requiredPublisher, std::string(kAnyTrustedRoot), {}};
        if (!recordPin(recordPath, pin)) return reading;
        reading.pin = pin;
        reading.state = PinReading::State::pinned;
        return reading;
    }
    const files::Path installed = files::Path::fromUtf8(clientFolder) / kClientImageName;
    std::error_code error;
    const files::Kind kind = files::statusOf(installed, error);
    reading.state = PinReading::State::none;
    reading.why =
        !error && kind == files::Kind::absent ? "there is no installed client" : "the installed client is not signed";
    CodeSignature signature;
    signature.state = SignatureState::unsigned_;
    // A client that is no PE image (a developer's stand-in) carries no
    // signature, as an unsigned one does.
    switch (kind == files::Kind::file ? imageKindOfFile(installed) : ImageKind::other) {
        case ImageKind::other: break;
        case ImageKind::portableExecutable: signature = reader(installed); break;
        case ImageKind::unreadable:
            // Held for a moment (a scanner): no reason to skip the check.
            reading.state = PinReading::State::installedUnreadable;
            return reading;
    }
    switch (signature.state) {
        case SignatureState::unsigned_: return reading;
        case SignatureState::invalid:
            reading.state = PinReading::State::installedInvalid;
            reading.why = signature.reason;
            return reading;
        case SignatureState::valid: break;
    }
    const SignerPin pin = pinOf(signature);
    if (!recordPin(recordPath, pin)) {
        reading.state = PinReading::State::refused;
        return reading;
    }
    reading.pin = pin;
    reading.state = PinReading::State::pinned;
    reading.why.clear();
    return reading;
}

bool checkStagedSignatures(const std::string& stagingFolder, const std::vector<std::string>& files,
                           const PinReading& reading, const std::string& recordPath, const SignatureReader& reader) {
    const files::Path staging = files::Path::fromUtf8(stagingFolder);
    // The package's client executable in whatever spelling staging keeps:
    // each top-level entry that Windows would take for it.
    std::vector<files::FolderEntry> clientEntries;
    {
        std::error_code error;
        const std::unique_ptr<files::HeldFolder> top = files::holdFolder(staging, error);
        std::vector<files::FolderEntry> entries;
        if (top != nullptr) entries = top->list(error);
        if (top == nullptr || error) {
            logPrint("ERROR: package refused: the staged files could not be listed\n");
            return false;
        }
        for (const files::FolderEntry& entry : entries) {
            const std::string name = files::utf8Name(entry.name);
            if (!sameName(name, kClientImageName)) continue;
            // The installed client, linked into the new build because the
            // package holds none, is kept as it is.
            const bool fromPackage = std::find(files.begin(), files.end(), name) != files.end();
            if (entry.kind == files::Kind::file && !fromPackage) continue;
            clientEntries.push_back(entry);
        }
    }
    SignerPin pin = reading.pin;
    bool pinFromPackage = false;
    switch (reading.state) {
        case PinReading::State::refused: return false;
        case PinReading::State::installedUnreadable:
            logPrint("ERROR: package refused: the installed client could not be read for its signer\n");
            return false;
        case PinReading::State::installedInvalid:
            // A signed client whose signature no longer holds (an expired
            // certificate without a timestamp, a root no longer trusted) is
            // no reason to install anything at all: a new signer comes with
            // the publisher's installer.
            logPrint(
                "ERROR: package refused: the installed client's signature is not valid: %s; no signer can be "
                "pinned\n",
                shown(reading.why).c_str());
            return false;
        case PinReading::State::none: {
            // The first signed build the service installs is the pin from
            // then on: its client's valid signer.
            CodeSignature signature;
            if (clientEntries.size() == 1 && clientEntries[0].kind == files::Kind::file) {
                const files::Path path = staging.child(clientEntries[0].name);
                if (imageKindOfFile(path) == ImageKind::portableExecutable) signature = reader(path);
            }
            if (signature.state != SignatureState::valid) {
                logPrint("INFO: no signer could be pinned (%s); the package's code signatures are not checked\n",
                         reading.why.c_str());
                return true;
            }
            pin = pinOf(signature);
            pinFromPackage = true;
            break;
        }
        case PinReading::State::pinned: break;
    }
    // While pinned, the client's executable is the pinned signer's program:
    // anything else in its place would be started as the client.
    for (const files::FolderEntry& entry : clientEntries) {
        const std::string name = files::utf8Name(entry.name);
        const ImageKind kind =
            entry.kind == files::Kind::file ? imageKindOfFile(staging.child(entry.name)) : ImageKind::other;
        if (kind == ImageKind::unreadable) {
            logPrint("ERROR: package refused: %s: could not be read\n", shown(name).c_str());
            return false;
        }
        if (kind != ImageKind::portableExecutable) {
            logPrint("ERROR: package refused: %s: the client's executable is not a program (PE image)\n",
                     shown(name).c_str());
            return false;
        }
    }
    size_t checked = 0;
    for (const std::string& name : files) {
        // A stop ends the update here as it ends its commands; a pause
        // sees each check go by.
        if (commandsCancelled()) return false;
        reportStopProgress();
        const files::Path path = staging / name;
        const ImageKind kind = imageKindOfFile(path);
        if (kind == ImageKind::other) continue;
        const std::string refusal =
            kind == ImageKind::unreadable ? "could not be read" : signatureRefusal(pin, reader(path));
        if (!refusal.empty()) {
            logPrint("ERROR: package refused: %s: %s\n", shown(name).c_str(), shown(refusal).c_str());
            return false;
        }
        ++checked;
    }
    if (pinFromPackage && !recordPin(recordPath, pin)) return false;
    logPrint("INFO: code signatures checked: executable files: %llu, each signed by %s\n",
             static_cast<unsigned long long>(checked),
             shown(signerText(pin.subject, pin.root == kAnyTrustedRoot ? "" : pin.rootName)).c_str());
    return true;
}

bool checkStagedSignatures(const std::string& clientFolder, const std::string& stagingFolder,
                           const std::vector<std::string>& files, const std::string& requiredPublisher,
                           const std::string& recordPath, const SignatureReader& reader) {
    const PinReading reading = readPin(recordPath, clientFolder, requiredPublisher, reader);
    return checkStagedSignatures(stagingFolder, files, reading, recordPath, reader);
}
