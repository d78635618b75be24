#include "client_supervision.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "files.h"
#include "command_runner.h"
#include "log.h"
#include "product_config.h"
#include "session_launcher.h"
#include "tuning.h"

void ensureClientRunning() {
    const std::string executable = clientExePath();
    if (!fileExists(executable.c_str())) return;
    if (isProcessAlive(kClientImageName)) return;
    startClient();
}

void startClient() {
    // A stop cut the check short: nothing is known, and nothing starts.
    if (commandsCancelled()) return;
    const std::string executable = clientExePath();
    logPrint("INFO: start screen dadorodu\n");
    // The client gets no arguments: its command line is its quoted path.
    char commandLine[1000];
    formatBounded(commandLine, sizeof commandLine, "\"%s\"", executable.c_str());
    // In its own folder: started with none, it would work in the service's
    // (the system folder).
    startProcess(commandLine, clientFolder().c_str());
}

bool fileExists(const char* path) {
    // fopen shares the file with every other opener.
    if (FILE* file = files::openFile(files::Path::fromUtf8(path), "r")) {
        std::fclose(file);
        return true;
    }
    logPrint("INFO: Dodeda Dadorodu exe does not exist: %s\n", path);
    return false;
}

bool isProcessAlive(const char* imageName) {
    switch (readProcessList(imageName, true)) {
        case ProcessListAnswer::Listed: logPrint("INFO: screen Client is running\n"); return true;
        case ProcessListAnswer::NotListed: logPrint("INFO: screen Client is not running\n"); return false;
        case ProcessListAnswer::Unreadable: break;
    }
    return false;
}

ProcessListAnswer readProcessList(const char* imageName, bool logCommand) {
    char command[200];
    formatBounded(command, sizeof command, "tasklist /FI \"IMAGENAME eq %s\" /FO CSV | findstr \"%s\"", imageName,
                  imageName);
    if (logCommand) logPrint("INFO: check process is alive: %s\n", command);
    CommandPipe* pipe = openCommandPipe(command);
    if (pipe == nullptr) {
        // Nothing failed when a stop keeps commands from starting.
        if (!commandsCancelled()) logPrint("ERROR: could not open pipe for command: %s\n", command);
        return ProcessListAnswer::Unreadable;
    }
    // Two characters are enough to tell: the pipeline prints nothing when no
    // such process runs.
    char firstCharacters[3] = {};
    readPipeLine(pipe, firstCharacters, sizeof firstCharacters);
    closeCommandPipe(pipe);
    return firstCharacters[0] != '\0' ? ProcessListAnswer::Listed : ProcessListAnswer::NotListed;
}

bool waitUntilClientGone() {
    const auto start = std::chrono::steady_clock::now();
    const uint32_t limitMilliseconds = tuning().clientExitWaitMilliseconds;
    const auto limit = std::chrono::milliseconds(limitMilliseconds);
    const auto stillRunning = [limitMilliseconds] {
        logPrint("ERROR: the client is still running %u ms after it was killed\n",
                 static_cast<unsigned>(limitMilliseconds));
        return false;
    };
    switch (waitForStartedClientsToEnd(limitMilliseconds)) {
        case StartedClientsWait::Ended: break;
        case StartedClientsWait::StillRunning: return stillRunning();
        case StartedClientsWait::Stopped: return false;
    }
    bool toldAgain = false;
    for (;;) {
        // The wait belongs to the update, not to a cycle's supervision: no
        // log lines of the process check. A stop cuts the pipeline short, so
        // what it then shows tells nothing.
        const ProcessListAnswer answer = readProcessList(kClientImageName, false);
        if (commandsCancelled() || answer == ProcessListAnswer::Unreadable) return false;
        if (answer == ProcessListAnswer::NotListed) return true;
        if (std::chrono::steady_clock::now() - start >= limit) return stillRunning();
        // Still ending, or started again since it was killed: ended (again)
        // each time it shows, and the update goes on once it has gone.
        if (!toldAgain) logPrint("INFO: the client was started again during the update; ending it\n");
        toldAgain = true;
        killProcess(kClientImageName);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}
