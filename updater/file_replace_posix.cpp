#include <unistd.h>

#include <cstdio>

#include "file_replace.h"

bool syncFileToDisk(FILE* stream) { return std::fflush(stream) == 0 && fsync(fileno(stream)) == 0; }

// rename() replaces an existing target atomically.
bool replaceFile(const char* from, const char* to) { return std::rename(from, to) == 0; }
