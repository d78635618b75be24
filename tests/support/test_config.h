#pragma once
// The test build's stand-in for the compiled-in settings: tests point them
// at their own temporary folders and loopback servers.
#include <string>

struct TestConfig {
    std::string productRoot = "/nonexistent/Zintrex Orvanta";
    std::string upgradeHost = "127.0.0.1:9";
    std::string webOrigin = "orvanta.test";
    std::string clientPort = "43488";
};

TestConfig& testConfig();
