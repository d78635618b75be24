#include "cleanup.h"

// Arguments are ignored: the tool takes its places from the environment and
// its own location.
int main() { return runCleanup(); }
