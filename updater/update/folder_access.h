#pragma once
// Who may write where the checked files wait. The download folder "tmp"
// gets an access list of its own, protected from inheritance, that lets only
// the system and administrators in, so that every staged file inherits it
// whatever the product root grants; and an update is made only while the
// product root lets no one else write, replace or delete in it.
//
// The platform reads and sets the access lists (folder_access_win.cpp: the
// folder's DACL and owner; folder_access_posix.cpp: the Linux stand-in, its
// owner and mode bits); the judgement of what was read is portable.
#include <cstdint>
#include <string>
#include <vector>

#include "files.h"

// One entry of a folder's access list as the platform read it.
struct AccessEntry {
    bool allows = false;     // an allowing entry (denials are not counted on)
    bool understood = true;  // a kind of entry this reading knows the layout of
    std::string principal;   // Windows: the SID's string form
    uint32_t rights = 0;     // the access mask
};

struct FolderAccess {
    bool read = false;    // false: the list could not be read (failure says why)
    bool noList = false;  // a null DACL: everyone may do everything
    std::string owner;    // the owner, who may always change the list
    std::vector<AccessEntry> entries;
    std::string failure;
};

// The access rights that write, add, replace or delete entries, or change
// who may (file and folder rights, the standard and generic ones).
inline constexpr uint32_t kWriteRights = 0x00000002     // FILE_WRITE_DATA, FILE_ADD_FILE
                                         | 0x00000004   // FILE_APPEND_DATA, FILE_ADD_SUBDIRECTORY
                                         | 0x00000040   // FILE_DELETE_CHILD
                                         | 0x00010000   // DELETE
                                         | 0x00040000   // WRITE_DAC
                                         | 0x00080000   // WRITE_OWNER
                                         | 0x02000000   // MAXIMUM_ALLOWED
                                         | 0x10000000   // GENERIC_ALL
                                         | 0x40000000;  // GENERIC_WRITE

// The principals that may write under the product root on Windows: the
// local system, the Administrators group and TrustedInstaller; the
// creator's placeholders (CREATOR OWNER, CREATOR GROUP, OWNER RIGHTS) only
// ever give what someone who may create already has.
bool trustedOnWindows(const std::string& sid);
bool placeholderOnWindows(const std::string& sid);

// Empty when no one but the trusted principals (and `self`, the account the
// service runs as) can write, replace or delete in the folder; else who can,
// worded for a log line.
std::string othersCanWrite(const FolderAccess& access, bool (*trusted)(const std::string& principal),
                           bool (*placeholder)(const std::string& principal), const std::string& self);

// The platform's halves.
// The access list of the folder at `path` (its owner included).
FolderAccess readFolderAccess(const files::Path& path);
// The principal the service runs as (Windows: its token's user SID).
std::string serviceAccount();
// Gives the folder at `path` (a plain folder, never a link) the protected
// list that lets only the system and administrators in, and drops what it
// inherited. False, with the reason, when it cannot.
bool protectFolder(const files::Path& path, std::string& failure);
// The judgement of the platform: othersCanWrite with its own principals.
std::string folderWritableByOthers(const files::Path& path);

// Once per start of the service, before its first update: true when the
// product root lets no one else write; else one "ERROR: " line (the first
// time), and no update is made while the service runs.
bool productRootGuarded();
