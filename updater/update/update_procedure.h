#pragma once

// On the first cycle and every 200th: install the published client build.
void runUpdate();

// Byte for byte, case included; says nothing of which version is newer.
bool versionsDiffer(const char* installed, const char* published);
