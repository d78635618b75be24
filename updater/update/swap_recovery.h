#pragma once
// What an earlier update left behind is settled before anything else: at
// the service's start, at every cycle before the client is started, and
// before every update check. An update whose swap was complete is finished
// (its version recorded, the old build removed), one cut before or between
// its two renames is undone (the old build back in place, the new one
// removed), and what an update left without a record (a download folder, a
// new build) is removed.

enum class Settlement {
    // Nothing is left: an update may start.
    Settled,
    // The client folder is wholly one build, but something of an update is
    // left that keeps a new one from starting (a version not yet recorded,
    // a download folder that cannot be removed or is not a plain folder).
    // The client may run.
    Blocked,
    // The client folder is not there and neither build could be put in its
    // place (the set-aside build held): neither the client nor an update
    // starts.
    Unsettled,
};

// Tries to settle; every cycle calls it again while it is not settled. Its
// lines are written when the outcome changes, not at every attempt.
Settlement settleInterruptedUpdate();

// The same at a cycle's client start, where only an unsettled folder
// matters: an update that is merely blocked (say config.txt cannot be
// written) is tried again at the next update check, not every 3 s.
Settlement settleBeforeClientStart();
