#pragma once
// Durable replacement of a small file. Platform halves in
// file_replace_win.cpp and file_replace_posix.cpp.
#include <cstdio>

// Pushes what was written to the open stream down to the disk.
bool syncFileToDisk(FILE* stream);

// Puts the file `from` in the place of `to` in one step, replacing an
// existing `to`; both lie in the same folder.
bool replaceFile(const char* from, const char* to);
