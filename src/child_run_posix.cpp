// One child run on POSIX, the launcher's side, top to bottom: split the
// command text into an argument vector, create the child on the launcher's
// own descriptors, and in announce mode hold it until the PID marker is
// written; then wait for it. The child's side, from its spawn to its exec, is
// in child_side_posix.cpp.
//
// The child must not be able to tell that the launcher was in between: it
// starts with the launcher's descriptors, environment, directory, limits,
// credentials, signal dispositions and signal mask, parent-death signal and
// pending alarm, in the launcher's process group. The launcher itself needs
// no heap for a run, and no descriptor unless it must hold the child before
// its exec: the argument vector and what the child reports back live in one
// mapping, which the child shares with the launcher's memory.
//
// Plain mode: the child is spawned with CLONE_VM and CLONE_VFORK and execs at
// once.
//
// Announce mode, traced: the child ties itself to the launcher, starts with
// every signal blocked, asks to be traced and stops itself. The launcher asks
// for a stop at the exec and for the child's death should the launcher die,
// and lets it go. At the exec stop (loaded, before its first instruction) it
// waits until standard output takes the marker, turns the exec stop into a
// stop that outlasts the detach, gives the child back its signal mask and
// detaches. Then, with the child untraced and stopped, it writes the marker
// and sends SIGCONT; in between, a watch process spawned during the exec ties
// the child to a launcher killed by SIGKILL. A failed exec is known before
// anything is written, and a signal that came during start-up takes effect
// as right after a direct exec.
//
// Announce mode, held: where tracing is refused or forbidden, where the
// program gains privileges at its exec (which a traced exec would not grant),
// or where the child starts a PID namespace of its own (a discarded first
// child would be its init), the child waits before its exec until the marker
// is written. A failed exec can then only be known after the marker; the
// status is still 0.
#include "child_record_posix.hpp"
#include "child_run.hpp"
#include "command_split.hpp"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr int kFutexWake = 1;

// The record, the argument vector and its text, in one mapping whose size
// follows from the command text, never from the stack.
struct RunStorage {
    ChildRecord* record;
    size_t bytes;
};

RunStorage mapStorage(const char* commandText) {
    const CommandWords size = splitCommandText(commandText, nullptr, nullptr);
    const size_t wordsBytes = (size.wordCount + 1) * sizeof(char*);
    const size_t bytes = sizeof(ChildRecord) + wordsBytes + size.textBytes;
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return RunStorage{nullptr, 0};
    ChildRecord* record = static_cast<ChildRecord*>(memory);
    char** words = reinterpret_cast<char**>(record + 1);
    char* text = reinterpret_cast<char*>(words) + wordsBytes;
    splitCommandText(commandText, text, words);
    record->words = words;
    record->searchPath = getenv("PATH");
    return RunStorage{record, bytes};
}

// What the program takes over from the launcher's own start: the
// parent-death signal, and an alarm still running, which the launcher takes
// off itself so that it does not end the launcher instead of the program.
void takeOverLauncherState(ChildRecord& child) {
    child.launcherPid = getpid();
    child.launcherPidfd = -1;
    prctl(PR_GET_PDEATHSIG, &child.parentDeathSignal);
    const itimerval none{};
    itimerval timer;
    if (setitimer(ITIMER_REAL, &none, &timer) != 0) return;
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) return;
    PendingAlarm& alarm = child.alarm;
    clock_gettime(CLOCK_MONOTONIC, &alarm.deadline);
    alarm.deadline.tv_sec += timer.it_value.tv_sec;
    alarm.deadline.tv_nsec += timer.it_value.tv_usec * 1000L;
    if (alarm.deadline.tv_nsec >= 1000000000L) {
        alarm.deadline.tv_sec += 1;
        alarm.deadline.tv_nsec -= 1000000000L;
    }
    alarm.interval = timespec{timer.it_interval.tv_sec, timer.it_interval.tv_usec * 1000L};
    alarm.pending = true;
}

alignas(64) char childStack[64 * 1024];
alignas(64) char watchStack[16 * 1024];

// Spawns the child for `child.mode`, sharing the launcher's memory. In
// announce mode the child starts with every signal blocked, and the
// launcher's own mask is back as it was when this returns. Returns the pid,
// or -1.
pid_t spawnChild(ChildRecord& child, StartMode mode) {
    child.mode = mode;
    child.held = mode == StartMode::Held;
    child.tracerReady = 0;
    child.stage = kStarting;
    child.traceError = 0;
    child.execError = 0;
    if (mode == StartMode::Plain) {
        // The launcher is suspended until the child has exec'd or left.
        return clone(childMain, childStack + sizeof childStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
    }
    // Traced, the launcher only waits for the child until its exec. Held,
    // the launcher writes the marker meanwhile, but the C library's
    // per-thread state that both share (errno) is only touched on failures
    // of the launcher's write and, once it is released, of the child's exec.
    int launcherPidfd = -1;
    if (mode == StartMode::Held) launcherPidfd = static_cast<int>(syscall(SYS_pidfd_open, child.launcherPid, 0));
    child.launcherPidfd = launcherPidfd;
    child.originalMask = setSignalMask(~KernelSignalMask{0});
    const pid_t pid = clone(childMain, childStack + sizeof childStack, CLONE_VM | SIGCHLD, &child);
    setSignalMask(child.originalMask);
    if (launcherPidfd >= 0) close(launcherPidfd);
    return pid;
}

// Spawns the watch (see watchMain) with every signal blocked; -1 if it
// cannot be had. It is born with a name of its own, so that ps, top or a
// test never takes it for the child: until its exec the child carries the
// launcher's name, and PIDs, which wrap, do not tell which came first.
pid_t spawnWatch(ChildRecord& child) {
    child.announcedPid = 0;
    child.markerWritten = 0;
    char launcherName[16] = {};
    prctl(PR_GET_NAME, launcherName);
    prctl(PR_SET_NAME, kWatchName);
    const KernelSignalMask launcherMask = setSignalMask(~KernelSignalMask{0});
    const pid_t watch = clone(watchMain, watchStack + sizeof watchStack, CLONE_VM | SIGCHLD, &child);
    setSignalMask(launcherMask);
    prctl(PR_SET_NAME, launcherName);
    return watch;
}

// Waits for the child's next change: its end, or a stop while it is traced
// (with WUNTRACED also one while it is not). Returns -1 when there is no such
// child any more (reaped already, e.g. with SIGCHLD ignored).
int waitForChild(pid_t pid, int options = 0) {
    int status = 0;
    while (waitpid(pid, &status, __WALL | options) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

void killChild(pid_t pid) {
    kill(pid, SIGKILL);
    int status;
    do {
        status = waitForChild(pid);
    } while (status != -1 && WIFSTOPPED(status));
}

// True when the file may lend privileges at its exec: set-user-ID,
// set-group-ID, or file capabilities.
bool lendsPrivileges(const char* path, const struct stat& file) {
    if (file.st_mode & S_ISUID) return true;
    if ((file.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) return true;
    return getxattr(path, "security.capability", nullptr, 0) > 0;
}

// The kernel takes the credentials from the file it loaded, which for a
// script is its interpreter, and for binfmt_misc the handler (or, with its C
// flag, the file itself): /proc/<pid>/exe leads to the one loaded, and stat
// and getxattr follow it. When the file handed over cannot be told, true;
// without /proc, or once the child has died, only the file handed over counts.
bool programGainsPrivileges(pid_t pid, const char* handedOver) {
    struct stat file;
    if (stat(handedOver, &file) != 0 || lendsPrivileges(handedOver, file)) return true;
    char executed[32];
    snprintf(executed, sizeof executed, "/proc/%d/exe", static_cast<int>(pid));
    return stat(executed, &file) == 0 && lendsPrivileges(executed, file);
}

// Signals from outside that the launcher takes while the child starts, and
// hands on once it has detached: a stop, and stop requests (the launcher's
// own signal, sent by someone else).
struct OutsideSignals {
    bool stop;
    int stopRequests;
};

bool isStopRequest(int signal, const siginfo_t& info, pid_t sender) {
    return signal == kStopRequestSignal && info.si_code == SI_USER && info.si_pid == sender;
}

// A signal the child stopped with that is not the launcher's business:
// returns what to pass on now.
long takeOutsideSignal(int signal, OutsideSignals* outside) {
    if (signal == SIGSTOP) {
        outside->stop = true;
        return 0;
    }
    if (signal == kStopRequestSignal) {
        ++outside->stopRequests;
        return 0;
    }
    return signal;  // a fault of the child's own takes its course
}

enum class TracedStart {
    AtExec,      // loaded and stopped before its first instruction
    ExecFailed,  // the program could not be started; nothing was written
    MustHold,    // tracing cannot be used for this run; no child is left
};

// Only a refusal of PTRACE_TRACEME, or a filter that kills on it, may lead
// to the held way. Any other end before the exec is a failed start: a child
// killed from outside is never replaced.
TracedStart endedBeforeExec(const ChildRecord& child, int status) {
    if (child.stage == kTraceRefused && child.traceError == EPERM) return TracedStart::MustHold;
    if (child.stage != kAskingForTrace) return TracedStart::ExecFailed;
    // Reaped already (SIGCHLD ignored): what ended it is unknown.
    return status == -1 || (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) ? TracedStart::MustHold
                                                                              : TracedStart::ExecFailed;
}

// Spawns the child traced and takes it to the stop at its exec. The watch
// is spawned while the child execs.
TracedStart traceToExec(ChildRecord& child, pid_t* pid, pid_t* watch, OutsideSignals* outside) {
    *pid = spawnChild(child, StartMode::Traced);
    if (*pid < 0) return TracedStart::ExecFailed;
    for (;;) {
        const int status = waitForChild(*pid, WUNTRACED);
        if (status == -1 || !WIFSTOPPED(status)) return endedBeforeExec(child, status);
        if (status >> 16 == PTRACE_EVENT_EXEC) break;
        siginfo_t info;
        if (ptrace(PTRACE_GETSIGINFO, *pid, nullptr, &info) != 0) {
            // Stopped from outside before it asked to be traced: the stop
            // is kept for the program.
            outside->stop = true;
            kill(*pid, SIGCONT);
            continue;
        }
        long passOn = 0;
        if (isStopRequest(WSTOPSIG(status), info, *pid) && !child.tracerReady) {
            // From here on the launcher's death kills the child.
            if (ptrace(PTRACE_SETOPTIONS, *pid, nullptr,
                       reinterpret_cast<void*>(PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL)) != 0) {
                // A kernel without these options; else the child was killed.
                const bool unsupported = errno == EINVAL;
                killChild(*pid);
                return unsupported ? TracedStart::MustHold : TracedStart::ExecFailed;
            }
            child.tracerReady = 1;
        } else {
            passOn = takeOutsideSignal(WSTOPSIG(status), outside);
        }
        ptrace(PTRACE_CONT, *pid, nullptr, reinterpret_cast<void*>(passOn));
        if (child.tracerReady && *watch < 0) *watch = spawnWatch(child);
    }
    // A traced exec grants no privileges: such a program is started again,
    // held, before anything of it has run.
    if (programGainsPrivileges(*pid, child.program.text)) {
        killChild(*pid);
        return TracedStart::MustHold;
    }
    return TracedStart::AtExec;
}

// The traced start, with the shared memory not dumpable until the exec:
// before Linux 5.16 a core dump of the child (a filter that kills on ptrace
// dumps core) would kill every process sharing its memory, the launcher too.
// The exec gives the child memory of its own, dumpable as after any exec.
TracedStart startTraced(ChildRecord& child, pid_t* pid, pid_t* watch, OutsideSignals* outside) {
    const bool dumpable = prctl(PR_GET_DUMPABLE) == 1;
    if (dumpable) prctl(PR_SET_DUMPABLE, 0);
    const TracedStart start = traceToExec(child, pid, watch, outside);
    if (dumpable) prctl(PR_SET_DUMPABLE, 1);
    return start;
}

// At the exec stop: takes the child to the stop of a signal sent to it, the
// one stop from which a detach can hand it a SIGSTOP, so that it waits
// stopped and untraced. Only the stop request is unblocked on the way, so
// the program's own mask comes back at that stop. False when the child ended.
bool stopForDetach(pid_t pid, const ChildRecord& child, OutsideSignals* outside) {
    const KernelSignalMask onlyStopRequest = ~signalBit(kStopRequestSignal);
    if (ptrace(PTRACE_SETSIGMASK, pid, reinterpret_cast<void*>(sizeof onlyStopRequest), &onlyStopRequest) != 0) {
        return false;
    }
    kill(pid, kStopRequestSignal);
    long passOn = 0;
    for (;;) {
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(passOn));
        const int status = waitForChild(pid);
        if (status == -1 || !WIFSTOPPED(status)) return false;
        siginfo_t info{};
        ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info);
        if (isStopRequest(WSTOPSIG(status), info, child.launcherPid)) break;
        passOn = takeOutsideSignal(WSTOPSIG(status), outside);
    }
    return ptrace(PTRACE_SETSIGMASK, pid, reinterpret_cast<void*>(sizeof child.originalMask),
                  &child.originalMask) == 0;
}

// Waits, the child still traced, until standard output can take the marker,
// so that a caller who gives up meanwhile can still end the launcher, and
// with it the child.
void waitUntilOutputWritable() {
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    while (poll(&output, 1, -1) < 0 && errno == EINTR) {}
}

// Writes the marker, waiting while standard output is full, even when it is
// non-blocking. A reader that has gone away, a file at its size limit or a
// closed descriptor ends the attempt: the child runs all the same.
void writeMarker(pid_t pid) {
    // Ours alone: the child was created with the launcher's original dispositions.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    const PidMarker marker = formatPidMarker(static_cast<uint32_t>(pid));
    size_t written = 0;
    while (written < marker.length) {
        const ssize_t count = write(STDOUT_FILENO, marker.text + written, marker.length - written);
        if (count > 0) {
            written += static_cast<size_t>(count);
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd output{STDOUT_FILENO, POLLOUT, 0};
            if (poll(&output, 1, -1) < 0 && errno != EINTR) return;
        } else if (count < 0 && errno != EINTR) {
            return;
        }
    }
}

// Detaches, writes the marker and lets the program run. From the detach to
// the SIGCONT the exec-kill option no longer ties the stopped child to the
// launcher: the watch does, for a launcher killed by SIGKILL, and the
// launcher takes no other signal in between, so that a SIGTERM or SIGINT
// ends it only once the program runs.
void announceAndRelease(ChildRecord& child, pid_t pid, OutsideSignals outside) {
    const KernelSignalMask launcherMask = setSignalMask(~KernelSignalMask{0});
    child.continueAfterMarker = !outside.stop;
    child.announcedPid = pid;
    ptrace(PTRACE_DETACH, pid, nullptr, reinterpret_cast<void*>(SIGSTOP));
    for (; outside.stopRequests > 0; --outside.stopRequests) kill(pid, kStopRequestSignal);
    writeMarker(pid);
    child.markerWritten = 1;
    if (!outside.stop) kill(pid, SIGCONT);
    setSignalMask(launcherMask);
}

void release(ChildRecord& child) {
    child.held = 0;
    syscall(SYS_futex, &child.held, kFutexWake, 1, nullptr, nullptr, 0);
}

// True when the launcher's children start in a PID namespace of their own.
// The kernel shows no namespace for children while it has no init yet: the
// first child would be that init. Without /proc, false.
bool childrenGetOwnPidNamespace() {
    struct stat own, children;
    if (stat("/proc/self/ns/pid", &own) != 0) return false;
    if (stat("/proc/self/ns/pid_for_children", &children) != 0) return errno == ENOENT;
    return own.st_ino != children.st_ino || own.st_dev != children.st_dev;
}

ChildRunOutcome runPlain(ChildRecord& child) {
    const pid_t pid = spawnChild(child, StartMode::Plain);
    if (pid < 0) return ChildRunOutcome::NotCreated;
    waitForChild(pid);  // at once when its exec failed: it has left already
    return child.execError ? ChildRunOutcome::NotCreated : ChildRunOutcome::Released;
}

ChildRunOutcome runHeld(ChildRecord& child) {
    const pid_t pid = spawnChild(child, StartMode::Held);
    if (pid < 0) return ChildRunOutcome::NotCreated;
    writeMarker(pid);
    release(child);
    waitForChild(pid);
    return child.execError ? ChildRunOutcome::NotCreated : ChildRunOutcome::Released;
}

ChildRunOutcome runAnnounced(ChildRecord& child) {
    if (childrenGetOwnPidNamespace()) return runHeld(child);
    pid_t pid = -1;
    pid_t watch = -1;
    OutsideSignals outside{};
    const TracedStart start = startTraced(child, &pid, &watch, &outside);
    ChildRunOutcome outcome = ChildRunOutcome::NotCreated;
    if (start == TracedStart::AtExec) {
        waitUntilOutputWritable();
        if (stopForDetach(pid, child, &outside)) {
            announceAndRelease(child, pid, outside);
            outcome = ChildRunOutcome::Released;
        } else {
            killChild(pid);  // killed before it ran: a failed start
        }
    }
    // The program runs, or there is none: the watch has done its part. Once
    // killed it runs no more code, so it is reaped only when the launcher
    // would otherwise wait.
    if (watch > 0) kill(watch, SIGKILL);
    if (outcome == ChildRunOutcome::Released) waitForChild(pid);
    if (watch > 0) waitForChild(watch);
    return start == TracedStart::MustHold ? runHeld(child) : outcome;
}

}  // namespace

ChildRunOutcome runChild(const LaunchRequest& request) {
    // Split the command text as Windows start-up code would.
    const RunStorage storage = mapStorage(request.commandLine);
    if (!storage.record) return ChildRunOutcome::NotCreated;
    takeOverLauncherState(*storage.record);

    // Create the child, announce it when asked, and wait for it alone, not
    // for anything it starts.
    const ChildRunOutcome outcome =
        request.announcePid ? runAnnounced(*storage.record) : runPlain(*storage.record);

    munmap(storage.record, storage.bytes);
    return outcome;
}
