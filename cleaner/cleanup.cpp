#include "cleanup.h"

#include "cleaner_platform.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Relative parts use the platform's own separator, except the system
// profile's, which keeps its forward slashes on every platform (so the
// printed path mixes both kinds on Windows).
constexpr char separator = static_cast<char>(fs::path::preferred_separator);
const char systemProfileRoaming[] = "SysWOW64/config/systemprofile/AppData/Roaming";
const std::string roamingFolder = std::string("AppData") + separator + "Roaming";
const char clientFolderName[] = "ZaDizariZoredezeDavadi";

void writeLine(std::ostream& out, const std::string& line)
{
    out << line << '\n' << std::flush;
}

void removeDataFolders(const fs::path& roaming)
{
    for (const std::string& dataFolder : profileDataFolders)
        removeFolder(roaming / pathFromNarrow(dataFolder));
}

// A failure that a step does not handle itself ends that step only: it is
// reported on the error stream and the run goes on.
template <class Step>
void runStep(Step step)
{
    try {
        step();
    } catch (const std::exception& error) {
        writeLine(std::cerr, error.what());
    }
}

} // namespace

const std::vector<std::string> profileDataFolders = {
    std::string("Orvanta") + separator + "Pendrel",
};

std::string readEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

fs::path executableFolder()
{
    const std::string executable = executablePath();
    if (executable.empty())
        throw std::runtime_error("Error: Environment::AppEnv().path is not initialized.");
    const fs::path folder = fs::absolute(pathFromNarrow(executable)).parent_path();
    return pathFromNarrow(narrowText(folder));
}

void removeFolder(const fs::path& path)
{
    try {
        if (!fs::exists(path))
            return;
        const std::string text = narrowText(path);
        writeLine(std::cout, "Removing path " + text);
        std::error_code error;
        fs::remove_all(path, error);
        if (error)
            writeLine(std::cout, "Can't remove path=" + text + ", message=" + errorMessage(error));
    } catch (const std::exception&) {
        // The existence test itself failed (access denied, for one): this
        // path is left alone and the caller goes on with the next.
    }
}

void sweepProfiles(const fs::path& folder)
{
    std::error_code error;
    fs::directory_iterator entry(folder, error);
    while (!error && entry != fs::directory_iterator()) {
        removeDataFolders(entry->path() / pathFromNarrow(roamingFolder));
        entry.increment(error);
    }
    if (error)
        writeLine(std::cerr, "Can't list path=" + narrowText(folder) + ", message=" + errorMessage(error));
}

int runCleanup()
{
    // An empty WINDIR would make the system profile's folder relative to
    // whatever the current folder is: skip it like the other variables.
    runStep([] {
        const std::string windir = readEnvironment("WINDIR");
        if (!windir.empty())
            removeDataFolders(pathFromNarrow(windir) / pathFromNarrow(systemProfileRoaming));
    });
    // PUBLIC is a child of the folder that holds the profiles.
    runStep([] {
        const std::string publicProfile = readEnvironment("PUBLIC");
        if (!publicProfile.empty())
            sweepProfiles(pathFromNarrow(publicProfile).parent_path());
    });
    // APPDATA is <profiles>\<user>\AppData\Roaming.
    runStep([] {
        const std::string appData = readEnvironment("APPDATA");
        if (!appData.empty())
            sweepProfiles(pathFromNarrow(appData).parent_path().parent_path().parent_path());
    });
    // The tool lives in a folder directly below the product root.
    runStep([] {
        removeFolder(executableFolder().parent_path() / pathFromNarrow(clientFolderName));
    });
    return 0;
}
