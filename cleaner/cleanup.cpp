#include "cleanup.h"

#include "cleaner_platform.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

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

void removeDataFolders(const fs::path& start, const fs::path& roaming)
{
    for (const std::string& dataFolder : profileDataFolders)
        removeFolder(start, roaming / pathFromNarrow(dataFolder));
}

// Removes one entry of a held folder: a folder with everything below it,
// anything else (a link included) as itself. A failure does not stop the
// rest; the first one is returned. The walk keeps its own stack of held
// folders, so a deep tree costs memory rather than the call stack.
std::error_code removeEntry(HeldFolder& parent, const FolderEntry& entry)
{
    std::error_code first;
    const auto note = [&first](const std::error_code& error) {
        if (error && !first)
            first = error;
    };
    if (entry.kind != EntryKind::folder) {
        note(parent.remove(entry.name));
        return first;
    }

    struct Level {
        std::unique_ptr<HeldFolder> folder;
        fs::path name; // in the folder one level up
        std::vector<FolderEntry> entries;
        size_t next = 0;
    };
    std::vector<Level> levels;
    const auto enter = [&](HeldFolder& owner, const fs::path& name) {
        std::error_code error;
        std::unique_ptr<HeldFolder> folder = owner.openFolder(name, error);
        if (error) {
            note(error);
            return;
        }
        if (!folder) {
            // No longer a folder proper (a link swapped in since the
            // listing, for one): it goes as itself.
            note(owner.remove(name));
            return;
        }
        folder->makeWritable();
        std::vector<FolderEntry> entries = folder->list(error);
        note(error);
        levels.push_back(Level{std::move(folder), name, std::move(entries)});
    };

    enter(parent, entry.name);
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next < level.entries.size()) {
            const FolderEntry inner = level.entries[level.next++];
            HeldFolder& owner = *level.folder;
            if (inner.kind == EntryKind::folder)
                enter(owner, inner.name);
            else
                note(owner.remove(inner.name));
            continue;
        }
        // Closed before it goes: Windows does not remove a folder that is
        // still open without delete sharing.
        const fs::path name = std::move(level.name);
        levels.pop_back();
        note((levels.empty() ? parent : *levels.back().folder).remove(name));
    }
    return first;
}

// removeFolder within a start folder that is already held.
void removeBelow(HeldFolder& start, const fs::path& shown, const fs::path& relative)
{
    std::vector<fs::path> names;
    for (const fs::path& name : relative)
        if (!name.empty())
            names.push_back(name);
    if (names.empty())
        return;

    // Every folder on the way is held and must be a folder proper: a link
    // anywhere means the path is not there.
    std::error_code error;
    std::vector<std::unique_ptr<HeldFolder>> way;
    HeldFolder* folder = &start;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        way.push_back(folder->openFolder(names[i], error));
        if (!way.back())
            return;
        folder = way.back().get();
    }
    const FolderEntry target{names.back(), folder->kindOf(names.back(), error)};
    if (error || (target.kind != EntryKind::file && target.kind != EntryKind::folder))
        return;

    const std::string text = narrowText(shown);
    writeLine(std::cout, "Removing path " + text);
    error = removeEntry(*folder, target);
    if (error)
        writeLine(std::cout, "Can't remove path=" + text + ", message=" + errorMessage(error));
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

void removeFolder(const fs::path& start, const fs::path& relative)
{
    try {
        std::error_code error;
        const std::unique_ptr<HeldFolder> folder = openStartFolder(start, error);
        if (folder)
            removeBelow(*folder, start / relative, relative);
    } catch (const std::exception&) {
        // A memory or conversion failure: this path is left alone and the
        // caller goes on with the next.
    }
}

void sweepProfiles(const fs::path& folder)
{
    std::error_code error;
    std::vector<FolderEntry> entries;
    const std::unique_ptr<HeldFolder> held = openStartFolder(folder, error);
    if (held)
        entries = held->list(error);
    const fs::path roaming = pathFromNarrow(roamingFolder);
    for (const FolderEntry& entry : entries) {
        // A profile that is a link ("All Users" and "Default User" are
        // junctions) is passed over: its folders are not this profile's.
        if (entry.kind != EntryKind::folder)
            continue;
        for (const std::string& dataFolder : profileDataFolders) {
            try {
                const fs::path relative = entry.name / roaming / pathFromNarrow(dataFolder);
                removeBelow(*held, folder / relative, relative);
            } catch (const std::exception&) {
                // As in removeFolder: this one path is left alone.
            }
        }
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
            removeDataFolders(pathFromNarrow(windir), pathFromNarrow(systemProfileRoaming));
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
        removeFolder(executableFolder().parent_path(), pathFromNarrow(clientFolderName));
    });
    return 0;
}
