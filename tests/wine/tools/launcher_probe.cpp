// Test program standing in for the service's process: starts the program
// given as its argument (a path, quoted here as the client's command line
// is) through the real launcher, then waits to be ended.
#include <windows.h>

#include <cstdio>
#include <string>

#include "session_launcher.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string commandLine = std::string("\"") + argv[1] + "\"";
    // In the program's own folder, as the service starts the client.
    const std::string program = argv[1];
    const size_t slash = program.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "." : program.substr(0, slash);
    startProcess(commandLine.c_str(), folder.c_str());
    Sleep(INFINITE);
    return 0;
}
