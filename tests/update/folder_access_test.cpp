// Who may write where the checked files wait: the judgement of an access
// list as a table, then the platform's own reading and setting of one (the
// Linux stand-in's mode bits; under Wine, the DACL read back with
// GetNamedSecurityInfoW).
#include "folder_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>
// After <windows.h>:
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace {

const std::string kSystem = "S-1-5-18";
const std::string kAdministrators = "S-1-5-32-544";
const std::string kUsers = "S-1-5-32-545";
const std::string kAuthenticatedUsers = "S-1-5-11";
const std::string kCreatorOwner = "S-1-3-0";
const std::string kSomeUser = "S-1-5-21-1-2-3-1001";
constexpr uint32_t kFullControl = 0x001F01FF;
constexpr uint32_t kReadAndExecute = 0x001200A9;

AccessEntry allow(const std::string& who, uint32_t rights, bool inheritOnly = false) {
    return AccessEntry{true, true, who, rights, inheritOnly};
}

TEST(FolderAccess, OnlyTheSystemAndAdministratorsMayWrite) {
    // Program Files' usual list, as a product root below it inherits it.
    const std::vector<AccessEntry> programFiles = {
        allow(kSystem, kFullControl), allow(kAdministrators, kFullControl), allow(kUsers, kReadAndExecute),
        allow(kCreatorOwner, 0x10000000, true),
        allow("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", kFullControl)};
    struct Case {
        const char* name;
        FolderAccess access;
        std::string refusal;  // empty: guarded
    };
    auto with = [&](std::vector<AccessEntry> extra, const std::string& owner = kAdministrators) {
        FolderAccess access{true, false, owner, programFiles, {}};
        access.entries.insert(access.entries.end(), extra.begin(), extra.end());
        return access;
    };
    const std::vector<Case> cases = {
        {"Program Files' own", with({}), ""},
        {"owned by the system", with({}, kSystem), ""},
        {"owned by the service's own account", with({}, "S-1-5-21-9-9-9-1000"), ""},
        {"a denial changes nothing", with({AccessEntry{false, true, kUsers, kFullControl, false}}), ""},
        {"users may read the attributes' rights only", with({allow(kUsers, 0x00000080)}), ""},
        {"authenticated users may modify", with({allow(kAuthenticatedUsers, 0x001301BF)}),
         kAuthenticatedUsers + " may write (access 0x001301bf)"},
        {"users may add files", with({allow(kUsers, 0x00000002)}), kUsers + " may write (access 0x00000002)"},
        {"users may delete what it holds", with({allow(kUsers, 0x00000040)}),
         kUsers + " may write (access 0x00000040)"},
        {"a user may change the list", with({allow(kSomeUser, 0x00040000)}),
         kSomeUser + " may write (access 0x00040000)"},
        {"generic write", with({allow(kUsers, 0x40000000)}), kUsers + " may write (access 0x40000000)"},
        // The updater and client folders inherit it.
        {"only for what it holds", with({allow(kUsers, kFullControl, true)}),
         kUsers + " may write (access 0x001f01ff)"},
        {"owned by a user", with({}, kSomeUser), "its owner " + kSomeUser + " may change who can write"},
        {"no list at all", FolderAccess{true, true, kSystem, {}, {}},
         "it has no access list at all (everyone may write)"},
        {"an entry of an unread kind", with({AccessEntry{true, false, {}, 0, false}}),
         "it has an allowing entry of a kind this service does not read"},
        {"not readable", FolderAccess{false, false, {}, {}, "error 5"}, "its access list cannot be read: error 5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(othersCanWrite(c.access, trustedOnWindows, placeholderOnWindows, "S-1-5-21-9-9-9-1000"), c.refusal)
            << c.name;
    }
}

#ifndef _WIN32

TEST(FolderAccess, TheLinuxStandInReadsTheModeBits) {
    TempDir dir;
    const std::string folder = dir.str() + "/root";
    std::filesystem::create_directory(folder);
    const files::Path path = files::Path::fromUtf8(folder);
    struct Case {
        mode_t mode;
        bool guarded;
    };
    for (const Case& c : {Case{0755, true}, Case{0700, true}, Case{0775, getegid() == 0}, Case{0757, false},
                          Case{0777, false}, Case{01777, false}}) {
        chmod(folder.c_str(), c.mode);
        EXPECT_EQ(folderWritableByOthers(path).empty(), c.guarded) << std::oct << c.mode;
    }
    chmod(folder.c_str(), 0777);
    EXPECT_EQ(folderWritableByOthers(path), "everyone may write (access 0x520d0046)");
    // The protected list: the service's user alone.
    std::string failure;
    ASSERT_TRUE(protectFolder(path, failure)) << failure;
    struct stat status{};
    ASSERT_EQ(lstat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // Never through a link.
    std::filesystem::create_directory_symlink(folder, dir.str() + "/link");
    EXPECT_FALSE(protectFolder(files::Path::fromUtf8(dir.str() + "/link"), failure));
}

#else

// The folder's DACL as Windows keeps it: whether it is protected from
// inheritance, and its entries in SDDL.
std::wstring daclText(const std::wstring& path, bool& isProtected) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    isProtected = (control & SE_DACL_PROTECTED) != 0;
    LPWSTR text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                         nullptr);
    std::wstring result = text != nullptr ? text : L"";
    LocalFree(text);
    LocalFree(descriptor);
    return result;
}

TEST(FolderAccess, TheDownloadFoldersListIsProtectedAndAWritableRootIsRefused) {
    TempDir dir;
    const files::Path folder = files::Path::fromUtf8(dir.str() + "/tmp");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    std::string failure;
    ASSERT_TRUE(protectFolder(folder, failure)) << failure;
    bool isProtected = false;
    const std::wstring text = daclText(folder.native(), isProtected);
    EXPECT_TRUE(isProtected);
    EXPECT_NE(text.find(L"(A;OICI;FA;;;SY)"), std::wstring::npos);
    EXPECT_NE(text.find(L"(A;OICI;FA;;;BA)"), std::wstring::npos);
    // Nothing else: two entries, neither inherited.
    EXPECT_EQ(readFolderAccess(folder).entries.size(), 2u);
    EXPECT_EQ(text.find(L";ID;"), std::wstring::npos);
    EXPECT_EQ(folderWritableByOthers(folder), "");

    // A root whose list lets everyone write.
    const files::Path root = files::Path::fromUtf8(dir.str() + "/root");
    PSECURITY_DESCRIPTOR open = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)",
                                                                     SDDL_REVISION_1, &open, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, open, FALSE};
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), &attributes));
    LocalFree(open);
    EXPECT_EQ(folderWritableByOthers(root), "S-1-1-0 may write (access 0x001f01ff)");
}

#endif

}  // namespace
