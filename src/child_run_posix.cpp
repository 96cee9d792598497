// One child run on POSIX, the launcher's side, as the steps of one run: map
// the record and split the command text into it, take over what the program
// must inherit from the launcher's own start, create the child, announce it
// when asked, and wait for it alone.
//
// The child must not be able to tell that the launcher was in between: it
// starts with the launcher's descriptors, environment, directory, limits,
// credentials, signal dispositions, mask and pending signals, parent-death
// signal, subreaper flag, scheduling and interval timers, in the launcher's
// process group. A run needs no heap, no descriptor (it borrows up to three,
// close-on-exec, for a moment before the spawn where they are free) and no
// helper process.
//
// Plain mode: clone(CLONE_VM), and the child execs at once
// (child_spawn_posix.cpp). Announce mode: the traced start where the launcher
// can inspect its child (traced_start_posix.cpp: PTRACE_SEIZE, the marker at
// the exec stop), else the held start (held_start_posix.cpp: the child waits
// at the futex gate until the marker is out). Both name the gate with
// set_tid_address, the launcher's death notice (gate_posix.cpp). The states,
// with the owner of each and what ends the child should the launcher die in
// it, are tabled in docs/how-it-works.md ("Linux announce mode: the
// start-up"), and only there.
#include "child_record_posix.hpp"
#include "child_run.hpp"
#include "child_spawn_posix.hpp"
#include "command_split.hpp"
#include "gate_posix.hpp"
#include "held_start_posix.hpp"
#include "host_probes_posix.hpp"
#include "requests_to_end_posix.hpp"
#include "state_handover_posix.hpp"
#include "traced_start_posix.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace {

// The record, the argument vector and its text, and the record's tail, in
// one mapping.
struct RunStorage {
    ChildRecord* record;
    size_t bytes;
};

RunStorage mapStorage(const char* commandText);
const char* searchPathOf(char* const* environment);
ChildRunOutcome runPlain(ChildRecord& child);
ChildRunOutcome runAnnounced(ChildRecord& child);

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
    storage.record->holdUntilReleased = kBuiltToHold && request.holdUntilReleased;
    takeOverLauncherState(*storage.record);

    // Create the child, announce it when asked, and wait for it alone, not
    // for anything it starts.
    const ChildRunOutcome outcome = request.announcePid ? runAnnounced(*storage.record) : runPlain(*storage.record);
    stopCatchingRequests();

    if (!storage.record->mayStillBeRead) munmap(storage.record, storage.bytes);
    return outcome;
}

namespace {

// The record is a MAP_SHARED mapping where the child may get memory of its
// own, so that its report reaches the launcher all the same; elsewhere a
// private one, which costs less. Its size follows from the command text,
// never from the stack.
RunStorage mapStorage(const char* commandText) {
    const CommandWords size = splitCommandText(commandText, nullptr, nullptr);
    const size_t wordsBytes = (size.wordCount + 1) * sizeof(char*);
    // The record, the words and their text, then the tail, aligned for it.
    const size_t tailAt = (sizeof(ChildRecord) + wordsBytes + size.textBytes + alignof(ChildRecordTail) - 1) &
                          ~(alignof(ChildRecordTail) - 1);
    const size_t bytes = tailAt + sizeof(ChildRecordTail);
    const bool underFilter = underSystemCallFilter();
    const bool shared = childMayGetOwnMemory(underFilter);
    void* memory =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return RunStorage{nullptr, 0};
    ChildRecord* record = static_cast<ChildRecord*>(memory);
    record->shared = shared;
    record->underFilter = underFilter;
    char** words = reinterpret_cast<char**>(record + 1);
    char* text = reinterpret_cast<char*>(words) + wordsBytes;
    splitCommandText(commandText, text, words);
    record->words = words;
    ChildRecordTail* tail = reinterpret_cast<ChildRecordTail*>(static_cast<char*>(memory) + tailAt);
    record->program = &tail->program;
    record->pendingSignals = tail->pendingSignals;
    record->searchPath = searchPathOf(environ);
    return RunStorage{record, bytes};
}

// PATH from the environment, or null: getenv's own walk costs more than
// this one pass, since it compares each name at its full length.
const char* searchPathOf(char* const* environment) {
    for (; *environment; ++environment) {
        const char* entry = *environment;
        if (entry[0] == 'P' && entry[1] == 'A' && entry[2] == 'T' && entry[3] == 'H' && entry[4] == '=') {
            return entry + 5;
        }
    }
    return nullptr;
}

// The launcher resumes once the child has exec'd or left, and reads the
// child's exec error from the record: from the memory they share, or, where
// the host made the spawn a fork (valgrind, qemu-user), from the shared
// mapping.
//
// A wait that fails tells nothing of the child, which may not have reached
// its exec yet: the record then stays mapped, for the launcher's last moments,
// rather than be taken from under a child that still reads it.
ChildRunOutcome runPlain(ChildRecord& child) {
    const pid_t pid = spawnChild(child, StartMode::Plain);
    if (pid < 0) return ChildRunOutcome::NotCreated;
    // At once when its exec failed: it has left already.
    if (waitForChild(pid) == -1) child.mayStillBeRead = true;
    return child.execError ? ChildRunOutcome::NotCreated : ChildRunOutcome::Released;
}

ChildRunOutcome announceTraced(ChildRecord& child, const TracedStart& start, DeathNotice notice);

// The held start, decided before any child exists, where the launcher
// cannot use the traced one: for a program that gains privileges at its
// exec (no traced first child is discarded then, so what is sent to the PID
// ps shows reaches the program), and without a /proc of its own, where it
// can neither tell the namespace its children start in nor inspect what the
// kernel loaded.
//
// The death notice is put back only where a held child follows, whose own
// notice must then end on the C library's address, not on the gate. Once a
// traced child has exec'd or is gone, nothing shares the launcher's memory,
// and the kernel clears no word at the death of a process whose memory
// nothing shares: the notice can stay.
ChildRunOutcome runAnnounced(ChildRecord& child) {
    if (programGainsPrivileges(child) || !procIsOurs() || childrenGetOwnPidNamespace(!child.shared))
        return runHeld(child, false);
    const DeathNotice notice = noticeDeathAt(&child.gate);
    const TracedStart start = startTraced(child);
    switch (start.end) {
        case TracedEnd::HoldThisChild:
            return announceHeld(child, start.pid, notice);
        case TracedEnd::AtExecStop:
            return announceTraced(child, start, notice);
        case TracedEnd::StartFailed:
            return ChildRunOutcome::NotCreated;
        case TracedEnd::HoldNewChild:
            break;
    }
    stopNoticingDeath(notice);
    return runHeld(child, start.stoppedFromOutside);
}

// At the exec stop: the marker, the let-go, and the wait.
ChildRunOutcome announceTraced(ChildRecord& child, const TracedStart& start, DeathNotice notice) {
    const LetGo letGo = kBuiltToHold && child.holdUntilReleased ? announceAndHold(child, start.pid, notice)
                                                                : announceAndLetGo(child, start.pid);
    switch (letGo) {
        case LetGo::ProgramRuns:
            waitForChild(start.pid);
            return ChildRunOutcome::Released;
        case LetGo::ChildKilled:
            return ChildRunOutcome::NotCreated;  // killed before it ran: a failed start
        case LetGo::HoldNewChild:
            break;
    }
    stopNoticingDeath(notice);
    return runHeld(child, start.stoppedFromOutside);
}

}  // namespace
