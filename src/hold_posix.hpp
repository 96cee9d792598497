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
