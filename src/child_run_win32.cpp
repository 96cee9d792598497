// One child run on Windows, top to bottom: describe the child's start-up
// (the caller's presentation, the launcher's three standard handles), create
// it (suspended, and inside a job that ends it with the launcher, when it is
// to be announced), write the PID marker, let the child go and run, wait for
// it, release its handles.
#include "child_run.hpp"

// NtCurrentTeb reads the thread's block through the gs segment, which GCC
// takes for an access past an empty array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <windows.h>
#include <winternl.h>
#pragma GCC diagnostic pop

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
// the child runs all the same.
static void writeMarker(HANDLE output, DWORD processId) {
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
        writeMarker(GetStdHandle(STD_OUTPUT_HANDLE), processInfo.dwProcessId);
        letChildGo(guardJob, processInfo.hThread);
    } else if (!createChild(request, creationFlags, &startupInfo, &processInfo)) {
        return ChildRunOutcome::NotCreated;
    }

    WaitForSingleObject(processInfo.hProcess, INFINITE);

    CloseHandle(processInfo.hProcess);
    return CloseHandle(processInfo.hThread) ? ChildRunOutcome::Released : ChildRunOutcome::ReleaseFailed;
}
