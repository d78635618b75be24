#include "test_config.h"

#include "product_config.h"

namespace {

TestConfig& current() {
    static TestConfig config;
    return config;
}

}  // namespace

const TestConfig& testConfig() { return current(); }

ScopedTestConfig::ScopedTestConfig(const TestConfig& values) : former_(current()) { current() = values; }

ScopedTestConfig::~ScopedTestConfig() { current() = former_; }

const char* productRoot() { return testConfig().productRoot.c_str(); }
const char* upgradeHost() { return testConfig().upgradeHost.c_str(); }
const char* webOrigin() { return testConfig().webOrigin.c_str(); }
const char* clientPort() { return testConfig().clientPort.c_str(); }
