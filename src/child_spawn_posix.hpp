// Spawning the child and waiting for it: see child_spawn_posix.cpp.
#pragma once

#include "child_record_posix.hpp"

#include <sys/types.h>

// Spawns the child for `mode` (the launcher's mask is as it was when this
// returns). Returns its pid, or -1.
pid_t spawnChild(ChildRecord& child, StartMode mode);

// Waits for the child's next change: its end, or a stop while it is traced.
// Returns -1 when there is no such child any more (reaped already, e.g. with
// SIGCHLD ignored). A request to end that interrupts it is acted on.
int waitForChild(pid_t pid);

// Whether the child has ended (or was reaped already), its status left to
// be collected: for a child killed before its first step, which no word
// tells of.
bool childHasEnded(pid_t pid);

// SIGKILL, and waits until the child is gone.
void killChild(pid_t pid);
