#pragma once
// Durable replacement of a small file, and the move of the update's swap,
// through the file layer.
#include <cstdio>

#include "files.h"

// Pushes what was written to the open stream down to the disk.
bool syncFileToDisk(FILE* stream);

// Puts the file `from` in the place of `to` in one step, replacing an
// existing `to`; both lie in the same folder.
bool replaceFile(const char* from, const char* to);

// Renames a file or folder to a path on the same volume; fails when `to`
// exists, and moves a link itself, never what it points at.
bool moveWithoutReplacing(const files::Path& from, const files::Path& to);

// The names of the folder that holds `path` on the disk: a rename or a new
// file in it survives a power cut once this returns true.
bool syncFolderOf(const char* path);

// Everything written and renamed so far on the file system (the volume)
// that holds `path`, on the disk: one flush for many files. False where the
// volume cannot be flushed (see files.h).
bool flushFileSystemOf(const char* path);
