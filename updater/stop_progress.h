#pragma once
// A stop seen from the long steps of the service thread (the swap's moves,
// their undoing, the end of each client). The service host (service.cpp)
// keeps the status record; these are its word to them.

// While a stop is pending, advances the checkpoint of the status record and
// reports it, so that the service control manager sees the stop progress
// and takes no long step for a hang; nothing at any other time.
void reportStopProgress();

// True once a system shutdown asked the service to stop: a swap or its
// undoing stops before its next move (its record makes every point safe to
// stop at, and the next start finishes or undoes it).
bool shutdownUnderWay();
