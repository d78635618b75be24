#pragma once
// The only two ways the service starts outside work: a command run to its
// end (runCommand) or a command whose standard output is read line by line
// (openCommandPipe / readPipeLine / closeCommandPipe). Both hand the text to
// the command interpreter after "/c" ("/d /s /c" on Windows), with standard
// input at its end at once, and each command's tree can be ended as a whole.
// The platform halves live in command_runner_win.cpp and
// command_runner_posix.cpp.
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct CommandPipe;

// Exit code of the interpreter, or -1 when none could be started.
int32_t runCommand(const char* text);
// Null when the pipe or the process could not be made.
CommandPipe* openCommandPipe(const char* text);
// fgets contract: false (buffer untouched) when nothing more was read.
bool readPipeLine(CommandPipe* pipe, char* buffer, size_t capacity);
// How readPipeLine reads a command's output on both platforms: up to
// capacity - 1 bytes, to and with a line feed, a CR LF taken as one LF (the
// texts are those of Windows' text mode, without its end at a 0x1A byte).
// The fgets contract: false (buffer untouched) when nothing more was read.
bool readTextLine(std::FILE* stream, char* buffer, size_t capacity);
// Up to `capacity` bytes of the command's output as they are (a package's
// body), as soon as some have come; 0 once the output has ended. Not mixed
// with readPipeLine on one pipe.
size_t readPipeBytes(CommandPipe* pipe, char* buffer, size_t capacity);
// Closes the stream first, then waits for the command; releases the pipe.
int32_t closeCommandPipe(CommandPipe* pipe);

// A stop or shutdown of the service: ends the running command's whole tree
// at once (its kill-on-close job on Windows, its process group on Linux),
// so that its runCommand or closeCommandPipe returns a failure status (-1),
// and from then on every command fails without starting: runCommand
// returns -1 and openCommandPipe null. Safe from any thread, the control
// handler's included; it waits for nothing.
void cancelCommands();
// True once cancelCommands was called (until allowCommands).
bool commandsCancelled();
// Lets commands run again: a service start (and tests) begin with it.
void allowCommands();

// Template operations of the update work.
int32_t makeDir(const char* folderArgument);  // argument inserted unchanged
int32_t removeDir(const char* folder);
int32_t killProcess(const char* imageName);
// Starts the package's download (null when it cannot start): curl writes
// the reply's body to its standard output, which the caller reads and
// stores itself, and the reply's headers to <folder>/headers.txt, which the
// caller judges. With fromByte > 0 it asks for the rest from that byte,
// sending the header lines of <folder>/request-headers.txt (the caller's
// If-Range). Writes "INFO: download Started"; the caller writes "INFO:
// download Finished" once it has closed the pipe. url: checked by the caller.
CommandPipe* downloadPackage(const char* url, const char* folder, uint64_t fromByte);
// Starts the download of one byte range of the package, as downloadPackage
// does (the body on standard output, the headers in <folder>/headers.txt):
// `count` bytes from `first`, or with `lastBytes` the file's last `count`
// bytes; with `ifRange` it sends <folder>/request-headers.txt. Writes no
// line; the caller writes one for all its ranges.
CommandPipe* downloadRange(const char* url, const char* folder, uint64_t first, uint64_t count, bool lastBytes,
                           bool ifRange);
// (The service unpacks the package itself: package_unpack.h.)
