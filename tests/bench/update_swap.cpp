// Times the safe installation of a package (check, the new build made
// beside the client folder by the service's own unpacking, with the check
// of the unpacked tree and the hard links, the code signatures, the swap of
// whole folders and the recording of the version, the recording gap from
// the old client's end to the new one's start, and apart the former
// staging by `tar -xf` into a folder aside) against a plain unpacking of the same
// package over the client folder. Driven by update_bench.py, which prepares
//   <root>/ZaDizariZoredezeDavadi (the installed build) and
//   <root>/package.zip,
// and reads one JSON line of milliseconds from standard output.
//   update_swap <root> safe|plain <interpreter>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "bench_root.h"
#include "code_signature.h"
#include "command_runner.h"
#include "file_replace.h"
#include "log.h"
#include "package_check.h"
#include "package_staging.h"
#include "package_swap.h"
#include "package_unpack.h"
#include "product_config.h"
#include "staged_package.h"
#include "update_files.h"
#include "update_files.h"

namespace fs = std::filesystem;

namespace {

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: update_swap <root> safe|plain <interpreter>\n");
        return 2;
    }
    const BenchRoot root(argv[1], argv[3]);
    const std::string client = clientFolder();
    fs::create_directories(client + "/tmp");
    fs::copy_file(std::string(argv[1]) + "/package.zip", client + "/tmp/OvDodedaDadorodu.zip",
                  fs::copy_options::overwrite_existing);
    openLog();

    // The former staging, side by side with the service's: `tar -xf` of
    // the package into a folder of its own beside the client folder.
    double tarStage = 0;
    if (std::strcmp(argv[2], "safe") == 0) {
        const std::string aside = std::string(argv[1]) + "/tar-staging";
        fs::create_directories(aside);
        const auto tarStart = std::chrono::steady_clock::now();
        const std::string command = "tar -xf \"" + client + "/tmp/OvDodedaDadorodu.zip\" -C \"" + aside + "\"";
        if (runCommand(command.c_str()) != 0) return 1;
        tarStage = since(tarStart);
        fs::remove_all(aside);
        // The safe update's flushes do not pay for the tar staging's files.
        sync();
    }

    const auto start = std::chrono::steady_clock::now();
    if (std::strcmp(argv[2], "plain") == 0) {
        const std::string command = "tar -xf \"" + client + "/tmp/OvDodedaDadorodu.zip\" -C \"" + client + "\"";
        if (runCommand(command.c_str()) != 0) return 1;
        const double plain = since(start);
        // The same files on the disk, as the safe update leaves them.
        if (!flushFileSystemOf(clientExePath().c_str())) return 1;
        std::printf("{\"plain_ms\": %.1f, \"plain_flushed_ms\": %.1f}\n", plain, since(start));
        return 0;
    }
    PackageListing listing;
    if (!checkPackage(client.c_str(), listing)) return 1;
    const double check = since(start);
    // The staging's steps one by one, as stagePackage runs them, so that
    // the check of the unpacked tree is timed on its own.
    const std::string build = newBuildFolder();
    fs::create_directories(build);
    const auto unpackStart = std::chrono::steady_clock::now();
    if (!unpackPackage(client, build, listing.entries, [] { return true; })) return 1;
    const double unpack = since(unpackStart);
    const auto verifyStart = std::chrono::steady_clock::now();
    if (!verifyStagedPackage(client, build, listing)) return 1;
    const double verify = since(verifyStart);
    SwapPlan plan;
    size_t linked = 0;
    if (!planSwap(client, build, plan) || !completeNewBuild(client, build, plan, LinkPass::BeforeClientEnd, linked))
        return 1;
    const double stage = since(start) - check - verify;
    const auto signaturesStart = std::chrono::steady_clock::now();
    if (!checkStagedSignatures(client, build, plan.fileNames(), "", signerPinPath())) return 1;
    const double signatures = since(signaturesStart);
    // The new build on the disk before the client is ended; then, as the
    // update does once it has gone, the package's files looked at again,
    // what the client made meanwhile, and the two renames with their
    // record and flush: the recording gap, up to the new client's start.
    if (!flushNewBuild(build, plan)) return 1;
    const auto gapStart = std::chrono::steady_clock::now();
    if (!checkStagedPackage(build, plan) || !completeNewBuild(client, build, plan, LinkPass::AfterClientEnd, linked))
        return 1;
    const SwapRecord record = swapRecordFor("2.0@bench", "2.0", "bench");
    if (swapFolders(record, moveWithoutReplacing) != SwapOutcome::Swapped) return 1;
    const double gap = since(gapStart);
    const double swap = since(start) - check - verify - stage - signatures;
    // Records the version and removes the old build, the download folder in it.
    if (!finishUpdate(record)) return 1;
    const double total = since(start);
    std::printf(
        "{\"check_ms\": %.1f, \"verify_ms\": %.1f, \"stage_ms\": %.1f, \"signatures_ms\": %.1f, "
        "\"swap_ms\": %.1f, \"gap_ms\": %.1f, \"finish_ms\": %.1f, \"total_ms\": %.1f, \"unpack_ms\": %.1f, "
        "\"tar_stage_ms\": %.1f}\n",
        check, verify, stage, signatures, swap, gap, total - check - verify - stage - signatures - swap, total, unpack,
        tarStage);
    return 0;
}
