// The hand-over of the launcher's state: what the program must find at its
// exec as if the caller had exec'd it directly, and which a spawn resets or
// which would otherwise act on the launcher instead of the program.
//
// - The parent-death signal (PR_GET_PDEATHSIG), handed on; the launcher's
//   own becomes SIGKILL where the caller's would not end the launcher.
// - The child subreaper flag (PR_GET_CHILD_SUBREAPER), taken off the
//   launcher, so that the program's orphans go to the program.
// - SCHED_RESET_ON_FORK (sched_getattr), which the spawn has reset.
// - The signals pending on the launcher as it started, blocked by its
//   caller: taken off it one by one (rt_sigtimedwait with no wait), each
//   with its sender and value.
// - The interval timers (setitimer to nothing): real, virtual, profiling.
//
// The child takes all of it back right before its exec, with raw system
// calls (takeBackWhatTheSpawnReset in child_side_posix.cpp).
#include "state_handover_posix.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

void keepParentDeathChain(int signal);
void takePendingSignals(ChildRecord& child);

inline constexpr uint64_t kSchedulingResetOnFork = 1;  // SCHED_FLAG_RESET_ON_FORK

}  // namespace

void takeOverLauncherState(ChildRecord& child) {
    prctl(PR_GET_PDEATHSIG, &child.parentDeathSignal);
    keepParentDeathChain(child.parentDeathSignal);
    int subreaper = 0;
    if (prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper) {
        child.subreaper = true;
        prctl(PR_SET_CHILD_SUBREAPER, 0);  // the program's orphans go to the program, not to the launcher
    }
    SchedulingAttributes& scheduling = child.scheduling;
    if (syscall(SYS_sched_getattr, 0, &scheduling, sizeof scheduling, 0) == 0 &&
        (scheduling.flags & kSchedulingResetOnFork)) {
        scheduling.size = sizeof scheduling;
        scheduling.flags = kSchedulingResetOnFork;
        child.restoreScheduling = true;
    }
    takePendingSignals(child);
    InheritedTimers& timers = child.timers;
    const itimerval none{};
    setitimer(ITIMER_VIRTUAL, &none, &timers.virtualTimer);
    setitimer(ITIMER_PROF, &none, &timers.profilingTimer);
    itimerval timer;
    if (setitimer(ITIMER_REAL, &none, &timer) != 0) return;
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) return;
    clock_gettime(CLOCK_MONOTONIC, &timers.realDeadline);
    timers.realDeadline.tv_sec += timer.it_value.tv_sec;
    timers.realDeadline.tv_nsec += timer.it_value.tv_usec * 1000L;
    if (timers.realDeadline.tv_nsec >= 1000000000L) {
        timers.realDeadline.tv_sec += 1;
        timers.realDeadline.tv_nsec -= 1000000000L;
    }
    timers.realInterval = timespec{timer.it_interval.tv_sec, timer.it_interval.tv_usec * 1000L};
    timers.realPending = true;
}

namespace {

bool signalEndsLauncher(int signal);

// A program that the caller started directly gets its parent-death signal
// when the caller dies. Through the launcher that takes two steps: the
// launcher gets the signal and dies of it, and the program gets its own at
// the launcher's death. A signal that would not end the launcher (one that
// is ignored by default or stops, or one the caller ignores or blocks) would
// break the chain there, so the launcher's own becomes SIGKILL.
void keepParentDeathChain(int signal) {
    if (signal != 0 && !signalEndsLauncher(signal)) prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// Whether the signal, sent to the launcher, would end it.
bool signalEndsLauncher(int signal) {
    switch (signal) {
        case SIGCHLD:
        case SIGCONT:
        case SIGURG:
        case SIGWINCH:  // ignored by default
        case SIGSTOP:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:  // they stop
            return false;
        default:
            break;
    }
    struct sigaction action;
    if (sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) return false;
    KernelSignalMask blocked = 0;
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &blocked, sizeof blocked);
    return !(blocked & signalBit(signal));
}

// A direct exec would have kept them pending for the program: the launcher
// takes them off itself and the child sends them to itself as they came.
void takePendingSignals(ChildRecord& child) {
    KernelSignalMask pending = 0;
    if (syscall(SYS_rt_sigpending, &pending, sizeof pending) != 0 || pending == 0) return;
    const timespec now{0, 0};
    while (child.pendingCount < kMaxHandedOverSignals &&
           syscall(SYS_rt_sigtimedwait, &pending, &child.pendingSignals[child.pendingCount], &now, sizeof pending) >
               0) {
        ++child.pendingCount;
    }
}

}  // namespace
