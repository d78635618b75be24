// The Linux build of the service: runs in the foreground until SIGTERM or
// SIGINT (SIGUSR1 pauses, SIGUSR2 continues).
#include "service.h"

int main() { return runServiceProcess(systemServicePlatform()); }
