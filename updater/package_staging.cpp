#include "package_staging.h"

#include <filesystem>
#include <system_error>

#include "command_runner.h"
#include "log.h"
#include "update_files.h"

namespace fs = std::filesystem;

namespace {

std::string relativeText(const fs::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

fs::path planPath(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

bool planSwap(const std::string& clientFolder, SwapPlan& plan) {
    plan = SwapPlan{};
    const fs::path client = planPath(clientFolder);
    const fs::path staging = planPath(stagingFolder());
    std::error_code error;
    fs::recursive_directory_iterator it(staging, error);
    const fs::recursive_directory_iterator end;
    for (; !error && it != end; it.increment(error)) {
        const fs::path relative = it->path().lexically_relative(staging);
        const std::string text = relativeText(relative);
        const fs::file_status staged = it->symlink_status(error);
        if (error) break;
        const fs::file_status installed = fs::symlink_status(client / relative, error);
        if (error && error != std::errc::no_such_file_or_directory) break;
        error.clear();
        if (fs::is_directory(staged)) {
            if (!fs::exists(installed)) {
                plan.newFolders.push_back(text);
            } else if (!fs::is_directory(installed)) {
                // A folder link in the client folder is never written through.
                logPrint("ERROR: package would replace the file %s with a folder\n", logValue(text.substr(0, 200).c_str()).text);
                return false;
            }
        } else if (fs::is_regular_file(staged)) {
            if (fs::is_directory(installed)) {
                logPrint("ERROR: package would replace the folder %s with a file\n", logValue(text.substr(0, 200).c_str()).text);
                return false;
            }
            plan.files.push_back(text);
        } else {
            logPrint("ERROR: package refused: an entry that is neither a file nor a folder: %s\n", logValue(text.substr(0, 200).c_str()).text);
            return false;
        }
    }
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

bool stagePackage(const std::string& clientFolder, SwapPlan& plan) {
    std::error_code error;
    fs::create_directory(planPath(stagingFolder()), error);
    if (error) {
        logPrint("ERROR: could not make the staging folder: %s\n", error.message().c_str());
        return false;
    }
    const int32_t status = unzipPackage(clientFolder.c_str());
    if (status != 0) {
        logPrint("ERROR: unzipPackage failed with exit status %d\n", static_cast<int>(status));
        return false;
    }
    return planSwap(clientFolder, plan);
}
