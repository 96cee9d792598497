// What the launcher hands its child on POSIX and what the child reports back,
// shared by the launcher's side (child_run_posix.cpp) and the child's side
// between spawn and exec (child_side_posix.cpp).
//
// Every child shares the launcher's memory (clone with CLONE_VM), so the
// record needs no shared mapping. The volatile words are written by one side
// while the other waits in a system call.
#pragma once

#include "program_search.hpp"

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

// The signal mask as the kernel keeps it. The C library's own calls may hide
// the signals it reserves for itself, so the mask moves by raw system calls.
using KernelSignalMask = uint64_t;

KernelSignalMask setSignalMask(KernelSignalMask mask);

inline constexpr KernelSignalMask signalBit(int signal) { return KernelSignalMask{1} << (signal - 1); }

// The signal by which a traced child is stopped on purpose: the child sends
// it to itself to be taken up by the launcher, and the launcher sends it at
// the exec stop. A real-time signal: a SIGCONT cannot discard it, as it
// discards a pending SIGSTOP, and one sent from outside is queued beside it
// rather than merged into it. The last one, which programs rarely use.
inline constexpr int kStopRequestSignal = 64;

enum class StartMode { Plain, Traced, Held };

// How far a traced child got before it ended without exec.
enum ChildStage : int32_t { kStarting, kAskingForTrace, kTraceRefused, kTraced };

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
    pid_t launcherPid;
    int launcherPidfd;            // Held: refers to the launcher, or -1
    int parentDeathSignal;        // the launcher's own, which the program must get
    PendingAlarm alarm;
    StartMode mode;
    KernelSignalMask originalMask;  // the launcher's mask, which the program must get
    volatile int32_t held;          // Held: 1 until the marker is written
    volatile int32_t tracerReady;   // Traced: 1 once the launcher waits for the exec
    volatile int32_t stage;         // Traced: how far the child got
    volatile int32_t traceError;    // Traced: the errno of a refused PTRACE_TRACEME
    volatile int32_t execError;     // the errno of a failed exec, else 0
    ProgramPath program;            // the file the child handed to the kernel last
    // Traced, from the detach until the program runs: the watch's view.
    volatile pid_t announcedPid;    // 0 until the detach
    volatile int32_t markerWritten;
    volatile int32_t continueAfterMarker;  // no stop from outside is kept for it
};

// The child from spawn to exec; `record` is its ChildRecord. Leaves by exec
// or _exit.
int childMain(void* record);

// The watch: a second child that lives while the announced child waits
// stopped and untraced, and finishes the launcher's part should the launcher
// die meanwhile. Killed by the launcher once the program runs.
int watchMain(void* record);

// The watch's process name, as ps and /proc/<pid>/comm show it.
inline constexpr char kWatchName[] = "launcher-watch";
