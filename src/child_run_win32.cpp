// One child run on Windows, top to bottom: describe the child's start-up
// (the caller's presentation, the launcher's three standard handles), create
// it (suspended, and inside a job that ends it with the launcher, when it is
// to be announced), write the PID marker (launcher-held: with the pipe that
// releases it open first, and then hold it until a client of that pipe
// releases it), let the child go and run, wait for it, release its handles.
#include "child_run.hpp"

// NtCurrentTeb reads the thread's block through the gs segment, which GCC
// takes for an access past an empty array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <windows.h>
#include <winternl.h>
#pragma GCC diagnostic pop

// launcher-held.exe is these same sources built with LAUNCHER_HOLDS=1 (see
// src/main.cpp). Where it is 0 the hold is code that cannot run, which the
// compiler leaves out: launcher.exe carries none of it, not a branch, not
// an import, and is the same bytes as before the hold came.
#ifndef LAUNCHER_HOLDS
#define LAUNCHER_HOLDS 0
#endif

// How long a marker write that got nothing, or only part, out waits before
// it tries again: a non-blocking pipe that is full says so by writing less.
static const DWORD kMarkerRetryMilliseconds = 10;

// What of the caller's start-up request the child gets as it is: the window
// to show, its place and size, the console's buffer, colours and title, how
// that title is to be read, and whether standard handles were handed over.
// Not a hot key, which would take the place of standard input.
static const DWORD kCallersFlags = STARTF_USESHOWWINDOW | STARTF_USESIZE | STARTF_USEPOSITION | STARTF_USECOUNTCHARS |
                                   STARTF_USEFILLATTRIBUTE | STARTF_RUNFULLSCREEN | STARTF_FORCEONFEEDBACK |
                                   STARTF_FORCEOFFFEEDBACK | STARTF_TITLEISLINKNAME | STARTF_TITLEISAPPID |
                                   STARTF_PREVENTPINNING | STARTF_UNTRUSTEDSOURCE | STARTF_USESTDHANDLES;

// A start-up description as the caller's own: everything the caller asked of
// the launcher's window and console, its standard handles handed over as the
// caller handed them, and none of the C runtime's descriptor table
// (lpReserved2), which describes the launcher's runtime, not the child's.
static void describeStartup(STARTUPINFOW* startupInfo) {
    STARTUPINFOW callers{};
    callers.cb = sizeof callers;
    GetStartupInfoW(&callers);
    startupInfo->dwFlags = callers.dwFlags & kCallersFlags;
    startupInfo->dwX = callers.dwX;
    startupInfo->dwY = callers.dwY;
    startupInfo->dwXSize = callers.dwXSize;
    startupInfo->dwYSize = callers.dwYSize;
    startupInfo->dwXCountChars = callers.dwXCountChars;
    startupInfo->dwYCountChars = callers.dwYCountChars;
    startupInfo->dwFillAttribute = callers.dwFillAttribute;
    startupInfo->wShowWindow = callers.wShowWindow;
    // A caller that gave no title leaves the launcher's own path in its
    // place; passed on, it would name the launcher in the child's. Without
    // it the child gets its own path, as after a direct start.
    const UNICODE_STRING& ownImage = NtCurrentTeb()->ProcessEnvironmentBlock->ProcessParameters->ImagePathName;
    const bool titleIsOwnImage = callers.lpTitle && ownImage.Buffer &&
                                 CompareStringOrdinal(callers.lpTitle, -1, ownImage.Buffer,
                                                      ownImage.Length / sizeof(wchar_t), FALSE) == CSTR_EQUAL;
    startupInfo->lpTitle = titleIsOwnImage ? nullptr : callers.lpTitle;
    // A caller that named the three handles (STARTF_USESTDHANDLES) has them
    // named for the child too: the launcher's, which are the caller's. One
    // that named none, as cmd.exe and Wine's start from a POSIX caller, left
    // the system to copy its own into the launcher's start-up; the system
    // copies the launcher's into the child's the same way, and the handles
    // behind them reach it by inheritance, with the same values.
    if (startupInfo->dwFlags & STARTF_USESTDHANDLES) {
        startupInfo->hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startupInfo->hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startupInfo->hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
}

// The launcher's console as its creation left it, where the system keeps it
// for the process (the process parameters' first pointer, which winternl.h
// names Reserved2[0]) and copies it into a child created with no console
// flag. Null only when the launcher has no console and was given nothing in
// its place: its caller created it detached. Wine puts a mark there instead
// for a program started from a POSIX caller with no terminal: no console,
// and none for the console programs it starts either.
static HANDLE ownConsoleState() { return NtCurrentTeb()->ProcessEnvironmentBlock->ProcessParameters->Reserved2[0]; }

// A job that ends its processes when its last handle closes, and lets them
// create processes outside it, as they could after a direct start. Null when
// the system gives none.
static HANDLE createGuardJob() {
    HANDLE guardJob = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION jobLimits{};
    jobLimits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (guardJob &&
        !SetInformationJobObject(guardJob, JobObjectExtendedLimitInformation, &jobLimits, sizeof jobLimits)) {
        CloseHandle(guardJob);
        guardJob = nullptr;
    }
    return guardJob;
}

// The command text with no application name: the system takes the program
// from its first token and searches for it. The wide call may write into the
// text while it runs; it lies in the start-up code's own writable argument
// storage, and the launcher reads it no more.
static bool createChild(const LaunchRequest& request, DWORD creationFlags, STARTUPINFOW* startupInfo,
                        PROCESS_INFORMATION* processInfo) {
    return CreateProcessW(nullptr, const_cast<wchar_t*>(request.commandLine), nullptr, nullptr, TRUE, creationFlags,
                          nullptr, nullptr, startupInfo, processInfo) != 0;
}

// The job keeps only the breakaway permission, and its handle is closed:
// the processes in it, the launcher and its child, are left in it unharmed.
// Should the limit stay, the handle stays open too, so that the child is not
// ended before the launcher itself ends.
static void liftGuard(HANDLE* guardJob) {
    if (*guardJob) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION jobLimits{};
        jobLimits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
        if (SetInformationJobObject(*guardJob, JobObjectExtendedLimitInformation, &jobLimits, sizeof jobLimits)) {
            CloseHandle(*guardJob);
            *guardJob = nullptr;
        }
    }
}

// The child runs first and only then loses the job's limit: a launcher killed
// between the two ends a child that has just begun, where the other order
// would leave one suspended for good with no one left to let it go. Once the
// limit is off, the child outlives the launcher as after a direct start.
static void letChildGo(HANDLE guardJob, HANDLE childThread) {
    ResumeThread(childThread);
    liftGuard(&guardJob);
}

// The guard job is the launcher's own before it is the child's: the launcher
// joins it first, and the child, created by a process inside it, starts
// inside it too, by the same system call that creates it. No moment exists
// in which a launcher killed leaves the child outside, whatever the program:
// a job asked for at the creation (an attribute list) would not do, since
// Wine drops it for a batch program, whose cmd.exe it creates outside the
// job and leaves suspended when the launcher dies before it joins. Where the
// launcher cannot join (a system before Windows 8, or an outer job that
// allows no nesting), the child is put in the job right after its creation;
// where it cannot go in either, it runs unguarded.
static bool createGuardedChild(const LaunchRequest& request, DWORD creationFlags, HANDLE* guardJob,
                               STARTUPINFOW* startupInfo, PROCESS_INFORMATION* processInfo) {
    *guardJob = createGuardJob();
    const bool launcherInJob = *guardJob && AssignProcessToJobObject(*guardJob, GetCurrentProcess());
    if (!createChild(request, creationFlags, startupInfo, processInfo)) {
        // Nothing to guard: the launcher leaves the job's limit before it
        // ends, so that the job's end does not end the launcher first.
        liftGuard(guardJob);
        return false;
    }
    if (*guardJob && !launcherInJob && !AssignProcessToJobObject(*guardJob, processInfo->hProcess)) {
        CloseHandle(*guardJob);
        *guardJob = nullptr;
    }
    return true;
}

// The whole line, ahead of anything the child can write, since the child has
// not run yet. A write that took nothing or only part of it (a full
// non-blocking pipe) is tried again after a short wait, the child still
// suspended. A failed write (no reader any more, an invalid handle) gives up;
// the child runs all the same. True when the whole line went out.
static bool writeMarker(HANDLE output, DWORD processId) {
    const PidMarker marker = formatPidMarker(processId);
    const char* unwritten = marker.text;
    DWORD unwrittenBytes = static_cast<DWORD>(marker.length);
    while (unwrittenBytes > 0) {
        DWORD bytesWritten = 0;
        if (!WriteFile(output, unwritten, unwrittenBytes, &bytesWritten, nullptr)) {
            break;
        }
        unwritten += bytesWritten;
        unwrittenBytes -= bytesWritten;
        if (unwrittenBytes > 0) {
            Sleep(kMarkerRetryMilliseconds);
        }
    }
    return unwrittenBytes == 0;
}

// The held run (launcher-held.exe). The program stays suspended, in the
// guard job, after its marker, until a client of the pipe
// \\.\pipe\launcher-held-<PID> releases it by writing to it or by closing
// its connection. The pipe exists before the marker's first byte, so a
// client may connect the moment it has read the PID. The wait ends also
// when the program ends (ended from outside: nothing to release), and when
// the reader of a pipe on standard output goes away, where the system shows
// that. There is no time-out: a reader that never releases keeps the
// program held as long as the launcher lives, and a launcher that is ended
// meanwhile takes it with it (the guard job): a program whose launcher is
// gone has no one to wait for it, and one that never ran leaves nothing
// behind.

// "\\.\pipe\launcher-held-" and the PID's digits.
static const wchar_t kReleasePipePrefix[] = L"\\\\.\\pipe\\launcher-held-";

// A client's first write is read into this much; what else it wrote stays
// in the pipe's buffer and goes with the pipe. The buffer takes a short
// line whole, so that a client's write of one completes (`echo.>` writes
// two bytes) rather than failing when the pipe closes under it.
static const DWORD kReleaseReadBytes = 64;
static const DWORD kReleaseBufferBytes = 4096;

// How often the hold looks at a pipe on standard output for a reader that
// went away: nothing the system can wait for ends when the other end of a
// pipe closes, but the pipe's own state says so.
static const DWORD kReaderWatchMilliseconds = 100;

// The states of a pipe end, as the pipe's local information gives them
// (ntifs.h; winternl.h names the record but not its values).
static const ULONG kPipeDisconnected = 1;
static const ULONG kPipeConnected = 3;
static const ULONG kPipeClosing = 4;

typedef NTSTATUS(NTAPI* PipeStateQuery)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);

// The pipe that releases the program, and the one operation on it that is
// under way: the wait for a client, then the read of its first write.
struct ReleasePipe {
    HANDLE pipe;
    OVERLAPPED operation;
    bool operationPending;
    bool clientConnected;
    char received[kReleaseReadBytes];
};

// The pipe, created before the marker and already waiting for a client.
// FILE_FLAG_FIRST_PIPE_INSTANCE: where another process created the name
// first, the creation fails rather than join its instances, and the program
// is not held. One instance, so that one client releases; any direction, so
// that a client that opens it for reading and writing (as .NET's and
// libuv's do by default) connects too; local clients only; the default
// security (the user's own, with read access for everyone: see
// docs/how-it-works.md). Neither handle is inherited: the program exists
// already, and nothing it starts gets them.
static bool openReleasePipe(DWORD processId, ReleasePipe* release) {
    wchar_t name[sizeof kReleasePipePrefix / sizeof(wchar_t) + 10];
    const size_t prefixLength = sizeof kReleasePipePrefix / sizeof(wchar_t) - 1;
    for (size_t i = 0; i < prefixLength; ++i) {
        name[i] = kReleasePipePrefix[i];
    }
    char digits[10];
    const size_t digitCount = formatDecimal(processId, digits);
    for (size_t i = 0; i < digitCount; ++i) {
        name[prefixLength + i] = static_cast<wchar_t>(digits[i]);
    }
    name[prefixLength + digitCount] = L'\0';

    release->operation.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!release->operation.hEvent) {
        return false;
    }
    release->pipe = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                     kReleaseBufferBytes, 0, nullptr);
    if (release->pipe == INVALID_HANDLE_VALUE) {
        CloseHandle(release->operation.hEvent);
        return false;
    }
    if (ConnectNamedPipe(release->pipe, &release->operation) || GetLastError() == ERROR_PIPE_CONNECTED) {
        // A client came already: the wait below takes it as one that has
        // just connected.
        SetEvent(release->operation.hEvent);
    } else if (GetLastError() == ERROR_IO_PENDING) {
        release->operationPending = true;
    } else {
        CloseHandle(release->pipe);
        CloseHandle(release->operation.hEvent);
        return false;
    }
    return true;
}

// The watch on standard output's reader: the query of its pipe's state,
// where standard output is a pipe whose state the system gives and shows
// connected; null where nothing can be watched (a file, a console, the null
// device, and under Wine a pipe that a POSIX caller handed over, whose
// state Wine does not give: see docs/known-limits.md).
static PipeStateQuery readerWatch(HANDLE output) {
    if (GetFileType(output) != FILE_TYPE_PIPE) {
        return nullptr;
    }
    // Through the lookup, not an import, so that the launcher still imports
    // from KERNEL32.dll and msvcrt.dll only; ntdll.dll is in every process.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const FARPROC found = ntdll ? GetProcAddress(ntdll, "NtQueryInformationFile") : nullptr;
    const PipeStateQuery query = reinterpret_cast<PipeStateQuery>(reinterpret_cast<void (*)()>(found));
    FILE_PIPE_LOCAL_INFORMATION pipeState{};
    IO_STATUS_BLOCK status{};
    if (!query || query(output, &status, &pipeState, sizeof pipeState, FilePipeLocalInformation) != 0 ||
        pipeState.NamedPipeState != kPipeConnected) {
        return nullptr;
    }
    return query;
}

static bool readerGone(PipeStateQuery query, HANDLE output) {
    FILE_PIPE_LOCAL_INFORMATION pipeState{};
    IO_STATUS_BLOCK status{};
    return query(output, &status, &pipeState, sizeof pipeState, FilePipeLocalInformation) == 0 &&
           (pipeState.NamedPipeState == kPipeClosing || pipeState.NamedPipeState == kPipeDisconnected);
}

// Waits until the program is to be released: the client's first write or
// its close (the read ends either way), the program's end, the reader's
// going away where it can be watched, or a wait or read that fails (the
// program is then released, never held for good by an error).
static void awaitRelease(ReleasePipe* release, HANDLE program, HANDLE output) {
    const PipeStateQuery watch = readerWatch(output);
    const HANDLE ends[] = {release->operation.hEvent, program};
    for (;;) {
        const DWORD ended = WaitForMultipleObjects(2, ends, FALSE, watch ? kReaderWatchMilliseconds : INFINITE);
        if (ended == WAIT_TIMEOUT) {
            if (readerGone(watch, output)) {
                return;
            }
            continue;
        }
        if (ended != WAIT_OBJECT_0) {
            return;
        }
        release->operationPending = false;
        if (release->clientConnected) {
            return;
        }
        // A client has connected (or come and gone): its first write, or
        // its close, releases the program.
        release->clientConnected = true;
        if (ReadFile(release->pipe, release->received, sizeof release->received, nullptr, &release->operation) ||
            GetLastError() != ERROR_IO_PENDING) {
            return;
        }
        release->operationPending = true;
    }
}

// The operation still under way is cancelled and waited for, since the
// system writes its end into the record, and the pipe is closed: the name
// is free, and a client that comes later finds no pipe.
static void closeReleasePipe(ReleasePipe* release) {
    if (release->operationPending) {
        DWORD transferred = 0;
        CancelIo(release->pipe);
        GetOverlappedResult(release->pipe, &release->operation, &transferred, TRUE);
    }
    CloseHandle(release->pipe);
    CloseHandle(release->operation.hEvent);
}

// The marker, and the hold after it. Held only where the guard job ends the
// program with the launcher (a program held outside it would stay suspended
// for good should the launcher be killed), where the pipe could be set up
// (another process may hold its name), and where the whole marker went out
// (a reader that has not learnt the PID cannot release it): otherwise the
// program is released at once, as by launcher.exe.
static void writeMarkerAndHold(HANDLE guardJob, const PROCESS_INFORMATION& processInfo) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    ReleasePipe release{};
    const bool pipeOpen = guardJob && openReleasePipe(processInfo.dwProcessId, &release);
    if (writeMarker(output, processInfo.dwProcessId) && pipeOpen) {
        awaitRelease(&release, processInfo.hProcess, output);
    }
    if (pipeOpen) {
        closeReleasePipe(&release);
    }
}

ChildRunOutcome runChild(const LaunchRequest& request) {
    STARTUPINFOW startupInfo{};
    startupInfo.cb = sizeof startupInfo;
    describeStartup(&startupInfo);

    // The child gets the console that a direct start by the launcher's
    // caller would have given it. Created with no console flag, it shares
    // the launcher's console, shown or not (CREATE_NO_WINDOW gives a console
    // without a window, still one to share), or, under Wine, takes on the
    // mark that a POSIX caller without a terminal left instead: no console,
    // and none for the console programs the child starts in turn, so that
    // those of a batch program keep cmd.exe's standard handles. Created
    // DETACHED_PROCESS, it would lose the mark, and each of those would get
    // a console of its own and write there. Only a launcher created detached
    // (as a service or a GUI program may start it) has nothing to pass on:
    // with no flag the system would give the child a new console, where a
    // direct start by that caller gives it none, so the child is created
    // detached too.
    DWORD consoleProcess = 0;
    const bool hasConsole = GetConsoleProcessList(&consoleProcess, 1) != 0;
    const DWORD creationFlags = hasConsole || ownConsoleState() ? 0 : DETACHED_PROCESS;

    PROCESS_INFORMATION processInfo{};
    if (request.announcePid) {
        HANDLE guardJob = nullptr;
        if (!createGuardedChild(request, creationFlags | CREATE_SUSPENDED, &guardJob, &startupInfo, &processInfo)) {
            return ChildRunOutcome::NotCreated;
        }
        if (LAUNCHER_HOLDS && request.holdUntilReleased) {
            writeMarkerAndHold(guardJob, processInfo);
        } else {
            writeMarker(GetStdHandle(STD_OUTPUT_HANDLE), processInfo.dwProcessId);
        }
        letChildGo(guardJob, processInfo.hThread);
    } else if (!createChild(request, creationFlags, &startupInfo, &processInfo)) {
        return ChildRunOutcome::NotCreated;
    }

    WaitForSingleObject(processInfo.hProcess, INFINITE);

    CloseHandle(processInfo.hProcess);
    return CloseHandle(processInfo.hThread) ? ChildRunOutcome::Released : ChildRunOutcome::ReleaseFailed;
}
