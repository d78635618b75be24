// The signature of a PE file on Windows: WinVerifyTrust with the generic
// verify action checks the file's digest and its signature; the signer's
// chain is then judged here too (CertGetCertificateChain and the
// Authenticode policy, an error status of exactly zero, the code-signing
// usage on the leaf), since WinVerifyTrust's own answer is not enough
// everywhere: Wine's skips its final trust policy for certificates signed
// with SHA-256 and answers 0 for an untrusted root or an expired leaf.
// Revocation is read from the local cache only, and an unknown status does
// not refuse: a machine that cannot reach the certificate authority is not
// stuck, while a certificate known to be revoked is refused.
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

// The short names of the one-line form, as OpenSSL prints them.
const char* attributeName(const char* oid) {
    static const struct {
        const char* oid;
        const char* name;
    } names[] = {{"2.5.4.3", "CN"},
                 {"2.5.4.6", "C"},
                 {"2.5.4.7", "L"},
                 {"2.5.4.8", "ST"},
                 {"2.5.4.10", "O"},
                 {"2.5.4.11", "OU"},
                 {"2.5.4.5", "serialNumber"},
                 {"2.5.4.9", "street"},
                 {"2.5.4.15", "businessCategory"},
                 {"2.5.4.97", "organizationIdentifier"},
                 {"1.2.840.113549.1.9.1", "emailAddress"},
                 {"1.3.6.1.4.1.311.60.2.1.3", "jurisdictionC"},
                 {"1.3.6.1.4.1.311.60.2.1.2", "jurisdictionST"},
                 {"1.3.6.1.4.1.311.60.2.1.1", "jurisdictionL"}};
    for (const auto& entry : names) {
        if (std::strcmp(entry.oid, oid) == 0) return entry.name;
    }
    return oid;
}

// The name in the one-line form "/C=US/O=Zintrex/CN=Zintrex Dodeda", in the
// order of its encoding; false for a name that form cannot show without
// doubt (a value holding "/", "+", "=" or a control character).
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
            wchar_t value[1024];
            const DWORD length = CertRDNValueToStrW(attr.dwValueType, const_cast<CERT_RDN_VALUE_BLOB*>(&attr.Value),
                                                    value, sizeof value / sizeof value[0]);
            if (length == 0 || length >= sizeof value / sizeof value[0]) {
                clear = false;
                break;
            }
            const std::string utf8 = files::utf8Name(files::NativeText(value));
            for (const char c : utf8) {
                if (c == '/' || c == '+' || c == '=' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    clear = false;
            }
            text += a == 0 ? "/" : "+";
            text += attributeName(attr.pszObjId);
            text += "=";
            text += utf8;
        }
    }
    LocalFree(info);
    return clear && !text.empty();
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
// signing, revocation from the cache only.
std::string judgeChain(PCCERT_CONTEXT leaf, FILETIME* verifyAsOf) {
    if (!hasCodeSigningUsage(leaf)) return "the certificate is not for code signing";
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING)};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(
            nullptr, leaf, verifyAsOf, leaf->hCertStore, &chainPara,
            CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY, nullptr, &chain)) {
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
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (status == TRUST_E_NOSIGNATURE || status == TRUST_E_SUBJECT_FORM_UNKNOWN) {
        signature.state = SignatureState::unsigned_;
        signature.reason = "not signed";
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
            // The time of a timestamp's countersignature when there is one;
            // else now. Never the signing time the signer wrote itself (which
            // Wine takes), or an expired certificate could sign back-dated.
            signature.reason = judgeChain(leaf, signer->csCounterSigners > 0 ? &signer->sftVerifyAsOf : nullptr);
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
    }
    return signature;
}
