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

#include <cstdio>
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

AccessEntry allow(const std::string& who, uint32_t rights) { return AccessEntry{true, true, who, rights}; }

TEST(FolderAccess, OnlyTheSystemAndAdministratorsMayWrite) {
    // Program Files' usual list, as a product root below it inherits it.
    const std::vector<AccessEntry> programFiles = {
        allow(kSystem, kFullControl), allow(kAdministrators, kFullControl), allow(kUsers, kReadAndExecute),
        allow(kCreatorOwner, 0x10000000),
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
        {"a denial changes nothing", with({AccessEntry{false, true, kUsers, kFullControl}}), ""},
        {"users may read the attributes' rights only", with({allow(kUsers, 0x00000080)}), ""},
        {"authenticated users may modify", with({allow(kAuthenticatedUsers, 0x001301BF)}),
         kAuthenticatedUsers + " may write (access 0x001301bf)"},
        {"users may add files", with({allow(kUsers, 0x00000002)}), kUsers + " may write (access 0x00000002)"},
        {"users may delete what it holds", with({allow(kUsers, 0x00000040)}),
         kUsers + " may write (access 0x00000040)"},
        {"a user may change the list", with({allow(kSomeUser, 0x00040000)}),
         kSomeUser + " may write (access 0x00040000)"},
        {"generic write", with({allow(kUsers, 0x40000000)}), kUsers + " may write (access 0x40000000)"},
        {"owned by a user", with({}, kSomeUser), "its owner " + kSomeUser + " may change who can write"},
        {"no list at all", FolderAccess{true, true, kSystem, {}, {}},
         "it has no access list at all (everyone may write)"},
        {"an entry of an unread kind", with({AccessEntry{true, false, {}, 0}}),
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
    struct stat status {};
    ASSERT_EQ(lstat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // Never through a link.
    std::filesystem::create_directory_symlink(folder, dir.str() + "/link");
    EXPECT_FALSE(protectFolder(files::Path::fromUtf8(dir.str() + "/link"), failure));
}

#else

std::string shown(const FolderAccess& access) {
    std::string text = "owner " + access.owner + (access.noList ? ", no list" : "");
    for (const AccessEntry& entry : access.entries) {
        char rights[16];
        std::snprintf(rights, sizeof rights, "0x%08x", static_cast<unsigned>(entry.rights));
        text += std::string(entry.allows ? "; allow " : "; deny ") + entry.principal + " " + rights;
    }
    return text;
}

void setList(const files::Path& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    EXPECT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(descriptor);
}

// Wine keeps no access list of its own: it derives one from the Unix mode
// and sets the mode from the list it is given. So what it shows is the
// reading through GetNamedSecurityInfoW: the download folder's list, once
// set, lets no one else write, and a root whose list lets everyone write
// is refused. That the list is protected from inheritance, which Wine
// cannot keep, is the documented SetSecurityInfo flag the code passes.
TEST(FolderAccess, TheDownloadFoldersListReadsBackAndAWritableRootIsRefused) {
    TempDir dir;
    const files::Path folder = files::Path::fromUtf8(dir.str() + "/tmp");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    setList(folder, L"D:P(A;OICI;FA;;;WD)");
    EXPECT_NE(folderWritableByOthers(folder), "") << shown(readFolderAccess(folder));
    std::string failure;
    ASSERT_TRUE(protectFolder(folder, failure)) << failure;
    const FolderAccess access = readFolderAccess(folder);
    EXPECT_TRUE(access.read) << access.failure;
    EXPECT_EQ(folderWritableByOthers(folder), "") << shown(access);
    // The service can still work in it.
    const files::Path inside = files::Path::fromUtf8(dir.str() + "/tmp/staging");
    EXPECT_TRUE(CreateDirectoryW(inside.c_str(), nullptr));

    const files::Path root = files::Path::fromUtf8(dir.str() + "/root");
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
    EXPECT_EQ(folderWritableByOthers(root), "") << shown(readFolderAccess(root));
    setList(root, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)");
    const std::string refusal = folderWritableByOthers(root);
    EXPECT_EQ(refusal.rfind("S-1-1-0 may write", 0), 0u) << refusal << "\n" << shown(readFolderAccess(root));
    // Never through a link: a file in the folder's place is refused.
    const files::Path file = files::Path::fromUtf8(dir.str() + "/file");
    const HANDLE made =
        CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    CloseHandle(made);
    EXPECT_FALSE(protectFolder(file, failure));
}

#endif

}  // namespace
