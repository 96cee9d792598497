// The held start of an announced child: see held_start_posix.cpp.
#pragma once

#include "child_record_posix.hpp"
#include "gate_posix.hpp"
#include "launch_request.hpp"

#include <sys/types.h>

// Spawns a child to hold (forked where the host allows no clone with
// CLONE_VM), announces it and waits for it. A stop from outside that reached
// a child the launcher had to discard is given to this one.
ChildRunOutcome runHeld(ChildRecord& child, bool stoppedFromOutside);

// Announces a child that waits, untraced, at its gate (the traced start's
// HoldThisChild), and waits for it. `notice` still names the gate.
ChildRunOutcome announceHeld(ChildRecord& child, pid_t pid, DeathNotice notice);
