// One child run on Windows, top to bottom: describe the standard handles,
// create the child (suspended, and held in a job that ends it with the
// launcher, when it is to be announced), write the PID marker, let the child
// go and run, wait for it, release its handles.
#include "child_run.hpp"

#include <windows.h>

// How long a marker write that got nothing, or only part, out waits before
// it tries again: a non-blocking pipe that is full says so by writing less.
static const DWORD kMarkerRetryMilliseconds = 10;

ChildRunOutcome runChild(const LaunchRequest& request) {
    // The child gets exactly the launcher's three standard handles, untested:
    // a null or invalid one is passed on as it is.
    STARTUPINFOW startupInfo{};
    startupInfo.cb = sizeof startupInfo;
    startupInfo.dwFlags = STARTF_USESTDHANDLES;
    startupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);

    // The child shares the launcher's console. A launcher with none (its
    // caller started it detached, as a service or a GUI program does) must
    // not let the system give the child a new one: a direct start from that
    // caller would have none either. A console without a window (the caller
    // used CREATE_NO_WINDOW) is still a console, and is shared as any other;
    // so the test is whether a console is attached, not whether it shows.
    DWORD consoleProcess = 0;
    const bool hasConsole = GetConsoleProcessList(&consoleProcess, 1) != 0;
    DWORD creationFlags = hasConsole ? 0 : DETACHED_PROCESS;
    if (request.announcePid) {
        creationFlags |= CREATE_SUSPENDED;
    }

    // No application name: the system takes the program from the command
    // text's first token and searches for it. The wide call may write into
    // the text while it runs; it lies in the start-up code's own writable
    // argument storage, and the launcher reads it no more.
    PROCESS_INFORMATION processInfo{};
    if (!CreateProcessW(nullptr, const_cast<wchar_t*>(request.commandLine), nullptr, nullptr,
                        TRUE, creationFlags, nullptr, nullptr, &startupInfo, &processInfo)) {
        return ChildRunOutcome::NotCreated;
    }

    if (request.announcePid) {
        // Until it is let go, the suspended child sits in a job of the
        // launcher's that kills it when the job's last handle closes: if the
        // launcher dies first (killed while its marker write blocks), the
        // child, which has not run an instruction, ends with it instead of
        // staying suspended forever. Breakaway stays allowed, so the child's
        // own CREATE_BREAKAWAY_FROM_JOB works as after a direct start. If the
        // child cannot go in the job (an older Windows without nested jobs,
        // or an outer job that forbids it), it runs as before, unguarded.
        HANDLE guardJob = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION jobLimits{};
        jobLimits.BasicLimitInformation.LimitFlags =
            JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
        if (guardJob &&
            !(SetInformationJobObject(guardJob, JobObjectExtendedLimitInformation, &jobLimits,
                                      sizeof jobLimits) &&
              AssignProcessToJobObject(guardJob, processInfo.hProcess))) {
            CloseHandle(guardJob);
            guardJob = nullptr;
        }

        // Direct writes on the handle, ahead of anything the child can write,
        // since the child has not run yet. The whole line goes out: a write
        // that took nothing or only part of it (a full non-blocking pipe) is
        // tried again after a short wait, the child still suspended. A failed
        // write (no reader any more, an invalid handle) gives up; the child
        // runs all the same.
        const PidMarker marker = formatPidMarker(processInfo.dwProcessId);
        const char* unwritten = marker.text;
        DWORD unwrittenBytes = static_cast<DWORD>(marker.length);
        while (unwrittenBytes > 0) {
            DWORD bytesWritten = 0;
            if (!WriteFile(startupInfo.hStdOutput, unwritten, unwrittenBytes, &bytesWritten,
                           nullptr)) {
                break;
            }
            unwritten += bytesWritten;
            unwrittenBytes -= bytesWritten;
            if (unwrittenBytes > 0) {
                Sleep(kMarkerRetryMilliseconds);
            }
        }

        // From here on the child outlives the launcher, as after a direct
        // start: the job keeps no limit but the breakaway permission, and
        // closing its handle leaves the child in it, unharmed. Should the
        // limit stay, the handle stays open too, so the child is not ended
        // before the launcher itself ends.
        if (guardJob) {
            jobLimits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
            if (SetInformationJobObject(guardJob, JobObjectExtendedLimitInformation, &jobLimits,
                                        sizeof jobLimits)) {
                CloseHandle(guardJob);
            }
        }
        ResumeThread(processInfo.hThread);
    }

    WaitForSingleObject(processInfo.hProcess, INFINITE);

    CloseHandle(processInfo.hProcess);
    return CloseHandle(processInfo.hThread) ? ChildRunOutcome::Released
                                            : ChildRunOutcome::ReleaseFailed;
}
