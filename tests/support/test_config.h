#pragma once
// The test build's stand-in for the compiled-in settings (linked in place of
// product_config.cpp): tests point them at their own temporary folders and
// loopback servers, for a scope.
#include <string>

struct TestConfig {
    std::string productRoot = "/nonexistent/Zintrex Orvanta";
    std::string upgradeHost = "127.0.0.1:9";
    std::string webOrigin = "orvanta.test";
    std::string clientPort = "43488";
};

// The values in force.
const TestConfig& testConfig();

// Puts other values in force for its lifetime, then the former ones back,
// a failed assertion included. Guards end in the reverse order of their
// start, as scopes and members do.
class ScopedTestConfig {
public:
    explicit ScopedTestConfig(const TestConfig& values);
    ~ScopedTestConfig();
    ScopedTestConfig(const ScopedTestConfig&) = delete;
    ScopedTestConfig& operator=(const ScopedTestConfig&) = delete;

private:
    TestConfig former_;
};
