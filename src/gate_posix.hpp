// The futex gate an announced child waits at before its exec, and the
// launcher's death notice through it: see gate_posix.cpp.
#pragma once

#include "child_record_posix.hpp"

// The tid address the launcher had before it named the gate.
struct DeathNotice {
    int32_t* previous;
};

// Closes the gate and names it with set_tid_address, so that the kernel
// clears it (kGateLauncherGone) should the launcher die meanwhile.
DeathNotice noticeDeathAt(volatile int32_t* gate);

// Names the tid address the launcher had before again.
void stopNoticingDeath(DeathNotice notice);

// Held: opens the gate once the marker is out, then ends the death notice.
void openGate(ChildRecord& child, DeathNotice notice);

// Traced: opens the gate once the child is seized; it then execs with every
// signal blocked, for the launcher to restore at the exec stop.
void openGateTraced(ChildRecord& child);
