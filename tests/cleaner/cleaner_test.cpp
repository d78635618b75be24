// OvCleaner run as a child process on real folder trees: a product root
// holding a copy of the tool in its own folder, a Windows folder and a
// profiles folder, with WINDIR, PUBLIC and APPDATA set per case.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Relative to the sandbox root, so it serves both for building the tree and for checking it
// afterwards. The tests write the part after "Windows" out again in the expected lines, because
// the tool joins that part to whatever WINDIR holds.
const std::string systemData = "Windows/SysWOW64/config/systemprofile/AppData/Roaming/Orvanta/Pendrel";
const std::string clientFolder = "Zintrex Orvanta/ZaDizariZoredezeDavadi";

// Joins plain text, so the profile may be relative to the sandbox or to the victim folder, and it
// must not end with a separator. "Users/demo" gives "Users/demo/AppData/Roaming/Orvanta/Pendrel".
std::string dataFolderOf(const std::string& profile) { return profile + "/AppData/Roaming/Orvanta/Pendrel"; }

struct ToolRun {
    // Stays -1 when the child could not be forked or waited for, or was ended by a signal, so a
    // check for 0 fails in those cases too.
    int status = -1;
    std::vector<std::string> lines;  // standard output, one entry a line
    std::string errors;              // standard error as it came
};

// A file that is absent or can't be opened gives an empty string rather than an error, so a child
// that failed before opening its output files shows up through its status.
std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh tree with the tool installed in "Zintrex Orvanta/OvCleaner/".
class Sandbox {
public:
    Sandbox() {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable string,
        // and it holds the real folder name only after the call.
        std::string pattern = (fs::temp_directory_path() / "ov-cleaner-XXXXXX").native();
        if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        root_ = pattern;
        // The tool is copied rather than run from the build folder so that the tree around it is
        // the sandbox. With an empty environment it still finds the client folder beside its own
        // folder, as a later test shows.
        tool_ = dir("Zintrex Orvanta/OvCleaner") / "OvCleaner";
        fs::copy_file(OV_CLEANER_EXE, tool_);
        dir("Zintrex Orvanta/OvDodedaDadoroduUpdater");
        // It is separate from the other folders so that a relative path used by mistake would land
        // below "run", where a test can plant something to notice it.
        dir("run");  // the child's current folder
    }
    ~Sandbox() {
        // The overload with an error code keeps the destructor from throwing. remove_all deletes
        // symbolic links as links, so a link into a Victim does not take the victim's files along.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // The argument must be relative, since joining an absolute path would discard the root. A
    // trailing separator survives the join, which the WINDIR and APPDATA cases depend on.
    std::string at(const std::string& relative) const { return (root_ / relative).native(); }
    // Follows links, so a dangling link counts as absent. Where a leftover link matters, the tests
    // ask symlink_status instead.
    bool has(const std::string& relative) const { return fs::exists(root_ / relative); }

    fs::path dir(const std::string& relative) const {
        fs::create_directories(root_ / relative);
        return root_ / relative;
    }
    fs::path file(const std::string& relative) const {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the path is returned. An existing file is overwritten.
        std::ofstream(path) << "data\n";
        return path;
    }

    // The entries of a folder in the order the platform lists them, which
    // is the order the tool sweeps them in.
    std::vector<std::string> listing(const std::string& relative) const {
        // The tests call this after the run. That works for "Users" because the tool deletes below
        // the profiles and leaves the entries of "Users" themselves in place, so the order should
        // be the one the tool saw.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_ / relative))
            names.push_back(entry.path().filename().native());
        return names;
    }

    // Runs the tool with exactly the given environment ("NAME=value").
    ToolRun run(const std::vector<std::string>& environment) const {
        // All strings and the two pointer arrays are built before the fork, which leaves the child
        // with nothing but system calls to make before it becomes the tool.
        const std::string out = at("stdout.txt"), err = at("stderr.txt"), cwd = at("run");
        std::vector<char*> envp;
        // The pointers refer to the caller's strings, which outlive the call. The cast only
        // satisfies the signature of execve, which does not write through them.
        for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(tool_.c_str()), nullptr};

        const pid_t child = fork();
        if (child == 0) {
            // Both output paths are absolute and opened before the change of folder, so the files
            // land in the sandbox root, outside the folders the tool sweeps.
            const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Failures leave through _exit, so the child neither runs the test program's exit
            // handlers nor flushes its copy of buffered output. The 126 reaches the test as a
            // status other than 0.
            if (outFd < 0 || errFd < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0 || chdir(cwd.c_str()) != 0)
                _exit(126);
            execve(argv[0], argv, envp.data());
            // Reached only when execve fails, since on success it does not return.
            _exit(127);
        }
        ToolRun result;
        int status = 0;
        // The output is read after this wait, so it is complete. A failed fork leaves child at -1
        // and skips the wait, and the status keeps its -1.
        if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) result.status = WEXITSTATUS(status);
        const std::string text = slurp(out);
        // getline treats a last line without a line break like one with it, so the missing break
        // has to be caught on the raw text.
        EXPECT_TRUE(text.empty() || text.back() == '\n') << "last line not ended: " << text;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) result.lines.push_back(line);
        result.errors = slurp(err);
        return result;
    }

private:
    fs::path root_;
    fs::path tool_;
};

std::string removing(const std::string& path) { return "Removing path " + path; }

// Takes an errno value and words it through the generic category, so the expected text follows the
// platform's own wording. EPERM on "/x" gives "Can't remove path=/x, message=" and then the
// system's text for EPERM.
std::string cantRemove(const std::string& path, int error) {
    return "Can't remove path=" + path + ", message=" + std::generic_category().message(error);
}

// Makes a file undeletable even for root; cleared again when it goes.
class ImmutableFile {
public:
    // Setting the flag needs a file system that supports it and the privilege to change it.
    // Failure is kept in ok() instead of thrown, so that a test can skip itself.
    explicit ImmutableFile(const fs::path& path) : path_(path) { ok_ = setImmutable(true); }
    ~ImmutableFile() {
        // Clears the flag only if this object set it. An object of this class must go before the
        // Sandbox that holds the file, or the sandbox could not delete its tree.
        if (ok_) setImmutable(false);
    }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;
    bool ok() const { return ok_; }

private:
    bool setImmutable(bool on) {
        // Opening for reading is enough for both requests, and an immutable file can still be
        // opened that way, which is what makes clearing the flag possible. O_NONBLOCK keeps the
        // open from waiting on a special file.
        const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return false;
        // An int, because the kernel reads and writes an int here although the request codes are
        // declared with long.
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            // Works on the flags just read, so the file's other attributes are written back
            // unchanged.
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        close(fd);
        return done;
    }

    fs::path path_;
    bool ok_ = false;
};

// A folder outside the sandbox that links in the sandbox point into, with
// a sentinel in it. Whatever the tool does, it must look the same after.
class Victim {
public:
    Victim() {
        std::string pattern = (fs::temp_directory_path() / "ov-victim-XXXXXX").native();
        if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        root_ = pattern;
    }
    ~Victim() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Victim(const Victim&) = delete;
    Victim& operator=(const Victim&) = delete;

    // An empty argument gives the root with a trailing separator, which the link cases use as the
    // target for the whole victim folder.
    std::string at(const std::string& relative) const { return (root_ / relative).native(); }
    void file(const std::string& relative) const {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative) << "sentinel\n";
    }

    // Every entry below the folder with its kind and, for a file, its text.
    std::set<std::string> snapshot() const {
        // A sorted set makes two snapshots comparable whatever order the platform lists entries
        // in. The root is not an entry, so an untouched new victim gives an empty set. Times and
        // permissions are not recorded.
        std::set<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            const std::string name = fs::relative(entry.path(), root_).native();
            // Links are asked for first because is_directory follows them and would report a link
            // to a folder as a folder.
            if (entry.is_symlink())
                entries.insert("link " + name);
            else if (entry.is_directory())
                entries.insert("folder " + name);
            else
                entries.insert("file " + name + " = " + slurp(entry.path()));
        }
        return entries;
    }

private:
    fs::path root_;
};

TEST(Cleaner, RemovesEveryDataFolderAndTheClientFolderOnce) {
    Sandbox box;
    box.file(systemData + "/settings.json");
    // A sibling of the data folder, there to show that the removal stops at "Pendrel" and leaves
    // the rest of "Orvanta" alone.
    box.file("Windows/SysWOW64/config/systemprofile/AppData/Roaming/Orvanta/Other/keep.txt");
    box.dir("Users/Public");
    box.file(dataFolderOf("Users/demo") + "/cache/frame.bin");
    box.file("Users/demo/AppData/Roaming/Zintrex/keep.txt");
    box.dir(dataFolderOf("Users/other"));
    // This profile has no "Orvanta" at all and the next entry is a plain file among the profiles.
    // Both must be passed over without a line.
    box.dir("Users/fresh/AppData/Roaming");
    box.file("Users/notes.txt");
    box.file(clientFolder + "/Zintrex Dodeda Capture.exe");

    // PUBLIC and APPDATA lead to the same "Users" folder: one step up from "Users/Public", and
    // three from "Users/demo/AppData/Roaming" by way of "AppData" and "demo".
    const ToolRun run = box.run({"WINDIR=" + box.at("Windows"), "PUBLIC=" + box.at("Users/Public"),
                                 "APPDATA=" + box.at("Users/demo/AppData/Roaming")});

    // Step 1, then the profiles in listing order; step 3 sweeps the same
    // folder again and finds nothing left; then the client folder.
    std::vector<std::string> expected = {
        removing(box.at("Windows") + "/SysWOW64/config/systemprofile/AppData/Roaming/Orvanta/Pendrel")};
    for (const std::string& profile : box.listing("Users"))
        if (profile == "demo" || profile == "other")
            expected.push_back(removing(box.at(dataFolderOf("Users/" + profile))));
    expected.push_back(removing(box.at(clientFolder)));
    EXPECT_EQ(run.lines, expected);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.status, 0);

    for (const std::string& gone : {systemData, dataFolderOf("Users/demo"), dataFolderOf("Users/other"), clientFolder})
        EXPECT_FALSE(box.has(gone)) << gone;
    // The parents of the removed folders are listed too, since an emptied "Orvanta" has to stay,
    // as do the tool itself and the folder of its neighbour.
    for (const char* kept : {"Windows/SysWOW64/config/systemprofile/AppData/Roaming/Orvanta/Other/keep.txt",
                             "Users/demo/AppData/Roaming/Orvanta", "Users/demo/AppData/Roaming/Zintrex/keep.txt",
                             "Users/other/AppData/Roaming/Orvanta", "Users/notes.txt", "Users/Public",
                             "Zintrex Orvanta/OvCleaner/OvCleaner", "Zintrex Orvanta/OvDodedaDadoroduUpdater"})
        EXPECT_TRUE(box.has(kept)) << kept;
}

TEST(Cleaner, PrintsNothingWhenNothingIsThere) {
    struct Case {
        const char* name;
        bool withVariables;
    };
    for (const Case& c : {Case{"variables set", true}, Case{"variables unset", false}}) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        // The paths exist down to the last parent and only "Pendrel" is missing, which is the
        // nearest a tree can come to having something to remove. The client folder is absent as
        // well.
        box.dir("Windows/SysWOW64/config/systemprofile/AppData/Roaming/Orvanta");
        box.dir("Users/Public");
        box.dir("Users/demo/AppData/Roaming/Orvanta");
        box.file("Users/notes.txt");
        std::vector<std::string> environment;
        if (c.withVariables)
            environment = {"WINDIR=" + box.at("Windows"), "PUBLIC=" + box.at("Users/Public"),
                           "APPDATA=" + box.at("Users/demo/AppData/Roaming")};
        const ToolRun run = box.run(environment);
        EXPECT_EQ(run.lines, std::vector<std::string>{});
        EXPECT_EQ(run.errors, "");
        EXPECT_EQ(run.status, 0);
    }
}

TEST(Cleaner, SystemProfileFolderFollowsWindir) {
    // The relative part keeps its forward slashes; a trailing separator on
    // WINDIR gets no second one. Without WINDIR the step is skipped rather
    // than run below the current folder.
    struct Case {
        const char* name;
        std::optional<std::string> windir;  // relative to the sandbox
        bool removed;
    };
    const Case cases[] = {
        {"plain", "Windows", true},
        {"ending with a separator", "Windows/", true},
        {"empty", "", false},
        {"unset", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.file(systemData + "/settings.json");
        // A decoy below the child's current folder. If an absent or empty WINDIR were joined as a
        // relative path, the tool would delete this one.
        box.file("run/SysWOW64/config/systemprofile/AppData/Roaming/Orvanta/Pendrel/settings.json");
        std::vector<std::string> environment;
        // The empty case is built by hand because at("") would give the sandbox root, not an empty
        // value.
        if (c.windir) environment.push_back("WINDIR=" + (c.windir->empty() ? "" : box.at(*c.windir)));
        const ToolRun run = box.run(environment);
        // PUBLIC and APPDATA are unset and no client folder is made, so the WINDIR step is the
        // only one that can print a line.
        std::vector<std::string> expected;
        if (c.removed)
            expected.push_back(
                removing(box.at("Windows") + "/SysWOW64/config/systemprofile/AppData/Roaming/Orvanta/Pendrel"));
        EXPECT_EQ(run.lines, expected);
        EXPECT_EQ(run.status, 0);
        // Checked in both directions: the folder has to be gone when removal is expected and still
        // there when the step is skipped.
        EXPECT_EQ(box.has(systemData), !c.removed);
        EXPECT_TRUE(box.has("run/SysWOW64/config/systemprofile/AppData/Roaming/Orvanta/Pendrel"));
    }
}

TEST(Cleaner, AppDataLeadsThreeLevelsUp) {
    // A trailing separator costs one parent step, so the sweep runs over
    // the caller's own profile instead of the profiles folder.
    struct Case {
        const char* name;
        std::string appData;
        std::string removed;
    };
    // Going up from ".../Users/demo/AppData/Roaming" passes "AppData" and "demo" and ends at
    // "Users". With the separator the first step only drops it, so the third ends at "Users/demo",
    // and "Nested" is then taken for a profile.
    const Case cases[] = {
        {"plain", "Users/demo/AppData/Roaming", dataFolderOf("Users/demo")},
        {"ending with a separator", "Users/demo/AppData/Roaming/", dataFolderOf("Users/demo/Nested")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        // Both folders are there in both cases, so the sweep has a wrong one to choose.
        box.dir(dataFolderOf("Users/demo"));
        box.dir(dataFolderOf("Users/demo/Nested"));
        const ToolRun run = box.run({"APPDATA=" + box.at(c.appData)});
        EXPECT_EQ(run.lines, std::vector<std::string>{removing(box.at(c.removed))});
        EXPECT_EQ(run.status, 0);
        EXPECT_FALSE(box.has(c.removed));
        // The two answers add up as 0 or 1 each, so the sum of 1 means that exactly one folder
        // went and the other was left.
        EXPECT_EQ(box.has(dataFolderOf("Users/demo")) + box.has(dataFolderOf("Users/demo/Nested")), 1);
    }
}

TEST(Cleaner, ReportsAFailedRemovalInEachStepAndGoesOn) {
    // The undeletable file sits among others, below and beside it: they all
    // go, and the one failure is reported once for the data folder.
    Sandbox box;
    // By name, "a" sorts before the held file's folder and "z" after it, with a loose file beside
    // them, so giving up at the first failure would be likely to leave something behind in
    // whichever order the entries come.
    box.file(dataFolderOf("Users/locked") + "/loose.dat");
    box.file(dataFolderOf("Users/locked") + "/a/before.dat");
    box.file(dataFolderOf("Users/locked") + "/z/after.dat");
    const fs::path held = box.file(dataFolderOf("Users/locked") + "/m/held.dat");
    box.dir(dataFolderOf("Users/demo"));
    box.dir("Users/Public");
    box.dir(clientFolder);
    // Declared after the sandbox and so destroyed before it, which clears the flag in time for the
    // tree to be deleted, also when the test skips or fails.
    const ImmutableFile lock(held);
    if (!lock.ok()) GTEST_SKIP() << "this file system cannot make a file undeletable";

    const ToolRun run =
        box.run({"PUBLIC=" + box.at("Users/Public"), "APPDATA=" + box.at("Users/locked/AppData/Roaming")});

    const std::string locked = box.at(dataFolderOf("Users/locked"));
    std::vector<std::string> expected;
    for (const std::string& profile : box.listing("Users")) {
        if (profile == "locked") {
            expected.push_back(removing(locked));
            // The expected reason is EPERM from the file itself, not the "not empty" errors of the
            // folders above it, which can't go only as a consequence.
            expected.push_back(cantRemove(locked, EPERM));
        } else if (profile == "demo") {
            expected.push_back(removing(box.at(dataFolderOf("Users/demo"))));
        }
    }
    // The second sweep repeats the lines for "locked" but not for "demo", whose data folder is
    // already gone by then.
    expected.push_back(removing(locked));  // step 3 tries it again
    expected.push_back(cantRemove(locked, EPERM));
    expected.push_back(removing(box.at(clientFolder)));
    EXPECT_EQ(run.lines, expected);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(fs::exists(held));
    // Exactly the chain down to the held file remains. "m" can't be deleted while it holds
    // something, and its siblings must have gone.
    EXPECT_EQ(box.listing(dataFolderOf("Users/locked")), std::vector<std::string>{"m"});
    EXPECT_EQ(box.listing(dataFolderOf("Users/locked") + "/m"), std::vector<std::string>{"held.dat"});
    EXPECT_FALSE(box.has(dataFolderOf("Users/demo")));
    EXPECT_FALSE(box.has(clientFolder));
}

TEST(Cleaner, NeverRemovesThroughALink) {
    // Each case plants links in one profile ("evil"), in the system
    // profile's path or in the client folder; an ordinary profile
    // ("control") is always there and always removed. A data folder reached
    // only through a link is not there: nothing is printed for it.
    struct Case {
        const char* name;
        std::function<void(const Sandbox&, const Victim&)> plant;
        std::vector<std::string> removed;  // besides the control profile's
    };
    // Takes the target first, then the place of the link. The target is stored as text and need
    // not exist, which the dangling cases rely on.
    const auto link = [](const std::string& target, const std::string& at) {
        fs::create_directories(fs::path(at).parent_path());
        fs::create_symlink(target, at);
    };
    const std::string evil = dataFolderOf("Users/evil");
    const Case cases[] = {
        {"a profile that is a link",
         [&](const Sandbox& box, const Victim& victim) {
             // In this and the next four cases the link sits ever deeper on the way to "Pendrel",
             // and the victim holds the rest of the path, so following the link would lead
             // straight to the sentinel.
             victim.file(dataFolderOf("home") + "/sentinel.txt");
             link(victim.at("home"), box.at("Users/evil"));
         },
         {clientFolder}},
        {"AppData a link",
         [&](const Sandbox& box, const Victim& victim) {
             victim.file("Roaming/Orvanta/Pendrel/sentinel.txt");
             link(victim.at(""), box.at("Users/evil/AppData"));
         },
         {clientFolder}},
        {"Roaming a link",
         [&](const Sandbox& box, const Victim& victim) {
             victim.file("Orvanta/Pendrel/sentinel.txt");
             link(victim.at(""), box.at("Users/evil/AppData/Roaming"));
         },
         {clientFolder}},
        {"Orvanta a link",
         [&](const Sandbox& box, const Victim& victim) {
             victim.file("Pendrel/sentinel.txt");
             link(victim.at(""), box.at("Users/evil/AppData/Roaming/Orvanta"));
         },
         {clientFolder}},
        {"Pendrel a link",
         [&](const Sandbox& box, const Victim& victim) {
             victim.file("sentinel.txt");
             link(victim.at(""), box.at(evil));
         },
         {clientFolder}},
        {"a dangling Pendrel",
         [&](const Sandbox& box, const Victim& victim) { link(victim.at("nothing"), box.at(evil)); },
         {clientFolder}},
        {"links inside Pendrel",
         [&](const Sandbox& box, const Victim& victim) {
             // Here the data folder is real and has to go, with links to a folder, to a file and
             // to nothing inside it. They must be deleted as links, without touching what they
             // point to.
             victim.file("shared/sentinel.txt");
             box.file(evil + "/cache/frame.bin");
             link(victim.at("shared"), box.at(evil + "/shared"));
             link(victim.at("shared/sentinel.txt"), box.at(evil + "/cache/sentinel.txt"));
             link(victim.at("nothing"), box.at(evil + "/dangling"));
         },
         {evil, clientFolder}},
        {"a link inside the client folder",
         [&](const Sandbox& box, const Victim& victim) {
             victim.file("plugins/sentinel.txt");
             link(victim.at("plugins"), box.at(clientFolder + "/plugins"));
         },
         {clientFolder}},
        {"the client folder a link",
         [&](const Sandbox& box, const Victim& victim) {
             victim.file("Zintrex Dodeda Capture.exe");
             // The loop has already made a real client folder at this place, and a link can't be
             // created over an existing entry.
             fs::remove_all(box.at(clientFolder));
             link(victim.at(""), box.at(clientFolder));
         },
         {}},
        {"a link on the way from the Windows folder",
         [&](const Sandbox& box, const Victim& victim) {
             // The victim takes the place of "config", so its tree starts at "systemprofile". The
             // link lies above the system profile, where a check of the last folders alone would
             // miss it.
             victim.file("systemprofile/AppData/Roaming/Orvanta/Pendrel/sentinel.txt");
             fs::remove_all(box.at("Windows/SysWOW64/config"));
             link(victim.at(""), box.at("Windows/SysWOW64/config"));
         },
         {clientFolder}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        Victim victim;
        box.dir("Users/Public");
        box.file(dataFolderOf("Users/control") + "/settings.json");
        box.file(clientFolder + "/Zintrex Dodeda Capture.exe");
        box.dir("Windows/SysWOW64/config/systemprofile/AppData/Roaming");
        // Planting comes after the common tree because two of the cases replace parts of it.
        c.plant(box, victim);
        const std::set<std::string> before = victim.snapshot();
        // Comparing an empty victim with itself would prove nothing, so a case has to have planted
        // a sentinel. The dangling "Pendrel" is exempt because its target must not exist.
        ASSERT_FALSE(before.empty() && std::string(c.name) != "a dangling Pendrel");

        const ToolRun run = box.run({"WINDIR=" + box.at("Windows"), "PUBLIC=" + box.at("Users/Public"),
                                     "APPDATA=" + box.at("Users/control/AppData/Roaming")});

        const auto listed = [&](const std::string& path) {
            return std::find(c.removed.begin(), c.removed.end(), path) != c.removed.end();
        };
        std::vector<std::string> expected;
        for (const std::string& profile : box.listing("Users")) {
            const std::string data = dataFolderOf("Users/" + profile);
            // A link at "evil" still shows up in the listing, but it adds a line only if the case
            // names its data folder as removed.
            if (profile == "control" || listed(data)) expected.push_back(removing(box.at(data)));
        }
        if (listed(clientFolder)) expected.push_back(removing(box.at(clientFolder)));
        EXPECT_EQ(run.lines, expected);
        EXPECT_EQ(run.errors, "");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(victim.snapshot(), before);
        EXPECT_FALSE(box.has(dataFolderOf("Users/control")));
        // Looks at the entry itself, since following it would make a leftover dangling link pass
        // for a removed one.
        for (const std::string& path : c.removed) EXPECT_FALSE(fs::exists(fs::symlink_status(box.at(path)))) << path;
    }
}

// Makes a chain of folders below a folder, each level named by the given
// name, through descriptors, so its full path may exceed PATH_MAX.
void makeDeepChain(const fs::path& folder, const std::string& name, int levels) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels && fd >= 0; ++i) {
        // The system sees one short name at a time, relative to the open parent, so the length of
        // the whole path is not checked. A failure gives -1, which ends the loop.
        const int next = mkdirat(fd, name.c_str(), 0755) == 0 ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY) : -1;
        // Closing the parent straight away keeps the number of open descriptors the same however
        // deep the chain gets.
        close(fd);
        fd = next;
    }
    // A failed assertion returns from this function only, and the calling test carries on with the
    // failure recorded.
    ASSERT_GE(fd, 0) << "could not build the chain";
    const int file = openat(fd, "last.txt", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    close(file);
    close(fd);
}

TEST(Cleaner, ReadOnlyEntriesAndPathsBeyondPathMaxGo) {
    Sandbox box;
    const std::string data = dataFolderOf("Users/demo");
    box.dir("Users/Public");
    const fs::path frozen = box.file(data + "/frozen/locked.txt");
    fs::permissions(frozen, fs::perms::owner_read | fs::perms::group_read);
    // Without write permission on the folder its entries can't be unlinked by an ordinary user, so
    // the tool has to deal with the folder's mode as well as the file's. It is set last because
    // the file had to be created first.
    fs::permissions(frozen.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    // 30 levels of 200 characters: over 6000 bytes, beyond PATH_MAX.
    makeDeepChain(box.dir(data + "/deep"), std::string(200, 'd'), 30);

    const ToolRun run = box.run({"PUBLIC=" + box.at("Users/Public")});
    EXPECT_EQ(run.lines, std::vector<std::string>{removing(box.at(data))});
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(box.has(data));
}

TEST(Cleaner, AProfileLinkedToItselfIsPassedOverSilently) {
    // A profile that is a symbolic link to itself: following it would fail
    // (too many levels of links); as a link it is passed over without a
    // word, and the sweep goes on to the others.
    Sandbox box;
    box.dir("Users/Public");
    box.dir(dataFolderOf("Users/demo"));
    box.dir(dataFolderOf("Users/other"));
    // The target is relative and so resolved in the link's own folder: "loop" inside "Users" is
    // the link itself.
    fs::create_symlink("loop", box.at("Users/loop"));
    const ToolRun run = box.run({"PUBLIC=" + box.at("Users/Public")});

    std::vector<std::string> expected;
    for (const std::string& profile : box.listing("Users"))
        if (profile == "demo" || profile == "other")
            expected.push_back(removing(box.at(dataFolderOf("Users/" + profile))));
    EXPECT_EQ(run.lines, expected);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(box.has(dataFolderOf("Users/demo")));
    EXPECT_FALSE(box.has(dataFolderOf("Users/other")));
}

TEST(Cleaner, RemovesAFileNamedLikeTheClientFolder) {
    Sandbox box;
    box.file(clientFolder);
    // The empty environment leaves nothing to do for the steps that need a variable, so the one
    // line comes from the client folder step. A plain file at that place is reported and removed
    // just as a folder is.
    const ToolRun run = box.run({});
    EXPECT_EQ(run.lines, std::vector<std::string>{removing(box.at(clientFolder))});
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(box.has(clientFolder));
}

TEST(Cleaner, AnUnlistableProfilesFolderEndsOnlyItsStep) {
    Sandbox box;
    box.file("notes.txt");
    box.dir(dataFolderOf("Users/demo"));
    box.dir(clientFolder);
    const ToolRun run =
        box.run({"PUBLIC=" + box.at("notes.txt/Public"), "APPDATA=" + box.at("Users/demo/AppData/Roaming")});
    // A failed listing is reported on standard error, unlike a failed removal, which goes to
    // standard output with the other lines.
    EXPECT_EQ(run.errors, "Can't list path=" + box.at("notes.txt") +
                              ", message=" + std::generic_category().message(ENOTDIR) + "\n");
    // APPDATA still leads to the real "Users" folder, so its sweep and the client folder step go
    // on as usual, and the status stays 0.
    EXPECT_EQ(run.lines,
              (std::vector<std::string>{removing(box.at(dataFolderOf("Users/demo"))), removing(box.at(clientFolder))}));
    EXPECT_EQ(run.status, 0);
}

}  // namespace
