#include "file_replace.h"

// FlushFileBuffers on a volume handle flushes "all open files on a volume"
// and needs administrative rights, which LocalSystem has; the layer's folder
// flush does that, and flushes the folder alone where the volume is refused.
bool flushFileSystemOf(const char* path) { return !files::flushFolder(files::Path::fromUtf8(path).parent()); }
