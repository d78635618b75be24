#include "package_staging.h"

#include <system_error>
#include <unordered_set>

#include "changed_entries.h"
#include "code_signature.h"
#include "command_runner.h"
#include "log.h"
#include "package_unpack.h"
#include "staged_package.h"
#include "stop_progress.h"
#include "tuning.h"
#include "update_files.h"

files::Path planPath(const std::string& text) { return files::Path::fromUtf8(text); }

std::vector<std::string> SwapPlan::fileNames() const {
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const PlannedFile& file : files) names.push_back(file.name);
    return names;
}

namespace {

std::string shown(const std::string& text) { return logValue(text.substr(0, 200).c_str()).text; }

// The download folder at the top of the client folder, and what it holds.
bool inDownloadFolder(const std::string& relative) {
    const std::string name = kDownloadFolderName;
    return relative == name || relative.rfind(name + "/", 0) == 0;
}

}  // namespace

bool planSwap(const std::string& clientFolder, const std::string& newBuild, SwapPlan& plan) {
    plan = SwapPlan{};
    const files::Path client = planPath(clientFolder);
    const files::Path build = planPath(newBuild);
    std::error_code error;
    bool refused = false;
    // The walk never enters a link; every entry and its installed
    // counterpart are looked at without following one.
    const std::error_code walked = files::walk(build, [&](const std::string& text, files::Kind staged) {
        const files::Kind installed = files::statusOf(client / text, error);
        if (error) return false;
        if (staged == files::Kind::folder) {
            if (installed != files::Kind::absent && installed != files::Kind::folder) {
                logPrint("ERROR: package would replace the file %s with a folder\n", shown(text).c_str());
                refused = true;
                return false;
            }
        } else if (staged == files::Kind::file) {
            if (installed == files::Kind::folder) {
                logPrint("ERROR: package would replace the folder %s with a file\n", shown(text).c_str());
                refused = true;
                return false;
            }
            const uint64_t size = files::sizeOf(build / text, error);
            if (error) return false;
            plan.files.push_back(PlannedFile{text, size});
        } else {
            logPrint("ERROR: package refused: an entry that is neither a file nor a folder: %s\n", shown(text).c_str());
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

bool completeNewBuild(const std::string& clientFolder, const std::string& newBuild, const SwapPlan& plan, LinkPass pass,
                      size_t& linked) {
    linked = 0;
    std::unordered_set<std::string> packaged;
    for (const PlannedFile& file : plan.files) packaged.insert(file.name);
    const files::Path client = planPath(clientFolder);
    const files::Path build = planPath(newBuild);
    std::string failure;
    size_t seen = 0;
    const std::error_code walked = files::walk(client, [&](const std::string& text, files::Kind installed) {
        if (++seen % kRemovalReportEntries == 0) reportStopProgress();
        if (inDownloadFolder(text)) return true;
        std::error_code error;
        const files::Kind there = files::statusOf(build / text, error);
        if (error) {
            failure = "could not look at " + shown(text) + " in the new build: " + error.message();
            return false;
        }
        if (installed == files::Kind::folder) {
            if (there == files::Kind::folder) return true;
            if (there != files::Kind::absent) {
                failure = "package would replace the folder " + shown(text) + " with a file";
                return false;
            }
            error = files::makeFolder(build / text);
        } else if (installed == files::Kind::file) {
            if (there == files::Kind::file) return true;  // the package's
            if (there == files::Kind::absent && packaged.count(text) != 0) {
                failure = "the staged file " + shown(text) + " is missing";
                return false;
            }
            if (there != files::Kind::absent) {
                failure = "package would replace the file " + shown(text) + " with a folder";
                return false;
            }
            // One that cannot be read now is looked at again after the end.
            if (pass == LinkPass::BeforeClientEnd && imageKindOfFile(client / text) != ImageKind::other) return true;
            error = files::hardLink(client / text, build / text);
        } else {
            // A link would be carried over as a name for whatever it points
            // at, or left out of the build without a word: neither is safe.
            failure = "the client folder holds a link or a special file: " + shown(text);
            return false;
        }
        if (error) {
            failure = "could not link " + shown(text) + " into the new build: " + error.message();
            return false;
        }
        ++linked;
        return true;
    });
    if (failure.empty() && walked) failure = "could not read the client folder: " + walked.message();
    if (!failure.empty()) {
        logPrint("ERROR: %s; no update is made\n", logValue(failure.c_str()).text);
        return false;
    }
    return true;
}

bool stagePackage(const std::string& clientFolder, const std::string& newBuild, const PackageListing& listing,
                  SwapPlan& plan, const PartialPackage* partial) {
    // Made afresh, with the permissions the client folder has, before
    // anything lands in it: what is unpacked or made in it inherits them.
    // A folder left there by someone else is never built into.
    if (pathKind(newBuild) != PathKind::Missing) {
        logPrint("ERROR: the new build's folder is there already; no update is made until it is gone\n");
        return false;
    }
    std::error_code error = files::makeFolder(planPath(newBuild));
    if (!error && pathKind(newBuild) != PathKind::Folder) error = std::make_error_code(std::errc::not_a_directory);
    if (!error) error = files::copyAccess(planPath(clientFolder), planPath(newBuild));
    if (error) {
        logPrint("ERROR: could not make the new build's folder: %s\n", error.message().c_str());
        return false;
    }
    // A stop ends the unpacking as it ends a command, its progress reported.
    const auto keepGoing = [] {
        reportStopProgress();
        return !commandsCancelled();
    };
    const bool unpacked = partial != nullptr ? stagePartialPackage(clientFolder, newBuild, *partial, keepGoing)
                                             : unpackPackage(clientFolder, newBuild, listing.entries, keepGoing);
    if (!unpacked) return false;
    if (!verifyStagedPackage(clientFolder, newBuild, listing)) return false;
    if (!planSwap(clientFolder, newBuild, plan)) return false;
    size_t linked = 0;
    return completeNewBuild(clientFolder, newBuild, plan, LinkPass::BeforeClientEnd, linked);
}
