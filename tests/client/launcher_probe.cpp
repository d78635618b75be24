// A stand-in for the service's process: starts the command line given as
// its argument through the real launcher, in the current folder, then waits
// to be killed.
#include <unistd.h>

#include <cstdio>

#include "session_launcher.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    startProcess(argv[1], ".");
    std::puts("started");
    std::fflush(stdout);
    for (;;) pause();
}
