#include "update_files.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <system_error>

#include "command_runner.h"
#include "files.h"
#include "folder_access.h"
#include "log.h"
#include "product_config.h"
#include "stop_progress.h"
#include "tuning.h"

std::string downloadFolder() { return clientFolder().append("/").append(kDownloadFolderName); }
std::string packagePath() { return downloadFolder() + "/OvDodedaDadorodu.zip"; }
std::string downloadRecordPath() { return downloadFolder() + "/download-record.txt"; }
std::string replyHeadersPath() { return downloadFolder() + "/headers.txt"; }
std::string requestHeadersPath() { return downloadFolder() + "/request-headers.txt"; }
std::string rangesPath() { return downloadFolder() + "/ranges.bin"; }
std::string newBuildFolder() { return clientFolder() + ".new"; }
std::string setAsideFolder() { return clientFolder() + ".old"; }
std::string swapRecordPath() { return updaterFolder() + "/update-record.txt"; }
std::string signerPinPath() { return updaterFolder() + "/signer-pin.txt"; }
std::string damagedRecordPath() { return updaterFolder() + "/update-record-damaged.txt"; }

PathKind pathKind(const std::string& path) {
    std::error_code error;
    const files::Kind kind = files::statusOf(files::Path::fromUtf8(path), error);
    if (error) return PathKind::Other;
    switch (kind) {
        case files::Kind::absent: return PathKind::Missing;
        case files::Kind::folder: return PathKind::Folder;
        case files::Kind::file: return PathKind::File;
        case files::Kind::link: return PathKind::Link;
        case files::Kind::other: break;
    }
    return PathKind::Other;
}

bool noLinkOnTheWay(const std::string& base, const std::string& relative) {
    std::string path = base;
    if (pathKind(path) != PathKind::Folder) return false;
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        path.push_back('/');
        path.append(relative, start, end - start);
        switch (pathKind(path)) {
            case PathKind::Missing: return true;
            case PathKind::Folder: break;
            case PathKind::File:
                if (end != relative.size()) return false;
                break;
            case PathKind::Link:
            case PathKind::Other: return false;
        }
        start = end + 1;
    }
    return true;
}

bool makeDownloadFolder() {
    const std::string folder = downloadFolder();
    if (pathKind(folder) != PathKind::Missing) {
        logPrint("ERROR: the download folder is there already; no update is made until it is gone\n");
        return false;
    }
    char quoted[2000];
    formatBounded(quoted, sizeof quoted, "\"%s\"", folder.c_str());
    makeDir(quoted);
    // A link put in its place meanwhile would take the download, the staging
    // and the backup out of the client folder.
    if (pathKind(folder) != PathKind::Folder) {
        logPrint("ERROR: the download folder could not be made as a plain folder; no update is made\n");
        return false;
    }
    // Only the system and administrators may write where the checked files
    // wait, whatever the client folder grants: everything staged inherits
    // this list. Anything put in before it was set is not ours.
    std::string failure;
    const files::Path path = files::Path::fromUtf8(folder);
    if (!protectFolder(path, failure)) {
        logPrint("ERROR: the download folder could not be given its access list (%s); no update is made\n",
                 logValue(failure.c_str()).text);
        removeDownloadFolder();
        return false;
    }
    std::error_code error;
    const std::unique_ptr<files::HeldFolder> held = files::holdFolder(path, error);
    const bool empty = held != nullptr && held->list(error).empty() && !error;
    if (!empty) {
        logPrint("ERROR: the download folder was not empty when it was made; no update is made\n");
        removeDownloadFolder();
        return false;
    }
    return true;
}

bool removeDownloadFolder() {
    const std::string folder = downloadFolder();
    const PathKind kind = pathKind(folder);
    if (kind == PathKind::Missing) return true;
    // What a link points at is not ours to empty.
    if (kind != PathKind::Folder) return false;
    // The line names the command this removal once was, as it always did.
    char command[2000];
    formatBounded(command, sizeof command, "rmdir /s /q \"%s/\"", folder.c_str());
    logPrint("INFO: execute removeDir: %s\n", command);
    // Through the file layer, not rmdir /s: no link below the folder is
    // followed, nor does a stop, which ends every command, cut it.
    return removeBuildFolder(folder);
}

bool removeBuildFolder(const std::string& folder) {
    const PathKind kind = pathKind(folder);
    if (kind == PathKind::Missing) return true;
    if (kind != PathKind::Folder) return false;
    // Tens of thousands of entries take seconds: a stop sees them go, and a
    // shutdown, which leaves no seconds to spare, is not held up by them.
    size_t removed = 0;
    files::removeTree(files::Path::fromUtf8(folder), [&removed] {
        if (++removed % kRemovalReportEntries == 0) {
            reportStopProgress();
            reachedUpdateStep("removal-step");
        }
        return !shutdownUnderWay();
    });
    return pathKind(folder) == PathKind::Missing;
}

std::string newUpdateId(const std::string& version) {
    // Unique enough to tell two attempts apart, even at the same version:
    // the clock and a random value.
    std::random_device device;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    char text[64];
    formatBounded(text, sizeof text, "%llx-%08x%08x",
                  static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
                  static_cast<unsigned>(device()), static_cast<unsigned>(device()));
    std::string id = version;
    id.push_back('@');
    id.append(text);
    return id;
}
