// Windows half of the runner: the C runtime's system and _popen, which run
// the text as "%COMSPEC% /c <text>" (cmd.exe when COMSPEC is unset).
#include <cstdio>
#include <cstdlib>

#include "command_runner.h"

struct CommandPipe {
    FILE* stream;
};

int32_t runCommand(const char* text) { return std::system(text); }

CommandPipe* openCommandPipe(const char* text) {
    // Text mode: CR LF from the command arrives as LF.
    FILE* stream = _popen(text, "rt");
    if (stream == nullptr) return nullptr;
    return new CommandPipe{stream};
}

bool readPipeLine(CommandPipe* pipe, char* buffer, size_t capacity) {
    return std::fgets(buffer, static_cast<int>(capacity), pipe->stream) != nullptr;
}

int32_t closeCommandPipe(CommandPipe* pipe) {
    const int status = _pclose(pipe->stream);
    delete pipe;
    return status;
}
