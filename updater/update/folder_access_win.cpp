// The folder's access list on Windows: its DACL and owner read with
// GetNamedSecurityInfoW, and the download folder's protected DACL set on a
// handle of the folder itself, so that no link put in its place is
// followed.
#include <windows.h>
// After <windows.h>:
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "files.h"
#include "folder_access.h"

namespace {

std::string sidText(PSID sid) {
    LPWSTR text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return "an unreadable SID";
    const std::string utf8 = files::utf8Name(files::NativeText(text));
    LocalFree(text);
    return utf8;
}

// Full control for the system and administrators, for the folder and
// everything in it; nothing inherited from above.
constexpr const wchar_t* kProtectedList = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

}  // namespace

FolderAccess readFolderAccess(const files::Path& path) {
    FolderAccess access;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status =
        GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        access.failure = "error " + std::to_string(status);
        return access;
    }
    access.read = true;
    access.owner = sidText(owner);
    access.noList = dacl == nullptr;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) {
            access.entries.push_back({true, false, {}, 0});
            continue;
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        AccessEntry entry;
        switch (header->AceType) {
            case ACCESS_ALLOWED_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
                // Both lay out the mask and the SID alike.
                const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
                entry.allows = true;
                entry.rights = allowed->Mask;
                entry.principal = sidText(const_cast<DWORD*>(&allowed->SidStart));
                break;
            }
            case ACCESS_DENIED_ACE_TYPE:
            case ACCESS_DENIED_CALLBACK_ACE_TYPE:
            case ACCESS_DENIED_OBJECT_ACE_TYPE:
            case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE: entry.allows = false; break;
            default:
                // An object or compound entry (never on a file): not read.
                entry.allows = true;
                entry.understood = false;
                break;
        }
        access.entries.push_back(entry);
    }
    LocalFree(descriptor);
    return access;
}

std::string serviceAccount() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::string sid;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size > 0) {
        std::string buffer(size, '\0');
        if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            sid = sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
        }
    }
    CloseHandle(token);
    return sid;
}

bool protectFolder(const files::Path& path, std::string& failure) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedList, SDDL_REVISION_1, &descriptor, nullptr)) {
        failure = "error " + std::to_string(GetLastError());
        return false;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    // The folder itself, not what a reparse point in its place names.
    const HANDLE folder = CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool done = false;
    if (folder == INVALID_HANDLE_VALUE) {
        failure = "error " + std::to_string(GetLastError());
    } else {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(folder, &info)) {
            failure = "error " + std::to_string(GetLastError());
        } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
                   (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            failure = "not a plain folder";
        } else {
            const DWORD status =
                SetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, dacl, nullptr);
            done = status == ERROR_SUCCESS;
            if (!done) failure = "error " + std::to_string(status);
        }
        CloseHandle(folder);
    }
    LocalFree(descriptor);
    return done;
}

std::string folderWritableByOthers(const files::Path& path) {
    return othersCanWrite(readFolderAccess(path), trustedOnWindows, placeholderOnWindows, serviceAccount());
}
