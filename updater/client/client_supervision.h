#pragma once

// Every cycle, once the host has settled what an update left: the client
// is installed and running, else it is started.
void ensureClientRunning();

// Starts the client in the user's session, unless a stop is under way; the
// update calls it right after a swap, not waiting for the next cycle.
void startClient();

// True when the file can be opened for reading; else logs that the client's
// executable does not exist.
bool fileExists(const char* path);

// True when the process list shows a process with this image name.
bool isProcessAlive(const char* imageName);

// The process check's pipeline on its own: what the process list says of an
// image name, with the command logged first when asked. Unreadable (and an
// "ERROR: " line) when the pipe cannot be made.
enum class ProcessListAnswer { Listed, NotListed, Unreadable };
ProcessListAnswer readProcessList(const char* imageName, bool logCommand);

// After the client was killed (taskkill returns before the processes have
// gone and released their files): true once no client runs, waited for at
// most the update's limit. The clients this service started are waited for
// on their handles; one started by someone else shows in the process list,
// and one started again meanwhile (by a user, by another tool) is ended
// too, each time it shows, within the same limit.
// False, with an "ERROR: " line, when one still runs at the limit; false
// without a line when a stop came or the list could not be read.
bool waitUntilClientGone();
