// The held start: where tracing cannot be used, the child waits before its
// exec at the futex gate, every signal blocked, until the marker is written
// and the launcher opens the gate (FUTEX_WAKE); it then restores the
// caller's mask itself and execs. While it waits, a launcher that dies takes
// it along: through the gate, which the kernel clears by the launcher's
// set_tid_address (gate_posix.cpp), and by its PR_SET_PDEATHSIG. A forked
// child (valgrind, qemu-user) is tied by its parent-death signal and a look
// at its parent instead.
//
// From the marker until the child no longer dies with the launcher, every
// signal to the launcher waits (requests_to_end_posix.cpp): for a child in
// the launcher's memory that is its exec, when the kernel clears its `progress`
// word (the child's set_tid_address); for a forked one, when it sets its
// `forkedTie` word itself, right before its exec. A held program that fails
// to exec is known only after its marker. The states: docs/how-it-works.md.
#include "held_start_posix.hpp"

#include "child_spawn_posix.hpp"
#include "hold_posix.hpp"
#include "marker_posix.hpp"
#include "requests_to_end_posix.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

void awaitUntie(ChildRecord& child, pid_t pid);

}  // namespace

ChildRunOutcome runHeld(ChildRecord& child, bool stoppedFromOutside) {
    const DeathNotice notice = noticeDeathAt(&child.gate);
    const pid_t pid = spawnChild(child, StartMode::Held);
    if (pid < 0) {
        stopNoticingDeath(notice);
        return ChildRunOutcome::NotCreated;
    }
    if (stoppedFromOutside) kill(pid, SIGSTOP);
    return announceHeld(child, pid, notice);
}

// launcher-held: the child is stopped at its gate before the marker, and the
// gate opens once it has been released (hold_posix.cpp); should the launcher
// die meanwhile, the child's parent-death signal (SIGKILL) ends it.
ChildRunOutcome announceHeld(ChildRecord& child, pid_t pid, DeathNotice notice) {
    const bool held = kBuiltToHold && child.holdUntilReleased && stopAtGate(child, pid);
    holdSignalsFromMarker(child.originalMask);
    const bool announced = writeMarker(pid);
    if (held) {
        if (announced) {
            awaitRelease(pid, child.originalMask);
        } else {
            kill(pid, SIGCONT);  // a hold that no one can see is no hold
        }
    }
    openGate(child, notice);
    awaitUntie(child, pid);
    endOnRequestFromNowOn(child.originalMask);
    waitForChild(pid);
    return child.execError ? ChildRunOutcome::NotCreated : ChildRunOutcome::Released;
}

namespace {

// Waits until the child no longer dies with the launcher, or has ended. A
// child in the launcher's memory may still hold its answer about tracing in
// `progress`. A child stopped or killed before its first step clears nothing:
// the launcher looks now and then.
void awaitUntie(ChildRecord& child, pid_t pid) {
    volatile int32_t& word = child.forked ? child.forkedTie : child.progress;
    const int32_t untied = child.forked ? int32_t{kUntied} : int32_t{kChildLeftMemory};
    for (int32_t seen; (seen = word) != untied && !childHasEnded(pid);) waitOnWord(&word, seen);
}

}  // namespace
