// Linux stand-in for the Windows runner: the text runs as
// "$COMSPEC /c <text>", or as "cmd.exe /c <text>" with cmd.exe looked up in
// the current folder and then along PATH. Each command runs in a process
// group of its own, which stands for its Windows job: a stop ends the whole
// group, and whatever of it is left when the interpreter ends goes with it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_runner.h"
#include "program_search_posix.h"
#include "running_commands.h"

extern char** environ;

struct CommandPipe {
    FILE* stream;
    pid_t child;
};

namespace {

// The process group of each command under way, which a stop ends.
RunningCommands<pid_t> running;

bool isExecutable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

std::string findInterpreter() {
    const char* comspec = std::getenv("COMSPEC");
    if (comspec != nullptr && isExecutable(comspec)) return comspec;
    if (isExecutable("./cmd.exe")) return "./cmd.exe";
    return findProgramOnPath("cmd.exe");
}

// Starts "<interpreter> /c <text>" in a process group of its own, its
// standard input on /dev/null (a prompt meets end-of-file, not a wait);
// with outFd >= 0 its standard output goes there. Returns the child's pid,
// or -1 when nothing could be started or commands are cancelled.
pid_t spawnInterpreter(const char* text, int outFd) {
    const std::string interpreter = findInterpreter();
    if (interpreter.empty()) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    char* argv[] = {const_cast<char*>(interpreter.c_str()), const_cast<char*>("/c"), const_cast<char*>(text), nullptr};
    // Nothing is held while the child is made: a stop neither waits for a
    // start nor misses its command (RunningCommands::add).
    pid_t child = -1;
    bool started =
        !running.cancelled() && posix_spawn(&child, interpreter.c_str(), &actions, &attributes, argv, environ) == 0;
    if (started && !running.add(child)) {
        // A stop came meanwhile: the group goes, and the child is reaped.
        kill(-child, SIGKILL);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        started = false;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return started ? child : -1;
}

// Waits for the interpreter, ends what is left of its group, and gives its
// exit code; -1 when it was ended by a signal or a stop came meanwhile.
int32_t waitExitCode(pid_t child) {
    // Seen ended but not yet reaped, so that its id (the group's) cannot
    // be taken by another process before the group is ended.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) break;
    }
    kill(-child, SIGKILL);
    const bool stopped = running.finished(child);
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped < 0 || stopped) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void cancelCommands() {
    running.cancel([](pid_t group) { kill(-group, SIGKILL); });
}

bool commandsCancelled() { return running.cancelled(); }

void allowCommands() { running.allow(); }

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
    return readTextLine(pipe->stream, buffer, capacity);
}

size_t readPipeBytes(CommandPipe* pipe, char* buffer, size_t capacity) {
    // What has come, not a full buffer: the caller records and reports as
    // the bytes arrive. The stream's own buffer is never used for it.
    for (;;) {
        const ssize_t got = read(fileno(pipe->stream), buffer, capacity);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return 0;
    }
}

int32_t closeCommandPipe(CommandPipe* pipe) {
    // Closing first lets a command that still writes meet a broken pipe.
    std::fclose(pipe->stream);
    const int32_t status = waitExitCode(pipe->child);
    delete pipe;
    return status;
}
