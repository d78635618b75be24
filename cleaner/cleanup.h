#pragma once
#include <string>
#include <vector>

#include "files.h"

// The product's data folders inside a roaming application-data folder,
// tried in this order wherever the tool looks.
extern const std::vector<std::string> profileDataFolders;

// The variable's value, or an empty text when it is not set.
std::string readEnvironment(const char* name);

// The folder holding the tool's executable, as an absolute path. Throws
// std::runtime_error when the platform cannot tell the executable's path.
files::NativeText executableFolder();

// Removes start/relative and everything below it when it is there, printing
// one line before and one for a failure. Only the start folder may be
// reached through a link: a link anywhere in the relative part means the
// path is not there (nothing printed), and the removal never follows a link
// below it but removes the link itself. Never passes a failure on.
void removeFolder(const files::NativeText& start, const files::NativeText& relative);

// Removes every data folder from the roaming folder of each entry of the
// folder; an entry that is a link is passed over. A listing that cannot be
// opened or read is reported on the error stream and ends the sweep.
void sweepProfiles(const files::NativeText& folder);

// The whole run: system profile, the profiles beside the public one, the
// profiles beside the caller's own, the client folder. Returns 0.
int runCleanup();
