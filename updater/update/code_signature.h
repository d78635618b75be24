#pragma once
// Only the publisher's code is installed. The signer of the installed
// client's executable (its leaf certificate's subject and issuer), when its
// signature is valid and chains to a trusted root, is the pin of an update;
// or, when the build names a required publisher, that subject is. Every
// file of the staged package that Windows would run as code (a PE image,
// known by its own header, not its name) must then carry a valid
// Authenticode signature of the pinned signer, or the package is refused
// before the client is touched.
//
// The signature itself is read by the platform: WinVerifyTrust and the
// signer's own chain judged with the Authenticode policy on Windows
// (code_signature_win.cpp), `osslsigncode verify` against a certificate
// file on Linux (code_signature_posix.cpp). Names are given in the one-line
// form "/C=US/O=Zintrex/CN=Zintrex Dodeda" on both.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files.h"

enum class SignatureState {
    valid,      // signed, digest and chain verified, code-signing certificate
    unsigned_,  // no signature at all
    invalid,    // a signature that does not verify (reason says why)
};

struct CodeSignature {
    SignatureState state = SignatureState::invalid;
    std::string subject;  // the leaf's subject, when valid
    std::string issuer;   // the leaf's issuer, when valid
    std::string reason;   // why it is not valid
};

// The platform's reading of one file's signature (its real half by file
// name); tests pass another through checkStagedSignatures.
CodeSignature readCodeSignature(const files::Path& path);
using SignatureReader = std::function<CodeSignature(const files::Path& path)>;

enum class FileRead { read, tooShort, failed };
// Reads `size` bytes at `offset` of a file, following no link. The
// platform's half.
FileRead readFileBytes(const files::Path& path, uint64_t offset, void* buffer, size_t size);

enum class ImageKind { portableExecutable, other, unreadable };
// A PE image starts with "MZ", and at the offset its DOS header gives
// (e_lfanew, at 0x3C) holds "PE\0\0": that is what the loader looks at,
// whatever the file's name. `read` reads like readFileBytes.
using ByteReader = std::function<FileRead(uint64_t offset, void* buffer, size_t size)>;
ImageKind imageKind(const ByteReader& read);
ImageKind imageKindOfFile(const files::Path& path);

struct SignerPin {
    bool pinned = false;
    std::string subject;
    std::string issuer;  // empty: any issuer whose chain is trusted
};

// The pin of an update: the required publisher when the build names one
// (its subject, any trusted issuer); else the installed client's signer
// when its signature is valid; else none.
SignerPin pinFor(const std::string& requiredPublisher, const CodeSignature& installedClient);

// Empty when the signature is valid and of the pinned signer; else why not.
std::string signatureRefusal(const SignerPin& pin, const CodeSignature& signature);

// The check of an update: reads the pin (the build's required publisher,
// else the installed client's executable in the client folder) and, when
// there is one, the signature of every PE file among `files` (relative to
// `stagingFolder`, the new build). False, with an "ERROR: " line that names
// the file and why, when one is not the pinned signer's, or when the installed client is
// signed but its signature does not hold; with no pin (no installed client,
// or an unsigned one), true after one "INFO: " line that says no signer
// could be pinned.
bool checkStagedSignatures(const std::string& clientFolder, const std::string& stagingFolder,
                           const std::vector<std::string>& files, const std::string& requiredPublisher,
                           const SignatureReader& reader = readCodeSignature);
