#include "code_signature.h"

#include <cstring>

#include "command_runner.h"
#include "log.h"
#include "product_config.h"
#include "stop_progress.h"

namespace {

uint32_t littleEndian32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

std::string signerText(const std::string& subject, const std::string& issuer) {
    return issuer.empty() ? subject : subject + " (issuer " + issuer + ")";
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

SignerPin pinFor(const std::string& requiredPublisher, const CodeSignature& installedClient) {
    SignerPin pin;
    if (!requiredPublisher.empty()) {
        pin.pinned = true;
        pin.subject = requiredPublisher;
    } else if (installedClient.state == SignatureState::valid && !installedClient.subject.empty()) {
        pin.pinned = true;
        pin.subject = installedClient.subject;
        pin.issuer = installedClient.issuer;
    }
    return pin;
}

std::string signatureRefusal(const SignerPin& pin, const CodeSignature& signature) {
    switch (signature.state) {
        case SignatureState::unsigned_: return "not signed";
        case SignatureState::invalid: return "the signature is not valid: " + signature.reason;
        case SignatureState::valid: break;
    }
    // A renewed certificate has the same subject from the same issuer.
    if (signature.subject != pin.subject || (!pin.issuer.empty() && signature.issuer != pin.issuer)) {
        return "signed by " + signerText(signature.subject, signature.issuer) + ", not by " +
               signerText(pin.subject, pin.issuer);
    }
    return {};
}

bool checkStagedSignatures(const std::string& clientFolder, const std::string& stagingFolder,
                           const std::vector<std::string>& files, const std::string& requiredPublisher,
                           const SignatureReader& reader) {
    CodeSignature installedSignature;
    installedSignature.state = SignatureState::unsigned_;
    std::string noPin = "the installed client is not signed";
    if (requiredPublisher.empty()) {
        const files::Path installed = files::Path::fromUtf8(clientFolder) / kClientImageName;
        std::error_code error;
        const files::Kind kind = files::statusOf(installed, error);
        if (!error && kind == files::Kind::absent) noPin = "there is no installed client";
        // A client that is no PE image (a developer's stand-in) carries no
        // signature, as an unsigned one does.
        switch (kind == files::Kind::file ? imageKindOfFile(installed) : ImageKind::other) {
            case ImageKind::other: break;
            case ImageKind::portableExecutable: installedSignature = reader(installed); break;
            case ImageKind::unreadable:
                // Held for a moment (a scanner): no reason to skip the check.
                logPrint("ERROR: package refused: the installed client could not be read for its signer\n");
                return false;
        }
        if (installedSignature.state == SignatureState::invalid) {
            // A signed client whose signature no longer holds (an expired
            // certificate without a timestamp, a root no longer trusted) is
            // no reason to install anything at all: a new signer comes with
            // the publisher's installer.
            logPrint(
                "ERROR: package refused: the installed client's signature is not valid: %s; no signer can be "
                "pinned\n",
                shown(installedSignature.reason).c_str());
            return false;
        }
    }
    const SignerPin pin = pinFor(requiredPublisher, installedSignature);
    if (!pin.pinned) {
        logPrint("INFO: no signer could be pinned (%s); the package's code signatures are not checked\n",
                 noPin.c_str());
        return true;
    }
    size_t checked = 0;
    const files::Path staging = files::Path::fromUtf8(stagingFolder);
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
    logPrint("INFO: code signatures checked: executable files: %llu, each signed by %s\n",
             static_cast<unsigned long long>(checked), shown(signerText(pin.subject, pin.issuer)).c_str());
    return true;
}
