// Linux stand-in for the runtime's system and _popen: the text runs as
// "$COMSPEC /c <text>", or as "cmd.exe /c <text>" with cmd.exe looked up in
// the current folder and then along PATH, as the Windows runtime does.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command_runner.h"

extern char** environ;

struct CommandPipe {
    FILE* stream;
    pid_t child;
};

namespace {

bool isExecutable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

std::string findInterpreter() {
    const char* comspec = std::getenv("COMSPEC");
    if (comspec != nullptr && isExecutable(comspec)) return comspec;
    if (isExecutable("./cmd.exe")) return "./cmd.exe";
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/cmd.exe";
            if (isExecutable(candidate)) return candidate;
        }
        start = end + 1;
    }
    return {};
}

// Starts "<interpreter> /c <text>"; with outFd >= 0 its standard output goes
// there. Returns the child's pid, or -1 when nothing could be started.
pid_t spawnInterpreter(const char* text, int outFd) {
    const std::string interpreter = findInterpreter();
    if (interpreter.empty()) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(interpreter.c_str()), const_cast<char*>("/c"), const_cast<char*>(text),
                    nullptr};
    pid_t child = -1;
    const int rc = posix_spawn(&child, interpreter.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? child : -1;
}

int32_t waitExitCode(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int32_t runCommand(const char* text) {
    std::fflush(nullptr);
    const pid_t child = spawnInterpreter(text, -1);
    if (child < 0) return -1;
    return waitExitCode(child);
}

CommandPipe* openCommandPipe(const char* text) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    std::fflush(nullptr);
    const pid_t child = spawnInterpreter(text, fds[1]);
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        return nullptr;
    }
    FILE* stream = fdopen(fds[0], "r");
    if (stream == nullptr) {
        close(fds[0]);
        waitExitCode(child);
        return nullptr;
    }
    return new CommandPipe{stream, child};
}

bool readPipeLine(CommandPipe* pipe, char* buffer, size_t capacity) {
    if (capacity == 0) return false;
    size_t stored = 0;
    while (stored + 1 < capacity) {
        int c = std::getc(pipe->stream);
        if (c == EOF) break;
        // Text mode as on Windows: CR LF arrives as LF.
        if (c == '\r') {
            const int next = std::getc(pipe->stream);
            if (next == '\n') {
                c = '\n';
            } else if (next != EOF) {
                std::ungetc(next, pipe->stream);
            }
        }
        buffer[stored++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (stored == 0) return false;
    buffer[stored] = '\0';
    return true;
}

int32_t closeCommandPipe(CommandPipe* pipe) {
    // Closing first lets a command that still writes meet a broken pipe.
    std::fclose(pipe->stream);
    const int32_t status = waitExitCode(pipe->child);
    delete pipe;
    return status;
}
