// The cleanup tool's whole run over a machine in memory (see
// fake_cleaner_platform.h): junctions, which the Windows build meets in
// every profiles folder and Wine cannot make.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cleanup.h"
#include "env_override.h"
#include "fake_cleaner_platform.h"

namespace {

const std::string data = "/AppData/Roaming/Orvanta/Pendrel";

// The tool's standard output during one run, line by line (it writes
// through stdio, so the capture is of the descriptor).
std::vector<std::string> runTool()
{
    std::fflush(stdout);
    std::FILE* const capture = std::tmpfile();
    EXPECT_NE(capture, nullptr);
    const int saved = dup(fileno(stdout));
    dup2(fileno(capture), fileno(stdout));
    const int status = runCleanup();
    std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    EXPECT_EQ(status, 0);
    std::string out;
    std::rewind(capture);
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, capture)) > 0)
        out.append(chunk, got);
    std::fclose(capture);
    std::vector<std::string> lines;
    std::istringstream text(out);
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

TEST(CleanerLogic, NeverWalksThroughAJunction)
{
    FakeMachine machine;
    machine.file("/C/Windows/SysWOW64/config/systemprofile" + data + "/log.txt");
    machine.folder("/C/Users/Public");
    // The profiles folder's own junctions, to a real profile and elsewhere.
    machine.junction("/C/Users/All Users", "/C/ProgramData");
    machine.file("/C/ProgramData" + data + "/sentinel.txt");
    machine.junction("/C/Users/Default User", "/C/Users/Default");
    machine.file("/C/Users/Default" + data + "/settings.json");
    // Junctions a user planted: inside the data folder, on the way to it,
    // as the data folder, and one put in place of a folder after the walk
    // listed it.
    machine.file("/C/Users/demo" + data + "/cache/frame.bin");
    machine.junction("/C/Users/demo" + data + "/shared", "/C/Victim1");
    machine.file("/C/Victim1/sentinel.txt");
    machine.junction("/C/Users/evil/AppData/Roaming/Orvanta", "/C/Victim2");
    machine.file("/C/Victim2/Pendrel/sentinel.txt");
    machine.junction("/C/Users/linked" + data, "/C/Victim3");
    machine.file("/C/Victim3/sentinel.txt");
    machine.folder("/C/Users/swap" + data + "/sub")->swappedIn = [] {
        auto junction = std::make_shared<FakeNode>();
        junction->type = FakeNode::Type::junction;
        junction->target = "/C/Victim4";
        return junction;
    }();
    machine.file("/C/Victim4/sentinel.txt");
    // The client folder: a junction inside, read-only folders.
    machine.executable = "/C/Product/OvCleaner/OvCleaner.exe";
    machine.file(machine.executable);
    machine.folder("/C/Product/ZaDizariZoredezeDavadi")->readOnly = true;
    machine.file("/C/Product/ZaDizariZoredezeDavadi/res/strings.txt");
    machine.folder("/C/Product/ZaDizariZoredezeDavadi/res")->readOnly = true;
    machine.junction("/C/Product/ZaDizariZoredezeDavadi/plugins", "/C/Victim5");
    machine.file("/C/Victim5/sentinel.txt");

    const EnvOverride windir("WINDIR", "/C/Windows");
    const EnvOverride publicProfile("PUBLIC", "/C/Users/Public");
    const EnvOverride appData("APPDATA", "/C/Users/demo/AppData/Roaming");
    const std::vector<std::string> lines = runTool();

    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Removing path /C/Windows/SysWOW64/config/systemprofile" + data,
                         "Removing path /C/Users/Default" + data,
                         "Removing path /C/Users/demo" + data,
                         "Removing path /C/Users/swap" + data,
                         "Removing path /C/Product/ZaDizariZoredezeDavadi",
                     }));
    for (const char* kept : {"/C/ProgramData/AppData/Roaming/Orvanta/Pendrel/sentinel.txt",
                             "/C/Victim1/sentinel.txt", "/C/Victim2/Pendrel/sentinel.txt",
                             "/C/Victim3/sentinel.txt", "/C/Victim4/sentinel.txt", "/C/Victim5/sentinel.txt",
                             "/C/Users/All Users", "/C/Users/Default User",
                             "/C/Users/evil/AppData/Roaming/Orvanta", "/C/Users/linked/AppData/Roaming/Orvanta/Pendrel"})
        EXPECT_TRUE(machine.has(kept)) << kept;
    for (const std::string& gone :
         {"/C/Windows/SysWOW64/config/systemprofile" + data, "/C/Users/Default" + data, "/C/Users/demo" + data,
          "/C/Users/swap" + data, std::string("/C/Product/ZaDizariZoredezeDavadi")})
        EXPECT_FALSE(machine.has(gone)) << gone;
    EXPECT_TRUE(machine.allClosed());
}

TEST(CleanerLogic, AFailureIsReportedOnceAndTheRestGoes)
{
    // A file held open without delete sharing, deep in the folder: its
    // siblings and the folders around it go; its folders stay. One line for
    // the data folder, with the first error.
    FakeMachine machine;
    machine.folder("/C/Users/Public");
    machine.file("/C/Users/demo" + data + "/a/first.txt");
    machine.file("/C/Users/demo" + data + "/b/c/held.txt")->held = true;
    machine.file("/C/Users/demo" + data + "/b/c/next.txt");
    machine.file("/C/Users/demo" + data + "/b/d/other.txt");
    machine.file("/C/Users/demo" + data + "/e.txt");
    machine.executable = "/C/Product/OvCleaner/OvCleaner.exe";

    const EnvOverride publicProfile("PUBLIC", "/C/Users/Public");
    const std::vector<std::string> lines = runTool();

    const std::string path = "/C/Users/demo" + data;
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Removing path " + path,
                         "Can't remove path=" + path + ", message=" +
                             std::make_error_code(std::errc::device_or_resource_busy).message(),
                     }));
    EXPECT_TRUE(machine.has(path + "/b/c/held.txt"));
    for (const char* gone : {"/a", "/b/c/next.txt", "/b/d", "/e.txt"})
        EXPECT_FALSE(machine.has(path + gone)) << gone;
    EXPECT_TRUE(machine.allClosed());
}

} // namespace
