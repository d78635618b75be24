#pragma once
// The installed client version and the installation's identifier, kept in
// "config.txt" in the updater folder as one compact JSON object.
#include <cstdint>

struct LocalInfo {
    char version[20];      // caller presets "-1": no known version
    char identifier[200];  // caller presets empty
    int32_t failed;        // only ever set to 1: content there but unusable
};

// Fills the record from config.txt as far as it can; a missing or empty file
// leaves it as the caller prepared it.
void readLocalInfo(LocalInfo& info);

// Fills the record from the JSON text of the version file.
void parseLocalInfo(const char* text, LocalInfo& info);

// Replaces config.txt with the record's identifier and version. The new
// content goes to a temporary file beside it first, so config.txt is always
// either the old or the new content, never a part of one. True once the new
// content is in place and on the disk; false (and an "ERROR: " line) when
// config.txt keeps its old content.
bool writeLocalInfo(LocalInfo info);
