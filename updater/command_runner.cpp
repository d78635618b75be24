#include "command_runner.h"

#include "log.h"

int32_t makeDir(const char* folderArgument) {
    char command[2000];
    formatBounded(command, sizeof command, "mkdir %s", folderArgument);
    return runCommand(command);
}

int32_t removeDir(const char* folder) {
    char command[2000];
    formatBounded(command, sizeof command, "rmdir /s /q \"%s\"", folder);
    logPrint("INFO: execute removeDir: %s\n", command);
    return runCommand(command);
}

int32_t killProcess(const char* imageName) {
    char command[200];
    formatBounded(command, sizeof command, "taskkill /f /t /im \"%s\"", imageName);
    return runCommand(command);
}

int32_t downloadPackage(const char* url, const char* folder) {
    logPrint("INFO: download Started\n");
    char command[2000];
    // --fail: an error page never becomes the package. --globoff: the URL is
    // taken as given, brackets included. A download that stalls for a minute
    // is given up.
    formatBounded(command, sizeof command,
                  "curl \"%s\" --output \"%s/OvDodedaDadorodu.zip\""
                  " --fail --globoff --connect-timeout 10 --speed-limit 1 --speed-time 60",
                  url, folder);
    const int32_t status = runCommand(command);
    logPrint("INFO: download Finished\n");
    return status;
}

int32_t unzipPackage(const char* clientFolder) {
    logPrint("INFO: unzip Started\n");
    char command[2000];
    // No option that lets entries leave the folder: tar then refuses ".."
    // and strips a leading "/".
    formatBounded(command, sizeof command, "tar -xf \"%s/tmp/OvDodedaDadorodu.zip\" -C \"%s\"", clientFolder,
                  clientFolder);
    const int32_t status = runCommand(command);
    logPrint("INFO: unzip Finished\n");
    return status;
}
