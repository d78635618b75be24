// Linux stand-in for WinVerifyTrust and the signer's chain: Debian's
// `osslsigncode verify` on the same PE files, against the certificate file
// named by OV_CODE_SIGNING_CA_FILE (else the system's bundle), which stands
// for the machine's trusted roots. It checks the file's digest, the
// signature, the chain to a root of that file at the present time and the
// code-signing usage of the leaf. It runs as a child of its own with its
// arguments as given (no shell reads the package's names), no CRL fetched,
// and a bound on its time and output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "code_signature.h"
#include "command_runner.h"
#include "program_search_posix.h"

// POSIX leaves this declaration to the program. posix_spawn takes the environment explicitly, so
// passing this gives the child the same one as the service.
extern char** environ;

namespace {

// One deadline covers the whole reading of the output: each poll waits only for what is left of
// it, so a tool that trickles bytes cannot extend it.
constexpr int kVerifySeconds = 30;
// Output past this limit fails the run instead of being cut, since a verdict read from part of the
// text could miss a failure line.
constexpr size_t kOutputLimit = 256 * 1024;

// `exitCode` and `output` count only when `ran` is true; otherwise `failure` says why there is no
// verdict. With `ran` true, an `exitCode` of -1 means that a signal ended the child.
struct ToolRun {
    bool ran = false;
    int exitCode = -1;
    std::string output;
    std::string failure;
};

// Runs `args[0]`, which must be a path because posix_spawn does not search PATH, and gathers
// stdout and stderr through one pipe, in the order written.
ToolRun runTool(const std::vector<std::string>& args) {
    ToolRun run;
    if (commandsCancelled()) {
        run.failure = "the service is stopping";
        return run;
    }
    int fds[2];
    // Close-on-exec keeps both pipe ends out of other programs the service starts. The copies made
    // by dup2 below lack the flag, so the child keeps its stdout and stderr.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        run.failure = "no pipe";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go before reading starts: while it is open, read never reports
    // the end of the output and each run would last until the deadline.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        run.failure = "osslsigncode could not be started";
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kVerifySeconds);
    bool overrun = false;
    char buffer[4096];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            overrun = true;
            break;
        }
        pollfd waiting{fds[0], POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A timeout goes back to the deadline test above, which ends the loop.
        if (ready <= 0) continue;
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Tested before appending, so the buffer never exceeds the limit: 262144 bytes in total
        // pass, one more is an overrun.
        if (run.output.size() + static_cast<size_t>(got) > kOutputLimit) {
            overrun = true;
            break;
        }
        run.output.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    // Killed before the wait, which would otherwise last as long as the child does. The child is
    // not reaped yet, so its process id cannot have passed to another process.
    if (overrun) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (overrun) {
        run.failure = "osslsigncode took too long or wrote too much";
        return run;
    }
    run.ran = true;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string trimmed(const std::string& line) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    const size_t end = line.find_last_not_of(" \t\r");
    return line.substr(start, end - start + 1);
}

// `line` must start with `key`; callers test that with startsWith first, as substr throws when
// `line` is shorter than `key`.
std::string after(const std::string& line, const std::string& key) { return trimmed(line.substr(key.size())); }

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and O_NONBLOCK
// keeps it from hanging on a FIFO without a writer.
FileRead readFileBytes(const files::Path& path, uint64_t offset, void* buffer, size_t size) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return FileRead::failed;
    size_t done = 0;
    FileRead result = FileRead::read;
    while (done < size) {
        const ssize_t got =
            pread(fd, static_cast<char*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result = FileRead::failed;
            break;
        }
        // The file ends before `size` bytes: for 64 bytes asked of a 40-byte file, the first pread
        // gives 40 and the second 0.
        if (got == 0) {
            result = FileRead::tooShort;
            break;
        }
        done += static_cast<size_t>(got);
    }
    close(fd);
    return result;
}

// The state starts as invalid, so each early return below, such as for a missing tool, refuses the
// file instead of passing it off as unsigned.
CodeSignature readCodeSignature(const files::Path& path) {
    CodeSignature signature;
    const std::string tool = findProgramOnPath("osslsigncode");
    if (tool.empty()) {
        signature.reason = "osslsigncode is not installed";
        return signature;
    }
    const char* caFile = std::getenv("OV_CODE_SIGNING_CA_FILE");
    const std::string roots = caFile != nullptr && *caFile != '\0' ? caFile : "/etc/ssl/certs/ca-certificates.crt";
    const ToolRun run = runTool({tool, "verify", "-ignore-cdp", "-CAfile", roots, "-in", path.c_str()});
    if (!run.ran) {
        signature.reason = run.failure;
        return signature;
    }
    // The primary signature's signer is the first one listed.
    bool inSigner = false;
    bool noSignature = false;
    bool mismatch = false;
    // Counted rather than flagged, because a file can carry several signatures: one ok and one
    // failed is not valid.
    int verifiedOk = 0;
    int verifiedFailed = 0;
    std::string error;
    size_t start = 0;
    while (start < run.output.size()) {
        size_t end = run.output.find('\n', start);
        if (end == std::string::npos) end = run.output.size();
        const std::string line = trimmed(run.output.substr(start, end - start));
        start = end + 1;
        if (line == "No signature found") noSignature = true;
        if (line.find("MISMATCH") != std::string::npos) mismatch = true;
        // Once a subject is held, a later signer's heading turns this off, so its names cannot
        // replace or complete the first signer's.
        if (line == "Signer's certificate:") inSigner = signature.subject.empty();
        if (inSigner && startsWith(line, "Subject:") && signature.subject.empty())
            signature.subject = after(line, "Subject:");
        // The issuer line closes the block, so the Subject and Issuer lines of certificates listed
        // after it are passed over.
        if (inSigner && startsWith(line, "Issuer :") && signature.issuer.empty()) {
            signature.issuer = after(line, "Issuer :");
            inSigner = false;
        }
        if (error.empty() && startsWith(line, "Error: ")) error = after(line, "Error: ");
        if (error.empty() && startsWith(line, "Unsupported Signer's certificate purpose")) {
            error = "the certificate is not for code signing";
        }
        if (line == "Signature verification: ok") ++verifiedOk;
        if (line == "Signature verification: failed") ++verifiedFailed;
    }
    if (noSignature && run.exitCode != 0) {
        signature = CodeSignature{SignatureState::unsigned_, {}, {}, "not signed"};
        return signature;
    }
    // Exit status 0 alone is not enough: a verified signature must have been reported, none
    // failed, and both names found.
    if (run.exitCode == 0 && verifiedOk > 0 && verifiedFailed == 0 && !mismatch && !signature.subject.empty() &&
        !signature.issuer.empty()) {
        signature.state = SignatureState::valid;
        return signature;
    }
    signature.state = SignatureState::invalid;
    if (mismatch) {
        signature.reason = "the file was changed after it was signed";
    } else if (!error.empty()) {
        signature.reason = error;
    } else {
        signature.reason = "osslsigncode verify failed with exit status " + std::to_string(run.exitCode);
    }
    // Names of a signature that did not verify are dropped, so no caller can compare or pin them.
    signature.subject.clear();
    signature.issuer.clear();
    return signature;
}
