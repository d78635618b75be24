#pragma once
// The test build's stand-in for the compiled-in settings (linked in place of
// product_config.cpp): tests point them at their own temporary folders and
// loopback servers, for a scope.
#include <string>

#include "scoped_values.h"

struct TestConfig {
    std::string productRoot = "/nonexistent/Zintrex Orvanta";
    std::string upgradeHost = "127.0.0.1:9";
    std::string webOrigin = "orvanta.test";
    std::string clientPort = "43488";
    std::string requiredPublisher;
};

namespace test_config_store {
// Written through ScopedTestConfig alone.
TestConfig& inForce();
}  // namespace test_config_store

// The values in force.
inline const TestConfig& testConfig() { return test_config_store::inForce(); }

// Puts other values in force for its lifetime, then the former ones back.
class ScopedTestConfig : public ScopedValues<TestConfig, test_config_store::inForce> {
public:
    using ScopedValues::ScopedValues;
};
