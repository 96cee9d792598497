// The child's side of a POSIX child run: what the child does between its
// spawn and its exec. It shares the launcher's memory and runs on a stack of
// its own, so it keeps to async-signal-safe calls and leaves by exec or
// _exit. AddressSanitizer cannot follow the stack switch, so it stays out.
// Signals go to the process by kill: the C library's raise() would take the
// launcher's thread id.
#include "child_record_posix.hpp"

#include <errno.h>
#include <poll.h>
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

constexpr int kFutexWait = 0;

// Until the program has taken over, a launcher that dies takes the child
// with it. False when the launcher has died already.
__attribute__((no_sanitize("address"))) bool tieToLauncher(const ChildRecord& child) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (child.launcherPidfd < 0) return getppid() == child.launcherPid;
    // In a PID namespace of its own the child reads its parent's pid as 0,
    // whether the launcher lives or not; the launcher's pidfd tells.
    pollfd launcher{child.launcherPidfd, POLLIN, 0};
    const timespec now{0, 0};
    const bool gone = syscall(SYS_ppoll, &launcher, 1, &now, nullptr, 0) > 0;
    close(child.launcherPidfd);
    return !gone;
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

// Traced: asks to be traced and stops itself for the launcher to take it
// up. Every signal is blocked from the spawn on, apart from the stop request
// while it is sent; the launcher restores the mask at the exec stop.
__attribute__((no_sanitize("address"))) void becomeTraced(ChildRecord& child) {
    child.stage = kAskingForTrace;
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        child.traceError = errno;
        child.stage = kTraceRefused;
        _exit(127);
    }
    child.stage = kTraced;
    setSignalMask(~signalBit(kStopRequestSignal));
    kill(getpid(), kStopRequestSignal);  // the launcher sets its options at this stop
    setSignalMask(~KernelSignalMask{0});
    if (!child.tracerReady) _exit(127);
}

}  // namespace

__attribute__((no_sanitize("address"))) int childMain(void* argument) {
    ChildRecord& child = *static_cast<ChildRecord*>(argument);
    if (child.mode != StartMode::Plain && !tieToLauncher(child)) _exit(127);
    switch (child.mode) {
        case StartMode::Plain:
            break;
        case StartMode::Traced:
            // From the launcher's options on, the exec-kill option ties it.
            becomeTraced(child);
            break;
        case StartMode::Held:
            while (child.held) syscall(SYS_futex, &child.held, kFutexWait, 1, nullptr, nullptr, 0);
            setSignalMask(child.originalMask);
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

// Nothing else ties the stopped child to the launcher: should the launcher
// die, the watch lets the program go if its marker is out, and ends it if
// not. It shares the launcher's memory and has every signal blocked.
__attribute__((no_sanitize("address"))) int watchMain(void* argument) {
    const ChildRecord& child = *static_cast<const ChildRecord*>(argument);
    prctl(PR_SET_PDEATHSIG, kStopRequestSignal);
    if (getppid() == child.launcherPid) {
        const KernelSignalMask launcherDeath = signalBit(kStopRequestSignal);
        while (syscall(SYS_rt_sigtimedwait, &launcherDeath, nullptr, nullptr, sizeof launcherDeath) != kStopRequestSignal) {}
    }
    if (child.announcedPid == 0) {
        // Not detached yet: the exec-kill option or the child's own tie holds.
    } else if (!child.markerWritten) {
        kill(child.announcedPid, SIGKILL);
    } else if (child.continueAfterMarker) {
        kill(child.announcedPid, SIGCONT);
    }
    _exit(0);
}
