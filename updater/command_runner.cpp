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

void downloadPackage(const char* url, const char* folder) {
    logPrint("INFO: download Started\n");
    char command[2000];
    formatBounded(command, sizeof command, "curl %s --output \"%s/OvDodedaDadorodu.zip\"", url, folder);
    runCommand(command);
    logPrint("INFO: download Finished\n");
}

void unzipPackage(const char* clientFolder) {
    logPrint("INFO: unzip Started\n");
    char command[2000];
    formatBounded(command, sizeof command, "tar -xf \"%s/tmp/OvDodedaDadorodu.zip\" -C \"%s\"", clientFolder,
                  clientFolder);
    runCommand(command);
    logPrint("INFO: unzip Finished\n");
}
