#pragma once
// The publisher's pin, kept for good: the service's own record of the signer
// every client build must carry, written once, durably and all-or-nothing,
// and never changed by an update. Only an administrator replaces it (the
// installer removes the record; the next check pins afresh).
//
// The record, "signer-pin.txt" in the updater folder, is lines of text:
//   signer-pin 1
//   subject <the leaf's subject, one-line form>
//   root <the chain's root key as the platform gives it, or * for any trusted root>
//   root-name <the root's subject, for the log; may be empty>
//   end
// Anything else is a damaged record: never read as "no pin".
#include <string>

struct SignerPin {
    bool pinned = false;
    std::string subject;
    std::string root;      // "*": any trusted root (the build's required publisher)
    std::string rootName;  // for the log
};

inline constexpr const char* kAnyTrustedRoot = "*";

// The record's text, and the pin read back from it (false: damaged).
std::string pinRecordText(const SignerPin& pin);
bool parsePinRecord(const std::string& text, SignerPin& pin);

enum class PinRecordRead { absent, read, damaged };
// Reads the record at `path`; one that is there but cannot be read is
// damaged.
PinRecordRead readPinRecord(const std::string& path, SignerPin& pin);

// Writes the record at `path` all-or-nothing: a temporary file, flushed,
// put in place in one step, its folder flushed. False when any step fails;
// then nothing is left at `path`.
bool writePinRecord(const std::string& path, const SignerPin& pin);
