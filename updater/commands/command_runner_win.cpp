// Windows half of the runner. The runtime's system and _popen are no tools
// for a service: in a program without a console _popen may hang, every
// interpreter gets a hidden console of its own whose input a prompt would
// wait on for ever, the machine's AutoRun command runs first, and every
// inheritable handle of the service (the log's among them) goes to every
// command. So the interpreter is started here by hand:
//   "<COMSPEC, else the system's cmd.exe>" /d /s /c "<text>"
// with standard input and error on the NUL device, standard output on NUL
// or on the pipe that openCommandPipe reads, no window, only those handles
// inherited, and each command in a kill-on-close job of its own, so that
// its whole tree (curl, tar) ends with it, with a stop and with the service.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "command_runner.h"
#include "child_process_win.h"
#include "running_commands.h"

struct CommandPipe {
    FILE* stream;
    HANDLE process;
    HANDLE job;
};

namespace {

// The job of each command under way, which a stop ends.
RunningCommands<HANDLE> running;

// The exit code that a stop gives the processes of a job it ends.
constexpr UINT kCancelledExitCode = 1;
// How long a command that was never resumed is waited for once ended.
constexpr DWORD kEndWaitMilliseconds = 5000;

std::wstring widen(const char* text) {
    // The service's texts are UTF-8 (the product root, the records' names):
    // the ANSI code page would name other folders for characters outside
    // it.
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (size <= 0) return {};
    std::wstring result(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, result.data(), size);
    result.resize(static_cast<size_t>(size - 1));
    return result;
}

bool isFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// COMSPEC when it names a file; else cmd.exe of the system folder, never
// one found in the current folder or along PATH.
std::wstring findInterpreter() {
    wchar_t comspec[MAX_PATH + 1];
    const DWORD length = GetEnvironmentVariableW(L"COMSPEC", comspec, MAX_PATH + 1);
    if (length > 0 && length <= MAX_PATH && isFile(comspec)) return comspec;
    wchar_t system[MAX_PATH + 1];
    const UINT systemLength = GetSystemDirectoryW(system, MAX_PATH + 1);
    if (systemLength == 0 || systemLength > MAX_PATH) return {};
    std::wstring cmd = std::wstring(system, systemLength) + L"\\cmd.exe";
    return isFile(cmd) ? cmd : std::wstring();
}

HANDLE openNul(bool inheritable) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, inheritable ? TRUE : FALSE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                             OPEN_EXISTING, 0, nullptr);
    return nul == INVALID_HANDLE_VALUE ? nullptr : nul;
}

struct Started {
    HANDLE process = nullptr;
    HANDLE job = nullptr;
};

// Starts the interpreter on the text with its standard output on `output`
// (inheritable; NUL when null). Nothing is started, and false comes back,
// when commands are cancelled or the process cannot be put into its job:
// a command outside a job would be out of a stop's reach.
bool startInterpreter(const char* text, HANDLE output, Started* started) {
    const std::wstring interpreter = findInterpreter();
    if (interpreter.empty()) return false;
    // /d: no AutoRun command; /s /c "...": the text between the outer
    // quotes is taken as it stands.
    std::wstring commandLine = L"\"" + interpreter + L"\" /d /s /c \"" + widen(text) + L"\"";

    HANDLE nul = openNul(true);
    if (nul == nullptr) return false;

    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof process);
    HANDLE job = nullptr;
    // Nothing is held while the system is called: a stop neither waits for
    // a start nor misses its command (RunningCommands::add).
    bool ok = !running.cancelled();
    if (ok) {
        job = makeKillOnCloseJob();
        ok = job != nullptr;
    }
    // In its job from its creation, and only these handles reach it,
    // whatever else is inheritable. Created suspended: "The primary thread
    // of the new process is created in a suspended state, and does not run
    // until the ResumeThread function is called." So a stop that comes
    // before it is on record keeps it from ever running.
    if (ok) {
        ChildStartup startup(job, nul, output != nullptr ? output : nul, nul);
        ok = startup.ready() && CreateProcessW(interpreter.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                               CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                                               nullptr, nullptr, startup.startup(), &process) != FALSE;
    }
    if (ok && !running.add(job)) {
        // A stop came meanwhile: it never runs. "TerminateProcess is
        // asynchronous": its end is waited for.
        TerminateProcess(process.hProcess, kCancelledExitCode);
        WaitForSingleObject(process.hProcess, kEndWaitMilliseconds);
        ok = false;
    }
    if (ok && ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
        // A command that never runs would hold the cycle for ever.
        running.finished(job);
        TerminateJobObject(job, kCancelledExitCode);
        WaitForSingleObject(process.hProcess, kEndWaitMilliseconds);
        ok = false;
    }
    if (process.hThread != nullptr) CloseHandle(process.hThread);
    if (ok) {
        started->process = process.hProcess;
        started->job = job;
    } else {
        if (process.hProcess != nullptr) CloseHandle(process.hProcess);
        if (job != nullptr) CloseHandle(job);
    }
    CloseHandle(nul);
    return ok;
}

// Waits for the interpreter and gives its exit code; closing the job then
// ends whatever of its tree is left. -1 when the end cannot be observed or
// a stop came meanwhile.
int32_t finish(const Started& started) {
    DWORD code = 0;
    const bool ended = WaitForSingleObject(started.process, INFINITE) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(started.process, &code) != FALSE;
    const bool stopped = running.finished(started.job);
    CloseHandle(started.job);
    CloseHandle(started.process);
    if (!ended || stopped) return -1;
    return static_cast<int32_t>(code);
}

}  // namespace

void cancelCommands() {
    running.cancel([](HANDLE job) { TerminateJobObject(job, kCancelledExitCode); });
}

bool commandsCancelled() { return running.cancelled(); }

void allowCommands() { running.allow(); }

int32_t runCommand(const char* text) {
    Started started;
    if (!startInterpreter(text, nullptr, &started)) return -1;
    return finish(started);
}

CommandPipe* openCommandPipe(const char* text) {
    // The read end stays the service's; the write end goes to the command
    // alone (the handle list), and our copy is closed once it has it, so
    // that the reader sees the end when the command's tree has gone.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &attributes, 0)) return nullptr;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    Started started;
    const bool ok = startInterpreter(text, writeEnd, &started);
    CloseHandle(writeEnd);
    if (!ok) {
        CloseHandle(readEnd);
        return nullptr;
    }
    // Read as bytes, not in text mode, where "CTRL+Z is interpreted as an
    // end-of-file character on input": a 0x1A in a reply would cut it. CR
    // LF still arrives as LF (readTextLine).
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(readEnd), _O_RDONLY | _O_BINARY);
    FILE* stream = fd >= 0 ? _fdopen(fd, "rb") : nullptr;
    if (stream == nullptr) {
        if (fd >= 0) {
            _close(fd);
        } else {
            CloseHandle(readEnd);
        }
        TerminateJobObject(started.job, kCancelledExitCode);
        finish(started);
        return nullptr;
    }
    return new CommandPipe{stream, started.process, started.job};
}

bool readPipeLine(CommandPipe* pipe, char* buffer, size_t capacity) {
    return readTextLine(pipe->stream, buffer, capacity);
}

size_t readPipeBytes(CommandPipe* pipe, char* buffer, size_t capacity) {
    // What has come, not a full buffer (ReadFile on a pipe): the caller
    // records and reports as the bytes arrive.
    const unsigned chunk = capacity > 0x10000000 ? 0x10000000u : static_cast<unsigned>(capacity);
    const int got = _read(_fileno(pipe->stream), buffer, chunk);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

int32_t closeCommandPipe(CommandPipe* pipe) {
    // Closing first lets a command that still writes meet a broken pipe.
    std::fclose(pipe->stream);
    const int32_t status = finish(Started{pipe->process, pipe->job});
    delete pipe;
    return status;
}
