// The traced start of an announced child, and its let-go at the exec stop:
// see traced_start_posix.cpp.
#pragma once

#include "child_record_posix.hpp"
#include "gate_posix.hpp"

#include <sys/types.h>

// How the traced start ended.
enum class TracedEnd {
    AtExecStop,     // the program is loaded and stopped, traced, before its first instruction
    StartFailed,    // the program cannot be started: nothing was written, no child is left
    HoldThisChild,  // tracing cannot be used: the same child waits, untraced, at its gate
    HoldNewChild,   // tracing cannot be used and no child is left: spawn one to hold
};

// What the traced start learned.
struct TracedStart {
    TracedEnd end;
    pid_t pid;                // the child; -1 when none could be spawned (then HoldNewChild)
    bool stoppedFromOutside;  // a stop from outside reached it: a child held in its place gets one too
};

// Whether the program gains privileges at its exec, which a traced exec
// would not grant: told before any child exists by a look ahead along the
// program search, which also lets the child's own search begin at the entry
// the look found (every entry before it would be passed over).
bool programGainsPrivileges(ChildRecord& child);

// Spawns the child and takes it, seized, to its exec stop. The gate must be
// closed and named for the launcher's death (noticeDeathAt) before.
TracedStart startTraced(ChildRecord& child);

// How the let-go at the exec stop ended.
enum class LetGo {
    ProgramRuns,   // the marker is out and the program runs, untraced
    ChildKilled,   // the child was killed from outside before it ran: a failed start
    HoldNewChild,  // a request was refused: the child is killed before it ran; hold a new one
};

// At the exec stop: gives the program its own signal mask, writes the marker
// and lets the program go.
LetGo announceAndLetGo(const ChildRecord& child, pid_t pid);

// launcher-held, at the exec stop: lets go of the program into a stop of its
// own (state T), writes the marker, and waits until the program is released
// (hold_posix.cpp). `notice` still names the gate, for the hold's watch.
LetGo announceAndHold(ChildRecord& child, pid_t pid, DeathNotice notice);
