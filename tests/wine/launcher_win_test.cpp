// The session launcher's Windows calls for real, under Wine: session
// enumeration, the user token, its primary duplicate, the user's
// environment block, CreateProcessAsUserW with the client's flags, folder
// and desktop, and the kill-on-close job.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cwchar>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process_win.h"
#include "log.h"
#include "product_config.h"
#include "session_launcher.h"
#include "session_platform.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The client stand-in, copied into a folder with blanks in its name; it
// records each start in starts.txt beside it.
class InstalledClient {
public:
    InstalledClient() {
        folder_ = dir_.path() / "Zintrex Orvanta" / "ZaDizariZoredezeDavadi";
        fs::create_directories(folder_);
        fs::copy_file(OV_CLIENT_STUB, folder_ / kClientImageName);
    }
    ~InstalledClient() {
        // Whatever is still running of this client would hold its folder.
        for (DWORD pid : startedPids()) {
            if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
                TerminateProcess(process, 1);
                WaitForSingleObject(process, 5000);
                CloseHandle(process);
            }
        }
    }
    std::string commandLine() const { return quoted(folder_ / kClientImageName); }
    std::string folder() const { return folder_.string(); }
    // Asks the client to start this command line outside its job at its
    // start.
    void askToStartDetached(const std::string& commandLine) const {
        FILE* file = _wfopen((folder_ / "start-detached.txt").c_str(), L"w");
        ASSERT_NE(file, nullptr);
        std::fputs(commandLine.c_str(), file);
        std::fclose(file);
    }
    // What the client wrote of that start ("ok <pid>" or "error <number>"),
    // once there (or after about ten seconds).
    std::string detachedResult() const {
        for (int round = 0; round < 100; ++round) {
            const std::string text = readTextModeFile(folder_ / "detached.txt");
            if (!text.empty()) return text.substr(0, text.find('\n'));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return {};
    }
    // The lines of starts.txt, once there are at least `count` (or after
    // about ten seconds).
    std::vector<std::string> waitForStarts(size_t count) const {
        std::vector<std::string> lines;
        for (int round = 0;; ++round) {
            lines.clear();
            const std::string text = readTextModeFile(folder_ / "starts.txt");
            size_t start = 0, end = 0;
            while ((end = text.find('\n', start)) != std::string::npos) {
                lines.push_back(text.substr(start, end - start));
                start = end + 1;
            }
            if (lines.size() >= count || round == 100) return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // The process ids of this client's starts so far.
    std::vector<DWORD> startedPids() const {
        std::vector<DWORD> pids;
        for (const std::string& line : waitForStarts(0)) pids.push_back(std::stoul(line.substr(line.find('=') + 1)));
        return pids;
    }

private:
    TempDir dir_;
    fs::path folder_;
};

// The names of a wide environment block.
std::vector<std::wstring> blockNames(const void* block) {
    std::vector<std::wstring> names;
    for (const wchar_t* entry = static_cast<const wchar_t*>(block); *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const wchar_t* equals = std::wcschr(entry + 1, L'=');
        names.emplace_back(entry, equals != nullptr ? equals : entry + std::wcslen(entry));
    }
    return names;
}

// The current folder a start recorded: the rest of its line.
std::string startFolder(const std::string& start) {
    const size_t at = start.find(" cwd=");
    return at == std::string::npos ? std::string() : start.substr(at + 5);
}

bool hasName(const std::vector<std::wstring>& names, const wchar_t* name) {
    for (const std::wstring& candidate : names)
        if (_wcsicmp(candidate.c_str(), name) == 0) return true;
    return false;
}

}  // namespace

TEST(WinSessionPlatform, EnumerationSucceedsAndReleasesItsList) {
    SessionPlatform& platform = systemSessionPlatform();
    void* list = nullptr;
    uint32_t count = 0xDEAD;
    ASSERT_TRUE(platform.enumerateSessions(&list, &count)) << platform.lastError();
    for (uint32_t i = 0; i < count; ++i) platform.sessionAt(list, i);
    platform.freeSessionList(list);
}

// The user's primary token and environment block, as the launcher makes
// them before it creates the client; released in the launcher's order.
// Wine has no active session; its token query answers for any id. A
// variable of the service's own is set while the block is built, so that a
// test can see it is not mixed in.
class UserLogon : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform.queryUserToken(activeSessionId(), &userToken)) << platform.lastError();
        ASSERT_TRUE(platform.duplicateToken(userToken, &primaryToken)) << platform.lastError();
        SetEnvironmentVariableA("OV_SERVICE_ONLY", "1");
        const bool built = platform.createEnvironmentBlock(&environment, primaryToken);
        SetEnvironmentVariableA("OV_SERVICE_ONLY", nullptr);
        ASSERT_TRUE(built) << platform.lastError();
    }
    void TearDown() override {
        if (process.hProcess != nullptr) platform.closeHandle(process.hProcess);
        if (process.hThread != nullptr) platform.closeHandle(process.hThread);
        if (environment != nullptr) platform.destroyEnvironmentBlock(environment);
        if (primaryToken != nullptr) platform.closeHandle(primaryToken);
        if (userToken != nullptr) platform.closeHandle(userToken);
    }

    // A client's job, and the client created in it with these flags into
    // `process` (null handles when a step failed, which fails the test).
    OsHandle createInClientJob(const InstalledClient& client, uint32_t flags) {
        OsHandle job = platform.createJob();
        EXPECT_NE(job, nullptr) << platform.lastError();
        EXPECT_TRUE(platform.setClientJobLimits(job)) << platform.lastError();
        EXPECT_TRUE(platform.createProcessAsUser(primaryToken, client.commandLine().c_str(), flags, environment,
                                                 client.folder().c_str(), kInteractiveDesktop, job, &process))
            << platform.lastError();
        return job;
    }

    SessionPlatform& platform = systemSessionPlatform();
    OsHandle userToken = nullptr;
    OsHandle primaryToken = nullptr;
    void* environment = nullptr;
    ProcessHandles process;
};

TEST_F(UserLogon, StartsTheClientAsTheUserOnTheInteractiveDesktopInAKillOnCloseJob) {
    InstalledClient client;
    // The user's own environment, without the service's mixed in.
    const std::vector<std::wstring> names = blockNames(environment);
    EXPECT_TRUE(hasName(names, L"SystemRoot"));
    EXPECT_TRUE(hasName(names, L"USERPROFILE"));
    EXPECT_FALSE(hasName(names, L"OV_SERVICE_ONLY"));

    OsHandle job = createInClientJob(client, kClientCreationFlags);
    ASSERT_NE(process.hProcess, nullptr);
    const std::vector<std::string> starts = client.waitForStarts(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].substr(0, starts[0].find(" cwd=")), "pid=" + std::to_string(GetProcessId(process.hProcess)) +
                                                                " desktop=winsta0\\default version=none job=yes");
    // In the folder given, not the caller's.
    EXPECT_TRUE(fs::equivalent(startFolder(starts[0]), client.folder())) << starts[0];
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    // The job's last handle goes: the client goes with it.
    platform.closeHandle(job);
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST_F(UserLogon, ASuspendedClientIsInItsJobFromItsCreationAndRunsOnlyOnceResumed) {
    InstalledClient client;
    OsHandle job = createInClientJob(client, kClientCreationFlags | kCreateSuspended);
    ASSERT_NE(process.hProcess, nullptr);
    BOOL inJob = FALSE;
    ASSERT_TRUE(IsProcessInJob(process.hProcess, job, &inJob));
    EXPECT_TRUE(inJob);
    EXPECT_TRUE(platform.jobHasProcesses(job));
    // Suspended: it has written nothing yet.
    EXPECT_FALSE(platform.waitForProcessEnd(process.hProcess, 300));
    EXPECT_TRUE(client.waitForStarts(0).empty());
    ASSERT_TRUE(platform.resumeThread(process.hThread)) << platform.lastError();
    EXPECT_EQ(client.waitForStarts(1).size(), 1u);
    EXPECT_TRUE(platform.terminateProcess(process.hProcess, 5000)) << platform.lastError();
    EXPECT_TRUE(platform.waitForProcessEnd(process.hProcess, 0));
    bool emptied = false;
    for (int i = 0; i < 50 && !emptied; ++i) {
        emptied = !platform.jobHasProcesses(job);
        if (!emptied) Sleep(100);
    }
    EXPECT_TRUE(emptied);
    platform.closeHandle(job);
}

// The service's process may end before it resumes the client: the system
// then closes the job's last handle, and a client that is in its job from
// its creation ends with it, never having run. (Created first and put into
// its job afterwards, a client that the service's end met between the two
// calls stayed suspended for ever.)
TEST_F(UserLogon, ASuspendedClientEndsUnrunWithItsJobsLastHandle) {
    InstalledClient client;
    OsHandle job = createInClientJob(client, kClientCreationFlags | kCreateSuspended);
    ASSERT_NE(process.hProcess, nullptr);
    platform.closeHandle(job);
    EXPECT_TRUE(platform.waitForProcessEnd(process.hProcess, 10000));
    EXPECT_TRUE(client.waitForStarts(0).empty());
}

// The client's job lets the client start a process outside it, as it could
// when a user starts it: that process outlives the job. A command's job
// (the service's own children) refuses the same with access denied.
TEST_F(UserLogon, TheClientMayStartAProcessOutsideItsJobWhichOutlivesIt) {
    for (const bool clientJob : {true, false}) {
        SCOPED_TRACE(clientJob ? "the client's job" : "a command's job");
        InstalledClient client;
        InstalledClient helper;
        client.askToStartDetached(helper.commandLine());
        OsHandle job = platform.createJob();
        ASSERT_NE(job, nullptr) << platform.lastError();
        ASSERT_TRUE(clientJob ? platform.setClientJobLimits(job) : setKillOnCloseLimit(job)) << platform.lastError();
        ProcessHandles started;
        ASSERT_TRUE(platform.createProcessAsUser(primaryToken, client.commandLine().c_str(),
                                                 kClientCreationFlags | kCreateSuspended, environment,
                                                 client.folder().c_str(), kInteractiveDesktop, job, &started))
            << platform.lastError();
        ASSERT_TRUE(platform.resumeThread(started.hThread)) << platform.lastError();
        const std::vector<std::string> starts = client.waitForStarts(1);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_NE(starts[0].find(" job=yes "), std::string::npos) << starts[0];
        const std::string result = client.detachedResult();
        if (clientJob) {
            ASSERT_EQ(result.substr(0, 3), "ok ") << result;
            const std::vector<std::string> helperStarts = helper.waitForStarts(1);
            ASSERT_EQ(helperStarts.size(), 1u);
            EXPECT_NE(helperStarts[0].find(" job=no "), std::string::npos) << helperStarts[0];
        } else {
            EXPECT_EQ(result, "error " + std::to_string(ERROR_ACCESS_DENIED));
        }
        // The job's last handle goes: the client with it, not what it
        // started outside.
        platform.closeHandle(job);
        EXPECT_TRUE(platform.waitForProcessEnd(started.hProcess, 10000));
        if (clientJob) {
            HANDLE outside = OpenProcess(SYNCHRONIZE, FALSE, std::stoul(result.substr(3)));
            ASSERT_NE(outside, nullptr);
            EXPECT_EQ(WaitForSingleObject(outside, 500), static_cast<DWORD>(WAIT_TIMEOUT));
            CloseHandle(outside);
        }
        platform.closeHandle(started.hProcess);
        platform.closeHandle(started.hThread);
    }
}

TEST_F(UserLogon, TerminateProcessEndsARunningClient) {
    InstalledClient client;
    ASSERT_TRUE(platform.createProcessAsUser(primaryToken, client.commandLine().c_str(), kClientCreationFlags,
                                             environment, client.folder().c_str(), kInteractiveDesktop, nullptr,
                                             &process));
    ASSERT_EQ(client.waitForStarts(1).size(), 1u);
    EXPECT_FALSE(platform.processEnded(process.hProcess));
    EXPECT_TRUE(platform.terminateProcess(process.hProcess, 5000)) << platform.lastError();
    EXPECT_TRUE(platform.processEnded(process.hProcess));
    // Ending an ended process is no failure.
    EXPECT_TRUE(platform.terminateProcess(process.hProcess, 5000)) << platform.lastError();
}

TEST_F(UserLogon, FailedCreationGivesTheSystemsErrorNumber) {
    TempDir dir;
    const std::string missing = quoted(dir.path() / "absent" / kClientImageName);
    EXPECT_FALSE(platform.createProcessAsUser(primaryToken, missing.c_str(), kClientCreationFlags, environment,
                                              dir.str().c_str(), kInteractiveDesktop, nullptr, &process));
    const uint32_t error = platform.lastError();
    EXPECT_TRUE(error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) << error;
    // A current folder that is not there.
    InstalledClient client;
    EXPECT_FALSE(platform.createProcessAsUser(primaryToken, client.commandLine().c_str(), kClientCreationFlags,
                                              environment, (dir.path() / "absent").string().c_str(),
                                              kInteractiveDesktop, nullptr, &process));
    EXPECT_EQ(platform.lastError(), static_cast<uint32_t>(ERROR_DIRECTORY));
}

TEST(WinLauncher, StartProcessLogsOneLine) {
    ProductRootFixture root;
    root.openTestLog();
    InstalledClient client;
    startProcess(client.commandLine().c_str(), client.folder().c_str());
    EXPECT_EQ(root.logText(), "INFO: process started: " + client.commandLine() + "\n");
    const std::vector<std::string> starts = client.waitForStarts(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(fs::equivalent(startFolder(starts[0]), client.folder())) << starts[0];
}

TEST(WinLauncher, ClientEndsWithTheServicesProcess) {
    // A stand-in for the service's process starts the client through the
    // launcher and is then ended by force, as a crash would end it.
    InstalledClient client;
    std::string commandLine = quoted(OV_LAUNCHER_PROBE) + " " + client.commandLine();
    // Its standard streams go nowhere: a probe left behind by a failure
    // must not hold the test's output open.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
    PROCESS_INFORMATION service{};
    const BOOL started =
        CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &service);
    CloseHandle(nul);
    ASSERT_TRUE(started) << GetLastError();
    ASSERT_EQ(client.waitForStarts(1).size(), 1u);
    HANDLE clientProcess = OpenProcess(SYNCHRONIZE, FALSE, client.startedPids().at(0));
    ASSERT_NE(clientProcess, nullptr);
    EXPECT_EQ(WaitForSingleObject(clientProcess, 300), static_cast<DWORD>(WAIT_TIMEOUT));

    TerminateProcess(service.hProcess, 9);
    WaitForSingleObject(service.hProcess, 10000);
    EXPECT_EQ(WaitForSingleObject(clientProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(clientProcess);
    CloseHandle(service.hProcess);
    CloseHandle(service.hThread);
}
