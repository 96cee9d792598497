// launcher-held's hold: the announced program stays stopped after its
// marker, untraced, until its reader releases it with a SIGCONT.
//
// Traced, the program is stopped at its exec stop (traced_start_posix.cpp);
// held at the gate, the child is stopped there, before its exec, and the
// gate opens once it is released (held_start_posix.cpp). Either way the launcher
// then waits in ppoll on its standard output, with no events asked for, so
// that only a reader gone (POLLERR for a pipe with no reader left, POLLHUP
// for a terminal hung up or a socket shut) wakes it, and for SIGCHLD, which
// the kernel sends the parent when a stopped child is continued (CLD_CONTINUED)
// or ends; waitid with WCONTINUED tells which, and leaves the report in place.
// SIGCHLD is blocked outside ppoll, so none is lost between a look and the
// wait.
//
// What ends a held program should the launcher die, whatever kills it: at
// the gate, the child's parent-death signal (SIGKILL until its exec); traced,
// the watch: a process in the launcher's memory (clone with CLONE_VM, every
// signal blocked) that waits on the gate word, which the kernel clears at the
// launcher's death (set_tid_address, gate_posix.cpp), and then sends the
// program SIGKILL. The program's own parent-death signal stays the caller's.
#include "hold_posix.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_spawn_posix.hpp"
#include "host_probes_posix.hpp"
#include "requests_to_end_posix.hpp"

#define WATCH_SIDE __attribute__((no_sanitize("address")))

namespace {

alignas(64) char watchStack[16 * 1024];

WATCH_SIDE int watchHold(void* record);
bool continuedOrEnded(pid_t pid);
bool stopPending(pid_t pid);
void noteChildChange(int) {}

}  // namespace

pid_t startHoldWatch(ChildRecord& child, pid_t program) {
    child.heldPid = program;
    const KernelSignalMask before = setSignalMask(~KernelSignalMask{0});
    const pid_t watch = clone(watchHold, watchStack + sizeof watchStack, CLONE_VM, &child);
    setSignalMask(before);
    return watch;
}

// The notice ends before the gate says the hold is over: a launcher that
// died between the two would otherwise have the kernel clear the word, and
// the watch end a program that was released already.
void endHoldWatch(ChildRecord& child, pid_t watch, DeathNotice notice) {
    stopNoticingDeath(notice);
    child.gate = kGateHoldOver;
    syscall(SYS_futex, &child.gate, kFutexWake, 1, nullptr, nullptr, 0);
    while (waitpid(watch, nullptr, __WALL) < 0 && errno == EINTR) {
    }
}

KernelSignalMask blockChildReports() {
    const KernelSignalMask child = signalBit(SIGCHLD);
    KernelSignalMask before = 0;
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, &child, &before, sizeof child);
    return before;
}

// The kernel reports the stop to the parent (CLD_STOPPED, with SIGCHLD),
// once the child is in it: the wait needs no look at /proc, and once it is
// over the child shows state T. A SIGCONT that comes before the stop takes
// hold cancels it and is reported by nothing at all, so the wait looks
// again after each patience with no SIGCHLD (a caller that ignores SIGCHLD
// gets none for a stop either): at the gate the stop is sent again, as it is
// after a SIGCONT that ended it there; after the let-go, a child that shows
// no stop on its way and has not stopped by the next look (a millisecond
// later) has been released. A child on a busy machine may take its
// time to run into its stop; its stop stays pending meanwhile.
HeldNow awaitStop(pid_t pid, StopSentAgain again) {
    const KernelSignalMask reports = signalBit(SIGCHLD);
    // After the let-go a cancelled stop leaves the program running: it is
    // looked for sooner than at the gate, where nothing runs meanwhile.
    const timespec lookAgain = again == StopSentAgain::Never ? timespec{0, 1000 * 1000} : kPatience;
    int looksWithoutStop = 0;
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info,
                   WSTOPPED | WCONTINUED | WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) {
            if (errno != EINTR) return HeldNow::Killed;  // reaped already
        } else if (info.si_pid == pid && info.si_code == CLD_STOPPED) {
            return HeldNow::InStop;
        } else if (info.si_pid == pid && info.si_code == CLD_CONTINUED && again == StopSentAgain::UntilStopped) {
            kill(pid, SIGSTOP);  // continued at the gate before the marker: stopped again
        } else if (info.si_pid == pid) {
            // An end by its own exit tells that it ran: it was released first.
            return info.si_code == CLD_CONTINUED || info.si_code == CLD_EXITED ? HeldNow::Released : HeldNow::Killed;
        }
        if (syscall(SYS_rt_sigtimedwait, &reports, nullptr, &lookAgain, sizeof reports) >= 0) continue;
        if (again == StopSentAgain::UntilStopped) {
            kill(pid, SIGSTOP);
        } else if (stopPending(pid)) {
            looksWithoutStop = 0;
        } else if (++looksWithoutStop == 2) {
            return HeldNow::Released;
        }
    }
}

// A child stopped before its first step has not tied itself to the launcher
// yet (its parent-death signal), and would outlive it: the stop waits for
// that. The launcher sends the stop, from outside: a child that is its PID
// namespace's init would ignore its own. Once it is seen, a continue is a
// release: the gate, closed until the launcher has seen the continue too,
// keeps the program behind its marker.
bool stopAtGate(ChildRecord& record, pid_t pid) {
    while (record.tied == 0 && !childHasEnded(pid)) waitOnWord(&record.tied, 0);
    const KernelSignalMask before = blockChildReports();
    kill(pid, SIGSTOP);
    const HeldNow now = awaitStop(pid, StopSentAgain::UntilStopped);
    setSignalMask(before);
    return now == HeldNow::InStop;
}

// The requests and SIGCHLD are blocked but in ppoll, so that none comes
// between a look and the wait; every other signal as the caller has it.
void awaitRelease(pid_t pid, KernelSignalMask callerMask) {
    struct sigaction catching = {};
    catching.sa_handler = noteChildChange;  // no SA_RESTART: ppoll returns
    struct sigaction callers;
    sigaction(SIGCHLD, &catching, &callers);
    const KernelSignalMask before = setSignalMask(callerMask | kRequestSignalMask | signalBit(SIGCHLD));
    const KernelSignalMask waiting = callerMask & ~signalBit(SIGCHLD);
    for (;;) {
        endIfAsked();
        if (continuedOrEnded(pid)) break;
        pollfd output{STDOUT_FILENO, 0, 0};
        if (syscall(SYS_ppoll, &output, 1, nullptr, &waiting, sizeof waiting) > 0 &&
            (output.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            kill(pid, SIGCONT);  // the reader has gone: no one is left to release it
            break;
        }
    }
    setSignalMask(before);
    sigaction(SIGCHLD, &callers, nullptr);
}

namespace {

// The report stays for the wait that collects the program's end.
bool continuedOrEnded(pid_t pid) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WCONTINUED | WNOHANG | WNOWAIT | __WALL) != 0) {
        return errno != EINTR;  // ECHILD: reaped already
    }
    return info.si_pid == pid;
}

// Whether a SIGSTOP sent to the process is still on its way, as the signals
// pending on the whole process (ShdPnd, in hexadecimal) in
// /proc/<pid>/status show it. Where that cannot be read, it is taken as on
// its way: the wait goes on.
bool stopPending(pid_t pid) {
    char path[32];
    const int file = open(procPath(pid, "/status", path), O_RDONLY | O_CLOEXEC);
    if (file < 0) return true;
    char text[4096];
    const ssize_t length = read(file, text, sizeof text - 1);
    close(file);
    if (length <= 0) return true;
    text[length] = '\0';
    const char* line = strstr(text, "\nShdPnd:\t");
    if (!line) return true;
    unsigned long long pending = 0;
    for (const char* digit = line + 9; *digit; ++digit) {
        const char c = *digit;
        const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (value < 0) break;
        pending = pending << 4 | static_cast<unsigned>(value);
    }
    return pending & signalBit(SIGSTOP);
}

// The watch, in the launcher's memory: raw system calls only, as the child
// before its exec. A futex that returns at once with the word unchanged
// (refused, or faked by a system call filter) is made up for by a sleep.
WATCH_SIDE int watchHold(void* record) {
    ChildRecord& child = *static_cast<ChildRecord*>(record);
    int32_t gate;
    while ((gate = child.gate) == kGateOpenTraced) {
        rawSyscall(SYS_futex, reinterpret_cast<long>(&child.gate), kFutexWait, kGateOpenTraced, 0);
        if (child.gate == kGateOpenTraced) rawSyscall(SYS_nanosleep, reinterpret_cast<long>(&kPatience), 0);
    }
    if (gate == kGateLauncherGone) rawSyscall(SYS_kill, child.heldPid, SIGKILL);
    for (;;) rawSyscall(SYS_exit, 0);
}

}  // namespace
