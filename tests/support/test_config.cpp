/*
 * Keeps one set of test settings in a function-local static, built on first use, and hands out
 * pointers into its strings, valid until that set changes.
 */
#include "test_config.h"

#include "product_config.h"

TestConfig& test_config_store::inForce() {
    static TestConfig config;
    return config;
}

const char* productRoot() { return testConfig().productRoot.c_str(); }
const char* upgradeHost() { return testConfig().upgradeHost.c_str(); }
const char* webOrigin() { return testConfig().webOrigin.c_str(); }
const char* clientPort() { return testConfig().clientPort.c_str(); }
const char* requiredPublisher() { return testConfig().requiredPublisher.c_str(); }
