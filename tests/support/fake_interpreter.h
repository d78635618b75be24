#pragma once
// Makes the real command runner start tests/support/fake_cmd.py as the
// command interpreter: every command text is recorded, and scripted rules
// choose its standard output and exit code.
#include <string>
#include <vector>

#include "env_override.h"
#include "temp_dir.h"

struct FakeRule {
    std::string contains;  // applies to commands holding this text
    std::string stdoutText;
    int exitCode = 0;
    int times = -1;  // -1: every matching command
    double sleepSeconds = 0;
};

class FakeInterpreter {
public:
    FakeInterpreter();  // sets COMSPEC and FAKE_CMD_DIR for its lifetime
    void addRule(const FakeRule& rule);
    std::vector<std::string> commands() const;  // in the order they ran
    const TempDir& dir() const { return dir_; }

private:
    void writeRules() const;
    TempDir dir_;
    EnvOverride comspec_{"COMSPEC", OV_FAKE_CMD};
    EnvOverride stateDir_{"FAKE_CMD_DIR", dir_.str()};
    std::vector<FakeRule> rules_;
};

// JSON string escaping, for writing rules.
std::string jsonQuote(const std::string& text);
