#pragma once
// What every update bench program starts with: the product root of its
// tree, the stand-in interpreter, and the updater folder made.
#include <cstdlib>
#include <filesystem>

#include "product_config.h"
#include "test_config.h"

inline TestConfig benchConfig(const char* productRoot) {
    TestConfig values = testConfig();
    values.productRoot = productRoot;
    return values;
}

struct BenchRoot {
    BenchRoot(const char* productRoot, const char* interpreter) : config(benchConfig(productRoot)) {
        setenv("COMSPEC", interpreter, 1);
        std::filesystem::create_directories(updaterFolder());
    }
    const ScopedTestConfig config;
};
