// The tools of the service's command lines, with Linux means. Messages and
// exit codes are those of the Windows tools, lines end in CR LF as theirs
// do. A Linux exit status keeps only 8 bits: the unknown command's 9009
// reaches a parent as 49.
//
// Image names: a process's image is the file it was started from, so a
// client that is a script (started through its "#!" line, where
// /proc/<pid>/exe is the interpreter) counts under the script's file name:
// when argv[1] or argv[2] names a file that begins with "#!", that file is
// the image. When WINCMD_IMAGE_ROOT is set, tasklist and taskkill see only
// processes whose image lies under that folder, so that tests on one
// machine do not see each other's clients.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "wincmd.h"

namespace fs = std::filesystem;

namespace wincmd {

namespace {

// Works byte by byte. The cast to unsigned char is needed because tolower is undefined for the
// negative values a plain char may have.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Only the argument is folded, so the name has to be given in lower case: "/FI" matches "/fi".
bool isOption(const std::string& arg, const char* name) { return lower(arg) == name; }

// Reads up to the end of the stream instead of asking for a size, which /proc files report as 0. A
// file that cannot be opened gives an empty string, and readProcess relies on that for processes
// that have just ended.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One process as it was when /proc was read; it may have ended since. For a script, imagePath is
// the script and not its interpreter, and rssKb stays 0 when the status has no VmRSS line.
struct ProcessInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string imagePath;
    long rssKb = 0;
};

// A file that cannot be read or has fewer than two bytes is no script.
bool startsWithShebang(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char head[2] = {0, 0};
    return in.read(head, 2) && head[0] == '#' && head[1] == '!';
}

// Fills info from /proc and returns false for a process that is gone, has ended without being
// reaped, or has no image. On false the fields may be partly set, so the caller must drop them.
bool readProcess(pid_t pid, ProcessInfo& info) {
    const std::string dir = "/proc/" + std::to_string(pid);
    info.pid = pid;

    const std::string stat = readWhole(dir + "/stat");
    // The command name may hold blanks and parentheses, so parsing starts after the last ")": "12
    // (a) b) S 7" gives state S and parent 7.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || state == 'Z') return false;
    info.parent = parent;

    // With ec, a link that cannot be read gives an empty path instead of an exception. Processes
    // may end at any point while they are being read.
    std::error_code ec;
    std::string exe = fs::read_symlink(dir + "/exe", ec).string();
    // Linux adds this to the link once the program file has been removed. Without the cut, a
    // running "/t/a.exe" would be named "a.exe (deleted)" and no longer be found.
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());

    std::vector<std::string> argv;
    const std::string cmdline = readWhole(dir + "/cmdline");
    // The arguments are separated by NUL bytes. Empty ones are kept, so that the positions used
    // below stay right.
    for (size_t start = 0; start < cmdline.size();) {
        size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        argv.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    const fs::path cwd = fs::read_symlink(dir + "/cwd", ec);
    // For a "#!" script the kernel starts the interpreter with the script as argv[1], or as
    // argv[2] when the "#!" line carries an argument of its own. Arguments that begin with "-" are
    // taken for options and passed over.
    for (size_t k = 1; k <= 2 && k < argv.size(); ++k) {
        if (argv[k].empty() || argv[k][0] == '-') continue;
        fs::path script = argv[k];
        // A relative name belongs to the current folder of that process, not to ours.
        if (script.is_relative()) script = cwd / script;
        if (startsWithShebang(script.string())) {
            // Works on the text alone: "/t/./a/../b.exe" becomes "/t/b.exe". The prefix test in
            // inImageRoot needs a path without such detours.
            exe = script.lexically_normal().string();
            break;
        }
    }
    if (exe.empty()) return false;  // a kernel thread, or gone
    info.imagePath = exe;

    std::istringstream status(readWhole(dir + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // 6 is the length of "VmRSS:"; atol skips the blanks that follow and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0) info.rssKb = std::atol(line.c_str() + 6);
    }
    return true;
}

// A snapshot: processes that end between the listing and the reading are left out. tasklist and
// taskkill each take one and work on that alone.
std::vector<ProcessInfo> allProcesses() {
    std::vector<ProcessInfo> list;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only folders whose names are all digits belong to processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        ProcessInfo info;
        if (readProcess(static_cast<pid_t>(std::atol(name.c_str())), info)) list.push_back(info);
    }
    return list;
}

std::string imageName(const ProcessInfo& info) { return fs::path(info.imagePath).filename().string(); }

// An unset or empty variable lets every process through.
bool inImageRoot(const ProcessInfo& info) {
    const char* root = std::getenv("WINCMD_IMAGE_ROOT");
    if (root == nullptr || *root == '\0') return true;
    std::string prefix = root;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    // The slash keeps sibling folders apart: the root "/tmp/a" must not take in "/tmp/ab/x.exe".
    prefix += '/';
    return info.imagePath.compare(0, prefix.size(), prefix) == 0;
}

// Processes whose image has this file name, compared as Windows does,
// without regard to case.
std::vector<ProcessInfo> processesNamed(const std::vector<ProcessInfo>& all, const std::string& name) {
    std::vector<ProcessInfo> found;
    for (const ProcessInfo& info : all) {
        if (inImageRoot(info) && lower(imageName(info)) == lower(name)) found.push_back(info);
    }
    return found;
}

// Commas go in from the right, so the positions still to come do not shift: 1234567 becomes
// "1234,567" and then "1,234,567". With up to three digits the start is 0 or less and nothing is
// added, which is why the counter is signed.
std::string withThousands(long value) {
    std::string digits = std::to_string(value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

// Returns the exit code, so that callers can end with it at once. The text goes to stderr and so
// stays out of a pipe into findstr.
int invalidOption(const char* tool, const std::string& arg) {
    std::fprintf(stderr, "ERROR: Invalid argument/option - '%s'.\r\nType \"%s /?\" for usage.\r\n", arg.c_str(), tool);
    return 1;
}

int tasklist(const std::vector<std::string>& args) {
    std::string format = "table";
    bool header = true;
    bool filtered = false;
    std::string wanted;
    for (size_t n = 1; n < args.size(); ++n) {
        // An option that lacks its value falls through to the invalid option branch.
        if (isOption(args[n], "/fi") && n + 1 < args.size()) {
            // "IMAGENAME eq <name>": the name may hold blanks.
            const std::string filter = args[++n];
            const size_t keyEnd = filter.find(' ');
            // In "IMAGENAME eq A b.exe" the first blank is at 9 and the second at 12; the name "A
            // b.exe" begins after that.
            const size_t opEnd = keyEnd == std::string::npos ? std::string::npos : filter.find(' ', keyEnd + 1);
            if (opEnd == std::string::npos || lower(filter.substr(0, keyEnd)) != "imagename" ||
                lower(filter.substr(keyEnd + 1, opEnd - keyEnd - 1)) != "eq") {
                std::fprintf(stderr, "ERROR: The search filter cannot be recognized.\r\n");
                return 1;
            }
            wanted = filter.substr(filter.find_first_not_of(' ', opEnd));
            filtered = true;
        } else if (isOption(args[n], "/fo") && n + 1 < args.size()) {
            format = lower(args[++n]);
            // n has already moved on, so the message names the refused value and not "/fo".
            if (format != "csv" && format != "table") return invalidOption("TASKLIST", args[n]);
        } else if (isOption(args[n], "/nh")) {
            header = false;
        } else {
            return invalidOption("TASKLIST", args[n]);
        }
    }
    const std::vector<ProcessInfo> all = allProcesses();
    std::vector<ProcessInfo> shown;
    if (filtered) {
        shown = processesNamed(all, wanted);
    } else {
        for (const ProcessInfo& info : all) {
            if (inImageRoot(info)) shown.push_back(info);
        }
    }
    if (shown.empty()) {
        // An empty list is no failure: the text goes to stdout and the code is 0. A caller has to
        // look at the output, or pipe it into findstr, to tell the cases apart.
        std::printf("INFO: No tasks are running which match the specified criteria.\r\n");
        return 0;
    }
    if (format == "csv") {
        if (header) std::printf("\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n");
        for (const ProcessInfo& info : shown) {
            std::printf("\"%s\",\"%d\",\"Console\",\"1\",\"%s K\"\r\n", imageName(info).c_str(), info.pid,
                        withThousands(info.rssKb).c_str());
        }
    } else {
        if (header) {
            std::printf("\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n");
            std::printf("========================= ======== ================ =========== ============\r\n");
        }
        for (const ProcessInfo& info : shown) {
            // The name is cut to 25 characters, so one of 26 loses its last and a search for the
            // full name fails here; the CSV form keeps it whole.
            std::printf("%-25.25s %8d %-16s %11d %10s K\r\n", imageName(info).c_str(), info.pid, "Console", 1,
                        withThousands(info.rssKb).c_str());
        }
    }
    return 0;
}

// Copies the lines of standard input that contain the text. The text is one plain string, blanks
// included, with no pattern characters. The code is 0 for a match, 1 for none and 2 when no text
// was given.
int findstr(const std::vector<std::string>& args) {
    bool ignoreCase = false;
    bool haveText = false;
    std::string text;
    for (size_t n = 1; n < args.size(); ++n) {
        const std::string option = lower(args[n]);
        if (option == "/i") {
            ignoreCase = true;
        } else if (option.rfind("/c:", 0) == 0) {
            // Taken from the argument as written, since option has been folded to lower case and
            // would spoil a search that minds case.
            text = args[n].substr(3);
            haveText = true;
        } else if (!haveText) {
            text = args[n];
            haveText = true;
        } else {
            return invalidOption("FINDSTR", args[n]);
        }
    }
    if (!haveText) {
        std::fprintf(stderr, "FINDSTR: Bad command line\r\n");
        return 2;
    }
    const std::string needle = ignoreCase ? lower(text) : text;
    bool found = false;
    std::string line;
    while (std::getline(std::cin, line)) {
        // getline reaches the end of input within a line only when that line has no "\n". A CR
        // stays part of the line, so "beta\r" needs just "\n", while a final "gamma" gets the full
        // CR LF.
        const bool hadEnd = !std::cin.eof();
        if ((ignoreCase ? lower(line) : line).find(needle) == std::string::npos) continue;
        found = true;
        std::cout << line << (hadEnd ? "\n" : "\r\n");
    }
    std::cout.flush();
    return found ? 0 : 1;
}

// Ends the processes that have one of the given image names, and with /t their descendants as
// well. A name without a process sets the code to 128 and the other names are still handled, so
// 128 does not mean that nothing was ended.
int taskkill(const std::vector<std::string>& args) {
    bool force = false;
    bool tree = false;
    std::vector<std::string> names;
    for (size_t n = 1; n < args.size(); ++n) {
        if (isOption(args[n], "/f")) {
            force = true;
        } else if (isOption(args[n], "/t")) {
            tree = true;
        } else if (isOption(args[n], "/im") && n + 1 < args.size()) {
            names.push_back(args[++n]);
        } else {
            return invalidOption("TASKKILL", args[n]);
        }
    }
    if (names.empty()) {
        std::fprintf(stderr, "ERROR: Invalid syntax. Neither /FI nor /PID nor /IM were specified.\r\n");
        return 1;
    }
    const std::vector<ProcessInfo> all = allProcesses();
    std::multimap<pid_t, pid_t> children;
    // Built from all processes and not just those in the image root, since a client's child may
    // run a program from anywhere. The root limits the targets, not their trees.
    for (const ProcessInfo& info : all) children.emplace(info.parent, info.pid);

    int code = 0;
    for (const std::string& name : names) {
        const std::vector<ProcessInfo> targets = processesNamed(all, name);
        if (targets.empty()) {
            std::fprintf(stderr, "ERROR: The process \"%s\" not found.\r\n", name.c_str());
            code = 128;
            continue;
        }
        for (const ProcessInfo& target : targets) {
            // The whole tree is gathered before anything ends, since an
            // ended parent's children move to another parent.
            std::vector<std::pair<pid_t, pid_t>> victims{{target.pid, target.parent}};
            // The list serves as its own queue: with 10 the parent of 11 and 12, and 11 the parent
            // of 13, it grows to 10, 11, 12, 13. It is walked by index because adding may move the
            // elements. Without /t it holds the target alone.
            for (size_t at = 0; tree && at < victims.size(); ++at) {
                auto range = children.equal_range(victims[at].first);
                for (auto it = range.first; it != range.second; ++it) victims.emplace_back(it->second, it->first);
            }
            for (const auto& [pid, parent] : victims) {
                // The interpreter may itself descend from the target; ending it here would leave
                // the rest of the list alive.
                if (pid == getpid()) continue;
                if (kill(pid, force ? SIGKILL : SIGTERM) != 0) continue;
                if (tree) {
                    std::printf("SUCCESS: The process with PID %d (child process of PID %d) has been terminated.\r\n",
                                pid, parent);
                } else {
                    std::printf("SUCCESS: The process \"%s\" with PID %d has been terminated.\r\n", name.c_str(), pid);
                }
            }
        }
    }
    return code;
}

int mkdirTool(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        std::fprintf(stderr, "The syntax of the command is incorrect.\r\n");
        return 1;
    }
    int code = 0;
    for (size_t n = 1; n < args.size(); ++n) {
        std::error_code ec;
        // symlink_status does not follow links, so a link that leads nowhere still counts as
        // existing.
        if (fs::exists(fs::symlink_status(args[n], ec))) {
            std::fprintf(stderr, "A subdirectory or file %s already exists.\r\n", args[n].c_str());
            code = 1;
            continue;
        }
        // Makes the missing parents too. A failure is noted in the code and the remaining folders
        // are still tried.
        fs::create_directories(args[n], ec);
        if (ec) {
            std::fprintf(stderr, "The system cannot find the path specified.\r\n");
            code = 1;
        }
    }
    return code;
}

// All arguments are read before the first folder is touched, so a bad switch removes nothing.
// Afterwards each folder is tried, and the code is that of the last failure.
int rmdirTool(const std::vector<std::string>& args) {
    bool recursive = false;
    std::vector<std::string> folders;
    for (size_t n = 1; n < args.size(); ++n) {
        if (isOption(args[n], "/s")) {
            recursive = true;
        } else if (isOption(args[n], "/q")) {
            // quiet: the only way this stand-in works
        } else if (!args[n].empty() && args[n][0] == '/' && args[n].size() == 2) {
            // Linux paths begin with "/" as well, so only a slash with a single character counts
            // as a switch: "/x" is refused, "/tmp" is a folder.
            std::fprintf(stderr, "Invalid switch - \"%s\".\r\n", args[n].substr(1).c_str());
            return 1;
        } else {
            folders.push_back(args[n]);
        }
    }
    if (folders.empty()) {
        std::fprintf(stderr, "The syntax of the command is incorrect.\r\n");
        return 1;
    }
    int code = 0;
    for (std::string folder : folders) {
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        std::error_code ec;
        // The slashes at the end had to go first: "link/" would be resolved to the folder behind
        // the link, while "link" is seen as the link itself and refused as no directory.
        const fs::file_status status = fs::symlink_status(folder, ec);
        if (!fs::exists(status)) {
            std::fprintf(stderr, "The system cannot find the file specified.\r\n");
            code = 2;
        } else if (!fs::is_directory(status)) {
            std::fprintf(stderr, "The directory name is invalid.\r\n");
            // A parent sees 267 as 11, since 256 is lost in the 8 bits.
            code = 267;
        } else if (recursive) {
            // Links inside the tree are removed as links; what they point to stays.
            fs::remove_all(folder, ec);
            if (ec) {
                std::fprintf(stderr, "Access is denied.\r\n");
                code = 5;
            }
        } else if (!fs::remove(folder, ec)) {
            std::fprintf(stderr, "The directory is not empty.\r\n");
            code = 145;
        }
    }
    return code;
}

int notRecognized(const std::string& name) {
    std::fprintf(stderr,
                 "'%s' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n",
                 name.c_str());
    return 9009;
}

// Replaces this process with the program found through PATH, so it returns only when exec failed.
// The error then gives the name from the command line and not that of the Linux program. The
// pointers in argv belong to args, which must outlive the call.
int execTool(const char* program, const std::vector<std::string>& args, const std::string& name) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Text still in stdio buffers would be lost when exec replaces the process.
    std::fflush(nullptr);
    execvp(program, argv.data());
    return notRecognized(name);
}

}  // namespace

// args must hold at least the name. Case and a final ".exe" are ignored for the choice, so
// "CURL.EXE" runs curl, but a name with a folder in front matches nothing. The tools get args
// unchanged and read their own from index 1.
int runTool(const std::vector<std::string>& args) {
    std::string name = lower(args[0]);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    if (name == "mkdir" || name == "md") return mkdirTool(args);
    if (name == "rmdir" || name == "rd") return rmdirTool(args);
    if (name == "tasklist") return tasklist(args);
    if (name == "findstr") return findstr(args);
    if (name == "taskkill") return taskkill(args);
    if (name == "curl") return execTool("curl", args, args[0]);
    // Windows' tar is bsdtar, which reads zip archives.
    if (name == "tar") return execTool("bsdtar", args, args[0]);
    return notRecognized(args[0]);
}

}  // namespace wincmd
