// The child's side of a POSIX run: what the child does from its spawn to its
// exec, as childMain's steps.
//
// The child runs in the launcher's memory (clone with CLONE_VM, on a stack of
// its own) or, where the host allows no such clone, as a fork of the
// launcher. Announced, it first names its `progress` word with set_tid_address,
// so that the kernel clears the word when it execs or ends; it ties itself to
// the launcher with PR_SET_PDEATHSIG (SIGKILL) and a look at the futex gate
// (a forked child: at its parent); under a system call filter it asks the
// kernel about each ptrace request the launcher will make, about no process
// at all; and it waits at the gate (FUTEX_WAIT) until the launcher opens it.
// Then it takes back what a direct exec would have kept, and execs.
//
// It shares the launcher's thread state, so every system call it makes is
// raw (raw_syscall_posix.hpp): it returns its error and leaves the launcher's
// errno alone. AddressSanitizer cannot follow the stack switch, so it stays
// out. The record and its words: child_record_posix.hpp.
#include "child_record_posix.hpp"
#include "raw_syscall_posix.hpp"

#include <errno.h>
#include <sys/prctl.h>

#define CHILD_SIDE __attribute__((no_sanitize("address")))

namespace {

CHILD_SIDE bool tieToLauncher(const ChildRecord& child);
CHILD_SIDE void askAboutTracing(ChildRecord& child);
CHILD_SIDE int32_t passGate(ChildRecord& child);
CHILD_SIDE void takeBackWhatTheSpawnReset(const ChildRecord& child);
CHILD_SIDE void untieFromLauncher(ChildRecord& child);
CHILD_SIDE __attribute__((noreturn)) void leave();

}  // namespace

CHILD_SIDE int childMain(void* argument) {
    ChildRecord& child = *static_cast<ChildRecord*>(argument);
    // From here on the kernel clears `progress`, waking the launcher, when this
    // child execs or ends, if it shares the launcher's memory.
    if (child.mode != StartMode::Plain) rawSyscall(SYS_set_tid_address, reinterpret_cast<long>(&child.progress));
    bool ownMask = false;
    if (child.mode != StartMode::Plain) {
        if (!tieToLauncher(child)) leave();
        // launcher-held stops a child held at its gate only once it is tied:
        // a child stopped before its first step would outlive the launcher.
        if (kBuiltToHold && child.holdUntilReleased) {
            child.tied = 1;
            rawSyscall(SYS_futex, reinterpret_cast<long>(&child.tied), kFutexWake, 1);
        }
        // A child stopped from outside before it answered is held: once the
        // gate is open, no answer is awaited.
        if (child.mode == StartMode::Traced && child.underFilter && child.gate == kGateClosed) {
            askAboutTracing(child);
        }
        // Traced, the launcher restores the caller's mask at the exec stop,
        // so that no signal from outside acts before the program's own mask
        // decides; held, the child restores it right before its exec.
        ownMask = passGate(child) == kGateOpen;
    }
    takeBackWhatTheSpawnReset(child);
    if (ownMask) setSignalMask(child.originalMask);
    if (child.forked) untieFromLauncher(child);
    child.execError = execProgram(child.words[0], child.words, child.searchPath, child.program);
    leave();
}

namespace {

// Until the program has taken over, a launcher that dies takes the child
// with it: from here on by the parent-death signal, and before it by the
// gate, which the kernel has cleared if the launcher died first. A forked
// child has no such gate: it looks at its parent instead, which is no longer
// the launcher if the launcher died first (or 0, from a PID namespace of the
// child's own, where nothing can be told). False when the launcher has died
// already.
CHILD_SIDE bool tieToLauncher(const ChildRecord& child) {
    rawSyscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (child.forked) {
        const long parent = rawSyscall(SYS_getppid);
        if (parent != 0 && parent != child.launcherPid) return false;
    }
    return child.gate != kGateLauncherGone;
}

// Asks the kernel each request the launcher will make of this child, about
// no process at all, and tells the launcher in `progress` whether each got the
// kernel's own answer. A filter that kills on them kills this child, not the
// launcher.
CHILD_SIDE void askAboutTracing(ChildRecord& child) {
    child.startedAsking = 1;
    int32_t answer = kChildCanBeTraced;
    for (const long request : kLauncherTraceRequests) {
        if (rawSyscall(SYS_ptrace, request, 0, 0, 0) != -ESRCH) answer = kChildCannotBeTraced;
    }
    child.progress = answer;
    rawSyscall(SYS_futex, reinterpret_cast<long>(&child.progress), kFutexWake, 1);
}

// Waits before its exec until the launcher opens the gate: once the marker
// is out (held), or once it traces the child (traced). It looks again now
// and then, so that a wake-up that never came cannot keep it there. Returns
// the gate.
CHILD_SIDE int32_t passGate(ChildRecord& child) {
    int32_t gate;
    while ((gate = child.gate) == kGateClosed) waitOnWord(&child.gate, kGateClosed);
    if (gate == kGateLauncherGone) leave();
    return gate;
}

CHILD_SIDE void startInheritedTimers(const InheritedTimers& timers);

// What a direct exec would have kept and the spawn did not (the launcher
// took it over in state_handover_posix.cpp): the parent-death signal (which
// the kernel clears itself for a program that gains privileges), a child
// subreaper, scheduling reset at the fork, the interval timers and pending
// signals. Where the child may not take something back (a real-time policy
// without the privilege to set it), it goes on without it.
CHILD_SIDE void takeBackWhatTheSpawnReset(const ChildRecord& child) {
    if (child.mode != StartMode::Plain || child.parentDeathSignal != 0) {
        rawSyscall(SYS_prctl, PR_SET_PDEATHSIG, child.parentDeathSignal);
    }
    if (child.subreaper) rawSyscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
    if (child.restoreScheduling) {
        rawSyscall(SYS_sched_setattr, 0, reinterpret_cast<long>(&child.scheduling), 0);
    }
    startInheritedTimers(child.timers);
    // The launcher's pending signals, each as it came: sent to itself, a
    // process may keep any sender and code. They stay blocked until the
    // program's own mask decides.
    if (child.pendingCount == 0) return;
    const long self = rawSyscall(SYS_getpid);
    for (int i = 0; i < child.pendingCount; ++i) {
        rawSyscall(SYS_rt_sigqueueinfo, self, child.pendingSignals[i].si_signo,
                   reinterpret_cast<long>(&child.pendingSignals[i]));
    }
}

// The caller's interval timers, which the launcher took off itself: the real
// one with the time that is left of it, the other two as they stood.
CHILD_SIDE void startInheritedTimers(const InheritedTimers& timers) {
    if (timers.realPending) {
        timespec now{};
        rawSyscall(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&now));
        long long left =
            (timers.realDeadline.tv_sec - now.tv_sec) * 1000000LL + (timers.realDeadline.tv_nsec - now.tv_nsec) / 1000;
        if (left < 1) left = 1;  // due already: it goes off at once
        itimerval timer{};
        timer.it_interval.tv_sec = timers.realInterval.tv_sec;
        timer.it_interval.tv_usec = timers.realInterval.tv_nsec / 1000;
        timer.it_value.tv_sec = left / 1000000;
        timer.it_value.tv_usec = left % 1000000;
        rawSyscall(SYS_setitimer, ITIMER_REAL, reinterpret_cast<long>(&timer), 0);
    }
    if (timers.virtualTimer.it_value.tv_sec || timers.virtualTimer.it_value.tv_usec) {
        rawSyscall(SYS_setitimer, ITIMER_VIRTUAL, reinterpret_cast<long>(&timers.virtualTimer), 0);
    }
    if (timers.profilingTimer.it_value.tv_sec || timers.profilingTimer.it_value.tv_usec) {
        rawSyscall(SYS_setitimer, ITIMER_PROF, reinterpret_cast<long>(&timers.profilingTimer), 0);
    }
}

// A forked child tells the launcher itself that it no longer dies with it;
// for a child in the launcher's memory the kernel tells it at the exec, by
// clearing `progress`.
CHILD_SIDE void untieFromLauncher(ChildRecord& child) {
    child.forkedTie = kUntied;
    rawSyscall(SYS_futex, reinterpret_cast<long>(&child.forkedTie), kFutexWake, 1);
}

CHILD_SIDE void leave() {
    for (;;) rawSyscall(SYS_exit_group, 127);
}

}  // namespace

// Used by the launcher as well; raw, so that the child may use it too.
KernelSignalMask setSignalMask(KernelSignalMask mask) {
    KernelSignalMask previous = 0;
    rawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&mask), reinterpret_cast<long>(&previous),
               sizeof mask);
    return previous;
}
