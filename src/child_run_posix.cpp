// One child run on POSIX, top to bottom: split the command text into an
// argument vector, create the child on the launcher's own descriptors, and in
// announce mode hold it until the PID marker is written; then wait for it.
//
// The child must not be able to tell that the launcher was in between: it
// starts with the launcher's descriptors, environment, directory, limits,
// credentials, signal dispositions and signal mask, in the launcher's process
// group. The launcher itself needs no descriptor and no heap for a run: the
// argument vector and what the child reports back live in one shared mapping.
//
// Plain mode: the child is spawned without copying the launcher (clone with
// CLONE_VM and CLONE_VFORK) and execs at once.
//
// Announce mode, traced: the child starts with every signal blocked, asks to
// be traced and stops itself. The launcher asks for a stop at the exec, lets
// it go, and at that stop (loaded, before its first instruction) gives it
// back its signal mask, writes the marker and detaches. A failed exec is thus
// known before anything is written, and a signal that came during start-up
// waits, blocked, until the program can take it.
//
// Announce mode, held: where tracing is refused or forbidden, or the program
// gains privileges at its exec (which a traced exec would not grant), the
// child waits before its exec until the marker is written. A failed exec can
// then only be known after the marker; the status is still 0.
#include "child_run.hpp"
#include "command_split.hpp"
#include "program_search.hpp"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace {

// The signal mask as the kernel keeps it. The C library's own calls may hide
// the signals it reserves for itself, so the mask moves by raw system calls.
using KernelSignalMask = uint64_t;

KernelSignalMask setSignalMask(KernelSignalMask mask) {
    KernelSignalMask previous = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, &previous, sizeof mask);
    return previous;
}

// Futex operations on a word in a shared mapping (not process-private).
constexpr int kFutexWait = 0;
constexpr int kFutexWake = 1;

enum class StartMode { Plain, Traced, Held };

// How far a traced child got before it ended without exec.
enum ChildStage : int32_t { kStarting, kAskingForTrace, kTraceRefused, kTraced };

// What the launcher hands the child and the child reports back. It lives in a
// shared mapping, so both sides see it also when the spawn copied the
// launcher. The volatile words are written by one side while the other waits
// in a system call.
struct ChildRecord {
    char* const* words;           // the argument vector; words[0] names the program
    const char* searchPath;       // PATH as the launcher found it, or null
    pid_t launcherPid;
    StartMode mode;
    KernelSignalMask originalMask;  // the launcher's mask, which the program must get
    volatile int32_t held;          // Held: 1 until the marker is written
    volatile int32_t tracerReady;   // Traced: 1 once the launcher waits for the exec
    volatile int32_t stage;         // Traced: how far the child got
    volatile int32_t execError;     // the errno of a failed exec, else 0
    ProgramPath program;            // the file the child handed to the kernel last
};

// The record, the argument vector and its text, in one shared mapping whose
// size follows from the command text, never from the stack.
struct RunStorage {
    ChildRecord* record;
    size_t bytes;
};

RunStorage mapStorage(const char* commandText) {
    const CommandWords size = splitCommandText(commandText, nullptr, nullptr);
    const size_t wordsBytes = (size.wordCount + 1) * sizeof(char*);
    const size_t bytes = sizeof(ChildRecord) + wordsBytes + size.textBytes;
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return RunStorage{nullptr, 0};
    ChildRecord* record = static_cast<ChildRecord*>(memory);
    char** words = reinterpret_cast<char**>(record + 1);
    char* text = reinterpret_cast<char*>(words) + wordsBytes;
    splitCommandText(commandText, text, words);
    record->words = words;
    record->searchPath = getenv("PATH");
    record->launcherPid = getpid();
    return RunStorage{record, bytes};
}

// ---------------------------------------------------------------- the child

// Held: waits until the launcher has written the marker, or has gone away.
void waitUntilReleased(const ChildRecord& child) {
    const timespec recheck{0, 100 * 1000 * 1000};
    while (child.held) {
        syscall(SYS_futex, &child.held, kFutexWait, 1, &recheck, nullptr, 0);
        if (getppid() != child.launcherPid) return;  // the launcher died: run on
    }
}

// The child between spawn and exec. Async-signal-safe calls only; it leaves by
// _exit. Unless it is held, it shares the launcher's memory, so it runs on a
// stack of its own, as the C library's own spawn code does; AddressSanitizer
// cannot follow that stack switch, so it stays out. Signals are raised with
// kill on the process: the C library's raise() would take the launcher's
// thread id.
__attribute__((no_sanitize("address"))) int childMain(void* argument) {
    ChildRecord& child = *static_cast<ChildRecord*>(argument);
    switch (child.mode) {
        case StartMode::Plain:
            break;
        case StartMode::Traced:
            // Every signal is blocked from the spawn on; the launcher restores
            // the mask at the exec stop.
            child.stage = kAskingForTrace;
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
                child.stage = kTraceRefused;
                _exit(127);
            }
            child.stage = kTraced;
            kill(getpid(), SIGSTOP);  // the launcher asks for the exec stop here
            if (!child.tracerReady) _exit(127);  // the launcher is gone
            break;
        case StartMode::Held:
            waitUntilReleased(child);
            setSignalMask(child.originalMask);
            break;
    }
    child.execError = execProgram(child.words[0], child.words, child.searchPath, &child.program);
    _exit(127);
}

// ---------------------------------------------------------------- the launcher

alignas(64) char childStack[64 * 1024];

// Spawns the child for `child.mode`. In announce mode the child starts with
// every signal blocked, and the launcher's own mask is back as it was when
// this returns. Returns the pid, or -1.
pid_t spawnChild(ChildRecord& child, StartMode mode) {
    child.mode = mode;
    child.held = mode == StartMode::Held;
    child.tracerReady = 0;
    child.stage = kStarting;
    child.execError = 0;
    if (mode == StartMode::Plain) {
        // The launcher is suspended until the child has exec'd or left.
        return clone(childMain, childStack + sizeof childStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
    }
    // The child runs beside the launcher. Traced, it shares the launcher's
    // memory, which spares the copy: the launcher only waits for it until its
    // exec, so the C library's per-thread state (errno) that both then share
    // is the child's alone. Held, it gets a copy, since the launcher writes
    // the marker meanwhile.
    const int sharing = mode == StartMode::Traced ? CLONE_VM : 0;
    child.originalMask = setSignalMask(~KernelSignalMask{0});
    const pid_t pid = clone(childMain, childStack + sizeof childStack, sharing | SIGCHLD, &child);
    setSignalMask(child.originalMask);
    return pid;
}

// Waits for the child's next change: its end, or a stop while it is traced.
// Returns -1 when there is no such child any more (reaped already, e.g. with
// SIGCHLD ignored).
int waitForChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, __WALL) < 0) {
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

// True when the program may gain privileges at its exec: set-user-ID,
// set-group-ID, or file capabilities. When it cannot be told, true.
bool gainsPrivileges(const char* path) {
    struct stat file;
    if (stat(path, &file) != 0) return true;
    if (file.st_mode & S_ISUID) return true;
    if ((file.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) return true;
    return getxattr(path, "security.capability", nullptr, 0) > 0;
}

enum class TracedStart {
    AtExec,      // loaded and stopped before its first instruction, mask restored
    ExecFailed,  // the program could not be started; nothing was written
    MustHold,    // tracing cannot be used for this run; no child is left
};

// Spawns the child traced and takes it to the stop at its exec.
// `pendingStop` becomes SIGSTOP when one came for the child on the way.
TracedStart traceToExec(ChildRecord& child, pid_t* pid, int* pendingStop) {
    *pid = spawnChild(child, StartMode::Traced);
    if (*pid < 0) return TracedStart::ExecFailed;
    for (;;) {
        const int status = waitForChild(*pid);
        if (status == -1 || !WIFSTOPPED(status)) {
            // Ended before its exec: refused or killed when it asked to be
            // traced (a policy that forbids ptrace), or its exec failed.
            if (child.stage == kAskingForTrace || child.stage == kTraceRefused) return TracedStart::MustHold;
            return TracedStart::ExecFailed;
        }
        if (status >> 16 == PTRACE_EVENT_EXEC) break;
        const int signal = WSTOPSIG(status);
        long passOn = 0;
        if (signal == SIGSTOP && !child.tracerReady) {
            // Its own stop. Should the launcher die from here on, the child
            // dies too, before its program has run.
            if (ptrace(PTRACE_SETOPTIONS, *pid, nullptr,
                       reinterpret_cast<void*>(PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL)) != 0) {
                killChild(*pid);
                return TracedStart::MustHold;
            }
            child.tracerReady = 1;
        } else if (signal == SIGSTOP) {
            *pendingStop = SIGSTOP;  // passed on at the detach, after the exec
        } else {
            passOn = signal;  // a fault of the child's own takes its course
        }
        ptrace(PTRACE_CONT, *pid, nullptr, reinterpret_cast<void*>(passOn));
    }
    // A traced exec grants no privileges: such a program is started again,
    // held, before anything of it has run.
    if (gainsPrivileges(child.program.text)) {
        killChild(*pid);
        return TracedStart::MustHold;
    }
    // The program's own mask; from now on a launcher that dies lets it run on.
    if (ptrace(PTRACE_SETSIGMASK, *pid, reinterpret_cast<void*>(sizeof child.originalMask),
               &child.originalMask) != 0 ||
        ptrace(PTRACE_SETOPTIONS, *pid, nullptr, nullptr) != 0) {
        killChild(*pid);
        return TracedStart::MustHold;
    }
    return TracedStart::AtExec;
}

// The traced start, with the shared memory not dumpable until the exec:
// before Linux 5.16 a core dump of the child (a filter that kills on ptrace
// dumps core) would kill every process sharing its memory, the launcher too.
// The exec gives the child memory of its own, dumpable as after any exec.
TracedStart startTraced(ChildRecord& child, pid_t* pid, int* pendingStop) {
    const bool dumpable = prctl(PR_GET_DUMPABLE) == 1;
    if (dumpable) prctl(PR_SET_DUMPABLE, 0);
    const TracedStart start = traceToExec(child, pid, pendingStop);
    if (dumpable) prctl(PR_SET_DUMPABLE, 1);
    return start;
}

void release(ChildRecord& child) {
    child.held = 0;
    syscall(SYS_futex, &child.held, kFutexWake, 1, nullptr, nullptr, 0);
}

// Writes the marker, waiting while standard output is full, even when it is
// non-blocking. A reader that has gone away or a closed descriptor ends the
// attempt: the child runs all the same.
void writeMarker(pid_t pid) {
    // Ours alone: the child was created with the launcher's original dispositions.
    signal(SIGPIPE, SIG_IGN);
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

ChildRunOutcome runPlain(ChildRecord& child) {
    const pid_t pid = spawnChild(child, StartMode::Plain);
    if (pid < 0) return ChildRunOutcome::NotCreated;
    waitForChild(pid);  // at once when its exec failed: it has left already
    return child.execError ? ChildRunOutcome::NotCreated : ChildRunOutcome::Released;
}

ChildRunOutcome runAnnounced(ChildRecord& child) {
    pid_t pid = -1;
    int pendingStop = 0;
    switch (startTraced(child, &pid, &pendingStop)) {
        case TracedStart::AtExec:
            writeMarker(pid);
            ptrace(PTRACE_DETACH, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(pendingStop)));
            waitForChild(pid);
            return ChildRunOutcome::Released;
        case TracedStart::ExecFailed:
            return ChildRunOutcome::NotCreated;
        case TracedStart::MustHold:
            break;
    }
    pid = spawnChild(child, StartMode::Held);
    if (pid < 0) return ChildRunOutcome::NotCreated;
    writeMarker(pid);
    release(child);
    waitForChild(pid);
    return child.execError ? ChildRunOutcome::NotCreated : ChildRunOutcome::Released;
}

}  // namespace

ChildRunOutcome runChild(const LaunchRequest& request) {
    // Split the command text as Windows start-up code would.
    const RunStorage storage = mapStorage(request.commandLine);
    if (!storage.record) return ChildRunOutcome::NotCreated;

    // Create the child, announce it when asked, and wait for it alone, not
    // for anything it starts.
    const ChildRunOutcome outcome =
        request.announcePid ? runAnnounced(*storage.record) : runPlain(*storage.record);

    munmap(storage.record, storage.bytes);
    return outcome;
}
