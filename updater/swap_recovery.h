#pragma once
// At the service's start, before the first cycle can start the client:
// finishes an update whose swap was complete, puts back the old build of one
// that was cut midway, and removes a leftover download folder, so that the
// client folder is wholly one build and config.txt names it. False while a
// swap that was cut midway could not be undone yet: the client folder may
// then hold part of each build.
bool finishInterruptedUpdate();

// True while the download folder holds the record of a swap not yet
// finished or undone.
bool swapInterrupted();
