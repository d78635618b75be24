#pragma once

// On the first cycle and every 200th: install the published client build.
void runUpdate();

// At the other cycles: a download cut short is tried again once its pause
// is over, for the version the last check published.
void retryCutDownload();

// Forgets a pending try and a deferred query (a new start of the service,
// and tests).
void forgetPendingDownload();

// Byte for byte, case included; says nothing of which version is newer.
bool versionsDiffer(const char* installed, const char* published);
