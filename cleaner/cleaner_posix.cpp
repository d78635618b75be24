// Linux stand-in for the cleanup tool's platform: paths are bytes already,
// and the running program's own path comes from /proc.
#include "cleaner_platform.h"

std::filesystem::path pathFromNarrow(const std::string& text)
{
    return std::filesystem::path(text);
}

std::string narrowText(const std::filesystem::path& path)
{
    return path.native();
}

std::string executablePath()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.native();
}

std::string errorMessage(const std::error_code& error)
{
    // strerror's texts: never empty, no trailing white space.
    return error.message();
}
