#pragma once
// Environment settings for one scope of a test, put back afterwards.
#include <stdlib.h>

#include <optional>
#include <string>

#include "temp_dir.h"

class EnvOverride {
public:
    EnvOverride(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~EnvOverride() {
        if (saved_) {
            setenv(name_, saved_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// No interpreter at all: COMSPEC names a missing file and PATH holds no
// cmd.exe, so neither the runner nor its pipe can start a command.
struct NoInterpreter {
    TempDir emptyDir;
    EnvOverride comspec{"COMSPEC", (emptyDir.path() / "missing" / "cmd.exe").string()};
    EnvOverride path{"PATH", emptyDir.str()};
};
