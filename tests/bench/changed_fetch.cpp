// The time from an update's download to its staged build, with a package
// fetched by range (only what changed) or downloaded whole, against the
// bench's nginx (changed_bench.py), which counts the bytes it sends. The
// client folder holds the installed build. Prints one JSON line: how the
// package came, the time, and what the fetch's line says.
//   changed_fetch <root> <url> <interpreter> partial|whole
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_root.h"
#include "changed_entries.h"
#include "log.h"
#include "package_check.h"
#include "package_download.h"
#include "package_staging.h"
#include "product_config.h"
#include "tuning.h"
#include "update_files.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: changed_fetch <root> <url> <interpreter> partial|whole\n");
        return 2;
    }
    const BenchRoot root(argv[1], argv[3]);
    openLog();
    const bool partial = std::strcmp(argv[4], "partial") == 0;
    const std::string client = clientFolder();

    const auto start = std::chrono::steady_clock::now();
    PartialPackage fetched;
    PackageListing listing;
    bool staged = false;
    const char* road = "whole";
    if (!makeDownloadFolder()) return 1;
    if (partial && fetchChangedEntries(argv[2], client, fetched) == PartialOutcome::Fetched) {
        road = "partial";
        SwapPlan plan;
        staged = stagePackage(client, newBuildFolder(), fetched.listing, plan, &fetched);
    } else {
        removeDownloadFolder();
        SwapPlan plan;
        staged = downloadPublishedPackage(argv[2], "2.0").outcome == DownloadOutcome::Complete &&
                 checkPackage(client.c_str(), listing) && stagePackage(client, newBuildFolder(), listing, plan);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"road\": \"%s\", \"staged\": %s, \"ms\": %.1f}\n", road, staged ? "true" : "false", ms);
    return staged ? 0 : 1;
}
