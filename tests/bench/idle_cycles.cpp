// Runs idle cycles of the service's loop: the client is installed and
// running (the fake interpreter answers the process check with a line) and
// no update is due. Used for the cost of a cycle and, under valgrind, to
// show that nothing piles up from one cycle to the next.
//
//   service_idle_cycles N
//
// Prints one line of key=value figures:
//   cycles, self_cpu_us_per_cycle (this process: the service's own work),
//   children_cpu_us_per_cycle (the interpreter processes it started),
//   rss_kb_before, rss_kb_after (resident memory before the first cycle and
//   after the last), peak_rss_kb.
// Under valgrind it also prints the heap still in use right after the last
// cycle (heap_leaked, heap_dubious, heap_reachable, heap_suppressed, in
// bytes), before the test folders and the log are released.
// Exits 1 when a cycle did anything but the process check.
#include <sys/resource.h>
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fake_interpreter.h"
#include "log.h"
#include "product_config.h"
#include "service.h"
#include "temp_dir.h"

namespace {

long statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

double microseconds(const timeval& time) { return static_cast<double>(time.tv_sec) * 1e6 + time.tv_usec; }

double cpuMicroseconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return microseconds(usage.ru_utime) + microseconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    const long cycles = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (cycles <= 0) {
        std::fprintf(stderr, "usage: service_idle_cycles N (N > 0)\n");
        return 2;
    }

    int result = 0;
    {
        ProductRootFixture root;
        FakeInterpreter interpreter;
        writeFile(clientExePath(), "client");
        interpreter.addRule({"tasklist", "\"Zintrex Dodeda Capture.exe\",\"4242\",\"Console\",\"1\",\"52,312 K\"\r\n"});
        root.openTestLog();

        const long rssBefore = statusKilobytes("VmRSS");
        const double selfBefore = cpuMicroseconds(RUSAGE_SELF);
        const double childrenBefore = cpuMicroseconds(RUSAGE_CHILDREN);
        for (long i = 0; i < cycles; ++i) {
            // Away from 200, so that no cycle runs the update procedure.
            cycleCount = 1;
            loopRun();
        }
        const double selfCpu = cpuMicroseconds(RUSAGE_SELF) - selfBefore;
        const double childrenCpu = cpuMicroseconds(RUSAGE_CHILDREN) - childrenBefore;
        const long rssAfter = statusKilobytes("VmRSS");

        if (RUNNING_ON_VALGRIND) {
            VALGRIND_DO_QUICK_LEAK_CHECK;
            unsigned long leaked = 0, dubious = 0, reachable = 0, suppressed = 0;
            VALGRIND_COUNT_LEAKS(leaked, dubious, reachable, suppressed);
            std::printf("heap_leaked=%lu heap_dubious=%lu heap_reachable=%lu heap_suppressed=%lu\n", leaked, dubious,
                        reachable, suppressed);
        }

        std::printf(
            "cycles=%ld self_cpu_us_per_cycle=%.1f children_cpu_us_per_cycle=%.1f rss_kb_before=%ld "
            "rss_kb_after=%ld peak_rss_kb=%ld\n",
            cycles, selfCpu / cycles, childrenCpu / cycles, rssBefore, rssAfter, statusKilobytes("VmHWM"));

        // Every cycle ran the process check and nothing else.
        long checks = 0;
        for (const std::string& command : interpreter.commands()) {
            if (command.find("tasklist") == std::string::npos) {
                std::fprintf(stderr, "unexpected command: %s\n", command.c_str());
                result = 1;
            }
            ++checks;
        }
        if (checks != cycles) {
            std::fprintf(stderr, "%ld process checks in %ld cycles\n", checks, cycles);
            result = 1;
        }
        const std::string log = root.logText();
        if (log.find("start screen dadorodu") != std::string::npos || log.find("ERROR") != std::string::npos) {
            std::fprintf(stderr, "a cycle did more than check the client:\n%s", log.c_str());
            result = 1;
        }
    }
    return result;
}
