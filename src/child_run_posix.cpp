// One child run on POSIX, the launcher's side, top to bottom: split the
// command text into an argument vector, create the child on the launcher's
// own descriptors, and in announce mode hold it until the PID marker is
// written; then wait for it. The child's side, from its spawn to its exec, is
// in child_side_posix.cpp.
//
// The child must not be able to tell that the launcher was in between: it
// starts with the launcher's descriptors, environment, directory, limits,
// credentials, signal dispositions, signal mask and pending signals,
// parent-death signal, subreaper flag, scheduling and interval timers, in
// the launcher's process group. The launcher needs no heap, no descriptor
// and no helper process for a run: the argument vector and what the child
// reports back live in one mapping, a shared one where the host may give the
// child memory of its own. The child shares the launcher's memory wherever
// the host allows it. It makes raw system calls only,
// so nothing the launcher does reaches its state, errno included, nor the
// other way round.
//
// Plain mode: the child is spawned with CLONE_VM and CLONE_VFORK and execs at
// once. Under valgrind and user-mode emulation that spawn is a fork; the
// child's report still comes through the shared mapping.
//
// Announce mode. Each state has one owner, and one thing ends the child
// should the launcher die in it:
//
//   state                          owner     the launcher dies    a stop from outside
//   -----------------------------  --------  -------------------  ---------------------------
//   spawned, every signal blocked; child     gate, death signal   stops it there
//     asks the kernel about each
//     request the launcher makes
//   at its gate, waiting           launcher  gate, death signal   stops it there; seized
//                                                                   stopped, it stays stopped
//   seized (options at once),      launcher  exec-kill option     passed on as it came: a
//     gate open: runs to its exec                                   group stop, which the kernel
//   exec stop: loaded, not run;    launcher  exec-kill option       keeps in force through the
//     mask and pending signals                                      exec and puts back at the
//     restored, marker written                                      let-go; SIGCONT ends it
//   let go (detached)              program   runs on              as after a direct exec
//
//   held, at its gate              child     gate, death signal   stops it there
//   (instead of traced)
//
// Every signal that a mask can hold stays blocked and pending, as it came,
// until the program's own mask decides at the let-go; only SIGSTOP and
// SIGKILL act sooner, as on any process. The launcher sends no stop and no
// continue of its own and continues no stop itself: the marker is written
// while the child sits traced in its exec stop, and only then is it let go,
// so no signal from outside can let the program run before its marker is
// out, and stops and continues from outside take effect in the order they
// came, as after a direct exec. A failed exec is known before anything is
// written.
//
// Held instead of traced: where a request of tracing does not get the
// kernel's own answer (a filter that refuses it with any error, fakes
// success, or kills on it: the child that asked dies, and a new one is
// held); where the child is stopped from outside before it answers; where
// the program gains privileges at its exec, which a traced exec would not
// grant, or where what the kernel loaded cannot be inspected; where /proc is
// missing or counts another namespace's processes; and where the child
// starts a PID namespace of its own (a discarded first child would be its
// init); and where the host cannot give a child the launcher's memory
// (valgrind, user-mode emulation, which have no tracing for it either): the
// held child is forked there, and its tie to the launcher is the
// parent-death signal and a look at its parent. The child waits before its
// exec until the marker is written. A failed exec can then only be known
// after the marker; the status is still 0.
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

// Valgrind runs the launcher on a processor of its own making, which ends
// the launcher at a clone that shares its memory without being a thread.
// It answers this request, which a real processor executes as instructions
// that change nothing, with how deeply it is nested.
bool runningUnderValgrind() {
    volatile unsigned long request[6] = {0x1001, 0, 0, 0, 0, 0};  // are we running under it?
    unsigned long depth = 0;
#if defined(__x86_64__)
    __asm__ volatile("rolq $3, %%rdi; rolq $13, %%rdi; rolq $61, %%rdi; rolq $51, %%rdi; xchgq %%rbx, %%rbx"
                     : "=d"(depth)
                     : "a"(&request[0]), "0"(depth)
                     : "cc", "memory");
#elif defined(__aarch64__)
    __asm__ volatile(
        "mov x3, %1; mov x4, %2; ror x12, x12, #3; ror x12, x12, #13; ror x12, x12, #51;"
        "ror x12, x12, #61; orr x10, x10, x10; mov %0, x3"
        : "=r"(depth)
        : "r"(depth), "r"(&request[0])
        : "cc", "memory", "x3", "x4");
#endif
    return depth != 0;
}

// Whether the host may give the child memory of its own where the launcher
// asks it to share the launcher's: valgrind and user-mode emulation turn a
// vfork into a fork, and refuse (or would end the launcher at) a clone that
// shares memory otherwise. Valgrind is asked; user-mode emulation has no
// tracing, which a kernel shows by its answer about no process at all. Under
// a system call filter that question could end the launcher, and the answer
// is yes.
bool childMayGetOwnMemory() {
    if (runningUnderValgrind() || prctl(PR_GET_SECCOMP) != 0) return true;
    return ptrace(PTRACE_DETACH, 0, nullptr, nullptr) == 0 || errno != ESRCH;
}

// The record, the argument vector and its text, in one mapping whose size
// follows from the command text, never from the stack. It is a shared
// mapping where the child may get memory of its own, so that its report
// reaches the launcher all the same; elsewhere a private one, which costs
// less.
struct RunStorage {
    ChildRecord* record;
    size_t bytes;
};

RunStorage mapStorage(const char* commandText) {
    const CommandWords size = splitCommandText(commandText, nullptr, nullptr);
    const size_t wordsBytes = (size.wordCount + 1) * sizeof(char*);
    const size_t bytes = sizeof(ChildRecord) + wordsBytes + size.textBytes;
    const bool shared = childMayGetOwnMemory();
    void* memory =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return RunStorage{nullptr, 0};
    ChildRecord* record = static_cast<ChildRecord*>(memory);
    record->shared = shared;
    char** words = reinterpret_cast<char**>(record + 1);
    char* text = reinterpret_cast<char*>(words) + wordsBytes;
    splitCommandText(commandText, text, words);
    record->words = words;
    record->searchPath = getenv("PATH");
    return RunStorage{record, bytes};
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

// A program that the caller started directly gets its parent-death signal
// when the caller dies. Through the launcher that takes two steps: the
// launcher gets the signal and dies of it, and the program gets its own at
// the launcher's death. A signal that would not end the launcher (one that
// is ignored by default or stops, or one the caller ignores or blocks) would
// break the chain there, so the launcher's own becomes SIGKILL.
void keepParentDeathChain(int signal) {
    if (signal != 0 && !signalEndsLauncher(signal)) prctl(PR_SET_PDEATHSIG, SIGKILL);
}

inline constexpr uint64_t kSchedulingResetOnFork = 1;  // SCHED_FLAG_RESET_ON_FORK

// Signals pending on the launcher as it started, blocked by its caller: a
// direct exec would have kept them pending for the program. The launcher
// takes them off itself, each with its sender and value, and the child sends
// them to itself as they came, before its exec.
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

// What the program takes over from the launcher's own start, which a direct
// exec would have kept and a spawn does not: the parent-death signal, a child
// subreaper, scheduling reset at every fork, pending signals, and the
// interval timers, which
// the launcher takes off itself so that they do not go off in the launcher
// instead of the program.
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

void stopNoticingDeath(DeathNotice notice) { syscall(SYS_set_tid_address, notice.previous); }

alignas(64) char childStack[64 * 1024];

// Spawns the child for `mode`, sharing the launcher's memory. In announce
// mode the child starts with every signal blocked, and the launcher's own
// mask is back as it was when this returns. Where the host cannot give a
// child the launcher's memory (user-mode emulation refuses such a clone;
// valgrind would end the launcher at it), a child to be held is forked
// instead, from a shared record. Returns the pid, or -1.
pid_t spawnChild(ChildRecord& child, StartMode mode) {
    child.mode = mode;
    child.traceAnswer = kAwaitingAnswer;
    child.askingAboutTrace = 0;
    child.execError = 0;
    child.forked = false;
    child.childRan = 0;
    if (mode == StartMode::Plain) {
        // The launcher is suspended until the child has exec'd or left
        // (under those tools the vfork is a fork, and it goes on at once).
        return clone(childMain, childStack + sizeof childStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
    }
    // The child makes raw system calls only, so the C library's per-thread
    // state that both share (errno) stays the launcher's. The child's first
    // step has the kernel clear the trace answer when the child ends or
    // execs, and wake the launcher waiting for it; the C library's clone()
    // may refuse to ask that itself (musl does).
    child.originalMask = setSignalMask(~KernelSignalMask{0});
    pid_t pid = -1;
    if (!runningUnderValgrind()) pid = clone(childMain, childStack + sizeof childStack, CLONE_VM | SIGCHLD, &child);
    if (pid < 0 && mode == StartMode::Held && child.shared) {
        child.forked = true;
        child.launcherPid = getpid();
        pid = fork();
        if (pid == 0) childMain(&child);
    }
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
// Set once the child no longer dies with the launcher. From then on a
// request ends the launcher in the handler itself: one that came between
// the last look at terminationRequest and a wait for the child would
// otherwise only be noted, and the launcher would wait out the program.
volatile sig_atomic_t endAtOnce;

// Ends the launcher by `signal`, as its default action does. Inside the
// signal's own handler, where it is blocked, it acts as the handler returns.
void endBySignal(int signal) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(signal, &byDefault, nullptr);
    raise(signal);
}

void noteTermination(int signal) {
    terminationRequest = signal;
    if (endAtOnce) endBySignal(signal);
}

void catchTermination() {
    struct sigaction noting {};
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

// Ends the launcher by the signal it was asked to end by, if any.
void endIfAsked() {
    const int signal = terminationRequest;
    if (signal != 0) endBySignal(signal);
}

// The child has been let go: a request that came meanwhile ends the
// launcher now, and one that comes later as it comes.
void endOnRequestFromNowOn() {
    endAtOnce = 1;
    endIfAsked();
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
    Held,        // tracing cannot be used: the child waits at the gate
    MustHold,    // tracing cannot be used for this run; no child is left
};

// What the child said before it was traced, or what became of it meanwhile:
// Held for a refusal, and for a child stopped from outside before it answered.
enum class TraceProbe { Traceable, Held, Gone };

// Waits for the child's answer on tracing. A child stopped from outside
// before it answers is left stopped, and held; that needs a look now and
// then, since a stopped child gives no answer, and neither does one killed
// before its first step.
TraceProbe awaitTraceAnswer(ChildRecord& child, pid_t pid) {
    for (;;) {
        const int32_t answer = child.traceAnswer;
        if (answer == kTraceable) return TraceProbe::Traceable;
        if (answer == kTraceRefused) return TraceProbe::Held;
        if (answer == kChildGone) return TraceProbe::Gone;
        const timespec patience{0, 10 * 1000 * 1000};
        if (syscall(SYS_futex, &child.traceAnswer, kFutexWait, kAwaitingAnswer, &patience, nullptr, 0) == 0 ||
            errno != ETIMEDOUT) {
            continue;
        }
        if (childHasEnded(pid)) return TraceProbe::Gone;
        siginfo_t stop{};
        if (waitid(P_PID, static_cast<id_t>(pid), &stop, WSTOPPED | WNOHANG | WNOWAIT | __WALL) == 0 &&
            stop.si_pid == pid && child.traceAnswer == kAwaitingAnswer) {
            return TraceProbe::Held;
        }
    }
}

// Only a refusal of tracing (a filter that kills on ptrace, or a security
// module that refuses a traced exec with EPERM, as one may when the program
// changes domain) may lead to the held way. Any other end before the exec is
// a failed start: a child killed from outside is never replaced.
TracedStart endedBeforeExec(const ChildRecord& child, int status) {
    if (child.execError != 0) return child.execError == EPERM ? TracedStart::MustHold : TracedStart::ExecFailed;
    if (!child.askingAboutTrace || child.traceAnswer != kChildGone) return TracedStart::ExecFailed;
    // Ended while it asked about tracing. Reaped already (SIGCHLD ignored):
    // what ended it is unknown.
    return status == -1 || (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) ? TracedStart::MustHold
                                                                               : TracedStart::ExecFailed;
}

// A request on the traced child failed: the child was killed meanwhile, or
// something refused the request after all.
TracedStart refusedOrGone(pid_t pid) {
    const bool killed = errno == ESRCH;
    killChild(pid);
    return killed ? TracedStart::ExecFailed : TracedStart::MustHold;
}

// Takes the child, which waits at its gate, to the stop at its exec: the
// launcher seizes it, with its options in force at once, and opens the gate.
// Every signal is blocked in the child until the launcher restores the mask
// at the exec stop, so a signal from outside stays pending, as it came, for
// the program's own mask to decide. Only the stops that no mask holds come
// through: a SIGSTOP is passed on as it came, which makes it a group stop;
// the kernel keeps that stop in force while the child goes on to its exec
// (it runs none of the program meanwhile), and puts it back when the
// launcher lets go, unless a SIGCONT from outside ended it first. The
// launcher itself never sends a stop or a continue.
TracedStart traceToExec(ChildRecord& child, pid_t pid, bool* stoppedFromOutside) {
    if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL)) != 0) {
        return childHasEnded(pid) ? endedBeforeExec(child, waitForChild(pid)) : TracedStart::Held;
    }
    // From here on the exec-kill option ties the child to the launcher.
    child.gate = kGateOpenTraced;
    syscall(SYS_futex, &child.gate, kFutexWake, 1, nullptr, nullptr, 0);
    for (;;) {
        const int status = waitForChild(pid);
        if (status == -1 || !WIFSTOPPED(status)) return endedBeforeExec(child, status);
        const int event = status >> 16;
        if (event == PTRACE_EVENT_EXEC) return TracedStart::AtExec;
        long passOn = 0;
        if (event == PTRACE_EVENT_STOP) {
            // A group stop reports the signal that stopped it; a SIGCONT
            // that ended one reports SIGTRAP.
            *stoppedFromOutside = WSTOPSIG(status) != SIGTRAP;
        } else {
            passOn = WSTOPSIG(status);  // a SIGSTOP, or a fault of the child's own, takes its course
            if (passOn == SIGSTOP) *stoppedFromOutside = true;
        }
        if (ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(passOn)) != 0) return refusedOrGone(pid);
    }
}

// Spawns the child to be traced. Under a system call filter (the only thing
// that can stand between the launcher and the kernel's own answers) the
// child first asks about each request of tracing, with the shared memory
// not dumpable meanwhile: before Linux 5.16 a core dump of the child (a
// filter that kills on ptrace dumps core) would kill every process sharing
// its memory, the launcher too. Dumpable again before the launcher seizes
// the child, which it may not do otherwise without privileges.
TraceProbe spawnToBeTraced(ChildRecord& child, pid_t* pid) {
    child.askAboutTrace = prctl(PR_GET_SECCOMP) != 0;
    if (!child.askAboutTrace) {
        *pid = spawnChild(child, StartMode::Traced);
        return *pid < 0 ? TraceProbe::Gone : TraceProbe::Traceable;
    }
    const bool dumpable = prctl(PR_GET_DUMPABLE) == 1;
    if (dumpable) prctl(PR_SET_DUMPABLE, 0);
    *pid = spawnChild(child, StartMode::Traced);
    const TraceProbe probe = *pid < 0 ? TraceProbe::Gone : awaitTraceAnswer(child, *pid);
    if (dumpable) prctl(PR_SET_DUMPABLE, 1);
    return probe;
}

// The traced start. A traced exec grants no privileges: such a program is
// started again, held, before anything of it has run.
TracedStart startTraced(ChildRecord& child, pid_t* pid, bool* stoppedFromOutside) {
    const TraceProbe probe = spawnToBeTraced(child, pid);
    if (*pid < 0) return TracedStart::MustHold;  // a held child may still be forked
    TracedStart start = TracedStart::Held;
    switch (probe) {
        case TraceProbe::Traceable:
            start = traceToExec(child, *pid, stoppedFromOutside);
            break;
        case TraceProbe::Gone:
            return endedBeforeExec(child, waitForChild(*pid));
        case TraceProbe::Held:
            return TracedStart::Held;
    }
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
// closed descriptor ends the attempt: the child runs all the same. A request
// to end (SIGHUP, SIGINT, SIGQUIT, SIGTERM) ends the launcher at once while
// the marker is not out, and the unstarted child with it. Every other signal
// is held back from here until the caller has let the child go and restored
// the returned mask: one that ended the launcher between its marker and the
// let-go would take the announced child with it.
KernelSignalMask writeMarker(pid_t pid) {
    // The caller's mask, taken before the C library's first handler, which
    // may unblock signals of its own (musl unblocks 33 and 34).
    KernelSignalMask previous = 0;
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &previous, sizeof previous);
    // Ours alone: the child was created with the launcher's original dispositions.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    catchTermination();
    KernelSignalMask held = ~KernelSignalMask{0};
    for (size_t i = 0; i < kTerminationSignalCount; ++i) {
        const KernelSignalMask request = signalBit(kTerminationSignals[i]);
        if (terminationCaught[i] && !(previous & request)) held &= ~request;
    }
    setSignalMask(held);
    const PidMarker marker = formatPidMarker(static_cast<uint32_t>(pid));
    if (markerWouldBeCut(marker.length)) return previous;
    size_t written = 0;
    while (written < marker.length) {
        endIfAsked();
        const ssize_t count = write(STDOUT_FILENO, marker.text + written, marker.length - written);
        if (count > 0) {
            written += static_cast<size_t>(count);
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd output{STDOUT_FILENO, POLLOUT, 0};
            if (poll(&output, 1, -1) < 0 && errno != EINTR) return previous;
        } else if (count < 0 && errno != EINTR) {
            return previous;
        }
    }
    return previous;
}

// Detaches from the program, which then runs as after a direct exec. The
// kernel refuses only for a child that is gone, but should a detach fail all
// the same, the launcher tries again each time the program stops, carrying
// it traced meanwhile with every signal passed on as it came, so that it
// never sits in a stop of the launcher's.
void letGo(pid_t pid) {
    long passOn = 0;
    // A child that is gone refuses the continue too.
    while (ptrace(PTRACE_DETACH, pid, nullptr, reinterpret_cast<void*>(passOn)) != 0) {
        if (ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(passOn)) != 0) return;
        const int status = waitForChild(pid);  // its end, if it comes, is the run's end
        if (status == -1 || !WIFSTOPPED(status)) return;
        passOn = status >> 16 ? 0 : WSTOPSIG(status);
    }
}

// At the exec stop: gives the program its own signal mask, writes the marker
// and lets the program go. ExecFailed when the child was killed meanwhile.
TracedStart announceAndLetGo(const ChildRecord& child, pid_t pid) {
    if (ptrace(PTRACE_SETSIGMASK, pid, reinterpret_cast<void*>(sizeof child.originalMask), &child.originalMask) != 0) {
        return refusedOrGone(pid);
    }
    const KernelSignalMask mask = writeMarker(pid);
    letGo(pid);
    setSignalMask(mask);
    endOnRequestFromNowOn();
    return TracedStart::AtExec;
}

// The gate opens before the death notice ends. A launcher killed between
// the two leaves the gate open, or cleared by the kernel as it dies; in the
// other order it could leave the gate closed with nothing left to clear it,
// and a child that has not yet tied itself to the launcher by its
// parent-death signal (on a busy machine it may not have run at all) would
// wait there for good, holding the caller's descriptors.
void openGate(ChildRecord& child, DeathNotice notice) {
    child.gate = kGateOpen;
    syscall(SYS_futex, &child.gate, kFutexWake, 1, nullptr, nullptr, 0);
    stopNoticingDeath(notice);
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

// The launcher reads the child's report once the child has exec'd or left:
// from the memory they share, or where the host made the spawn a fork
// (valgrind, user-mode emulation) from the shared record. A host that forks
// the child from a private record, which no known host does, leaves the
// report with the child, and its status must tell: a failed exec leaves
// 127, as in a shell.
ChildRunOutcome runPlain(ChildRecord& child) {
    const pid_t pid = spawnChild(child, StartMode::Plain);
    if (pid < 0) return ChildRunOutcome::NotCreated;
    const int status = waitForChild(pid);  // at once when its exec failed: it has left already
    if (!child.shared && !child.childRan) {
        const bool execFailed = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 127;
        return execFailed ? ChildRunOutcome::NotCreated : ChildRunOutcome::Released;
    }
    return child.execError ? ChildRunOutcome::NotCreated : ChildRunOutcome::Released;
}

// The held child waits at the gate until its marker is out. Until it no
// longer dies with the launcher (a child that shares the launcher's memory
// once it has exec'd, when the kernel clears the trace answer; a forked one
// once it has reset its parent-death signal, when it clears the word itself)
// a request to end the launcher, and any other signal, waits: a launcher
// that died sooner would take the announced child with it. A child stopped
// or killed before its first step clears nothing: the launcher looks now
// and then.
ChildRunOutcome announceHeld(ChildRecord& child, pid_t pid, DeathNotice notice) {
    const KernelSignalMask mask = writeMarker(pid);
    openGate(child, notice);
    // The word may still hold the child's answer about tracing.
    for (int32_t answer; (answer = child.traceAnswer) != kChildGone && !childHasEnded(pid);) {
        const timespec patience{0, 10 * 1000 * 1000};
        syscall(SYS_futex, &child.traceAnswer, kFutexWait, answer, &patience, nullptr, 0);
    }
    setSignalMask(mask);
    endOnRequestFromNowOn();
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
    bool stoppedFromOutside = false;
    const TracedStart start = startTraced(child, &pid, &stoppedFromOutside);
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
                    return runHeld(child, stoppedFromOutside);
            }
        case TracedStart::ExecFailed:
            return ChildRunOutcome::NotCreated;
        default:
            return runHeld(child, stoppedFromOutside);
    }
}

}  // namespace

ChildRunOutcome runChild(const LaunchRequest& request) {
    // Split the command text as Windows start-up code would.
    const RunStorage storage = mapStorage(request.commandLine);
    if (!storage.record) return ChildRunOutcome::NotCreated;
    // No program name at all starts nothing, on any host: the held way too
    // knows that before any child exists.
    const char* program = storage.record->words[0];
    if (program == nullptr || *program == '\0') {
        munmap(storage.record, storage.bytes);
        return ChildRunOutcome::NotCreated;
    }
    takeOverLauncherState(*storage.record);

    // Create the child, announce it when asked, and wait for it alone, not
    // for anything it starts.
    const ChildRunOutcome outcome = request.announcePid ? runAnnounced(*storage.record) : runPlain(*storage.record);
    stopCatchingTermination();

    munmap(storage.record, storage.bytes);
    return outcome;
}
