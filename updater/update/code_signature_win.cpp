// The signature of a PE file on Windows: WinVerifyTrust with the generic
// verify action checks the file's digest and its signature; the signer's
// chain is then judged here too (CertGetCertificateChain and the
// Authenticode policy, an error status of exactly zero, the code-signing
// usage on the leaf), since WinVerifyTrust's own answer is not enough
// everywhere: Wine's skips its final trust policy for certificates signed
// with SHA-256 and answers 0 for an untrusted root or an expired leaf.
// Revocation is read from the local cache only, and an unknown status does
// not refuse: a machine that cannot reach the certificate authority is not
// stuck, while a certificate known to be revoked is refused. Nothing is
// fetched from the network at all (CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL): an
// issuer that is neither in the signature nor on the machine leaves the
// chain unbuilt, so an offline workstation never waits out a retrieval.
#include <windows.h>
// After <windows.h>:
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "code_signature.h"

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
using FileHandle = std::unique_ptr<void, HandleCloser>;

HANDLE openForReading(const files::Path& path) {
    // The staged files were walked without entering links; a reparse point
    // put there since is opened itself, not followed.
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

std::string hexStatus(LONG status) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(status));
    return text;
}

std::string trustReason(LONG status) {
    switch (static_cast<HRESULT>(status)) {
        case TRUST_E_BAD_DIGEST: return "the file was changed after it was signed";
        case TRUST_E_EXPLICIT_DISTRUST: return "the certificate is explicitly distrusted";
        case CERT_E_EXPIRED: return "certificate has expired";
        case CERT_E_UNTRUSTEDROOT: return "the certificate does not chain to a trusted root";
        case CERT_E_CHAINING: return "the certificate's chain cannot be built";
        case CERT_E_REVOKED: return "the certificate is revoked";
        case CERT_E_WRONG_USAGE: return "the certificate is not for code signing";
        case TRUST_E_CERT_SIGNATURE: return "a certificate's signature is not valid";
        default: break;
    }
    return "WinVerifyTrust answered " + hexStatus(status);
}

// The short names of the one-line form, as OpenSSL prints them: every name
// attribute of its object table; any other attribute by its dotted OID, as
// OpenSSL prints one it does not know.
const char* attributeName(const char* oid) {
    static const struct {
        const char* oid;
        const char* name;
    } names[] = {{"2.5.4.3", "CN"},
                 {"2.5.4.4", "SN"},
                 {"2.5.4.5", "serialNumber"},
                 {"2.5.4.6", "C"},
                 {"2.5.4.7", "L"},
                 {"2.5.4.8", "ST"},
                 {"2.5.4.9", "street"},
                 {"2.5.4.10", "O"},
                 {"2.5.4.11", "OU"},
                 {"2.5.4.12", "title"},
                 {"2.5.4.13", "description"},
                 {"2.5.4.14", "searchGuide"},
                 {"2.5.4.15", "businessCategory"},
                 {"2.5.4.16", "postalAddress"},
                 {"2.5.4.17", "postalCode"},
                 {"2.5.4.18", "postOfficeBox"},
                 {"2.5.4.19", "physicalDeliveryOfficeName"},
                 {"2.5.4.20", "telephoneNumber"},
                 {"2.5.4.21", "telexNumber"},
                 {"2.5.4.22", "teletexTerminalIdentifier"},
                 {"2.5.4.23", "facsimileTelephoneNumber"},
                 {"2.5.4.24", "x121Address"},
                 {"2.5.4.25", "internationaliSDNNumber"},
                 {"2.5.4.26", "registeredAddress"},
                 {"2.5.4.27", "destinationIndicator"},
                 {"2.5.4.28", "preferredDeliveryMethod"},
                 {"2.5.4.29", "presentationAddress"},
                 {"2.5.4.30", "supportedApplicationContext"},
                 {"2.5.4.31", "member"},
                 {"2.5.4.32", "owner"},
                 {"2.5.4.33", "roleOccupant"},
                 {"2.5.4.34", "seeAlso"},
                 {"2.5.4.35", "userPassword"},
                 {"2.5.4.36", "userCertificate"},
                 {"2.5.4.37", "cACertificate"},
                 {"2.5.4.38", "authorityRevocationList"},
                 {"2.5.4.39", "certificateRevocationList"},
                 {"2.5.4.40", "crossCertificatePair"},
                 {"2.5.4.41", "name"},
                 {"2.5.4.42", "GN"},
                 {"2.5.4.43", "initials"},
                 {"2.5.4.44", "generationQualifier"},
                 {"2.5.4.45", "x500UniqueIdentifier"},
                 {"2.5.4.46", "dnQualifier"},
                 {"2.5.4.47", "enhancedSearchGuide"},
                 {"2.5.4.48", "protocolInformation"},
                 {"2.5.4.49", "distinguishedName"},
                 {"2.5.4.50", "uniqueMember"},
                 {"2.5.4.51", "houseIdentifier"},
                 {"2.5.4.52", "supportedAlgorithms"},
                 {"2.5.4.53", "deltaRevocationList"},
                 {"2.5.4.54", "dmdName"},
                 {"2.5.4.65", "pseudonym"},
                 {"2.5.4.72", "role"},
                 {"2.5.4.97", "organizationIdentifier"},
                 {"2.5.4.98", "c3"},
                 {"2.5.4.99", "n3"},
                 {"2.5.4.100", "dnsName"},
                 {"0.9.2342.19200300.100.1.1", "UID"},
                 {"0.9.2342.19200300.100.1.25", "DC"},
                 {"1.2.840.113549.1.9.1", "emailAddress"},
                 {"1.2.840.113549.1.9.2", "unstructuredName"},
                 {"1.2.840.113549.1.9.8", "unstructuredAddress"},
                 {"1.3.6.1.4.1.311.60.2.1.1", "jurisdictionL"},
                 {"1.3.6.1.4.1.311.60.2.1.2", "jurisdictionST"},
                 {"1.3.6.1.4.1.311.60.2.1.3", "jurisdictionC"}};
    for (const auto& entry : names) {
        if (std::strcmp(entry.oid, oid) == 0) return entry.name;
    }
    return oid;
}

// The name in the one-line form "/C=US/O=Zintrex/CN=Zintrex Dodeda", in the
// order of its encoding, each value whole, with a "/", "+" or "\" inside a
// value written "\/", "\+" or "\\" so that no two names read alike; false
// for a name that cannot be read whole (a NUL or control character in a
// value, a value that will not convert).
bool oneLineName(const CERT_NAME_BLOB& blob, std::string& text) {
    CERT_NAME_INFO* info = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, blob.pbData, blob.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr,
                             &info, &size)) {
        return false;
    }
    bool clear = true;
    text.clear();
    for (DWORD r = 0; r < info->cRDN && clear; ++r) {
        const CERT_RDN& rdn = info->rgRDN[r];
        for (DWORD a = 0; a < rdn.cRDNAttr && clear; ++a) {
            const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[a];
            auto* value = const_cast<CERT_RDN_VALUE_BLOB*>(&attr.Value);
            // The length, its terminating zero included, then the value.
            const DWORD length = CertRDNValueToStrW(attr.dwValueType, value, nullptr, 0);
            if (length == 0) {
                clear = false;
                break;
            }
            std::wstring wide(length, L'\0');
            if (CertRDNValueToStrW(attr.dwValueType, value, wide.data(), length) != length) {
                clear = false;
                break;
            }
            wide.resize(length - 1);
            // A NUL inside would cut the value where another reader does not.
            if (wide.find(L'\0') != std::wstring::npos) {
                clear = false;
                break;
            }
            std::string escaped;
            for (const char c : files::utf8Name(files::NativeText(wide))) {
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) clear = false;
                if (c == '/' || c == '+' || c == '\\') escaped += '\\';
                escaped += c;
            }
            text += a == 0 ? "/" : "+";
            text += attributeName(attr.pszObjId);
            text += "=";
            text += escaped;
        }
    }
    LocalFree(info);
    return clear && !text.empty();
}

// The root's key, as the pin holds it: the SHA-256 of its encoded
// SubjectPublicKeyInfo, in hex. Empty when it cannot be had.
std::string rootKey(PCCERT_CONTEXT root) {
    BYTE* encoded = nullptr;
    DWORD encodedSize = 0;
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &root->pCertInfo->SubjectPublicKeyInfo,
                             CRYPT_ENCODE_ALLOC_FLAG, nullptr, &encoded, &encodedSize)) {
        return {};
    }
    BYTE hash[32];
    DWORD hashSize = sizeof hash;
    const bool hashed =
        CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, encoded, encodedSize, hash, &hashSize) &&
        hashSize == sizeof hash;
    LocalFree(encoded);
    if (!hashed) return {};
    std::string text = "sha256:";
    for (const BYTE b : hash) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

bool hasCodeSigningUsage(PCCERT_CONTEXT leaf) {
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(leaf, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size) || size == 0) return false;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.get());
    if (!CertGetEnhancedKeyUsage(leaf, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) return false;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
        if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_CODE_SIGNING) == 0) return true;
    }
    return false;
}

std::string chainReason(DWORD errorStatus) {
    if (errorStatus & CERT_TRUST_IS_REVOKED) return "the certificate is revoked";
    if (errorStatus & CERT_TRUST_IS_NOT_TIME_VALID) return "certificate has expired";
    if (errorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT) return "the certificate does not chain to a trusted root";
    if (errorStatus & CERT_TRUST_IS_PARTIAL_CHAIN) return "the certificate's chain cannot be built";
    if (errorStatus & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "the certificate is not for code signing";
    if (errorStatus & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "a certificate's signature is not valid";
    char text[64];
    std::snprintf(text, sizeof text, "the certificate's chain has error status 0x%08lx",
                  static_cast<unsigned long>(errorStatus));
    return text;
}

// The signer's chain judged here, at `verifyAsOf` (null: now), for code
// signing, revocation from the cache only; on success `signature` gets the
// root it ends at.
std::string judgeChain(PCCERT_CONTEXT leaf, FILETIME* verifyAsOf, CodeSignature& signature) {
    if (!hasCodeSigningUsage(leaf)) return "the certificate is not for code signing";
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING)};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // Only the signature's own certificates and the machine's stores: no
    // issuer or revocation list is fetched (see the top of the file).
    if (!CertGetCertificateChain(nullptr, leaf, verifyAsOf, leaf->hCertStore, &chainPara,
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                                     CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY | CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL,
                                 nullptr, &chain)) {
        return "the certificate's chain cannot be built (error " + std::to_string(GetLastError()) + ")";
    }
    std::string reason;
    const DWORD unknownRevocation = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    const DWORD errorStatus = chain->TrustStatus.dwErrorStatus & ~unknownRevocation;
    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof policyPara;
    policyPara.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    CERT_CHAIN_POLICY_STATUS policyStatus{};
    policyStatus.cbSize = sizeof policyStatus;
    if (errorStatus != 0) {
        reason = chainReason(errorStatus);
    } else if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain, &policyPara, &policyStatus)) {
        reason = "the Authenticode policy could not be checked (error " + std::to_string(GetLastError()) + ")";
    } else if (policyStatus.dwError != 0) {
        reason = trustReason(static_cast<LONG>(policyStatus.dwError));
    } else if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
        reason = "the certificate's chain cannot be built";
    } else {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
        signature.root = rootKey(root);
        if (signature.root.empty() || !oneLineName(root->pCertInfo->Subject, signature.rootName)) {
            reason = "the certificate's root cannot be read";
        }
    }
    CertFreeCertificateChain(chain);
    return reason;
}

}  // namespace

FileRead readFileBytes(const files::Path& path, uint64_t offset, void* buffer, size_t size) {
    const FileHandle file(openForReading(path));
    if (file.get() == INVALID_HANDLE_VALUE) return FileRead::failed;
    size_t done = 0;
    while (done < size) {
        OVERLAPPED at{};
        const uint64_t position = offset + done;
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        DWORD got = 0;
        if (!ReadFile(file.get(), static_cast<char*>(buffer) + done, static_cast<DWORD>(size - done), &got, &at)) {
            return GetLastError() == ERROR_HANDLE_EOF ? FileRead::tooShort : FileRead::failed;
        }
        if (got == 0) return FileRead::tooShort;
        done += got;
    }
    return FileRead::read;
}

CodeSignature readCodeSignature(const files::Path& path) {
    CodeSignature signature;
    const FileHandle file(openForReading(path));
    if (file.get() == INVALID_HANDLE_VALUE) {
        signature.reason = "could not be opened (error " + std::to_string(GetLastError()) + ")";
        return signature;
    }
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = path.c_str();
    fileInfo.hFile = file.get();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    // Nothing is fetched from the network: the chain's revocation is read
    // from the cache below.
    data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const int64_t table = certificateTableSize(
        [&](uint64_t offset, void* buffer, size_t size) { return readFileBytes(path, offset, buffer, size); });
    if (table < 0) {
        signature.reason = "the PE headers cannot be read";
        return signature;
    }
    if (table == 0) {
        // No certificate table: nothing for WinVerifyTrust to read.
        signature.state = SignatureState::unsigned_;
        signature.reason = "not signed";
        return signature;
    }
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    const DWORD lastError = GetLastError();
    if (status != 0 && unsignedOnWindows(true, static_cast<uint32_t>(status), lastError)) {
        signature.state = SignatureState::unsigned_;
        signature.reason = "not signed";
    } else if (status == TRUST_E_NOSIGNATURE) {
        // A certificate table that holds no signature Windows can read is a
        // damaged signature, not none.
        signature.reason = "the signature cannot be read (last error " + hexStatus(static_cast<LONG>(lastError)) + ")";
    } else if (status != 0) {
        signature.reason = trustReason(status);
    } else {
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR* signer =
            provider != nullptr ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        CRYPT_PROVIDER_CERT* leafEntry = signer != nullptr ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
        PCCERT_CONTEXT leaf = leafEntry != nullptr ? leafEntry->pCert : nullptr;
        if (leaf == nullptr) {
            signature.reason = "the signer's certificate cannot be read";
        } else {
            // The time of a timestamp's countersignature that holds; else
            // now. Never the signing time the signer wrote itself (which
            // Wine takes), nor a countersignature that failed or is no
            // timestamp, or an expired certificate could sign back-dated.
            FILETIME* verifyAsOf = nullptr;
            for (DWORD i = 0; i < signer->csCounterSigners; ++i) {
                const CRYPT_PROVIDER_SGNR& counter = signer->pasCounterSigners[i];
                if ((counter.dwSignerType & SGNR_TYPE_TIMESTAMP) != 0 && counter.dwError == 0) {
                    verifyAsOf = &signer->sftVerifyAsOf;
                }
            }
            signature.reason = judgeChain(leaf, verifyAsOf, signature);
            if (signature.reason.empty() && (!oneLineName(leaf->pCertInfo->Subject, signature.subject) ||
                                             !oneLineName(leaf->pCertInfo->Issuer, signature.issuer))) {
                signature.reason = "the signer's name cannot be read";
            }
            if (signature.reason.empty()) signature.state = SignatureState::valid;
        }
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (signature.state != SignatureState::valid) {
        signature.subject.clear();
        signature.issuer.clear();
        signature.root.clear();
        signature.rootName.clear();
    }
    return signature;
}
