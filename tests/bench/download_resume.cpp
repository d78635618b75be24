// The bytes a resumed download fetches again: the service's download of
// the package, twice, against the bench's package server (download_bench.py),
// which cuts the first transfer where it is told and counts the body bytes
// of every request. Prints one JSON line: the outcomes, the part kept after
// the first try, the package's size and the time of each try.
//   download_resume <root> <url> <interpreter>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "bench_root.h"
#include "files.h"
#include "log.h"
#include "package_download.h"
#include "product_config.h"
#include "tuning.h"
#include "update_files.h"

namespace fs = std::filesystem;

namespace {

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

unsigned long long partialSize() {
    std::error_code error;
    const uint64_t size = files::sizeOf(files::Path::fromUtf8(packagePath()), error);
    return error ? 0 : static_cast<unsigned long long>(size);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: download_resume <root> <url> <interpreter>\n");
        return 2;
    }
    const BenchRoot root(argv[1], argv[3]);
    fs::create_directories(clientFolder());
    openLog();

    auto start = std::chrono::steady_clock::now();
    const DownloadResult first = downloadPublishedPackage(argv[2], "2.0");
    const double firstMs = since(start);
    const unsigned long long kept = partialSize();
    start = std::chrono::steady_clock::now();
    const DownloadResult second = downloadPublishedPackage(argv[2], "2.0");
    const double secondMs = since(start);
    std::printf(
        "{\"first\": %d, \"second\": %d, \"kept\": %llu, \"size\": %llu, \"first_ms\": %.1f, "
        "\"second_ms\": %.1f}\n",
        static_cast<int>(first.outcome), static_cast<int>(second.outcome), kept, partialSize(), firstMs, secondMs);
    return second.outcome == DownloadOutcome::Complete ? 0 : 1;
}
