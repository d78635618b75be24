// wincmd /c <text>: splits the text as cmd.exe does and runs it. Every
// simple command runs in a child process of its own (as each side of a cmd
// pipeline does), so a tool that dies of a broken pipe ends alone. The exit
// code is that of the last command that ran.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <string>
#include <vector>

#include "wincmd.h"

// POSIX leaves the declaration of this array to the program. A null pointer ends it.
extern char** environ;

namespace wincmd {

namespace {

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower is undefined for negative values, which a plain char above
        // 0x7F can have.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Windows variable names are not case sensitive.
const char* findVariable(const std::string& name) {
    // An exact match wins over one that differs in case, since Linux can hold both PATH and Path.
    // The result points into the environment, so lookUp copies it.
    if (const char* exact = std::getenv(name.c_str())) return exact;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        if (eq == nullptr) continue;
        if (equalsIgnoreCase(std::string(*entry, static_cast<size_t>(eq - *entry)), name)) return eq + 1;
    }
    return nullptr;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    // For empty or all-blank text both ends meet, and the result is "".
    return text.substr(begin, end - begin);
}

// Reads a redirection's file name: a quoted or bare word.
std::string readTarget(const std::string& text, size_t& i) {
    while (i < text.size() && isBlank(text[i])) ++i;
    std::string target;
    // Quotes are dropped and may start in mid-word: a" b"c gives the name "a bc". On return, i
    // stands on the character that ended the word, which the parser still has to read.
    bool quoted = false;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            quoted = !quoted;
            ++i;
            continue;
        }
        if (!quoted && (isBlank(c) || c == '&' || c == '|' || c == '<' || c == '>')) break;
        target += c;
        ++i;
    }
    return target;
}

}  // namespace

namespace {

std::string upperCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// cmd.exe's dynamic variables, answered when the environment has no entry of
// the same name. The values are Linux's counterparts of cmd's.
bool dynamicVariable(const std::string& name, std::string& value) {
    const std::string key = upperCase(name);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    if (key == "CD" || key == "__CD__") {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) return false;
        value = cwd;
        if (key == "__CD__") value += '/';
    } else if (key == "__APPDIR__") {
        char self[4096];
        // readlink does not add a terminating null, so the length it returns is used to build the
        // string.
        const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        if (length < 0) return false;
        value.assign(self, static_cast<size_t>(length));
        // Keeps the final slash: "/opt/bin/wincmd" gives "/opt/bin/".
        value = value.substr(0, value.rfind('/') + 1);
    } else if (key == "DATE") {
        std::strftime(text, sizeof text, "%a %m/%d/%Y", &local);
        value = text;
    } else if (key == "TIME") {
        std::strftime(text, sizeof text, "%H:%M:%S.00", &local);
        value = text;
    } else if (key == "RANDOM") {
        value = std::to_string(std::rand() % 32768);
    } else if (key == "ERRORLEVEL") {
        // A constant is enough, because main expands the whole text once, before the first command
        // has run.
        value = "0";
    } else if (key == "CMDEXTVERSION") {
        value = "2";
    } else if (key == "CMDCMDLINE") {
        // Filled in by main ahead of the expansion; before that it is empty.
        value = commandLine;
    } else if (key == "HIGHESTNUMANODENUMBER") {
        value = "0";
    } else if (key == "FIRMWARE_TYPE") {
        value = "UEFI";
    } else {
        return false;
    }
    return true;
}

bool lookUp(const std::string& name, std::string& value) {
    // An empty name is what "%%" encloses. It counts as undefined, so both signs stay in the text.
    if (name.empty()) return false;
    // The environment comes first, so a variable that is really set hides the dynamic one of that
    // name.
    if (const char* found = findVariable(name)) {
        value = found;
        return true;
    }
    return dynamicVariable(name, value);
}

// %NAME:~start[,length]% (negative counts from the end, as cmd takes them)
// and %NAME:old=new% (case ignored; "*old" replaces up to the first "old").
bool applyModifier(const std::string& value, const std::string& modifier, std::string& out) {
    if (!modifier.empty() && modifier[0] == '~') {
        const long size = static_cast<long>(value.size());
        char* end = nullptr;
        // Without digits strtol gives 0 and leaves end where it started, so "~,3" means the first
        // three characters.
        long start = std::strtol(modifier.c_str() + 1, &end, 10);
        long length = size;
        if (*end == ',') length = std::strtol(end + 1, &end, 10);
        // Left-over text such as the "x" in "~1x" makes the modifier invalid, and the reference
        // then stays as written.
        if (*end != '\0') return false;
        // Both numbers are brought into range before substr. For "abcdef", "~-3,2" starts at 6 - 3
        // = 3 and gives "de"; "~1,-2" has length 6 - 1 - 2 = 3 and gives "bcd".
        if (start < 0) start = std::max(0L, size + start);
        start = std::min(start, size);
        if (length < 0) length = std::max(0L, size - start + length);
        length = std::min(length, size - start);
        out = value.substr(static_cast<size_t>(start), static_cast<size_t>(length));
        return true;
    }
    const size_t eq = modifier.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    std::string from = modifier.substr(0, eq);
    const std::string to = modifier.substr(eq + 1);
    const bool toFirst = from[0] == '*';
    if (toFirst) from.erase(0, 1);
    // An empty search text would match at each position without moving on, and the loop below
    // would not end.
    if (from.empty()) return false;
    // Upper-casing works character by character and keeps the length, so a position found in
    // upperValue is valid in value too.
    const std::string upperValue = upperCase(value);
    const std::string upperFrom = upperCase(from);
    out.clear();
    size_t at = 0;
    while (true) {
        const size_t hit = upperValue.find(upperFrom, at);
        if (hit == std::string::npos) break;
        // With "aXbXc", "x=-" gives "a-b-c", while "*x=-" drops the text before the first match
        // and gives "-bXc". The search goes on behind the match in the original value, so inserted
        // text is not searched again.
        out += toFirst ? to : value.substr(at, hit - at) + to;
        at = hit + from.size();
        if (toFirst) break;
    }
    out += value.substr(at);
    return true;
}

}  // namespace

// main must set this before it calls expandVariables, because %CMDCMDLINE% is answered from it.
std::string commandLine;

std::string expandVariables(const std::string& text) {
    // Command-line mode (/c): a defined name is replaced, inside double
    // quotes too; an undefined one stays as written and the scan goes on
    // from its second "%".
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '%') {
            const size_t close = text.find('%', i + 1);
            if (close != std::string::npos) {
                const std::string enclosed = text.substr(i + 1, close - i - 1);
                std::string value;
                // The whole enclosed text is tried before it is split at the colon, since a name
                // such as "=C:" contains one itself.
                bool expanded = lookUp(enclosed, value);
                const size_t colon = enclosed.find(':');
                if (!expanded && colon != std::string::npos && lookUp(enclosed.substr(0, colon), value)) {
                    std::string modified;
                    expanded = applyModifier(value, enclosed.substr(colon + 1), modified);
                    value = modified;
                }
                if (expanded) {
                    out += value;
                    // Scanning resumes behind the reference, so a "%" inside the inserted value is
                    // not expanded.
                    i = close + 1;
                    continue;
                }
            }
        }
        // Just one character is copied, even for an unresolved "%". In "%AB%CD%" with AB
        // undefined, "%AB" is copied and the next "%" then opens %CD%.
        out += text[i++];
    }
    return out;
}

// Stops at the first error. Pipelines read before it may already be in the result, so a caller has
// to check error before running them.
ParseResult parseCommandText(const std::string& text) {
    ParseResult result;
    Pipeline pipeline;
    SimpleCommand command;
    bool quoted = false;

    // Ends the simple command under way; an empty one before an operator is
    // the syntax error cmd reports.
    auto endCommand = [&](const char* op) -> bool {
        command.text = trim(command.text);
        // A command made of redirections alone is valid; it has no text but still opens its files.
        if (command.text.empty() && command.redirects.empty()) {
            result.error = std::string(op) + " was unexpected at this time.";
            return false;
        }
        pipeline.commands.push_back(command);
        command = SimpleCommand{};
        return true;
    };

    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            quoted = !quoted;
            // Quotes stay in the command text, because splitArguments needs them later to find the
            // argument boundaries.
            command.text += c;
            continue;
        }
        if (quoted) {
            command.text += c;
            continue;
        }
        // Outside quotes a caret is dropped and the next character loses its meaning: a^&b is one
        // command with the text "a&b". A caret at the very end just disappears.
        if (c == '^') {
            if (i + 1 < text.size()) command.text += text[++i];
            continue;
        }
        if (c == '|' || c == '&') {
            const bool doubled = i + 1 < text.size() && text[i + 1] == c;
            const char* op = c == '|' ? (doubled ? "||" : "|") : (doubled ? "&&" : "&");
            if (!endCommand(op)) return result;
            if (doubled) ++i;
            if (c == '|' && !doubled) continue;  // the pipeline goes on
            result.pipelines.push_back(pipeline);
            pipeline = Pipeline{};
            // The joint belongs to the pipeline that follows the operator and tells how it depends
            // on the result before it. For "a | b && c", the commands a and b share a pipeline,
            // and c starts one marked IfSucceeded.
            pipeline.joint = c == '|' ? Joint::IfFailed : (doubled ? Joint::IfSucceeded : Joint::Always);
            continue;
        }
        if (c == '>' || c == '<') {
            Redirect redirect;
            redirect.input = c == '<';
            redirect.fd = redirect.input ? 0 : 1;
            // "2>" names the descriptor when the digit stands alone.
            const std::string& t = command.text;
            // "echo hi 2>x" redirects descriptor 2 and leaves "echo hi "; in "echo hi2>x" the
            // digit belongs to the word, and standard output is redirected.
            if (!t.empty() && (t.back() == '1' || t.back() == '2') && (t.size() == 1 || isBlank(t[t.size() - 2]))) {
                redirect.fd = t.back() - '0';
                command.text.pop_back();
            }
            if (!redirect.input && i + 1 < text.size() && text[i + 1] == '>') {
                redirect.append = true;
                ++i;
            }
            // Moves i behind the operator, so for "2>&1" it stands on "&" and the digit is next.
            ++i;
            if (i + 1 < text.size() && text[i] == '&' && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
                redirect.dupFrom = text[i + 1] - '0';
                i += 2;
            } else {
                redirect.target = readTarget(text, i);
                if (redirect.target.empty()) {
                    result.error = "The syntax of the command is incorrect.";
                    return result;
                }
            }
            command.redirects.push_back(redirect);
            // i already stands on the first unread character, and without this step the loop would
            // skip it.
            --i;  // the loop's step
            continue;
        }
        command.text += c;
    }
    command.text = trim(command.text);
    if (!command.text.empty() || !command.redirects.empty()) {
        pipeline.commands.push_back(command);
    } else if (!pipeline.commands.empty() || pipeline.joint == Joint::IfSucceeded ||
               pipeline.joint == Joint::IfFailed) {
        // A trailing "|", "&&" or "||" lacks its right side; a trailing "&" is fine.
        result.error = "The syntax of the command is incorrect.";
        return result;
    }
    // Empty text, or text that ends in a single "&", leaves an empty pipeline here, which is not
    // added.
    if (!pipeline.commands.empty()) result.pipelines.push_back(pipeline);
    return result;
}

std::vector<std::string> splitArguments(const std::string& text) {
    std::vector<std::string> args;
    size_t i = 0;
    while (true) {
        while (i < text.size() && isBlank(text[i])) ++i;
        if (i >= text.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < text.size() && (quoted || !isBlank(text[i]))) {
            if (text[i] == '\\') {
                size_t slashes = 0;
                while (i < text.size() && text[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                // Backslashes are special only before a quote. Two and a quote give one backslash,
                // and the quote then opens or closes as usual; one and a quote give a literal
                // quote. In C:\dir they stay as they are.
                if (i < text.size() && text[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (text[i] == '"') {
                // "" inside a quoted argument is a literal quote.
                if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += text[i++];
        }
        // An argument written as "" is added too, as an empty string.
        args.push_back(arg);
    }
    return args;
}

namespace {

bool applyRedirect(const Redirect& redirect) {
    if (redirect.dupFrom >= 0) return dup2(redirect.dupFrom, redirect.fd) >= 0;
    std::string path = redirect.target;
    // The Windows null device has no file of that name here, so it is mapped to its Linux
    // counterpart.
    if (equalsIgnoreCase(path, "nul")) path = "/dev/null";
    const int flags = redirect.input ? O_RDONLY : (O_WRONLY | O_CREAT | (redirect.append ? O_APPEND : O_TRUNC));
    const int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "The system cannot find the path specified.\r\n");
        return false;
    }
    const bool ok = dup2(fd, redirect.fd) >= 0;
    close(fd);
    return ok;
}

int waitFor(pid_t child) {
    int status = 0;
    // A signal can interrupt the wait; it is then repeated, as giving up would lose the child's
    // exit code.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A tool ended by a signal (a broken pipe, a kill) fails.
    return 1;
}

int runPipeline(const Pipeline& pipeline) {
    std::vector<pid_t> children;
    // The read end of the pipe from the previous command, or -1 for the first one.
    int inputFd = -1;
    for (size_t n = 0; n < pipeline.commands.size(); ++n) {
        const bool last = n + 1 == pipeline.commands.size();
        int fds[2] = {-1, -1};
        if (!last && pipe(fds) != 0) {
            std::perror("pipe");
            break;
        }
        // The child gets a copy of unwritten stdio buffers. Without this flush, the same text
        // could be printed by both processes.
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            if (inputFd >= 0) {
                dup2(inputFd, STDIN_FILENO);
                close(inputFd);
            }
            // The child also closes its copy of the read end. If it kept that open, the pipe would
            // still have a reader after the next command had ended, and a writing tool would not
            // notice the break.
            if (!last) {
                dup2(fds[1], STDOUT_FILENO);
                close(fds[0]);
                close(fds[1]);
            }
            const SimpleCommand& command = pipeline.commands[n];
            // Redirections come after the pipe ends and so override them, and they apply from left
            // to right: ">out 2>&1" sends both streams to the file, while "2>&1 >out" leaves
            // errors on the earlier output.
            for (const Redirect& redirect : command.redirects) {
                if (!applyRedirect(redirect)) _exit(1);
            }
            const std::vector<std::string> args = splitArguments(command.text);
            const int code = args.empty() ? 0 : runTool(args);
            // _exit does not write out stdio buffers, so the tool's output would be lost without
            // this.
            std::fflush(nullptr);
            _exit(code);
        }
        if (inputFd >= 0) close(inputFd);
        if (!last) {
            // While the parent holds the write end, the next command does not see the end of its
            // input.
            close(fds[1]);
            inputFd = fds[0];
        }
        if (child < 0) {
            std::perror("fork");
            break;
        }
        children.push_back(child);
    }
    if (inputFd >= 0) close(inputFd);
    // Stays 1 when a pipe or fork failed, because the last command was then not started and no
    // child matches it below.
    int code = 1;
    // Waiting begins after the commands are started. Waiting for a writer before its reader exists
    // could hang on a full pipe.
    for (size_t n = 0; n < children.size(); ++n) {
        const int childCode = waitFor(children[n]);
        if (n + 1 == pipeline.commands.size()) code = childCode;
    }
    return code;
}

}  // namespace

}  // namespace wincmd

int main(int argc, char** argv) {
    // Tools started from here see a broken pipe as cmd's children do.
    std::signal(SIGPIPE, SIG_DFL);
    if (argc < 2 || !(std::strcmp(argv[1], "/c") == 0 || std::strcmp(argv[1], "/C") == 0)) {
        std::fprintf(stderr, "usage: wincmd /c <command text>\n");
        return 1;
    }
    // cmd.exe takes the rest of its command line as the text.
    std::string text;
    for (int n = 2; n < argc; ++n) {
        if (n > 2) text += ' ';
        text += argv[n];
    }
    wincmd::commandLine = std::string(argv[0]) + " /c " + text;
    // The process id is mixed in so that runs within the same second get different %RANDOM%
    // values.
    std::srand(static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(getpid()));
    // Variables are expanded before the text is split, so an "&" that comes from a value outside
    // quotes separates commands like a typed one.
    const wincmd::ParseResult parsed = wincmd::parseCommandText(wincmd::expandVariables(text));
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "%s\r\n", parsed.error.c_str());
        return 255;
    }
    int code = 0;
    for (const wincmd::Pipeline& pipeline : parsed.pipelines) {
        // A skipped pipeline leaves code as it was. In "a && b || c" a failing a skips b, and c
        // still sees the failure and runs. Text without commands ends with 0.
        if (pipeline.joint == wincmd::Joint::IfSucceeded && code != 0) continue;
        if (pipeline.joint == wincmd::Joint::IfFailed && code == 0) continue;
        code = wincmd::runPipeline(pipeline);
    }
    return code;
}
