#include "folder_access.h"

#include <string>

#include "log.h"
#include "product_config.h"

namespace {

std::string rightsText(uint32_t rights) {
    char text[16];
    formatBounded(text, sizeof text, "0x%08lx", static_cast<unsigned long>(rights));
    return text;
}

}  // namespace

bool trustedOnWindows(const std::string& sid) {
    return sid == "S-1-5-18"                                                            // the local system
           || sid == "S-1-5-32-544"                                                     // Administrators
           || sid == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";  // TrustedInstaller
}

bool placeholderOnWindows(const std::string& sid) {
    return sid == "S-1-3-0"      // CREATOR OWNER
           || sid == "S-1-3-1"   // CREATOR GROUP
           || sid == "S-1-3-4";  // OWNER RIGHTS: the owner, judged on its own
}

std::string othersCanWrite(const FolderAccess& access, bool (*trusted)(const std::string& principal),
                           bool (*placeholder)(const std::string& principal), const std::string& self) {
    if (!access.read) return "its access list cannot be read: " + access.failure;
    if (access.noList) return "it has no access list at all (everyone may write)";
    const auto ours = [&](const std::string& principal) {
        return trusted(principal) || (!self.empty() && principal == self);
    };
    if (!ours(access.owner)) return "its owner " + access.owner + " may change who can write";
    for (const AccessEntry& entry : access.entries) {
        if (!entry.allows) continue;
        if (!entry.understood) return "it has an allowing entry of a kind this service does not read";
        // An entry for what the folder holds counts as much as one for the
        // folder: the updater and client folders inherit it.
        if ((entry.rights & kWriteRights) == 0 || ours(entry.principal) || placeholder(entry.principal)) continue;
        return entry.principal + " may write (access " + rightsText(entry.rights) + ")";
    }
    return {};
}

bool productRootGuarded() {
    // Judged once per start: an administrator who mends the permissions
    // restarts the service.
    static std::string judgedRoot;
    static bool guarded = false;
    if (judgedRoot != productRoot()) {
        judgedRoot = productRoot();
        const std::string why = folderWritableByOthers(files::Path::fromUtf8(judgedRoot));
        guarded = why.empty();
        if (!guarded) {
            logPrint(
                "ERROR: the product root %s can be written by others than the system and administrators (%s); "
                "no update is made\n",
                logValue(judgedRoot.c_str()).text, logValue(why.c_str()).text);
        }
    }
    return guarded;
}
