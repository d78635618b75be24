#include "code_signature.h"

#include <cstring>

#include "log.h"
#include "product_config.h"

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
    const files::Path installed = files::Path::fromUtf8(clientFolder) / kClientImageName;
    CodeSignature installedSignature;
    std::error_code error;
    const bool clientThere = files::statusOf(installed, error) == files::Kind::file && !error;
    // A client that is no PE image (a developer's stand-in) carries no
    // signature, as an unsigned one does.
    installedSignature.state = SignatureState::unsigned_;
    if (clientThere && imageKindOfFile(installed) == ImageKind::portableExecutable) {
        installedSignature = reader(installed);
    }
    const SignerPin pin = pinFor(requiredPublisher, installedSignature);
    if (!pin.pinned) {
        std::string why = "the installed client is not signed";
        if (!clientThere) why = "there is no installed client";
        if (clientThere && installedSignature.state == SignatureState::invalid) {
            why = "the installed client's signature is not valid: " + installedSignature.reason;
        }
        logPrint("INFO: no signer could be pinned (%s); the package's code signatures are not checked\n",
                 shown(why).c_str());
        return true;
    }
    size_t checked = 0;
    const files::Path staging = files::Path::fromUtf8(stagingFolder);
    for (const std::string& name : files) {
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
