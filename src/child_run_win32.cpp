// One child run on Windows, top to bottom: describe the standard handles,
// create the child (suspended when it is to be announced), write the PID
// marker, let the child run, wait for it, release its handles.
#include "child_run.hpp"

#include <windows.h>

ChildRunOutcome runChild(const LaunchRequest& request) {
    // The child gets exactly the launcher's three standard handles, untested:
    // a null or invalid one is passed on as it is.
    STARTUPINFOA startupInfo{};
    startupInfo.cb = sizeof startupInfo;
    startupInfo.dwFlags = STARTF_USESTDHANDLES;
    startupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);

    // No application name: the system takes the program from the command
    // text's first token and searches for it. CreateProcessA does not write
    // to the command text, only the wide version may.
    PROCESS_INFORMATION processInfo{};
    const DWORD creationFlags = request.announcePid ? CREATE_SUSPENDED : 0;
    if (!CreateProcessA(nullptr, const_cast<char*>(request.commandLine), nullptr, nullptr,
                        TRUE, creationFlags, nullptr, nullptr, &startupInfo, &processInfo)) {
        return ChildRunOutcome::NotCreated;
    }

    if (request.announcePid) {
        // One direct write on the handle, ahead of anything the child can
        // write, since the child has not run yet. A failed or short write
        // does not stop the child from running.
        const PidMarker marker = formatPidMarker(processInfo.dwProcessId);
        DWORD bytesWritten = 0;
        WriteFile(startupInfo.hStdOutput, marker.text, static_cast<DWORD>(marker.length),
                  &bytesWritten, nullptr);
        ResumeThread(processInfo.hThread);
    }

    WaitForSingleObject(processInfo.hProcess, INFINITE);

    CloseHandle(processInfo.hProcess);
    return CloseHandle(processInfo.hThread) ? ChildRunOutcome::Released
                                            : ChildRunOutcome::ReleaseFailed;
}
