#include "cleanup.h"

#include "cleaner_platform.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

using files::NativeText;

namespace {

// Paths are the platform's text as the tool prints them, put together as
// the system's own path rules do: "\" or "/" between parts on Windows, "/"
// on Linux.
#ifdef _WIN32
constexpr char separator = '\\';
bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
#else
constexpr char separator = '/';
bool isSeparator(char c) { return c == '/'; }
#endif

// The length of a path's root: "X:" and a separator after it on Windows,
// the leading separators on Linux.
size_t rootLength(const NativeText& path) {
    size_t at = 0;
#ifdef _WIN32
    if (path.size() >= 2 && path[1] == L':') at = 2;
#endif
    while (at < path.size() && isSeparator(path[at])) ++at;
    return at;
}

// `relative` below `folder`: one separator between them unless the folder
// ends with one (or is a drive alone, "C:"), or is empty.
NativeText joined(const NativeText& folder, const NativeText& relative) {
    if (folder.empty() || relative.empty()) return folder.empty() ? relative : folder;
    if (isSeparator(relative.front())) return relative;
    const bool driveAlone = folder.size() == 2 && rootLength(folder) == 2 && !isSeparator(folder[1]);
    if (isSeparator(folder.back()) || driveAlone) return folder + relative;
    return folder + static_cast<files::NativeChar>(separator) + relative;
}

// The path without its last part: up to the end of the part before it, so
// "a/b/" gives "a/b" and "a/b" gives "a"; a root stays as it is, a single
// relative part gives an empty path.
NativeText parentOf(const NativeText& path) {
    const size_t root = rootLength(path);
    if (path.size() <= root) return path;
    size_t end = path.size();
    if (isSeparator(path[end - 1])) {
        // The last part is the empty one after the separator.
        while (end > root && isSeparator(path[end - 1])) --end;
        return path.substr(0, end);
    }
    while (end > root && !isSeparator(path[end - 1])) --end;
    while (end > root && isSeparator(path[end - 1])) --end;
    return path.substr(0, end);
}

// The non-empty parts of a relative path.
std::vector<NativeText> partsOf(const NativeText& relative) {
    std::vector<NativeText> parts;
    NativeText part;
    for (const files::NativeChar c : relative) {
        if (isSeparator(c)) {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// Relative parts use the platform's own separator, except the system
// profile's, which keeps its forward slashes on every platform (so the
// printed path mixes both kinds on Windows).
const char systemProfileRoaming[] = "SysWOW64/config/systemprofile/AppData/Roaming";
const std::string roamingFolder = std::string("AppData") + separator + "Roaming";
const char clientFolderName[] = "ZaDizariZoredezeDavadi";
// An update cut short may leave its new build, or the old build it set
// aside, beside the client folder, named after it.
const char* const clientBuildSuffixes[] = {"", ".new", ".old"};

// One whole line at a time, pushed out at once: a crash or a kill later in
// the run keeps every line printed so far. Through stdio rather than the
// iostreams, whose locale machinery would double the executable's size.
void writeLine(std::FILE* out, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

void removeDataFolders(const NativeText& start, const NativeText& roaming) {
    for (const std::string& dataFolder : profileDataFolders)
        removeFolder(start, joined(roaming, pathFromNarrow(dataFolder)));
}

// removeFolder within a start folder that is already held.
void removeBelow(files::HeldFolder& start, const NativeText& shown, const NativeText& relative) {
    const std::vector<NativeText> names = partsOf(relative);
    if (names.empty()) return;

    // Every folder on the way is held and must be a folder proper: a link
    // anywhere means the path is not there.
    std::error_code error;
    std::vector<std::unique_ptr<files::HeldFolder>> way;
    files::HeldFolder* folder = &start;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        way.push_back(folder->openFolder(names[i], error));
        if (!way.back()) return;
        folder = way.back().get();
    }
    const files::FolderEntry target{names.back(), folder->kindOf(names.back(), error)};
    if (error || target.kind == files::Kind::absent || target.kind == files::Kind::link) return;

    const std::string text = narrowText(shown);
    writeLine(stdout, "Removing path " + text);
    error = files::removeEntry(*folder, target);
    if (error) writeLine(stdout, "Can't remove path=" + text + ", message=" + errorMessage(error));
}

// A failure that a step does not handle itself ends that step only: it is
// reported on the error stream and the run goes on.
template <class Step>
void runStep(Step step) {
    try {
        step();
    } catch (const std::exception& error) {
        writeLine(stderr, error.what());
    }
}

}  // namespace

const std::vector<std::string> profileDataFolders = {
    std::string("Orvanta") + separator + "Pendrel",
};

std::string readEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

NativeText executableFolder() {
    // The platform gives a full path.
    const NativeText executable = executablePath();
    if (executable.empty()) throw std::runtime_error("Error: Environment::AppEnv().path is not initialized.");
    return parentOf(executable);
}

void removeFolder(const NativeText& start, const NativeText& relative) {
    try {
        std::error_code error;
        const std::unique_ptr<files::HeldFolder> folder = openStartFolder(start, error);
        if (folder) removeBelow(*folder, joined(start, relative), relative);
    } catch (const std::exception&) {
        // A memory or conversion failure: this path is left alone and the
        // caller goes on with the next.
    }
}

void sweepProfiles(const NativeText& folder) {
    std::error_code error;
    std::vector<files::FolderEntry> entries;
    const std::unique_ptr<files::HeldFolder> held = openStartFolder(folder, error);
    if (held) entries = held->list(error);
    const NativeText roaming = pathFromNarrow(roamingFolder);
    for (const files::FolderEntry& entry : entries) {
        // A profile that is a link ("All Users" and "Default User" are
        // junctions) is passed over: its folders are not this profile's.
        if (entry.kind != files::Kind::folder) continue;
        for (const std::string& dataFolder : profileDataFolders) {
            try {
                const NativeText relative = joined(joined(entry.name, roaming), pathFromNarrow(dataFolder));
                removeBelow(*held, joined(folder, relative), relative);
            } catch (const std::exception&) {
                // As in removeFolder: this one path is left alone.
            }
        }
    }
    if (error) writeLine(stderr, "Can't list path=" + narrowText(folder) + ", message=" + errorMessage(error));
}

int runCleanup() {
    // An empty WINDIR would make the system profile's folder relative to
    // whatever the current folder is: skip it like the other variables.
    runStep([] {
        const NativeText windir = environmentPath("WINDIR");
        if (!windir.empty()) removeDataFolders(windir, pathFromNarrow(systemProfileRoaming));
    });
    // PUBLIC is a child of the folder that holds the profiles.
    runStep([] {
        const NativeText publicProfile = environmentPath("PUBLIC");
        if (!publicProfile.empty()) sweepProfiles(parentOf(publicProfile));
    });
    // APPDATA is <profiles>\<user>\AppData\Roaming.
    runStep([] {
        const NativeText appData = environmentPath("APPDATA");
        if (!appData.empty()) sweepProfiles(parentOf(parentOf(parentOf(appData))));
    });
    // The tool lives in a folder directly below the product root.
    for (const char* suffix : clientBuildSuffixes) {
        runStep([suffix] {
            removeFolder(parentOf(executableFolder()), pathFromNarrow(std::string(clientFolderName) + suffix));
        });
    }
    return 0;
}
