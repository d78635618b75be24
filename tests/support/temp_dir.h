#pragma once
#include <filesystem>
#include <memory>
#include <string>

class ScopedTestConfig;

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.generic_string(); }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
// Read in text mode, as the service writes its log: CR LF on Windows
// comes back as LF.
std::string readTextModeFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);
// The path in double quotes, as a command line holds one with blanks.
std::string quoted(const std::filesystem::path& path);

// Points the product root at a fresh folder (with a blank in its name, as
// the real one has) holding an empty updater folder; restores nothing.
class ProductRootFixture {
public:
    ProductRootFixture();
    ~ProductRootFixture();
    std::string root() const;
    // Opens the log under the temporary root (closing any open one).
    void openTestLog();
    // Flushes and returns the whole current log, read in text mode.
    std::string logText() const;

private:
    TempDir dir_;
    // After the folder, so that the root goes back before the folder goes.
    std::unique_ptr<ScopedTestConfig> config_;
};
