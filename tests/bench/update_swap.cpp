// Times the safe installation of a package (check, the service's own
// staging with the check of the unpacked tree, the code signatures, swap
// and the recording of the version, and apart the former staging by
// `tar -xf` into a folder aside) against a plain unpacking of the same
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

#include "code_signature.h"
#include "command_runner.h"
#include "file_replace.h"
#include "log.h"
#include "package_check.h"
#include "package_staging.h"
#include "package_unpack.h"
#include "package_swap.h"
#include "product_config.h"
#include "staged_package.h"
#include "test_config.h"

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
    TestConfig values = testConfig();
    values.productRoot = argv[1];
    const ScopedTestConfig root(values);
    setenv("COMSPEC", argv[3], 1);
    fs::create_directories(updaterFolder());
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
    SwapRecord record;
    record.update = "2.0@bench";
    record.version = "2.0";
    record.identifier = "bench";
    // The staging's steps one by one, as stagePackage runs them, so that
    // the check of the unpacked tree is timed on its own.
    fs::create_directories(client + "/tmp/staging");
    const auto unpackStart = std::chrono::steady_clock::now();
    if (!unpackPackage(client, listing.entries, [] { return true; })) return 1;
    const double unpack = since(unpackStart);
    const auto verifyStart = std::chrono::steady_clock::now();
    if (!verifyStagedPackage(client, listing)) return 1;
    const double verify = since(verifyStart);
    if (!planSwap(client, record.plan)) return 1;
    const double stage = since(start) - check - verify;
    const auto signaturesStart = std::chrono::steady_clock::now();
    if (!checkStagedSignatures(client, client + "/tmp/staging", record.plan.fileNames(), "")) return 1;
    const double signatures = since(signaturesStart);
    // Flushes included: the staged files before the swap, the moves after.
    if (!swapPackage(client, record, moveWithoutReplacing)) return 1;
    const double swap = since(start) - check - verify - stage - signatures;
    // Records the version and removes the download folder, with the backups.
    if (!completeUpdate(record)) return 1;
    const double total = since(start);
    std::printf(
        "{\"check_ms\": %.1f, \"verify_ms\": %.1f, \"stage_ms\": %.1f, \"signatures_ms\": %.1f, "
        "\"swap_ms\": %.1f, \"finish_ms\": %.1f, \"total_ms\": %.1f, \"unpack_ms\": %.1f, \"tar_stage_ms\": %.1f}\n",
        check, verify, stage, signatures, swap, total - check - verify - stage - signatures - swap, total, unpack,
        tarStage);
    return 0;
}
