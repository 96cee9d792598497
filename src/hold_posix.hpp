// launcher-held's hold of an announced program from its marker to its
// release: see hold_posix.cpp.
#pragma once

#include "child_record_posix.hpp"
#include "gate_posix.hpp"

#include <sys/types.h>

// Traced: starts the watch that ends the program, stopped and untraced,
// should the launcher die while it holds it. -1 where it cannot be started:
// then there is no hold.
pid_t startHoldWatch(ChildRecord& child, pid_t program);

// Traced: the hold is over (the program runs, or has ended): the watch ends,
// and so does the death notice on the gate.
void endHoldWatch(ChildRecord& child, pid_t watch, DeathNotice notice);

// Blocks SIGCHLD, which tells of a child's stop, for awaitStop; returns the
// mask before.
KernelSignalMask blockChildReports();

// Where a child sent SIGSTOP stands.
enum class HeldNow {
    InStop,    // stopped (state T), untraced: it has run nothing since the stop was sent
    Released,  // a SIGCONT came first, and cancelled the stop: it runs, or ran and ended by itself
    Killed,    // a signal ended it, or it is gone
};

// Whether a stop that a SIGCONT cancelled is sent again: at the gate, where
// the child runs none of the program meanwhile, it is; once the program has
// been let go, the SIGCONT was its release.
enum class StopSentAgain { Never, UntilStopped };

// Waits until the child, sent SIGSTOP untraced, stops, or the stop is
// cancelled, or it ends. SIGCHLD must be blocked (blockChildReports).
HeldNow awaitStop(pid_t pid, StopSentAgain again);

// Held at the gate: once the child has tied itself to the launcher, stops it
// there, and waits until it has stopped. False when it ended first.
bool stopAtGate(ChildRecord& child, pid_t pid);

// After the marker: returns once the program has been released (a SIGCONT,
// from anyone), has ended, or its reader has gone, which releases it.
// Meanwhile the launcher has the caller's mask `callerMask`, so that any
// signal the caller lets through ends it as it would end any waiting
// launcher, a request to end too; the launcher's mask is as before when this
// returns.
void awaitRelease(pid_t pid, KernelSignalMask callerMask);
