#include "update_procedure.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "command_runner.h"
#include "identifier_query.h"
#include "local_info.h"
#include "log.h"
#include "product_config.h"
#include "upgrade_query.h"

namespace {

// A redirection or an empty reply passes curl --fail as an empty file, and
// tar unpacks an empty file as an empty archive without complaint.
bool packageHasContent(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    const bool hasContent = std::fgetc(file) != EOF;
    std::fclose(file);
    return hasContent;
}

}  // namespace

bool versionsDiffer(const char* installed, const char* published) { return std::strcmp(installed, published) != 0; }

void runUpdate() {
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
    const std::string download = client + "/tmp";
    char quotedDownload[2000];
    char downloadWithSlash[2000];
    formatBounded(quotedDownload, sizeof quotedDownload, "\"%s\"", download.c_str());
    formatBounded(downloadWithSlash, sizeof downloadWithSlash, "%s/", download.c_str());

    // A failed step leaves config.txt as it was, so the next check tries
    // again.
    makeDir(quotedDownload);
    const int32_t downloadStatus = downloadPackage(response.url, download.c_str());
    if (downloadStatus != 0) {
        logPrint("ERROR: downloadPackage failed with exit status %d\n", static_cast<int>(downloadStatus));
        removeDir(downloadWithSlash);
        return;
    }
    if (!packageHasContent(download + "/OvDodedaDadorodu.zip")) {
        logPrint("ERROR: downloadPackage failed: the package is empty\n");
        removeDir(downloadWithSlash);
        return;
    }

    // The files of a running executable cannot be replaced: the client goes
    // before the unpacking, and the next cycle starts the new one.
    logPrint("INFO: kill existing process\n");
    killProcess(kClientImageName);

    const int32_t unzipStatus = unzipPackage(client.c_str());
    if (unzipStatus != 0) {
        logPrint("ERROR: unzipPackage failed with exit status %d\n", static_cast<int>(unzipStatus));
        removeDir(downloadWithSlash);
        return;
    }
    removeDir(downloadWithSlash);

    formatBounded(localInfo.version, sizeof localInfo.version, "%s", response.version);
    writeLocalInfo(localInfo);
}
