// What the launcher hands its child on POSIX and what the child reports back,
// shared by the launcher's side (child_run_posix.cpp) and the child's side
// between spawn and exec (child_side_posix.cpp).
//
// The child shares the launcher's memory (clone with CLONE_VM) wherever the
// host allows it. Where it may not (valgrind, user-mode emulation), the child
// is a fork, or the host makes the vfork one, so the record lives in a
// shared mapping there: what the child reports reaches the launcher either
// way. The volatile words are written by one side while the other waits in a
// system call. The child makes its system calls raw (raw_syscall_posix.hpp):
// the launcher's errno is never its concern.
#pragma once

#include "program_search.hpp"

#include <signal.h>
#include <stdint.h>
#include <sys/ptrace.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

// The signal mask as the kernel keeps it. The C library's own calls may hide
// the signals it reserves for itself, so the mask moves by raw system calls.
using KernelSignalMask = uint64_t;

KernelSignalMask setSignalMask(KernelSignalMask mask);

enum class StartMode { Plain, Traced, Held };

// The futex operations on the record's words, which both sides wait on.
inline constexpr int kFutexWait = 0;
inline constexpr int kFutexWake = 1;

inline constexpr KernelSignalMask signalBit(int signal) { return KernelSignalMask{1} << (signal - 1); }

// What a traced child answers before the launcher traces it: whether every
// request the launcher will make of it gets the kernel's own answer here.
// The kernel clears the word (to kChildGone) when the child ends or execs,
// from the child's first step on, while the child shares the launcher's
// memory; a forked child, which the kernel does not do that for, clears it
// itself once it no longer dies with the launcher.
enum TraceAnswer : int32_t { kChildGone, kAwaitingAnswer, kTraceable, kTraceRefused };

// The requests the launcher makes of a traced child. The child asks each of
// them about no process at all first; a kernel answers "no such process",
// where a filter in between refuses, fakes success, or kills the child, not
// the launcher.
inline constexpr long kLauncherTraceRequests[] = {PTRACE_SEIZE, PTRACE_CONT, PTRACE_SETSIGMASK, PTRACE_DETACH};

// The gate an announced child passes before its exec. The launcher has the
// kernel clear it (to kGateLauncherGone) should the launcher die while the
// child still shares its memory: a death notice that needs no descriptor, no
// /proc and no signal, and that works in any PID namespace.
inline constexpr int32_t kGateLauncherGone = 0;
inline constexpr int32_t kGateClosed = -1;     // wait
inline constexpr int32_t kGateOpen = 1;        // held: the marker is out; exec with the caller's mask
inline constexpr int32_t kGateOpenTraced = 2;  // traced: exec with every signal blocked, for the launcher to restore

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
    siginfo_t pendingSignals[kMaxHandedOverSignals];  // pending on the launcher as it started: the program's
    volatile int32_t gate;                            // announced: see kGateClosed
    bool askAboutTrace;                               // traced: a filter may stand in between: ask first
    volatile int32_t traceAnswer;                     // traced: see TraceAnswer
    volatile int32_t askingAboutTrace;                // traced: 1 from the moment it asks
    volatile int32_t execError;                       // the error of a failed exec, else 0
    volatile int32_t childRan;  // 1 once the child runs (seen where the memory or the record is shared)
    bool shared;                // the record is a shared mapping: a child may be forked
    bool forked;                // held: the child has memory of its own
    pid_t launcherPid;          // forked: its parent, while the launcher lives
    ProgramPath program;        // the file the child handed to the kernel last
};

// The child from spawn to exec; `record` is its ChildRecord. Leaves by exec
// or by ending with status 127.
int childMain(void* record);
