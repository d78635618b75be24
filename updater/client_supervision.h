#pragma once

// Every cycle: the client is installed and running, else it is started.
void ensureClientRunning();

// True when the file can be opened for reading; else logs that the client's
// executable does not exist.
bool fileExists(const char* path);

// True when the process list shows a process with this image name.
bool isProcessAlive(const char* imageName);
