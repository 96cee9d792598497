// The record of one POSIX run: what the launcher hands its child, and the
// words through which the two tell each other how far they have got.
//
// The record, the argument vector and its text, then the record's tail
// (ChildRecordTail), are one anonymous mapping.
// The child runs in the launcher's memory (clone with CLONE_VM) wherever the
// host allows it. Where it gets memory of its own (valgrind makes the plain
// spawn, a CLONE_VFORK there, a fork; qemu-user and a filter may refuse the
// clone, and the child is forked), the
// mapping is MAP_SHARED, so the child's words reach the launcher all the
// same. Each volatile word below is written by one side, or by the kernel
// through set_tid_address, while the other waits on it with FUTEX_WAIT; the
// states they mark are tabled in docs/how-it-works.md. The child makes raw
// system calls only (raw_syscall_posix.hpp), so the C library's per-thread
// state that both share, errno included, stays the launcher's.
//
// Written by child_run_posix.cpp and the launcher's files it calls; read and
// answered by the child in child_side_posix.cpp.
#pragma once

#include "program_search.hpp"
#include "raw_syscall_posix.hpp"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <sys/ptrace.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

// launcher-held is built from the same sources with LAUNCHER_HOLDS=1: in
// launcher the hold's code is never reached, and the linker leaves it out.
#ifndef LAUNCHER_HOLDS
#define LAUNCHER_HOLDS 0
#endif
inline constexpr bool kBuiltToHold = LAUNCHER_HOLDS;

// The signal mask as the kernel keeps it. The C library's own calls may hide
// the signals it reserves for itself, so the mask moves by raw system calls.
using KernelSignalMask = uint64_t;

// Sets the calling thread's mask by a raw rt_sigprocmask and returns the one
// before. Both sides use it (defined in child_side_posix.cpp).
KernelSignalMask setSignalMask(KernelSignalMask mask);

inline constexpr KernelSignalMask signalBit(int signal) { return KernelSignalMask{1} << (signal - 1); }

enum class StartMode { Plain, Traced, Held };

// The futex operations on the record's words.
inline constexpr int kFutexWait = 0;
inline constexpr int kFutexWake = 1;

// How long a wait on a word lasts before its waiter looks around.
inline constexpr timespec kPatience{0, 10 * 1000 * 1000};

// Waits while `word` holds `value`, for kPatience at most: true when the
// word changed, false when the patience ran out. A futex that returned at
// once with the word unchanged (refused, or faked by a system call filter)
// is made up for by a sleep, so that no waiter spins. Raw calls only: the
// child uses it too, and errno stays the launcher's.
__attribute__((no_sanitize("address"))) inline bool waitOnWord(volatile int32_t* word, int32_t value) {
    const long answer =
        rawSyscall(SYS_futex, reinterpret_cast<long>(word), kFutexWait, value, reinterpret_cast<long>(&kPatience));
    if (*word != value) return true;
    if (answer == -ETIMEDOUT) return false;
    rawSyscall(SYS_nanosleep, reinterpret_cast<long>(&kPatience), 0);
    return *word != value;
}

// The futex gate, `gate`: written by the launcher, waited at by an announced
// child before its exec. While a child may wait there, the launcher names the
// gate with set_tid_address, so that the kernel clears it (to
// kGateLauncherGone) and wakes the child should the launcher die while the
// child shares its memory: a death notice that needs no descriptor, no /proc
// and no signal, and works in any PID namespace.
inline constexpr int32_t kGateLauncherGone = 0;
inline constexpr int32_t kGateClosed = -1;     // wait
inline constexpr int32_t kGateOpen = 1;        // held: the marker is out; exec with the caller's mask
inline constexpr int32_t kGateOpenTraced = 2;  // traced: exec with every signal blocked, for the launcher to restore
inline constexpr int32_t kGateHoldOver = 3;    // launcher-held, traced: the hold is over, and the watch with it

// How far an announced child has got, `progress`. The launcher writes
// kChildSpawned; under a system call filter the child writes its answer about
// tracing; the kernel clears it (to kChildLeftMemory) and wakes the launcher
// when the child, sharing the launcher's memory, execs or ends, since the
// child names it with set_tid_address as its first step. One word for all
// three, because one FUTEX_WAIT of the launcher must see whichever of the
// answer and the end comes first: in two words a wake-up could be lost.
enum ChildProgress : int32_t {
    kChildLeftMemory = 0,      // by the kernel: exec'd or ended (never for a forked child)
    kChildSpawned = 1,         // by the launcher, before the spawn
    kChildCanBeTraced = 2,     // by the child: each request of tracing got the kernel's own answer
    kChildCannotBeTraced = 3,  // by the child: one did not
};

// A forked child's own notice, `forkedTie`, since the kernel clears no word
// for a child with memory of its own: kUntied once it no longer dies with the
// launcher (its parent-death signal is the caller's again), right before its
// exec.
enum ForkedTie : int32_t { kUntied = 0, kTied = 1 };

// The requests the launcher makes of a traced child. Under a filter the child
// asks the kernel each of them about no process at all first: a kernel
// answers "no such process", where a filter in between refuses, fakes
// success, or kills the child, not the launcher.
inline constexpr long kLauncherTraceRequests[] = {PTRACE_SEIZE, PTRACE_CONT, PTRACE_SETSIGMASK, PTRACE_DETACH};

// The interval timers of the launcher's caller, still running when the
// launcher started: the program takes them over at its exec, as it would
// have kept them through a direct exec.
struct InheritedTimers {
    bool realPending;
    timespec realDeadline;  // CLOCK_MONOTONIC, as the timer itself counts
    timespec realInterval;
    itimerval virtualTimer;  // counts the process's own time: handed over as it stood
    itimerval profilingTimer;
};

// The scheduling a caller asked to be reset at every fork
// (SCHED_RESET_ON_FORK), which a direct exec would have kept: as
// sched_getattr reports it.
struct SchedulingAttributes {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;
    uint64_t deadline;
    uint64_t period;
};

// Signals pending on the launcher as it started, handed to the program as
// they came; a caller that leaves more queued than this keeps the rest.
inline constexpr int kMaxHandedOverSignals = 32;

struct ChildRecord {
    char* const* words;      // the argument vector; words[0] names the program
    const char* searchPath;  // PATH as the launcher found it, or null
    int parentDeathSignal;   // the launcher's own, which the program must get
    bool subreaper;          // the launcher was a child subreaper: the program is one
    bool restoreScheduling;  // `scheduling` was reset by the fork
    SchedulingAttributes scheduling;
    InheritedTimers timers;
    StartMode mode;
    KernelSignalMask originalMask;  // the launcher's mask, which the program must get
    int pendingCount;
    volatile int32_t gate;           // announced: see kGateClosed
    bool underFilter;                // a system call filter: a traced child asks the kernel first
    volatile int32_t progress;       // announced: see ChildProgress
    volatile int32_t startedAsking;  // traced: 1 from the moment the child asks
    volatile int32_t execError;      // the error of a failed exec, else 0
    volatile int32_t forkedTie;      // held and forked: see ForkedTie
    bool shared;                     // the record is a shared mapping: a child may be forked
    bool forked;                     // held: the child has memory of its own
    pid_t launcherPid;               // forked: its parent, while the launcher lives
    bool mayStillBeRead;             // plain: the wait failed, and the child may not have exec'd yet
    bool holdUntilReleased;          // launcher-held: the program stays held after its marker
    volatile int32_t tied;           // launcher-held, announced: 1 once the child dies with the launcher
    pid_t heldPid;                   // launcher-held, traced: the program the hold's watch ends
    // In the mapping's tail, after the words and their text: 4 KiB each, of
    // which a run touches the path's first bytes only, and the signals only
    // when some were pending, so that a short command touches one page.
    ProgramPath* program;       // the file the child handed to the kernel last
    siginfo_t* pendingSignals;  // kMaxHandedOverSignals of them: pending on the launcher as it started
};

// The mapping's tail: see ChildRecord::program.
struct ChildRecordTail {
    ProgramPath program;
    siginfo_t pendingSignals[kMaxHandedOverSignals];
};

// The child from spawn to exec; `record` is its ChildRecord. Leaves by exec
// or by ending with status 127.
int childMain(void* record);
