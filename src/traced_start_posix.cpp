// The traced start: the child is spawned with clone(CLONE_VM), every signal
// blocked, and waits at the futex gate; the launcher seizes it (PTRACE_SEIZE
// with PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL, in force at once: a stop at
// the exec that no signal mask can hide, and the child's death should the
// launcher die), opens the gate, and passes on every stop until the exec
// stop (PTRACE_EVENT_EXEC). There the program is loaded and has not run: the
// launcher checks the file loaded for privileges a traced exec would not
// grant (/proc/<pid>/exe), gives back the caller's mask (PTRACE_SETSIGMASK),
// writes the marker, and detaches (PTRACE_DETACH) with no signal.
//
// Under a system call filter (PR_GET_SECCOMP) the child first asks the kernel
// about each request the launcher will make, and answers in its `progress`
// word; the launcher's memory is not dumpable (PR_SET_DUMPABLE) meanwhile. Where
// tracing cannot be used the child is held instead, the same one or a new
// one (TracedEnd). The launcher sends no stop and no continue of its own. The
// states and what ends the child in each: docs/how-it-works.md.
#include "traced_start_posix.hpp"

#include "child_spawn_posix.hpp"
#include "gate_posix.hpp"
#include "hold_posix.hpp"
#include "host_probes_posix.hpp"
#include "marker_posix.hpp"
#include "requests_to_end_posix.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace {

// What became of the child before the launcher traced it.
enum class BeforeTracing {
    MayTrace,   // no filter, or every request got the kernel's own answer
    HoldIt,     // a request did not, or a stop from outside came before the answer
    ChildGone,  // it ended, or was killed, before it answered
};

// What the file the kernel loaded may lend the program at its exec.
enum class Privileges { None, MayBeGained, ChildGone };

BeforeTracing spawnToBeTraced(ChildRecord& child, TracedStart& start);
TracedEnd traceToExec(ChildRecord& child, TracedStart& start);
TracedEnd endedBeforeExec(const ChildRecord& child, int status);
Privileges privilegesAtExec(pid_t pid, const ChildRecord& child);
bool lendsPrivileges(const char* path, const struct stat& file);

}  // namespace

bool programGainsPrivileges(ChildRecord& child) {
    const ProgramLook look = lookAhead(child.words[0], child.searchPath, child.program);
    child.searchPath = look.searchFrom;
    return look.isFile && lendsPrivileges(child.program->text, look.file);
}

// A traced exec grants no privileges: a program that the look ahead could
// not tell of (a set-user-ID interpreter, a binfmt_misc handler, a file
// changed meanwhile) is started again, held, before anything of it has run.
TracedStart startTraced(ChildRecord& child) {
    TracedStart start{TracedEnd::HoldNewChild, -1, false};
    const BeforeTracing before = spawnToBeTraced(child, start);
    if (start.pid < 0) return start;  // a held child may still be forked
    switch (before) {
        case BeforeTracing::MayTrace:
            start.end = traceToExec(child, start);
            break;
        case BeforeTracing::ChildGone:
            start.end = endedBeforeExec(child, waitForChild(start.pid));
            return start;
        case BeforeTracing::HoldIt:
            start.end = TracedEnd::HoldThisChild;
            return start;
    }
    if (start.end == TracedEnd::AtExecStop) {
        const Privileges privileges = privilegesAtExec(start.pid, child);
        if (privileges != Privileges::None) {
            killChild(start.pid);
            start.end = privileges == Privileges::ChildGone ? TracedEnd::StartFailed : TracedEnd::HoldNewChild;
        }
    }
    return start;
}

namespace {

BeforeTracing awaitTraceAnswer(ChildRecord& child, pid_t pid);
bool killedMeanwhile(pid_t pid);

// Spawns the child to be traced. Under a system call filter (the only thing
// that can stand between the launcher and the kernel's own answers) the
// child first asks about each request of tracing, with the shared memory
// not dumpable meanwhile: before Linux 5.16 a core dump of the child (a
// filter that kills on ptrace dumps core) would kill every process sharing
// its memory, the launcher too. Dumpable again before the launcher seizes
// the child, which it may not do otherwise without privileges.
BeforeTracing spawnToBeTraced(ChildRecord& child, TracedStart& start) {
    if (!child.underFilter) {
        start.pid = spawnChild(child, StartMode::Traced);
        return start.pid < 0 ? BeforeTracing::ChildGone : BeforeTracing::MayTrace;
    }
    const bool dumpable = prctl(PR_GET_DUMPABLE) == 1;
    if (dumpable) prctl(PR_SET_DUMPABLE, 0);
    start.pid = spawnChild(child, StartMode::Traced);
    const BeforeTracing before = start.pid < 0 ? BeforeTracing::ChildGone : awaitTraceAnswer(child, start.pid);
    if (dumpable) prctl(PR_SET_DUMPABLE, 1);
    return before;
}

// Waits for the child's answer on tracing, or its end: both come in `progress`.
// A child stopped from outside before it answers is left stopped, and held;
// that needs a look now and then, since a stopped child gives no answer, and
// neither does one killed before its first step.
BeforeTracing awaitTraceAnswer(ChildRecord& child, pid_t pid) {
    for (;;) {
        const int32_t progress = child.progress;
        if (progress == kChildCanBeTraced) return BeforeTracing::MayTrace;
        if (progress == kChildCannotBeTraced) return BeforeTracing::HoldIt;
        if (progress == kChildLeftMemory) return BeforeTracing::ChildGone;
        if (waitOnWord(&child.progress, kChildSpawned)) continue;
        if (childHasEnded(pid)) return BeforeTracing::ChildGone;
        siginfo_t stop{};
        if (waitid(P_PID, static_cast<id_t>(pid), &stop, WSTOPPED | WNOHANG | WNOWAIT | __WALL) == 0 &&
            stop.si_pid == pid && child.progress == kChildSpawned) {
            return BeforeTracing::HoldIt;
        }
    }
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
TracedEnd traceToExec(ChildRecord& child, TracedStart& start) {
    const pid_t pid = start.pid;
    if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL)) != 0) {
        return childHasEnded(pid) ? endedBeforeExec(child, waitForChild(pid)) : TracedEnd::HoldThisChild;
    }
    openGateTraced(child);
    for (;;) {
        const int status = waitForChild(pid);
        if (status == -1 || !WIFSTOPPED(status)) return endedBeforeExec(child, status);
        const int event = status >> 16;
        if (event == PTRACE_EVENT_EXEC) return TracedEnd::AtExecStop;
        long passOn = 0;
        if (event == PTRACE_EVENT_STOP) {
            // A group stop reports the signal that stopped it; a SIGCONT
            // that ended one reports SIGTRAP.
            start.stoppedFromOutside = WSTOPSIG(status) != SIGTRAP;
        } else {
            passOn = WSTOPSIG(status);  // a SIGSTOP, or a fault of the child's own, takes its course
            if (passOn == SIGSTOP) start.stoppedFromOutside = true;
        }
        if (ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(passOn)) != 0) {
            return killedMeanwhile(pid) ? TracedEnd::StartFailed : TracedEnd::HoldNewChild;
        }
    }
}

// Only a refusal of tracing (a filter that kills on ptrace, or a security
// module that refuses a traced exec with EPERM, as one may when the program
// changes domain) may lead to the held way. Any other end before the exec is
// a failed start: a child killed from outside is never replaced.
TracedEnd endedBeforeExec(const ChildRecord& child, int status) {
    if (child.execError != 0) return child.execError == EPERM ? TracedEnd::HoldNewChild : TracedEnd::StartFailed;
    if (!child.startedAsking || child.progress != kChildLeftMemory) return TracedEnd::StartFailed;
    // Ended while it asked about tracing. Reaped already (SIGCHLD ignored):
    // what ended it is unknown.
    return status == -1 || (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) ? TracedEnd::HoldNewChild
                                                                               : TracedEnd::StartFailed;
}

bool inTracingStop(pid_t pid);
const char* statFields(pid_t pid, char (&text)[1024]);

// A request on the traced child failed: true when the child was killed
// meanwhile, false when something refused the request after all. The
// kernel's answer for a killed child, ESRCH, is what a filter may give too:
// the child's own state tells. Either way the child is gone when this
// returns.
bool killedMeanwhile(pid_t pid) {
    const bool killed = !inTracingStop(pid);
    killChild(pid);
    return killed;
}

// True while the traced child sits in a tracing stop with no kill on its
// way, as /proc/<pid>/stat shows it.
bool inTracingStop(pid_t pid) {
    char text[1024];
    // After the state (field 3) comes, as field 31, the signals pending on
    // the task itself, in decimal: a kill adds SIGKILL there, to every task
    // of the process, as soon as it is sent.
    const char* field = statFields(pid, text);
    if (!field || field[2] != 't') return false;
    for (int number = 3; number <= 31; ++number) {  // to the space before field 31
        field = strchr(field + 1, ' ');
        if (!field) return false;
    }
    unsigned long long pending = 0;
    for (const char* digit = field + 1; *digit >= '0' && *digit <= '9'; ++digit) {
        pending = pending * 10 + static_cast<unsigned long long>(*digit - '0');
    }
    return !(pending & signalBit(SIGKILL));
}

// /proc/<pid>/stat, read into `text`: the parenthesis that ends the name,
// two bytes before the state (field 3), or null where it cannot be read. A
// short line: the name in it has 15 bytes at most.
const char* statFields(pid_t pid, char (&text)[1024]) {
    char path[32];
    const int file = open(procPath(pid, "/stat", path), O_RDONLY | O_CLOEXEC);
    if (file < 0) return nullptr;
    const ssize_t length = read(file, text, sizeof text - 1);
    close(file);
    if (length <= 0) return nullptr;
    text[length] = '\0';
    const char* field = strrchr(text, ')');
    return field && field[1] == ' ' ? field : nullptr;
}

long argumentCountAtExec(pid_t pid);
size_t wordCount(char* const* words);

// The kernel takes the credentials from the file it loaded, which for a
// script is its interpreter, and for binfmt_misc the handler (or, with its C
// flag, the file itself). Whether one came in shows on the program's new
// stack: an interpreter adds at least one word to the arguments (its own
// name, and the script's path), so an argument count equal to the words
// handed over means the file loaded is the one handed over. Only where the
// count grew, or could not be read, does /proc/<pid>/exe lead to the file
// loaded, with stat and getxattr following it. Privileges may be gained
// whenever it cannot be told: the file loaded cannot be inspected (an
// execute-only interpreter, which the launcher may not look at), or the
// file handed over is gone. A child killed at its exec stop shows no file at
// all.
Privileges privilegesAtExec(pid_t pid, const ChildRecord& child) {
    const char* handedOver = child.program->text;
    struct stat file;
    if (stat(handedOver, &file) != 0 || lendsPrivileges(handedOver, file)) return Privileges::MayBeGained;
    if (argumentCountAtExec(pid) == static_cast<long>(wordCount(child.words))) return Privileges::None;
    char executed[32];
    if (stat(procPath(pid, "/exe", executed), &file) != 0)
        return errno == ENOENT ? Privileges::ChildGone : Privileges::MayBeGained;
    return lendsPrivileges(executed, file) ? Privileges::MayBeGained : Privileges::None;
}

// The layout of PTRACE_GET_SYSCALL_INFO's answer as far as the stack
// pointer, which the kernel fills in at any stop: asked for this much, it
// writes this much.
struct StopRegisters {
    uint8_t op;
    uint8_t pad[3];
    uint32_t arch;
    uint64_t instructionPointer;
    uint64_t stackPointer;
};

#ifndef PTRACE_GET_SYSCALL_INFO
#define PTRACE_GET_SYSCALL_INFO 0x420e
#endif

// At the exec stop the stack pointer points at the program's argument
// count, on every architecture. -1 where it cannot be read (before Linux
// 5.3, or a child killed meanwhile).
long argumentCountAtExec(pid_t pid) {
    StopRegisters registers{};
    if (ptrace(static_cast<decltype(PTRACE_PEEKDATA)>(PTRACE_GET_SYSCALL_INFO), pid,
               reinterpret_cast<void*>(sizeof registers), &registers) < static_cast<long>(sizeof registers)) {
        return -1;
    }
    errno = 0;
    const long count = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(registers.stackPointer), nullptr);
    return errno != 0 ? -1 : count;
}

size_t wordCount(char* const* words) {
    size_t count = 0;
    while (words[count]) ++count;
    return count;
}

// True when the file may lend privileges at its exec: set-user-ID,
// set-group-ID, or file capabilities.
bool lendsPrivileges(const char* path, const struct stat& file) {
    if (file.st_mode & S_ISUID) return true;
    if ((file.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) return true;
    return getxattr(path, "security.capability", nullptr, 0) > 0;
}

void letGo(pid_t pid, long passOn);
LetGo announceAtSignalStop(const ChildRecord& child, pid_t pid, long passOn);
bool setMask(pid_t pid, KernelSignalMask mask);

}  // namespace

// The signals from the marker to the let-go: requests_to_end_posix.cpp.
LetGo announceAndLetGo(const ChildRecord& child, pid_t pid) { return announceAtSignalStop(child, pid, 0); }

// launcher-held, at the exec stop: the program gets the caller's mask, the
// launcher sends it SIGSTOP and lets go of it with the stop still pending, and
// the program, untraced, goes into the stop at once, before its first
// instruction; the kernel reports that stop to the launcher, its parent
// (hold_posix.cpp), and only then does the marker go out. The watch that
// ends the program should the launcher die starts first: without it there is
// no hold.
LetGo announceAndHold(ChildRecord& child, pid_t pid, DeathNotice notice) {
    const pid_t watch = startHoldWatch(child, pid);
    if (watch < 0) return announceAndLetGo(child, pid);
    LetGo outcome = LetGo::ProgramRuns;
    if (!setMask(pid, child.originalMask)) {
        outcome = killedMeanwhile(pid) ? LetGo::ChildKilled : LetGo::HoldNewChild;
    } else if (kill(pid, SIGSTOP) != 0) {
        outcome = announceAtSignalStop(child, pid, 0);  // no stop to hold it in: as launcher
    } else {
        const KernelSignalMask before = blockChildReports();
        if (ptrace(PTRACE_DETACH, pid, nullptr, nullptr) != 0) {
            outcome = killedMeanwhile(pid) ? LetGo::ChildKilled : LetGo::HoldNewChild;
        } else {
            switch (awaitStop(pid, StopSentAgain::Never)) {
                case HeldNow::InStop:
                    holdSignalsFromMarker(child.originalMask);
                    if (writeMarker(pid)) {
                        awaitRelease(pid, child.originalMask);
                    } else {
                        kill(pid, SIGCONT);  // a hold that no one can see is no hold
                    }
                    endOnRequestFromNowOn(child.originalMask);
                    break;
                case HeldNow::Released:  // before its marker: it may have run, and ended
                    holdSignalsFromMarker(child.originalMask);
                    writeMarker(pid);
                    endOnRequestFromNowOn(child.originalMask);
                    break;
                case HeldNow::Killed:  // killed in the stop, before it ran: a failed start
                    waitForChild(pid);
                    outcome = LetGo::ChildKilled;
                    break;
            }
        }
        setSignalMask(before);
    }
    endHoldWatch(child, watch, notice);
    return outcome;
}

namespace {

bool setMask(pid_t pid, KernelSignalMask mask) {
    return ptrace(PTRACE_SETSIGMASK, pid, reinterpret_cast<void*>(sizeof mask), &mask) == 0;
}

// At a stop where a signal may be passed on: gives the program the caller's
// mask, writes the marker, and lets go, passing `passOn` on.
LetGo announceAtSignalStop(const ChildRecord& child, pid_t pid, long passOn) {
    if (!setMask(pid, child.originalMask)) return killedMeanwhile(pid) ? LetGo::ChildKilled : LetGo::HoldNewChild;
    holdSignalsFromMarker(child.originalMask);
    writeMarker(pid);
    letGo(pid, passOn);
    endOnRequestFromNowOn(child.originalMask);
    return LetGo::ProgramRuns;
}

// Detaches from the program, which then runs as after a direct exec. The
// kernel refuses only for a child that is gone, but should a detach fail all
// the same, the launcher tries again each time the program stops, carrying
// it traced meanwhile with every signal passed on as it came, so that it
// never sits in a stop of the launcher's.
void letGo(pid_t pid, long passOn) {
    // A child that is gone refuses the continue too.
    while (ptrace(PTRACE_DETACH, pid, nullptr, reinterpret_cast<void*>(passOn)) != 0) {
        if (ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(passOn)) != 0) return;
        const int status = waitForChild(pid);  // its end, if it comes, is the run's end
        if (status == -1 || !WIFSTOPPED(status)) return;
        passOn = status >> 16 ? 0 : WSTOPSIG(status);
    }
}

}  // namespace
