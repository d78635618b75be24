#include "update_procedure.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <unordered_set>

#include "client_supervision.h"
#include "changed_entries.h"
#include "code_signature.h"
#include "command_runner.h"
#include "file_replace.h"
#include "files.h"
#include "folder_access.h"
#include "identifier_query.h"
#include "local_info.h"
#include "log.h"
#include "package_check.h"
#include "package_download.h"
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

namespace {

using Clock = std::chrono::steady_clock;

// A transfer cut short is tried again at a following cycle, for the same
// published version, without asking the upgrade service again; the pause
// before each try doubles. Kept in memory: after a restart the first
// cycle's check finds the kept part.
struct PendingTry {
    bool active = false;
    LocalInfo localInfo{};
    VersionResponse response{};
    Clock::time_point due{};
    uint32_t pauseMilliseconds = 0;
};
PendingTry pending;

// A 429 or 503 of the upgrade service with Retry-After: no query before then.
bool queryDeferred = false;
Clock::time_point queryDue{};

void tryAgainLater(const LocalInfo& localInfo, const VersionResponse& response, const DownloadResult& result) {
    const Tuning& values = tuning();
    const bool same = pending.active && std::strcmp(pending.response.version, response.version) == 0;
    uint32_t pause = values.downloadRetryFirstMilliseconds;
    if (same) {
        pause = pending.pauseMilliseconds > values.downloadRetryLastMilliseconds / 2
                    ? values.downloadRetryLastMilliseconds
                    : pending.pauseMilliseconds * 2;
        if (pause < values.downloadRetryFirstMilliseconds) pause = values.downloadRetryFirstMilliseconds;
    }
    if (pause > values.downloadRetryLastMilliseconds) pause = values.downloadRetryLastMilliseconds;
    pending.active = true;
    pending.localInfo = localInfo;
    pending.response = response;
    pending.pauseMilliseconds = pause;
    uint64_t wait = pause;
    if (result.deferred) {
        // The server's own word, bounded to a day; the pauses go on from
        // where they were.
        wait = static_cast<uint64_t>(result.retryAfterSeconds) * 1000;
        logPrint("INFO: the download server asks for the next try in %u s\n",
                 static_cast<unsigned>(result.retryAfterSeconds));
    }
    pending.due = Clock::now() + std::chrono::milliseconds(wait);
    logPrint("INFO: the download is tried again in %llu s\n", static_cast<unsigned long long>((wait + 999) / 1000));
}

// Where anyone else may write, a checked file could be swapped before it is
// moved: no update at all. Then the pin: a damaged record, or one that
// cannot be written, stops the update before anything is asked or fetched.
PinReading guardedPin() {
    // A reading's state is refused until it is read.
    if (!productRootGuarded()) return PinReading{};
    return readPin(signerPinPath(), clientFolder(), requiredPublisher());
}

// From the decision on: download (or resume), check, stage, swap.
void installPublished(const LocalInfo& localInfo, const VersionResponse& response, const PinReading& pin) {
    logPrint("INFO: will start update\n");
    const std::string client = clientFolder();

    // Until the swap, a failed step leaves the client and config.txt as
    // they were, and the next check tries again. An update starts from a
    // download folder of its own, or from the part of this package that an
    // earlier try kept.
    // Only what changed, when the server answers byte ranges and no part of
    // a whole download is kept; else, or when the ranges cannot be had of
    // one file, the whole package.
    PartialPackage partial;
    PartialOutcome fetched = PartialOutcome::Whole;
    if (tuning().rangeRequests > 0 && !keptDownloadPresent()) {
        if (pathKind(downloadFolder()) != PathKind::Missing && !removeDownloadFolder()) return;
        if (!makeDownloadFolder()) return;
        fetched = fetchChangedEntries(response.url, client, partial);
        if (fetched != PartialOutcome::Fetched) {
            // Nothing of it is kept: the whole download starts afresh (but
            // for a stop, which ends the update here).
            const bool removed = removeDownloadFolder();
            if (fetched != PartialOutcome::Whole || !removed || commandsCancelled()) return;
        }
    }
    PackageListing listing;
    if (fetched == PartialOutcome::Fetched) {
        pending.active = false;
        listing = partial.listing;
        reachedUpdateStep("downloaded");
    } else {
        const DownloadResult download = downloadPublishedPackage(response.url, response.version);
        if (download.outcome == DownloadOutcome::CutShort) {
            tryAgainLater(localInfo, response, download);
            return;
        }
        pending.active = false;
        if (download.outcome != DownloadOutcome::Complete || !packageSizeOk(packagePath())) {
            removeDownloadFolder();
            return;
        }
        reachedUpdateStep("downloaded");
        if (!checkPackage(client.c_str(), listing)) {
            removeDownloadFolder();
            return;
        }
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
    if (!stagePackage(client, newBuild, listing, plan, fetched == PartialOutcome::Fetched ? &partial : nullptr)) {
        abandon();
        return;
    }
    reachedUpdateStep("staged");
    // The new build's data and names reach the disk before a record may
    // stand for them: after a power cut a record must never name a build
    // whose files were lost.
    // Files taken from the installed build are the installed files, on the
    // disk already (and may be the running client's programs, which no one
    // may open for writing): only their new names are flushed, with the
    // build's folders.
    SwapPlan unpacked = plan;
    if (fetched == PartialOutcome::Fetched) {
        const std::unordered_set<std::string> reused(partial.reused.begin(), partial.reused.end());
        std::erase_if(unpacked.files, [&reused](const PlannedFile& file) { return reused.count(file.name) != 0; });
    }
    const auto flushed = [&newBuild, &unpacked] {
        if (flushNewBuild(newBuild, unpacked)) return true;
        logPrint("ERROR: could not flush the staged package to the disk; no update is made\n");
        return false;
    };
    if (!checkStagedSignatures(newBuild, plan.fileNames(), pin, signerPinPath()) || !flushed()) {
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
    if (!checkStagedPackage(newBuild, plan) ||
        !completeNewBuild(client, newBuild, plan, LinkPass::AfterClientEnd, linked) || (linked > 0 && !flushed())) {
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

}  // namespace

void runUpdate() {
    // What an earlier update left (a swap cut short, a version not yet
    // recorded, a download folder) is settled first; while it cannot be,
    // no check is made: a new update would meet its files.
    if (settleInterruptedUpdate() != Settlement::Settled) return;
    if (queryDeferred && Clock::now() < queryDue) return;
    queryDeferred = false;
    const PinReading pin = guardedPin();
    if (pin.state == PinReading::State::refused) return;

    LocalInfo localInfo;
    std::memset(&localInfo, 0, sizeof localInfo);
    formatBounded(localInfo.version, sizeof localInfo.version, "%s", "-1");
    readLocalInfo(localInfo);

    getDodedaDadoroduIdentifier(localInfo.identifier);

    VersionResponse response;
    std::memset(&response, 0, sizeof response);
    formatBounded(response.version, sizeof response.version, "%s", localInfo.version);
    getVersionResponse(localInfo.version, localInfo.identifier, response);
    if (response.retryAfterSeconds > 0) {
        logPrint("INFO: the upgrade service asks for the next query in %u s\n",
                 static_cast<unsigned>(response.retryAfterSeconds));
        queryDeferred = true;
        queryDue = Clock::now() + std::chrono::seconds(response.retryAfterSeconds);
    }

    if (localInfo.failed == 1 || response.failed == 1) return;
    if (!versionsDiffer(localInfo.version, response.version)) {
        // Nothing to install: a part of an earlier build is of no use.
        pending.active = false;
        if (keptDownloadPresent()) removeDownloadFolder();
        return;
    }
    installPublished(localInfo, response, pin);
}

void retryCutDownload() {
    if (!pending.active || Clock::now() < pending.due) return;
    if (settleInterruptedUpdate() != Settlement::Settled) return;
    const PinReading pin = guardedPin();
    if (pin.state == PinReading::State::refused) return;
    // Copies: the try may set the next one.
    const LocalInfo localInfo = pending.localInfo;
    const VersionResponse response = pending.response;
    logPrint("INFO: trying the download of version %s again\n", logValue(response.version).text);
    installPublished(localInfo, response, pin);
}

void forgetPendingDownload() {
    pending = PendingTry{};
    queryDeferred = false;
}
