#pragma once

// Every cycle: the client is installed and running, else it is started.
void ensureClientRunning();
