#include "file_replace.h"

bool syncFileToDisk(FILE* stream) { return !files::flushStream(stream); }

bool replaceFile(const char* from, const char* to) {
    return !files::renameReplace(files::Path::fromUtf8(from), files::Path::fromUtf8(to));
}

bool moveWithoutReplacing(const files::Path& from, const files::Path& to) { return !files::renameNoReplace(from, to); }

bool flushFileSystemOf(const char* path) { return !files::flushVolume(files::Path::fromUtf8(path).parent()); }

bool syncFolderOf(const char* path) { return !files::flushFolder(files::Path::fromUtf8(path).parent()); }

bool flushVolumeOrEach(const std::string& folder, const std::vector<std::string>& files,
                       const std::vector<std::string>& folders) {
    std::vector<files::Path> filePaths;
    std::vector<files::Path> folderPaths;
    for (const std::string& file : files) filePaths.push_back(files::Path::fromUtf8(file));
    for (const std::string& each : folders) folderPaths.push_back(files::Path::fromUtf8(each));
    return !files::flushVolumeOrEach(files::Path::fromUtf8(folder), filePaths, folderPaths);
}
