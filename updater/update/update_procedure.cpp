#include "update_procedure.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "client_supervision.h"
#include "code_signature.h"
#include "command_runner.h"
#include "file_replace.h"
#include "files.h"
#include "identifier_query.h"
#include "local_info.h"
#include "log.h"
#include "package_check.h"
#include "package_staging.h"
#include "package_swap.h"
#include "stop_progress.h"
#include "product_config.h"
#include "swap_record.h"
#include "swap_recovery.h"
#include "update_files.h"
#include "tuning.h"
#include "upgrade_query.h"

namespace {

// True when the file holds at least one byte and no more than the limit.
bool packageSizeOk(const std::string& path) {
    std::error_code error;
    const uint64_t size = files::sizeOf(files::Path::fromUtf8(path), error);
    if (error || size == 0) {
        // A redirection or an empty reply passes curl --fail as an empty
        // file, and tar unpacks an empty file as an empty archive.
        logPrint("ERROR: downloadPackage failed: the package is empty\n");
        return false;
    }
    if (size > tuning().packageBytes) {
        logPrint("ERROR: downloadPackage failed: the package is larger than %llu bytes\n",
                 static_cast<unsigned long long>(tuning().packageBytes));
        return false;
    }
    return true;
}

}  // namespace

bool versionsDiffer(const char* installed, const char* published) { return std::strcmp(installed, published) != 0; }

void runUpdate() {
    // What an earlier update left (a swap cut short, a version not yet
    // recorded, a download folder) is settled first; while it cannot be,
    // no check is made: a new update would meet its files.
    if (settleInterruptedUpdate() != Settlement::Settled) return;

    LocalInfo localInfo;
    std::memset(&localInfo, 0, sizeof localInfo);
    formatBounded(localInfo.version, sizeof localInfo.version, "%s", "-1");
    readLocalInfo(localInfo);

    getDodedaDadoroduIdentifier(localInfo.identifier);

    VersionResponse response;
    std::memset(&response, 0, sizeof response);
    formatBounded(response.version, sizeof response.version, "%s", localInfo.version);
    getVersionResponse(localInfo.version, localInfo.identifier, response);

    if (localInfo.failed == 1 || response.failed == 1 || !versionsDiffer(localInfo.version, response.version)) return;

    logPrint("INFO: will start update\n");
    const std::string client = clientFolder();
    const std::string download = downloadFolder();

    // Until the swap, a failed step leaves the client and config.txt as
    // they were, and the next check tries again. An update starts from an
    // empty download folder of its own.
    if (!makeDownloadFolder()) return;
    const int32_t downloadStatus = downloadPackage(response.url, download.c_str());
    if (downloadStatus != 0) {
        logPrint("ERROR: downloadPackage failed with exit status %d\n", static_cast<int>(downloadStatus));
        removeDownloadFolder();
        return;
    }
    // Redirections are not followed: a 3xx reply with a body is no package.
    const int httpStatus = downloadStatusCode(download.c_str());
    if (httpStatus != 200) {
        logPrint("ERROR: downloadPackage failed: the reply's status is %d, not 200\n", httpStatus);
        removeDownloadFolder();
        return;
    }
    if (!packageSizeOk(packagePath())) {
        removeDownloadFolder();
        return;
    }
    reachedUpdateStep("downloaded");
    PackageListing listing;
    if (!checkPackage(client.c_str(), listing)) {
        removeDownloadFolder();
        return;
    }
    reachedUpdateStep("checked");
    // The new build is made whole beside the client folder while the client
    // still runs; a failed step removes it, and the client folder is as it
    // was.
    const std::string newBuild = newBuildFolder();
    const auto abandon = [&newBuild] {
        removeBuildFolder(newBuild);
        removeDownloadFolder();
    };
    SwapPlan plan;
    if (!stagePackage(client, newBuild, listing, plan)) {
        abandon();
        return;
    }
    reachedUpdateStep("staged");
    // The new build's data and names reach the disk before a record may
    // stand for them: after a power cut a record must never name a build
    // whose files were lost.
    const auto flushed = [&newBuild, &plan] {
        if (flushNewBuild(newBuild, plan)) return true;
        logPrint("ERROR: could not flush the staged package to the disk; no update is made\n");
        return false;
    };
    if (!checkStagedSignatures(client, newBuild, plan.fileNames(), requiredPublisher()) || !flushed()) {
        abandon();
        return;
    }

    // The files of a running executable cannot be renamed: the client goes
    // before the swap, and the new one starts right after it.
    logPrint("INFO: kill existing process\n");
    killProcess(kClientImageName);
    reachedUpdateStep("kill-sent");
    if (!waitUntilClientGone()) {
        abandon();
        return;
    }
    reachedUpdateStep("killed");
    // What the client made in its folder while the build was made, and the
    // package's files as they stand now (an antivirus may have taken one).
    size_t linked = 0;
    if (!checkStagedPackage(newBuild, plan) || !completeNewBuild(client, newBuild, plan, linked) ||
        (linked > 0 && !flushed())) {
        abandon();
        return;
    }

    const SwapRecord record = swapRecordFor(newUpdateId(response.version), response.version, localInfo.identifier);
    switch (swapFolders(record, updateMove())) {
        case SwapOutcome::Swapped: break;
        case SwapOutcome::NotMade:
            // The old build is whole again: it runs on at once, unless one
            // started by hand runs already (it may be what held the folder).
            removeDownloadFolder();
            ensureClientRunning();
            return;
        case SwapOutcome::Left: return;
    }
    startClient();
    reachedUpdateStep("client-started");
    finishUpdate(record);
}
