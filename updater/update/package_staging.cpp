#include "package_staging.h"

#include <system_error>

#include "changed_entries.h"
#include "command_runner.h"
#include "log.h"
#include "package_unpack.h"
#include "staged_package.h"
#include "stop_progress.h"
#include "update_files.h"

files::Path planPath(const std::string& text) { return files::Path::fromUtf8(text); }

std::vector<std::string> SwapPlan::fileNames() const {
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const PlannedFile& file : files) names.push_back(file.name);
    return names;
}

bool planSwap(const std::string& clientFolder, SwapPlan& plan) {
    plan = SwapPlan{};
    const files::Path client = planPath(clientFolder);
    const files::Path staging = planPath(stagingFolder());
    std::error_code error;
    bool refused = false;
    // The walk never enters a link; every entry and its installed
    // counterpart are looked at without following one.
    const std::error_code walked = files::walk(staging, [&](const std::string& text, files::Kind staged) {
        const files::Kind installed = files::statusOf(client / text, error);
        if (error) return false;
        if (staged == files::Kind::folder) {
            if (installed == files::Kind::absent) {
                plan.newFolders.push_back(text);
            } else if (installed != files::Kind::folder) {
                // A folder link in the client folder is never written through.
                logPrint("ERROR: package would replace the file %s with a folder\n",
                         logValue(text.substr(0, 200).c_str()).text);
                refused = true;
                return false;
            }
        } else if (staged == files::Kind::file) {
            if (installed == files::Kind::folder) {
                logPrint("ERROR: package would replace the folder %s with a file\n",
                         logValue(text.substr(0, 200).c_str()).text);
                refused = true;
                return false;
            }
            const uint64_t size = files::sizeOf(staging / text, error);
            if (error) return false;
            plan.files.push_back(PlannedFile{text, installed != files::Kind::absent, size});
        } else {
            logPrint("ERROR: package refused: an entry that is neither a file nor a folder: %s\n",
                     logValue(text.substr(0, 200).c_str()).text);
            refused = true;
            return false;
        }
        return true;
    });
    if (refused) return false;
    if (walked) error = walked;
    if (error) {
        logPrint("ERROR: could not read the staged package: %s\n", error.message().c_str());
        return false;
    }
    if (plan.files.empty()) {
        logPrint("ERROR: package refused: it holds no file\n");
        return false;
    }
    return true;
}

bool stagePackage(const std::string& clientFolder, const PackageListing& listing, SwapPlan& plan,
                  const PartialPackage* partial) {
    const std::error_code error = files::makeFolder(planPath(stagingFolder()));
    if (error) {
        logPrint("ERROR: could not make the staging folder: %s\n", error.message().c_str());
        return false;
    }
    // A stop ends the unpacking as it ends a command, its progress reported.
    const auto keepGoing = [] {
        reportStopProgress();
        return !commandsCancelled();
    };
    const bool unpacked = partial != nullptr ? stagePartialPackage(clientFolder, stagingFolder(), *partial, keepGoing)
                                             : unpackPackage(clientFolder, listing.entries, keepGoing);
    if (!unpacked) return false;
    if (!verifyStagedPackage(clientFolder, listing)) return false;
    return planSwap(clientFolder, plan);
}
