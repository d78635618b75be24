#pragma once
// Only the publisher's code is installed. The pin is the publisher's leaf
// subject and the key of the root its chain ends at, recorded once in the
// service's own record (signer_pin.h) and from then on read only from there:
// the first time one can be pinned it comes from the build's required
// publisher (its subject, any trusted root), else from the installed
// client's valid signature, else from the valid signature of the client a
// package brings when nothing was pinned. A renewed leaf or a new
// intermediate under the same root keeps working; the same subject under
// another root does not. Every file of the staged package that Windows would
// run as code (a PE image, known by its own header, not its name) must then
// carry a valid Authenticode signature of the pinned signer, and the
// package's client executable, in any spelling, must be such a file, or the
// package is refused before the client is touched.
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
#include "signer_pin.h"

enum class FileRead { read, tooShort, failed };
// Reads `size` bytes at `offset` of a file, following no link. The
// platform's half.
FileRead readFileBytes(const files::Path& path, uint64_t offset, void* buffer, size_t size);

enum class SignatureState {
    valid,      // signed, digest and chain verified, code-signing certificate
    unsigned_,  // no signature at all
    invalid,    // a signature that does not verify (reason says why)
};

struct CodeSignature {
    SignatureState state = SignatureState::invalid;
    std::string subject;   // the leaf's subject, when valid
    std::string issuer;    // the leaf's issuer, when valid
    std::string root;      // the chain's root key, when valid (the platform's text)
    std::string rootName;  // the root's subject, when valid, for the log
    std::string reason;    // why it is not valid
};

// The Windows rule of what is unsigned, as Microsoft's own example of a PE
// file's check has it: no certificate table in the PE header at all, or
// WinVerifyTrust's TRUST_E_NOSIGNATURE with a last error that is one of
// TRUST_E_NOSIGNATURE, TRUST_E_SUBJECT_FORM_UNKNOWN and
// TRUST_E_PROVIDER_UNKNOWN. Any other failure is a signature that does not
// hold (a damaged or unreadable certificate table included), never "none".
inline constexpr uint32_t kTrustNoSignature = 0x800B0100;
inline constexpr uint32_t kTrustSubjectFormUnknown = 0x800B0003;
inline constexpr uint32_t kTrustProviderUnknown = 0x800B0001;
bool unsignedOnWindows(bool hasCertificateTable, uint32_t trustStatus, uint32_t lastError);

// The size of the PE image's certificate table (its security data
// directory); -1 when the headers cannot say (not a PE image, cut short).
int64_t certificateTableSize(const std::function<FileRead(uint64_t, void*, size_t)>& read);

// The platform's reading of one file's signature (its real half by file
// name); tests pass another through checkStagedSignatures.
CodeSignature readCodeSignature(const files::Path& path);
using SignatureReader = std::function<CodeSignature(const files::Path& path)>;

enum class ImageKind { portableExecutable, other, unreadable };
// A PE image starts with "MZ", and at the offset its DOS header gives
// (e_lfanew, at 0x3C) holds "PE\0\0": that is what the loader looks at,
// whatever the file's name. `read` reads like readFileBytes.
using ByteReader = std::function<FileRead(uint64_t offset, void* buffer, size_t size)>;
ImageKind imageKind(const ByteReader& read);
ImageKind imageKindOfFile(const files::Path& path);

// Empty when the signature is valid and of the pinned signer; else why not.
std::string signatureRefusal(const SignerPin& pin, const CodeSignature& signature);

// The pin of an update check, read before the upgrade service is asked: the
// record's, when there is one; else the required publisher's, else the
// installed client's valid signer, recorded at once (one "INFO: " line). A
// damaged record, or a new pin that cannot be recorded, refuses every update
// with one "ERROR: " line. What keeps the installed client from giving a pin
// is told to checkStagedSignatures, which logs it when an update is made.
struct PinReading {
    enum class State {
        pinned,               // `pin` holds, from the record
        none,                 // nothing pinned yet: `why` (no client, not signed)
        installedInvalid,     // a signed installed client whose signature does not hold: `why`
        installedUnreadable,  // the installed client could not be read
        refused,              // no update (already logged)
    };
    State state = State::refused;
    SignerPin pin;
    std::string why;
};
PinReading readPin(const std::string& recordPath, const std::string& clientFolder, const std::string& requiredPublisher,
                   const SignatureReader& reader = readCodeSignature);

// The check of an update, after the package is staged: with a pin, every PE
// file among `files` (relative to the staging folder) must carry the pinned
// signer's valid signature, and every entry at the top of the staging
// folder that names the client's executable in any spelling must be such a
// file. Without one, the valid signer of the package's client executable,
// when it has one, is pinned and recorded at `recordPath` once the package
// holds to it; else the update goes on after one "INFO: " line that says no
// signer could be pinned. False, with an "ERROR: " line that names the file
// and why, when the package is refused.
bool checkStagedSignatures(const std::string& stagingFolder, const std::vector<std::string>& files,
                           const PinReading& pin, const std::string& recordPath,
                           const SignatureReader& reader = readCodeSignature);

// Both steps at once, with the record in the updater folder (the bench and
// the Windows probe).
bool checkStagedSignatures(const std::string& clientFolder, const std::string& stagingFolder,
                           const std::vector<std::string>& files, const std::string& requiredPublisher,
                           const std::string& recordPath, const SignatureReader& reader = readCodeSignature);
