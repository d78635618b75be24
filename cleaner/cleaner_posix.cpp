// Linux stand-in for the cleanup tool's platform: paths are bytes already
// and the running program's own path comes from /proc; the removal's folders
// are the file layer's.
#include "cleaner_platform.h"

#include "cleanup.h"

#include <unistd.h>

#include <cerrno>

files::NativeText pathFromNarrow(const std::string& text) { return text; }

std::string narrowText(const files::NativeText& path) { return path; }

files::NativeText environmentPath(const char* name) { return pathFromNarrow(readEnvironment(name)); }

files::NativeText executablePath() {
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<size_t>(length) >= path.size()) return {};
    path.resize(static_cast<size_t>(length));
    return path;
}

std::string errorMessage(const std::error_code& error) {
    // strerror's texts: never empty, no trailing white space.
    return error.message();
}

std::unique_ptr<files::HeldFolder> openStartFolder(const files::NativeText& path, std::error_code& error) {
    return files::holdFolder(files::Path::fromNative(path), error);
}
