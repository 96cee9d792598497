// One child run on POSIX, the launcher's side, top to bottom: split the
// command text into an argument vector, create the child on the launcher's
// own descriptors, and in announce mode hold it until the PID marker is
// written; then wait for it. The child's side, from its spawn to its exec, is
// in child_side_posix.cpp.
//
// The child must not be able to tell that the launcher was in between: it
// starts with the launcher's descriptors, environment, directory, limits,
// credentials, signal dispositions and signal mask, parent-death signal and
// pending alarm, in the launcher's process group. The launcher needs no heap,
// no descriptor and no helper process for a run: the argument vector and
// what the child reports back live in one mapping, which the child shares
// with the launcher's memory.
//
// Plain mode: the child is spawned with CLONE_VM and CLONE_VFORK and execs at
// once.
//
// Announce mode. Each state has one owner, and one thing ends the child
// should the launcher die in it:
//
//   state                        owner     the launcher dies    a stop from outside
//   ---------------------------  --------  -------------------  -----------------------------
//   spawned, every signal        child     gate, death signal   continued by the launcher,
//     blocked; asks to be traced                                  given back once traced
//   traced: stops itself until   launcher  death signal         injected: a group stop, which
//     the launcher's options                                      the kernel keeps through the
//   traced: runs to its exec     launcher  exec-kill option       exec and puts back in force
//   exec stop: loaded, not run;  launcher  exec-kill option       at the let-go; SIGCONT ends
//     mask restored, marker                                       it, as any stop
//     written
//   let go (detached)            program   runs on              as after a direct exec
//
//   held, at its gate            child     gate, death signal   holds it where it is
//   (instead of traced)
//
// Stop signals that the mask can hold (SIGTSTP, SIGTTIN, SIGTTOU) and
// SIGCONT wait, blocked, until the program's own mask decides. The marker is
// written while the child sits traced in its exec stop, and only then is it
// let go, with no stop and no continue of the launcher's: no signal from
// outside can let the program run before its marker is out, and stops and
// continues from outside take effect in the order they came, as after a
// direct exec. A failed exec is known before anything is written.
//
// Held instead of traced: where tracing is refused, with any error (the
// child that asked waits at its gate), or a filter kills on it; where the
// program gains privileges at its exec, which a traced exec would not grant,
// or where what the kernel loaded cannot be inspected; where /proc is
// missing or counts another namespace's processes; and where the child
// starts a PID namespace of its own (a discarded first child would be its
// init). The child waits before its exec until the marker is written. A
// failed exec can then only be known after the marker; the status is still 0.
#include "child_record_posix.hpp"
#include "child_run.hpp"
#include "command_split.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace {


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

// The launcher's death notice to its announced child: the kernel clears the
// word that set_tid_address names, and wakes its waiters, when this process
// dies while another still shares its memory. The C library set the word up
// for its own use; it is pointed back there once no child needs the notice.
int32_t noticeWordWithoutLibrary;

struct DeathNotice {
    int32_t* previous;
};

DeathNotice noticeDeathAt(volatile int32_t* gate) {
    DeathNotice notice{&noticeWordWithoutLibrary};
    prctl(PR_GET_TID_ADDRESS, &notice.previous);
    *gate = kGateClosed;
    syscall(SYS_set_tid_address, gate);
    return notice;
}

void stopNoticingDeath(DeathNotice notice) {
    syscall(SYS_set_tid_address, notice.previous);
}

alignas(64) char childStack[64 * 1024];

// Spawns the child for `mode`, sharing the launcher's memory. In announce
// mode the child starts with every signal blocked, and the launcher's own
// mask is back as it was when this returns. Returns the pid, or -1.
pid_t spawnChild(ChildRecord& child, StartMode mode) {
    child.mode = mode;
    child.tracerReady = 0;
    child.traceAnswer = kAwaitingAnswer;
    child.askedForTrace = 0;
    child.execError = 0;
    child.childRan = 0;
    if (mode == StartMode::Plain) {
        // The launcher is suspended until the child has exec'd or left.
        return clone(childMain, childStack + sizeof childStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
    }
    // Traced, the launcher only waits for the child until its exec. Held,
    // the launcher writes the marker meanwhile, but the C library's
    // per-thread state that both share (errno) is only touched on failures
    // of the launcher's write and, once it is released, of the child's exec.
    // The child's first step has the kernel clear the trace answer when the
    // child ends or execs, and wake the launcher waiting for it; the C
    // library's clone() may refuse to ask that itself (musl does).
    child.originalMask = setSignalMask(~KernelSignalMask{0});
    const pid_t pid = clone(childMain, childStack + sizeof childStack, CLONE_VM | SIGCHLD, &child);
    setSignalMask(child.originalMask);
    return pid;
}

// Whether the child has ended (or was reaped already, where the caller
// ignores SIGCHLD), leaving its status to be collected. For a child killed
// before its first step, which no word tells of. A traced child's stops come
// too, whatever the options.
bool childHasEnded(pid_t pid) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) {
        return errno == ECHILD;
    }
    return info.si_pid == pid &&
           (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
}

// The usual requests to end (a hang-up, Ctrl+C, a quit, SIGTERM), from the
// moment the marker may go out: before it is out, they end the launcher at
// once, and the unstarted child with it; once it is out, they end the
// launcher as soon as it has let the child go, so that a marker never names
// a program that will not run. A signal the caller ignores stays ignored;
// any other ends the launcher at once, and the child with it until it is
// let go. The child has dispositions of its own since its spawn.
constexpr int kTerminationSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr size_t kTerminationSignalCount = sizeof kTerminationSignals / sizeof kTerminationSignals[0];
bool terminationCaught[kTerminationSignalCount];
volatile sig_atomic_t terminationRequest;

void noteTermination(int signal) { terminationRequest = signal; }

void catchTermination() {
    struct sigaction noting{};
    noting.sa_handler = noteTermination;  // no SA_RESTART: a waiting write or poll returns
    for (size_t i = 0; i < kTerminationSignalCount; ++i) {
        struct sigaction previous;
        terminationCaught[i] = sigaction(kTerminationSignals[i], &noting, &previous) == 0;
        if (terminationCaught[i] && previous.sa_handler == SIG_IGN) {
            sigaction(kTerminationSignals[i], &previous, nullptr);
            terminationCaught[i] = false;
        }
    }
}

// Holds back the requests to end that the launcher catches; returns the
// mask before. While they are held no handler breaks into a wait, which the
// C library would then fail with EINTR in errno.
KernelSignalMask holdTermination() {
    KernelSignalMask held = 0;
    for (size_t i = 0; i < kTerminationSignalCount; ++i) {
        if (terminationCaught[i]) held |= signalBit(kTerminationSignals[i]);
    }
    KernelSignalMask previous = 0;
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, &held, &previous, sizeof held);
    return previous;
}

// Ends the launcher by the signal it was asked to end by, if any.
void endIfAsked() {
    const int signal = terminationRequest;
    if (signal == 0) return;
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// The run is over: a request that came meanwhile, even as the child ended,
// ends the launcher by its signal, and later ones act as they always do.
void stopCatchingTermination() {
    for (size_t i = 0; i < kTerminationSignalCount; ++i) {
        if (terminationCaught[i]) signal(kTerminationSignals[i], SIG_DFL);
    }
    endIfAsked();
}

// Waits for the child's next change: its end, or a stop while it is traced
// (with WUNTRACED also one while it is not). Returns -1 when there is no such
// child any more (reaped already, e.g. with SIGCHLD ignored).
int waitForChild(pid_t pid, int options = 0) {
    int status = 0;
    while (waitpid(pid, &status, __WALL | options) < 0) {
        if (errno != EINTR) return -1;
        endIfAsked();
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

// True when /proc is there and counts processes as the launcher does, so
// that /proc/<pid> names the launcher's own child.
bool procIsOurs() {
    char link[24];
    const ssize_t length = readlink("/proc/self", link, sizeof link);
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof link)) return false;
    long pid = 0;
    for (ssize_t i = 0; i < length; ++i) {
        if (link[i] < '0' || link[i] > '9') return false;
        pid = pid * 10 + (link[i] - '0');
    }
    return pid == getpid();
}

// What the file the kernel loaded may lend the program at its exec.
enum class Privileges { None, MayBeGained, ChildGone };

// The kernel takes the credentials from the file it loaded, which for a
// script is its interpreter, and for binfmt_misc the handler (or, with its C
// flag, the file itself): /proc/<pid>/exe leads to the one loaded, and stat
// and getxattr follow it. Privileges may be gained whenever it cannot be
// told: the file loaded cannot be inspected (an execute-only interpreter,
// which the launcher may not look at), or the file handed over is gone. A
// child killed at its exec stop shows no file at all.
Privileges privilegesAtExec(pid_t pid, const char* handedOver) {
    struct stat file;
    if (stat(handedOver, &file) != 0 || lendsPrivileges(handedOver, file)) return Privileges::MayBeGained;
    char executed[32] = "/proc/";
    const size_t digits = formatDecimal(static_cast<uint32_t>(pid), executed + 6);
    memcpy(executed + 6 + digits, "/exe", 5);
    if (stat(executed, &file) != 0) return errno == ENOENT ? Privileges::ChildGone : Privileges::MayBeGained;
    return lendsPrivileges(executed, file) ? Privileges::MayBeGained : Privileges::None;
}

enum class TracedStart {
    AtExec,      // loaded and stopped before its first instruction
    ExecFailed,  // the program could not be started; nothing was written
    Held,        // tracing was refused: the child waits at the gate
    MustHold,    // tracing cannot be used for this run; no child is left
};

// Stops from outside that the launcher took, to be given back to the child
// that will run the program.
struct OutsideStops {
    bool beforeTraced;  // taken back with a SIGCONT before the child was traced
    bool seen;          // any stop from outside during the start
};

// Waits for the answer to the child's request to be traced. A child stopped
// from outside before it could ask is let go on, and the stop given back
// later; that needs a look now and then, since a stopped child gives no
// answer, and neither does one killed before its first step.
TraceAnswer awaitTraceAnswer(ChildRecord& child, pid_t pid, OutsideStops* outside) {
    for (;;) {
        const int32_t answer = child.traceAnswer;
        if (answer != kAwaitingAnswer) return static_cast<TraceAnswer>(answer);
        const timespec patience{0, 10 * 1000 * 1000};
        if (syscall(SYS_futex, &child.traceAnswer, kFutexWait, kAwaitingAnswer, &patience, nullptr, 0) == 0 ||
            errno != ETIMEDOUT) {
            continue;
        }
        if (childHasEnded(pid)) return kChildGone;
        siginfo_t stop{};
        if (waitid(P_PID, static_cast<id_t>(pid), &stop, WSTOPPED | WNOHANG | WNOWAIT | __WALL) != 0 ||
            stop.si_pid != pid || child.traceAnswer != kAwaitingAnswer) {
            continue;  // not stopped
        }
        // Traced already, and stopped from outside before it could answer:
        // the caller takes that stop.
        if (stop.si_code == CLD_TRAPPED) return kTraced;
        waitid(P_PID, static_cast<id_t>(pid), &stop, WSTOPPED | WNOHANG | __WALL);
        outside->beforeTraced = outside->seen = true;
        kill(pid, SIGCONT);
    }
}

// Only a refusal of tracing (a filter that kills on PTRACE_TRACEME, or a
// security module that refuses a traced exec with EPERM, as one may when the
// program changes domain) may lead to the held way. Any other end before the
// exec is a failed start: a child killed from outside is never replaced.
TracedStart endedBeforeExec(const ChildRecord& child, int status) {
    if (child.execError == EPERM) return TracedStart::MustHold;
    if (!child.askedForTrace) return TracedStart::ExecFailed;
    // Reaped already (SIGCHLD ignored): what ended it is unknown.
    return status == -1 || (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) ? TracedStart::MustHold
                                                                              : TracedStart::ExecFailed;
}

// A request on the traced child failed: refused (a filter that looks at the
// request), or the child was killed meanwhile.
TracedStart refusedOrGone(pid_t pid) {
    const bool killed = errno == ESRCH;
    killChild(pid);
    return killed ? TracedStart::ExecFailed : TracedStart::MustHold;
}

// Spawns the child traced and takes it to the stop at its exec. A stop from
// outside is kept as the kernel keeps it: injected, it becomes a group stop,
// which the kernel remembers while the launcher lets the child run on to its
// exec, and which it puts back in force when the launcher lets go; a SIGCONT
// from outside ends it there, as it would any stop.
TracedStart traceToExec(ChildRecord& child, pid_t* pid, OutsideStops* outside) {
    *pid = spawnChild(child, StartMode::Traced);
    if (*pid < 0) return TracedStart::ExecFailed;
    switch (awaitTraceAnswer(child, *pid, outside)) {
        case kTraced:
            break;
        case kTraceRefused:
            if (outside->beforeTraced) kill(*pid, SIGSTOP);
            return TracedStart::Held;
        default:
            return endedBeforeExec(child, waitForChild(*pid));
    }
    for (;;) {
        const int status = waitForChild(*pid);
        if (status == -1 || !WIFSTOPPED(status)) {
            return child.execError == EPERM ? TracedStart::MustHold : TracedStart::ExecFailed;
        }
        if (status >> 16 == PTRACE_EVENT_EXEC) return TracedStart::AtExec;
        const int signal = WSTOPSIG(status);
        long passOn = signal;  // a stop from outside, or a fault of the child's own, takes its course
        siginfo_t info;
        if (ptrace(PTRACE_GETSIGINFO, *pid, nullptr, &info) != 0) {
            if (errno != EINVAL) return refusedOrGone(*pid);
            passOn = 0;  // the group stop a stop from outside has begun
        } else if (signal == kSelfStopSignal && info.si_code == SI_USER && info.si_pid == *pid && !child.tracerReady) {
            // The child's own stop. From here on the launcher's death kills it.
            if (ptrace(PTRACE_SETOPTIONS, *pid, nullptr,
                       reinterpret_cast<void*>(PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL)) != 0) {
                return refusedOrGone(*pid);  // a kernel without these options, a filter
            }
            child.tracerReady = 1;
            passOn = outside->beforeTraced ? SIGSTOP : 0;
        } else if (signal == SIGSTOP) {
            outside->seen = true;
        }
        if (ptrace(PTRACE_CONT, *pid, nullptr, reinterpret_cast<void*>(passOn)) != 0) return refusedOrGone(*pid);
    }
}

// The traced start, with the shared memory not dumpable until the exec:
// before Linux 5.16 a core dump of the child (a filter that kills on ptrace
// dumps core) would kill every process sharing its memory, the launcher too.
// The exec gives the child memory of its own, dumpable as after any exec. A
// traced exec grants no privileges: such a program is started again, held,
// before anything of it has run.
TracedStart startTraced(ChildRecord& child, pid_t* pid, OutsideStops* outside) {
    const bool dumpable = prctl(PR_GET_DUMPABLE) == 1;
    if (dumpable) prctl(PR_SET_DUMPABLE, 0);
    TracedStart start = traceToExec(child, pid, outside);
    if (dumpable) prctl(PR_SET_DUMPABLE, 1);
    if (start == TracedStart::AtExec) {
        const Privileges privileges = privilegesAtExec(*pid, child.program.text);
        if (privileges != Privileges::None) {
            killChild(*pid);
            start = privileges == Privileges::ChildGone ? TracedStart::ExecFailed : TracedStart::MustHold;
        }
    }
    return start;
}

// True when the marker would not fit in the file that standard output is,
// below the caller's file size limit: it would be cut short there.
bool markerWouldBeCut(size_t length) {
    rlimit size;
    if (getrlimit(RLIMIT_FSIZE, &size) != 0 || size.rlim_cur == RLIM_INFINITY) return false;
    struct stat output;
    if (fstat(STDOUT_FILENO, &output) != 0 || !S_ISREG(output.st_mode)) return false;
    const off_t at = (fcntl(STDOUT_FILENO, F_GETFL) & O_APPEND) ? output.st_size : lseek(STDOUT_FILENO, 0, SEEK_CUR);
    return at >= 0 && static_cast<unsigned long long>(at) + length > size.rlim_cur;
}

// Writes the marker, waiting while standard output is full, even when it is
// non-blocking. A reader that has gone away, a file at its size limit or a
// closed descriptor ends the attempt: the child runs all the same. No signal
// is blocked meanwhile: a request to end ends the launcher at once, and the
// unstarted child with it.
void writeMarker(pid_t pid) {
    // Ours alone: the child was created with the launcher's original dispositions.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    catchTermination();
    const PidMarker marker = formatPidMarker(static_cast<uint32_t>(pid));
    if (markerWouldBeCut(marker.length)) return;
    size_t written = 0;
    while (written < marker.length) {
        endIfAsked();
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

// A filter refused to let the program go: it runs on, traced, its signals
// passed on as they come, to its end.
void carryTraced(pid_t pid) {
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    for (int status; (status = waitForChild(pid)) != -1 && WIFSTOPPED(status);) {
        siginfo_t info;
        const bool groupStop = ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info) != 0;
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(groupStop ? 0 : WSTOPSIG(status))));
    }
}

// At the exec stop: gives the program its own signal mask, writes the marker
// and lets the program go. False when the child was killed meanwhile.
TracedStart announceAndLetGo(const ChildRecord& child, pid_t pid) {
    if (ptrace(PTRACE_SETSIGMASK, pid, reinterpret_cast<void*>(sizeof child.originalMask), &child.originalMask) != 0) {
        return refusedOrGone(pid);
    }
    writeMarker(pid);
    if (ptrace(PTRACE_DETACH, pid, nullptr, nullptr) != 0 && errno != ESRCH) carryTraced(pid);
    endIfAsked();
    return TracedStart::AtExec;
}

void openGate(ChildRecord& child, DeathNotice notice) {
    stopNoticingDeath(notice);
    child.gate = kGateOpen;
    syscall(SYS_futex, &child.gate, kFutexWake, 1, nullptr, nullptr, 0);
}

// True when the launcher's children start in a PID namespace of their own.
// The kernel shows no namespace for children while it has no init yet: the
// first child would be that init.
bool childrenGetOwnPidNamespace() {
    struct stat own, children;
    if (stat("/proc/self/ns/pid", &own) != 0) return true;
    if (stat("/proc/self/ns/pid_for_children", &children) != 0) return true;
    return own.st_ino != children.st_ino || own.st_dev != children.st_dev;
}

// Under a tool that cannot share memory between processes (valgrind, user
// mode emulation), the spawn becomes a fork, which the launcher sees when its
// child never showed up in the launcher's memory: the child's report is lost,
// and its status must tell. A failed exec leaves 127, as in a shell.
ChildRunOutcome runPlain(ChildRecord& child) {
    const pid_t pid = spawnChild(child, StartMode::Plain);
    if (pid < 0) return ChildRunOutcome::NotCreated;
    const bool shared = child.childRan;  // the launcher resumes once the child has exec'd or left
    const int status = waitForChild(pid);  // at once when its exec failed: it has left already
    if (!shared) {
        const bool execFailed = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 127;
        return execFailed ? ChildRunOutcome::NotCreated : ChildRunOutcome::Released;
    }
    return child.execError ? ChildRunOutcome::NotCreated : ChildRunOutcome::Released;
}

// The held child waits at the gate until its marker is out. Until it has
// passed its exec, where it gives up its tie to the launcher, a request to
// end the launcher waits, held back: the child searches for its program with
// the errno it shares with the launcher, which a wait broken into by a
// handler would overwrite. The kernel clears the trace answer at that exec.
ChildRunOutcome announceHeld(ChildRecord& child, pid_t pid, DeathNotice notice) {
    writeMarker(pid);
    const KernelSignalMask mask = holdTermination();
    openGate(child, notice);
    // The word is armed from the child's first step on. Before that step (a
    // child stopped, or killed) the launcher looks now and then, with no
    // timed wait, whose expiry would write errno.
    bool ended = false;
    while (!child.childRan && !(ended = childHasEnded(pid))) {
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    for (int32_t answer; !ended && (answer = child.traceAnswer) != kChildGone;) {
        syscall(SYS_futex, &child.traceAnswer, kFutexWait, answer, nullptr, nullptr, 0);
    }
    setSignalMask(mask);
    endIfAsked();
    waitForChild(pid);
    return child.execError ? ChildRunOutcome::NotCreated : ChildRunOutcome::Released;
}

// A stop from outside that reached a child the launcher had to discard is
// given to the one that replaces it.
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

// Without a /proc of its own the launcher can neither tell the namespace its
// children start in nor inspect what the kernel loaded: it holds the child.
ChildRunOutcome runAnnounced(ChildRecord& child) {
    if (!procIsOurs() || childrenGetOwnPidNamespace()) return runHeld(child, false);
    const DeathNotice notice = noticeDeathAt(&child.gate);
    pid_t pid = -1;
    OutsideStops outside{};
    const TracedStart start = startTraced(child, &pid, &outside);
    if (start == TracedStart::Held) return announceHeld(child, pid, notice);
    stopNoticingDeath(notice);
    switch (start) {
        case TracedStart::AtExec:
            switch (announceAndLetGo(child, pid)) {
                case TracedStart::AtExec:
                    waitForChild(pid);
                    return ChildRunOutcome::Released;
                case TracedStart::ExecFailed:
                    return ChildRunOutcome::NotCreated;  // killed before it ran: a failed start
                default:
                    return runHeld(child, outside.seen);
            }
        case TracedStart::ExecFailed:
            return ChildRunOutcome::NotCreated;
        default:
            return runHeld(child, outside.seen);
    }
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
    stopCatchingTermination();

    munmap(storage.record, storage.bytes);
    return outcome;
}
