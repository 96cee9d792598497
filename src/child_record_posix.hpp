// What the launcher hands its child on POSIX and what the child reports back,
// shared by the launcher's side (child_run_posix.cpp) and the child's side
// between spawn and exec (child_side_posix.cpp).
//
// Every child shares the launcher's memory (clone with CLONE_VM), so the
// record needs no shared mapping. The volatile words are written by one side
// while the other waits in a system call.
#pragma once

#include "program_search.hpp"

#include <signal.h>
#include <stdint.h>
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

// The signal a traced child sends itself to stop for the launcher. Not a
// real-time one, so that it is queued with its sender however full the
// signal queue is; not a stop signal, so that no SIGCONT discards it and no
// stop from outside merges with it (nobody sends SIGTRAP to a process that
// starts); unblocked only while it is sent.
inline constexpr int kSelfStopSignal = SIGTRAP;

// The answer to a traced child's request to be traced, as the launcher waits
// for it. The kernel clears the word (to kChildGone) when the child ends or
// execs, from the child's first step on.
enum TraceAnswer : int32_t { kChildGone, kAwaitingAnswer, kTraced, kTraceRefused };

// The gate an announced child passes before its exec. The launcher has the
// kernel clear it (to kGateLauncherGone) should the launcher die while the
// child still shares its memory: a death notice that needs no descriptor, no
// /proc and no signal, and that works in any PID namespace.
inline constexpr int32_t kGateLauncherGone = 0;
inline constexpr int32_t kGateClosed = -1;  // held: wait for the marker
inline constexpr int32_t kGateOpen = 1;     // the marker is out: exec

// A real-time interval timer of the launcher's caller, still running when the
// launcher started: the program takes it over at its exec.
struct PendingAlarm {
    bool pending;
    timespec deadline;  // CLOCK_MONOTONIC, as the timer itself counts
    timespec interval;
};

struct ChildRecord {
    char* const* words;           // the argument vector; words[0] names the program
    const char* searchPath;       // PATH as the launcher found it, or null
    int parentDeathSignal;        // the launcher's own, which the program must get
    PendingAlarm alarm;
    StartMode mode;
    KernelSignalMask originalMask;  // the launcher's mask, which the program must get
    volatile int32_t gate;          // announced: see kGateClosed
    volatile int32_t tracerReady;   // traced: 1 once the launcher waits for the exec
    volatile int32_t traceAnswer;   // traced: see TraceAnswer
    volatile int32_t askedForTrace; // traced: 1 from the moment it asks
    volatile int32_t execError;     // the errno of a failed exec, else 0
    volatile int32_t childRan;      // 1 once the child runs: the memory is shared
    ProgramPath program;            // the file the child handed to the kernel last
};

// The child from spawn to exec; `record` is its ChildRecord. Leaves by exec
// or _exit.
int childMain(void* record);
