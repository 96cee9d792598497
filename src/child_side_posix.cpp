// The child's side of a POSIX child run: what the child does between its
// spawn and its exec. It shares the launcher's memory and runs on a stack of
// its own, so it keeps to async-signal-safe calls and leaves by exec or
// _exit. AddressSanitizer cannot follow the stack switch, so it stays out.
// Signals go to the process by kill: the C library's raise() would take the
// launcher's thread id.
#include "child_record_posix.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

KernelSignalMask setSignalMask(KernelSignalMask mask) {
    KernelSignalMask previous = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, &previous, sizeof mask);
    return previous;
}

namespace {


// Until the program has taken over, a launcher that dies takes the child
// with it: from here on by the parent-death signal, and before it by the
// gate, which the kernel has cleared if the launcher died first. False when
// the launcher has died already.
__attribute__((no_sanitize("address"))) bool tieToLauncher(const ChildRecord& child) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return child.gate != kGateLauncherGone;
}

// The caller's alarm, which the launcher took off itself, with the time that
// is left of it. A timer that survives the exec, as after a direct start.
__attribute__((no_sanitize("address"))) void startPendingAlarm(const PendingAlarm& alarm) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = (alarm.deadline.tv_sec - now.tv_sec) * 1000000LL + (alarm.deadline.tv_nsec - now.tv_nsec) / 1000;
    if (left < 1) left = 1;  // due already: it goes off at once
    itimerval timer{};
    timer.it_interval.tv_sec = alarm.interval.tv_sec;
    timer.it_interval.tv_usec = alarm.interval.tv_nsec / 1000;
    timer.it_value.tv_sec = left / 1000000;
    timer.it_value.tv_usec = left % 1000000;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

// Traced: asks to be traced, and tells the launcher the answer. Traced, it
// stops for the launcher to set its options, by a signal sent to itself (see
// kSelfStopSignal), sent again should the launcher not have taken it up.
// Every other signal stays blocked; the launcher restores the mask at the
// exec stop. Refused, whatever the error, it is held instead.
__attribute__((no_sanitize("address"))) bool becomeTraced(ChildRecord& child) {
    child.askedForTrace = 1;
    const bool traced = ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0;
    child.traceAnswer = traced ? kTraced : kTraceRefused;
    syscall(SYS_futex, &child.traceAnswer, kFutexWake, 1, nullptr, nullptr, 0);
    if (!traced) return false;
    while (!child.tracerReady) {
        setSignalMask(~signalBit(kSelfStopSignal));
        kill(getpid(), kSelfStopSignal);
        setSignalMask(~KernelSignalMask{0});
    }
    return true;
}

// Held: waits before its exec until the marker is out, or the launcher gone.
__attribute__((no_sanitize("address"))) void waitAtGate(ChildRecord& child) {
    while (child.gate == kGateClosed) {
        syscall(SYS_futex, &child.gate, kFutexWait, kGateClosed, nullptr, nullptr, 0);
    }
    if (child.gate != kGateOpen) _exit(127);
    setSignalMask(child.originalMask);
}

}  // namespace

__attribute__((no_sanitize("address"))) int childMain(void* argument) {
    ChildRecord& child = *static_cast<ChildRecord*>(argument);
    // The word the kernel clears, waking the launcher, when this child ends
    // or execs; armed before the child says that it runs.
    if (child.mode != StartMode::Plain) syscall(SYS_set_tid_address, &child.traceAnswer);
    child.childRan = 1;
    if (child.mode != StartMode::Plain && !tieToLauncher(child)) _exit(127);
    switch (child.mode) {
        case StartMode::Plain:
            break;
        case StartMode::Traced:
            // From the launcher's options on, the exec-kill option ties it.
            if (!becomeTraced(child)) waitAtGate(child);
            break;
        case StartMode::Held:
            waitAtGate(child);
            break;
    }
    // What a direct start would have kept through the exec. The kernel clears
    // the parent-death signal itself for a program that gains privileges.
    if (child.mode != StartMode::Plain || child.parentDeathSignal != 0) {
        prctl(PR_SET_PDEATHSIG, child.parentDeathSignal);
    }
    if (child.alarm.pending) startPendingAlarm(child.alarm);
    child.execError = execProgram(child.words[0], child.words, child.searchPath, &child.program);
    _exit(127);
}
