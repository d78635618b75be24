// The stand-in interpreter, run as the service runs it: "wincmd /c <text>".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The bytes are kept as written, CR LF included, so tests can compare whole messages. The code
// stays -1 when the interpreter was ended by a signal and so has no exit status.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the interpreter in a forked child and gathers what it leaves behind. The child inherits the
// test's environment and current folder, so a setenv before the call is what the interpreter sees.
// Output goes to files rather than pipes, so nobody has to read while it runs. The names "stdout"
// and "stderr" are therefore taken in the scratch folder, and O_TRUNC drops the text of the
// previous run.
Outcome runWincmd(const std::string& text, const TempDir& scratch) {
    const fs::path outPath = scratch.path() / "stdout";
    const fs::path errPath = scratch.path() / "stderr";
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execl(OV_WINCMD, "wincmd", "/c", text.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec failed. _exit skips the exit handlers and the stdio buffers
        // copied from the test process, which would otherwise run or be written twice.
        _exit(127);
    }
    int status = 0;
    // The files are read only after the interpreter has ended, when its own output is complete.
    waitpid(child, &status, 0);
    Outcome outcome;
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = readFile(outPath);
    outcome.err = readFile(errPath);
    return outcome;
}

// An ended process that nobody has reaped yet counts as gone.
bool processGone(pid_t pid) {
    // 200 tries with 10 ms between them give the process about two seconds to go.
    for (int tries = 0; tries < 200; ++tries) {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        // The state letter follows the command name, which stands in parentheses and may itself
        // hold a ")", hence the search from the end. Text without any ")" counts as gone too.
        if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class WincmdTest : public ::testing::Test {
protected:
    // Each interpreter started by a test inherits this, so its process tools see only images under
    // the test's own folder.
    void SetUp() override { setenv("WINCMD_IMAGE_ROOT", dir.str().c_str(), 1); }
    void TearDown() override { unsetenv("WINCMD_IMAGE_ROOT"); }
    std::string at(const std::string& name) const { return dir.str() + "/" + name; }
    TempDir dir;
};

// All cases share one folder, so a name must not be used by two of them: mkdir would answer 1 for
// a folder an earlier case made, and a notMade check would find it.
TEST_F(WincmdTest, SplitsLikeCmdExe) {
    setenv("WINCMD_TEST_VALUE", "expanded", 1);
    struct Case {
        std::string text;
        std::vector<std::string> made;
        // Folders that a wrong split would leave behind, such as "x" if the "&" inside the quotes
        // of "x&y" ended the command.
        std::vector<std::string> notMade;
        // The code of the last command that ran, cut to 8 bits: 9009 is 35 * 256 + 49, so an
        // unknown tool gives 49, while "nosuchtool || mkdir" gives mkdir's 0.
        int code;
    };
    const std::vector<Case> cases = {
        {"mkdir \"" + at("a b/c d") + "\"", {"a b/c d"}, {"a"}, 0},
        {"mkdir " + at("p") + " " + at("q"), {"p", "q"}, {}, 0},  // a bare blank separates folders
        {"mkdir \"" + at("x&y") + "\"", {"x&y"}, {"x"}, 0},
        {"mkdir \"" + at("k") + "\" & mkdir \"" + at("l") + "\"", {"k", "l"}, {}, 0},
        {"mkdir " + at("caret^&amp"), {"caret&amp"}, {"caret"}, 0},
        {"nosuchtool && mkdir " + at("and"), {}, {"and"}, 9009 & 255},
        {"nosuchtool || mkdir " + at("or"), {"or"}, {}, 0},
        {"mkdir \"" + at("%WINCMD_TEST_VALUE%") + "\"", {"expanded"}, {}, 0},
        {"mkdir \"" + at("%WINCMD_UNDEFINED%") + "\"", {"%WINCMD_UNDEFINED%"}, {}, 0},
        {"mkdir \"" + at("e") + "\" & nosuchtool", {"e"}, {}, 9009 & 255},
    };
    for (const Case& c : cases) {
        const Outcome outcome = runWincmd(c.text, dir);
        EXPECT_EQ(outcome.code, c.code) << c.text << "\n" << outcome.err;
        for (const std::string& name : c.made) EXPECT_TRUE(fs::is_directory(at(name))) << c.text << ": " << name;
        for (const std::string& name : c.notMade) EXPECT_FALSE(fs::exists(at(name))) << c.text << ": " << name;
    }
}

TEST_F(WincmdTest, FolderToolsAnswerAsWindowsDoes) {
    const std::string folder = at("tree/sub");
    EXPECT_EQ(runWincmd("mkdir \"" + folder + "\"", dir).code, 0);
    writeFile(folder + "/file.txt", "x");
    const Outcome again = runWincmd("mkdir \"" + folder + "\"", dir);
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.err, "A subdirectory or file " + folder + " already exists.\r\n");

    // The slash after the folder name must not hinder the removal.
    EXPECT_EQ(runWincmd("rmdir /s /q \"" + at("tree") + "/\"", dir).code, 0);
    EXPECT_FALSE(fs::exists(at("tree")));
    const Outcome missing = runWincmd("rmdir /s /q \"" + at("tree") + "\"", dir);
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.err, "The system cannot find the file specified.\r\n");
}

TEST_F(WincmdTest, UnknownCommandGivesTheInterpretersError) {
    const Outcome outcome = runWincmd("echo hello", dir);
    EXPECT_EQ(outcome.code, 9009 & 255);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "'echo' is not recognized as an internal or external command,\r\n"
              "operable program or batch file.\r\n");
    EXPECT_EQ(runWincmd("", dir).code, 0);  // nothing to run
    // A bar with no command before it gives 255, which differs from the 49 of an unknown tool.
    EXPECT_EQ(runWincmd("| findstr x", dir).code, 255);
}

TEST_F(WincmdTest, FindstrFiltersLinesAndRedirectsWork) {
    // The last line has no line end on purpose: findstr has to add CR LF when it prints "gamma".
    writeFile(at("input.txt"), "alpha\r\nbeta\r\ngamma");
    const Outcome some = runWincmd("findstr \"et\" < \"" + at("input.txt") + "\"", dir);
    EXPECT_EQ(some.code, 0);
    EXPECT_EQ(some.out, "beta\r\n");
    const Outcome last = runWincmd("findstr \"mm\" < \"" + at("input.txt") + "\" > \"" + at("out.txt") + "\"", dir);
    EXPECT_EQ(last.code, 0);
    EXPECT_EQ(readFile(at("out.txt")), "gamma\r\n");
    EXPECT_EQ(runWincmd("findstr \"zeta\" < \"" + at("input.txt") + "\"", dir).code, 1);
}

// A client started from a script (its #! line makes /proc/<pid>/exe the
// shell) and one that is a binary both count under their own file name.
TEST_F(WincmdTest, TasklistFindstrAndTaskkillSeeARealClient) {
    const std::string name = "Zintrex Dodeda Capture.exe";
    // The code of the whole pipeline is findstr's, so 1 means that the client is not listed. The
    // INFO line of tasklist does not hold the name and is filtered out.
    const std::string check = "tasklist /FI \"IMAGENAME eq " + name + "\" /FO CSV | findstr \"" + name + "\"";
    // The script writes the pid of its sleep beside itself and then waits, so it stays alive as
    // the parent. That sleep runs from outside the image root, so only the /t of taskkill can
    // reach it.
    const std::string script = "#!/bin/sh\nsleep 300 &\necho $! > \"$0.child\"\nwait\n";

    for (const bool asScript : {true, false}) {
        SCOPED_TRACE(asScript ? "script" : "binary");
        const std::string client = at(asScript ? "script/" + name : "binary/" + name);
        if (asScript) {
            writeFile(client, script);
        } else {
            fs::create_directories(fs::path(client).parent_path());
            fs::copy_file("/bin/sleep", client);
        }
        fs::permissions(client, fs::perms::owner_all);

        const Outcome none = runWincmd(check, dir);
        EXPECT_EQ(none.out, "");
        EXPECT_EQ(none.code, 1);
        EXPECT_EQ(runWincmd("tasklist /FI \"IMAGENAME eq " + name + "\" /FO CSV", dir).out,
                  "INFO: No tasks are running which match the specified criteria.\r\n");

        const pid_t child = fork();
        if (child == 0) {
            execl(client.c_str(), client.c_str(), "300", static_cast<char*>(nullptr));
            _exit(127);
        }
        pid_t grandchild = 0;
        // atoi gives 0 while the file holds no number yet, so the loop goes on, for about five
        // seconds at most. The binary starts no child and skips it.
        for (int tries = 0; asScript && tries < 500 && grandchild == 0; ++tries) {
            grandchild = std::atoi(readFile(client + ".child").c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The exe link of a fresh child names the interpreter only after
        // exec, which a loaded machine may put off: look again for a while.
        Outcome running = runWincmd(check, dir);
        for (int tries = 0; tries < 50 && running.code != 0; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            running = runWincmd(check, dir);
        }
        EXPECT_EQ(running.code, 0);
        // rfind from position 0 is a prefix test. It stops before the memory figure, which differs
        // from run to run. The pid is the forked child's, since exec keeps it.
        EXPECT_EQ(running.out.rfind("\"" + name + "\",\"" + std::to_string(child) + "\",\"Console\",\"1\",\"", 0), 0u)
            << running.out;

        const Outcome killed = runWincmd("taskkill /f /t /im \"" + name + "\"", dir);
        EXPECT_EQ(killed.code, 0) << killed.err;
        int status = 0;
        waitpid(child, &status, 0);
        // SIGKILL shows that /f was obeyed; without it taskkill sends SIGTERM.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        if (asScript) {
            // Pid 0 has no folder in /proc, so the next check would prove nothing if the child had
            // never reported itself.
            ASSERT_GT(grandchild, 0);
            EXPECT_TRUE(processGone(grandchild)) << "the client's own child survived";
        }
        EXPECT_EQ(runWincmd(check, dir).out, "");

        const Outcome again = runWincmd("taskkill /f /t /im \"" + name + "\"", dir);
        EXPECT_EQ(again.code, 128);
        EXPECT_EQ(again.err, "ERROR: The process \"" + name + "\" not found.\r\n");
    }
}

}  // namespace

TEST_F(WincmdTest, ExpandsVariablesAsCmdDoesOnItsCommandLine) {
    // The name of an unknown command comes back in the error line, after
    // expansion: it shows what the tool would have been given.
    setenv("WINCMD_TEST_VALUE", "expanded", 1);
    const std::string cwd = fs::current_path().string();
    // With the value "expanded", ":~-3" takes the last three characters, "ded", and ":~2,3" takes
    // "pan". ":*pan=" drops everything up to and including "pan", leaving "ded". In
    // "x%WINCMD_UNDEFINED%CMDEXTVERSION%" the second "%" is not used up by the undefined name, so
    // it opens %CMDEXTVERSION% and the result ends in "2".
    const struct {
        std::string text;
        std::string name;  // as the error line names it
    } cases[] = {
        {"x%CMDEXTVERSION%", "x2"},
        {"x%cmdExtVersion%", "x2"},
        {"\"x%ERRORLEVEL%\"", "x0"},
        {"x%HIGHESTNUMANODENUMBER%", "x0"},
        {"x%CD%", "x" + cwd},
        {"x%__CD__%", "x" + cwd + "/"},
        {"x%CD:~0,1%", "x/"},
        {"x%wincmd_test_value%", "xexpanded"},
        {"x%WINCMD_TEST_VALUE:~-3%", "xded"},
        {"x%WINCMD_TEST_VALUE:~2,3%", "xpan"},
        {"x%WINCMD_TEST_VALUE:PAN=Pan%", "xexPanded"},
        {"x%WINCMD_TEST_VALUE:*pan=%", "xded"},
        {"x%WINCMD_UNDEFINED%", "x%WINCMD_UNDEFINED%"},
        {"x%WINCMD_UNDEFINED%CMDEXTVERSION%", "x%WINCMD_UNDEFINED2"},
        {"x%%CMDEXTVERSION%", "x%2"},
        {"x%2F%CD%2F", "x%2F" + cwd + "2F"},
        {"x%CMDEXTVERSION", "x%CMDEXTVERSION"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = runWincmd(c.text, dir);
        EXPECT_EQ(outcome.err, "'" + c.name +
                                   "' is not recognized as an internal or external command,\r\n"
                                   "operable program or batch file.\r\n")
            << c.text;
    }
    // These values depend on the moment or the machine, so the test only asks that the text did
    // not come back as written.
    for (const char* dynamic : {"x%DATE%", "x%TIME%", "x%RANDOM%", "x%CMDCMDLINE%", "x%__APPDIR__%"}) {
        const Outcome outcome = runWincmd(dynamic, dir);
        EXPECT_EQ(outcome.err.find(dynamic), std::string::npos) << outcome.err;
    }
    // A variable of the environment hides the dynamic one of its name.
    setenv("CMDEXTVERSION", "env", 1);
    EXPECT_NE(runWincmd("x%CMDEXTVERSION%", dir).err.find("'xenv'"), std::string::npos);
    // Later interpreters started from this process would otherwise inherit the value.
    unsetenv("CMDEXTVERSION");
}
