#include "cleanup_report.h"

#include <string>

namespace {

constexpr std::string_view kPrefix = "OvCleaner: ";
constexpr std::string_view kFailedRemoval = "Can't remove path=";

// One line of the installer's log per line of output: no control character
// (a profile's name could hold one) may break a line or fake another.
std::string printable(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        result += (byte < 0x20 && c != '\t') || byte == 0x7f ? '?' : c;
    }
    return result;
}

}  // namespace

CleanupReport reportCleanerRun(const CleanerRun& run, std::string_view cleanerPath) {
    CleanupReport report;
    std::size_t failedRemovals = 0;
    std::string_view rest = run.output;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue;
        }
        if (line.substr(0, kFailedRemoval.size()) == kFailedRemoval) {
            ++failedRemovals;
        }
        report.lines.push_back(std::string(kPrefix) + printable(line));
    }
    if (run.outputCut) {
        report.lines.push_back(std::string(kPrefix) + "(output beyond " + std::to_string(kCleanerOutputLimit) +
                               " bytes not kept)");
    }

    switch (run.end) {
        case CleanerRun::End::NotStarted:
            report.lines.push_back("ERROR: OvCleaner could not be started: \"" + printable(cleanerPath) +
                                   "\", Windows error " + std::to_string(run.error));
            report.failed = true;
            break;
        case CleanerRun::End::TimedOut:
            report.lines.push_back("ERROR: OvCleaner did not end within " + std::to_string(kCleanerTimeoutSeconds) +
                                   " seconds and was ended");
            report.failed = true;
            break;
        case CleanerRun::End::Exited:
            if (run.exitCode != 0) {
                report.lines.push_back("ERROR: OvCleaner ended with exit status " + std::to_string(run.exitCode));
                report.failed = true;
            } else if (failedRemovals > 0) {
                report.lines.push_back("ERROR: OvCleaner could not remove " + std::to_string(failedRemovals) +
                                       (failedRemovals == 1 ? " folder" : " folders"));
                report.failed = true;
            } else {
                report.lines.push_back("OvCleaner ended with exit status 0");
            }
            break;
    }
    if (report.failed) {
        report.lines.push_back(
            "ERROR: the uninstall goes on without a complete cleanup; remove what is left by hand, as the operator's "
            "guide tells under Remove");
    }
    return report;
}
