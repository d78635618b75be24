// Test stand-in for tasklist.exe (Wine's prints nothing): the forms
// `tasklist [/FI "IMAGENAME eq <name>"] [/FO CSV]`, from a process snapshot.
#include <cstdio>
#include <cstring>
#include <string>

#include "process_list.h"

int main(int argc, char** argv) {
    std::string image;
    bool csv = false;
    for (int i = 1; i < argc; ++i) {
        if (_stricmp(argv[i], "/FI") == 0 && i + 1 < argc) {
            const std::string filter = argv[++i];
            const std::string prefix = "IMAGENAME eq ";
            if (filter.size() <= prefix.size() || _strnicmp(filter.c_str(), prefix.c_str(), prefix.size()) != 0) {
                std::fprintf(stderr, "ERROR: unsupported filter: %s\n", filter.c_str());
                return 1;
            }
            image = filter.substr(prefix.size());
        } else if (_stricmp(argv[i], "/FO") == 0 && i + 1 < argc) {
            csv = _stricmp(argv[++i], "CSV") == 0;
        }
    }

    bool header = false;
    for (const ProcessEntry& process : snapshotProcesses()) {
        if (!image.empty() && !sameImage(process.image, image)) continue;
        if (!header) {
            std::puts(csv ? "\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\""
                          : "Image Name                     PID Session Name        Session#    Mem Usage");
            header = true;
        }
        if (csv)
            std::printf("\"%s\",\"%lu\",\"Console\",\"1\",\"0 K\"\n", process.image.c_str(), process.pid);
        else
            std::printf("%-25s %8lu Console                    1          0 K\n", process.image.c_str(), process.pid);
    }
    if (!header) std::puts("INFO: No tasks are running which match the specified criteria.");
    return 0;
}
