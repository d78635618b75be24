#pragma once
// What an earlier update left behind is settled before anything else: at
// the service's start, at every cycle before the client is started, and
// before every update check. An update whose swap was complete is finished
// (its version recorded), one cut midway is undone from its backup, and a
// download folder without a swap record is removed.

enum class Settlement {
    // Nothing is left: an update may start.
    Settled,
    // The client folder is wholly one build, but something of an update is
    // left that keeps a new one from starting (a version not yet recorded,
    // a download folder that cannot be removed or is not a plain folder).
    // The client may run.
    Blocked,
    // The client folder may hold parts of two builds (a file still held, a
    // record that cannot be read): neither the client nor an update starts.
    Unsettled,
};

// Tries to settle; every cycle calls it again while it is not settled. Its
// lines are written when the outcome changes, not at every attempt.
Settlement settleInterruptedUpdate();

// The same at a cycle's client start, where only an unsettled folder
// matters: an update that is merely blocked (say config.txt cannot be
// written) is tried again at the next update check, not every 3 s.
Settlement settleBeforeClientStart();
