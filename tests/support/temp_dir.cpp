#include "temp_dir.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "log.h"
#include "product_config.h"
#include "test_config.h"

namespace fs = std::filesystem;

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (;;) {
        path_ = fs::temp_directory_path() / ("ovtest-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        if (fs::create_directory(path_)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string readTextModeFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

ProductRootFixture::ProductRootFixture() {
    TestConfig values = testConfig();
    values.productRoot = (dir_.path() / "Zintrex Orvanta").generic_string();
    config_ = std::make_unique<ScopedTestConfig>(values);
    fs::create_directories(updaterFolder());
}

ProductRootFixture::~ProductRootFixture() {
    if (logStream != nullptr) {
        std::fclose(logStream);
        logStream = nullptr;
    }
}

std::string ProductRootFixture::root() const { return testConfig().productRoot; }

void ProductRootFixture::openTestLog() {
    if (logStream != nullptr) std::fclose(logStream);
    logStream = nullptr;
    openLog();
}

std::string ProductRootFixture::logText() const {
    if (logStream != nullptr) std::fflush(logStream);
    return readTextModeFile(logPath());
}

// Built by appending: GCC 12 warns wrongly (-Wrestrict) on "\"" + text.
std::string quoted(const std::filesystem::path& path) {
    std::string text(1, '"');
    text += path.string();
    text += '"';
    return text;
}
