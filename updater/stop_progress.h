#pragma once
// A stop or pause seen from the long steps of the service thread (the
// unpack, each signature check, each flush, the swap's renames, removals
// every few hundred entries, the end of each client). The service host keeps the status
// record and installs its reporter when it starts; the steps only call
// these, never the host.

// The host's report of one more step of a stop in progress.
using StopProgressReporter = void (*)();
void installStopProgressReporter(StopProgressReporter reporter);

// While a stop or a pause is pending, advances the checkpoint of the status
// record and reports it, so that the service control manager sees it
// progress and takes no long step for a hang; nothing at any other time,
// nor before a host has installed its reporter.
void reportStopProgress();

// Set by the host's control handler when a system shutdown asks the service
// to stop, cleared when the service starts.
void markShutdownUnderWay(bool underWay);

// True once a system shutdown asked the service to stop: a swap or its
// undoing stops before its next move (its record makes every point safe to
// stop at, and the next start finishes or undoes it).
bool shutdownUnderWay();
