// A small Windows program the end-to-end tests use as the launcher's caller,
// where a case needs a caller that a POSIX shell under Wine cannot be: one
// that passes any UTF-16 text (unpaired surrogates included), starts its
// child without a console, kills it, or hands it a non-blocking pipe.
//
//   testcaller HOW COMMAND-FILE [RAN-PATH [RUNS]]   (for kill: GO-PATH)
//
// COMMAND-FILE holds the child's whole command line in UTF-16LE, so that any
// text arrives exactly, and at any length up to the system's limit, which
// the caller's own command line could not carry. The child is created with
// CreateProcessW on the caller's own standard handles, with handle
// inheritance, and waited for; the caller ends with the child's status. HOW:
//   plain         no creation flags
//   detached      DETACHED_PROCESS: the child has no console
//   no-window     CREATE_NO_WINDOW: the child has a console without a window
//   kill          once the file GO-PATH exists (the test creates it when it
//                 sees the moment it wants), the child is ended with
//                 TerminateProcess: status 0, 3 when it had already ended by
//                 itself, 5 when the file did not come within 60 seconds (the
//                 child is ended all the same), 6 when the child was still
//                 there 30 seconds after it was ended
//   kill-once-running
//                 the child (a launcher in announce mode) has its standard
//                 output on a pipe of the caller's. Once two whole lines have
//                 come through it, the marker and a first line of the
//                 launcher's child, however long the start took, the caller
//                 passes them on, gives the launcher two seconds to lift its
//                 guard from the running child (a step of its own after the
//                 resume, which nothing outside can see under Wine), and ends
//                 it with TerminateProcess: status 0, 3 when it had already
//                 ended, 4 when its output ended before two lines
//   nowait-full   the child's standard output is a full pipe in PIPE_NOWAIT
//                 mode. After two seconds the caller prints
//                 "waiting=<0|1> ran=<0|1>": whether the child still runs and
//                 whether the file RAN-PATH exists. Then it reads the pipe to
//                 its end and prints "filler=intact" or "filler=disturbed",
//                 a line feed, and every byte that came after its own filler.
//   inherit       no STARTF_USESTDHANDLES: the child gets the caller's
//                 standard handles as the system copies them
//   presented     the caller asks for a window and console of its own
//                 choosing: hidden (SW_HIDE), placed, sized, with a buffer
//                 size, a fill attribute and a title, each with its flag
//   kill-at-child, kill-at-marker, kill-at-random
//                 RUNS times over, the command (a launcher in announce mode
//                 whose child creates RAN-PATH) is started with its standard
//                 output on a pipe of the caller's (suspended until the
//                 caller has noted the processes that still name its ID as
//                 their parent, left by a killed earlier owner of the ID),
//                 and the launcher is ended with TerminateProcess: as soon
//                 as a process whose parent it is exists (a console host
//                 aside); as soon as the whole marker line has come; or 0 to
//                 200 ms after its start. Then the caller looks for the
//                 child and counts it: "run" (RAN-PATH exists), "ended" (gone
//                 without it), "suspended" (still there after 15 seconds,
//                 ample for a child that only creates a file, even on a
//                 loaded machine; it is then ended), and "held" when the pipe
//                 does not reach its end within 10 seconds after that. It
//                 prints "run=R ended=E suspended=S held=H", and stops early
//                 once three children were left behind. A run that took over
//                 three seconds says on standard error where its time went.
//
// For launcher-held.exe, whose announced program waits for a client of the
// pipe \\.\pipe\launcher-held-<PID>:
//   testcaller release PID HOW
//                 a client of that pipe: connects (waiting up to 10 seconds
//                 for a busy pipe) and then, by HOW: "write" writes a line
//                 and closes; "close" closes without writing; "duplex"
//                 opens it for reading and writing, overlapped, as libuv
//                 (Node.js's net.connect) and .NET open a pipe, writes and
//                 closes; "zero" writes nothing (a zero-byte write), says
//                 "zero-written", waits for a line on its standard input and
//                 closes; "exit" ends the caller while connected; "twice"
//                 connects, then tries a second connection, says
//                 "second=<error>" (0: it connected), and closes both.
//                 Status 0 once connected (and written), 2 when it could not
//                 connect, with the error on standard error.
//   testcaller squat COMMAND-FILE
//                 creates \\.\pipe\launcher-held-<N> for every N from 4 to
//                 65532 in steps of 4 (every process ID Wine gives out in a
//                 test prefix; Windows gives multiples of 4), as a process of
//                 another owner might, with unlimited instances; says on
//                 standard error "squatted=<count> first-failure=<N or 0>",
//                 then runs the command as "plain" does
//   close-reader  the command (a launcher in announce mode) writes to a pipe
//                 of the caller's; the caller copies the first line that
//                 comes to its own standard output, closes the pipe's read
//                 end, and waits up to 60 seconds for the launcher: status
//                 the launcher's, 3 when it did not end
//   reader-closed-first
//                 the same, with the read end closed before the launcher
//                 starts, so that its marker cannot be written
//   tell-pid      as "plain", having said "launcher=<pid>" on standard
//                 error once the child exists (its standard output is the
//                 caller's, shared with the launcher's child)
//   testcaller set PID CLASS MASK
//                 sets the priority class (hex, as GetPriorityClass gives
//                 it) and the processor affinity mask (hex) of the process
//                 PID: status 0, 2 with the error when either failed
// A child that cannot be created gives status 2.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

// After windows.h, whose types it uses without including it.
#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

namespace {

std::wstring readCommandLine(const char* path) {
    std::wstring text;
    if (FILE* file = std::fopen(path, "rb")) {
        unsigned char unit[2];
        while (std::fread(unit, 1, 2, file) == 2) {
            text += static_cast<wchar_t>(unit[0] | unit[1] << 8);
        }
        std::fclose(file);
    }
    return text;
}

bool startChild(std::wstring& commandLine, DWORD flags, HANDLE output, PROCESS_INFORMATION* processInfo,
                bool presented = false, bool inherit = false) {
    STARTUPINFOW startupInfo{};
    startupInfo.cb = sizeof startupInfo;
    // "inherit": the child takes the caller's standard handles as the
    // system copies them, as cmd.exe and POSIX callers under Wine start it.
    startupInfo.dwFlags = inherit ? 0 : STARTF_USESTDHANDLES;
    wchar_t title[] = L"e2e caller's title \u00e9";
    if (presented) {
        startupInfo.dwFlags |=
            STARTF_USESHOWWINDOW | STARTF_USEPOSITION | STARTF_USESIZE | STARTF_USECOUNTCHARS | STARTF_USEFILLATTRIBUTE;
        startupInfo.wShowWindow = SW_HIDE;
        startupInfo.dwX = 11;
        startupInfo.dwY = 22;
        startupInfo.dwXSize = 333;
        startupInfo.dwYSize = 444;
        startupInfo.dwXCountChars = 55;
        startupInfo.dwYCountChars = 66;
        startupInfo.dwFillAttribute = FOREGROUND_RED | BACKGROUND_BLUE;
        startupInfo.lpTitle = title;
    }
    startupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startupInfo.hStdOutput = output;
    startupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    return CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startupInfo,
                          processInfo) != 0;
}

bool stillRunning(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// Status 2, and on standard error which call failed and why, so that a row
// can say it.
int cannotCreate(const char* what) {
    const DWORD error = GetLastError();
    std::fprintf(stderr, "testcaller: %s failed: error %lu\n", what, static_cast<unsigned long>(error));
    return 2;
}

int runOnFullNonblockingPipe(std::wstring& commandLine, const char* ranPath) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 4096)) return cannotCreate("CreatePipe");
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    SetNamedPipeHandleState(writeEnd, &mode, nullptr, nullptr);
    // Fill it: a non-blocking pipe that is full takes nothing and says so
    // by the count, not by failing.
    std::size_t filled = 0;
    for (DWORD chunk : {4096ul, 1ul}) {
        const std::string block(chunk, 'x');
        DWORD written = 0;
        while (filled < (64u << 20) && WriteFile(writeEnd, block.data(), chunk, &written, nullptr) && written > 0) {
            filled += written;
        }
    }
    PROCESS_INFORMATION processInfo{};
    if (!startChild(commandLine, 0, writeEnd, &processInfo)) return cannotCreate("CreateProcessW");
    CloseHandle(writeEnd);
    Sleep(2000);
    const bool waiting = stillRunning(processInfo.hProcess);
    const bool ran = GetFileAttributesA(ranPath) != INVALID_FILE_ATTRIBUTES;

    std::string output;
    char buffer[65536];
    DWORD count = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        output.append(buffer, count);
    }
    WaitForSingleObject(processInfo.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(processInfo.hProcess, &status);
    const bool intact = output.size() >= filled && output.compare(0, filled, std::string(filled, 'x')) == 0;
    std::printf("waiting=%d ran=%d\nfiller=%s\n", waiting, ran, intact ? "intact" : "disturbed");
    std::fwrite(output.data() + (intact ? filled : 0), 1, output.size() - (intact ? filled : 0), stdout);
    std::fflush(stdout);
    return static_cast<int>(status);
}

// The processes that already name `parentId` as their parent while the
// launcher of that ID is still suspended: left by an earlier owner of the ID
// (Wine reuses IDs within milliseconds, and a process that a killed launcher
// left behind keeps its parent's ID). They are held open, so that no other
// process can take their IDs while the run lasts, and are never taken for
// the launcher's child.
struct Strangers {
    HANDLE processes[64];
    DWORD ids[64];
    int count = 0;
};

void findStrangers(DWORD parentId, Strangers* strangers) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && strangers->count < 64;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID != parentId || entry.th32ProcessID == parentId) continue;
        if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID)) {
            strangers->processes[strangers->count] = process;
            strangers->ids[strangers->count++] = entry.th32ProcessID;
        }
    }
    CloseHandle(snapshot);
}

void releaseStrangers(Strangers* strangers) {
    while (strangers->count > 0) CloseHandle(strangers->processes[--strangers->count]);
}

// The child of the launcher `parentId`, opened, or null when there is none.
// A launcher given a console of its own has a console host among its
// children, which is passed over. The name alone would not do: Wine shows a
// process's name only once it has started, long after it exists. Neither
// would the creation time: Wine reports none that means anything for a
// process whose start it has not finished (a batch program's cmd.exe left
// suspended by a killed launcher showed one past any end). The caller holds
// the launcher open for the whole run, so its ID cannot pass to a later
// process; a process that named that ID as its parent before the launcher
// ran is one of `strangers`.
HANDLE openChildOf(DWORD parentId, const Strangers& strangers, DWORD* childId) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    HANDLE child = nullptr;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !child; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID != parentId || entry.th32ProcessID == parentId ||
            lstrcmpiW(entry.szExeFile, L"conhost.exe") == 0 ||
            std::find(strangers.ids, strangers.ids + strangers.count, entry.th32ProcessID) !=
                strangers.ids + strangers.count) {
            continue;
        }
        child = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                            entry.th32ProcessID);
        if (child) *childId = entry.th32ProcessID;
    }
    CloseHandle(snapshot);
    return child;
}

bool isConsoleHost(HANDLE process) {
    wchar_t image[MAX_PATH];
    DWORD length = MAX_PATH;
    if (!QueryFullProcessImageNameW(process, 0, image, &length)) return false;
    const wchar_t* name = wcsrchr(image, L'\\');
    return lstrcmpiW(name ? name + 1 : image, L"conhost.exe") == 0;
}

// Reads the pipe until a whole marker line has come (true), or until its end.
// The first line that comes through the pipe, without its end if the pipe
// ends first.
std::string readLine(HANDLE readEnd) {
    std::string line;
    char byte;
    DWORD count = 0;
    while (ReadFile(readEnd, &byte, 1, &count, nullptr) && count == 1) {
        line += byte;
        if (byte == '\n') break;
    }
    return line;
}

bool readMarker(HANDLE readEnd) { return readLine(readEnd).compare(0, 8, "### PID=") == 0; }

int killOnceRunning(std::wstring& commandLine) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return cannotCreate("CreatePipe");
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION processInfo{};
    if (!startChild(commandLine, 0, writeEnd, &processInfo)) return cannotCreate("CreateProcessW");
    CloseHandle(writeEnd);
    std::string lines = readLine(readEnd);
    lines += readLine(readEnd);
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(stdout);
    if (std::count(lines.begin(), lines.end(), '\n') < 2) return 4;
    Sleep(2000);
    if (!stillRunning(processInfo.hProcess)) return 3;
    TerminateProcess(processInfo.hProcess, 9);
    WaitForSingleObject(processInfo.hProcess, 20000);
    return 0;
}

// Whether every write end of the pipe has closed within `milliseconds`.
bool reachesEnd(HANDLE readEnd, DWORD milliseconds) {
    for (DWORD waited = 0; waited <= milliseconds; waited += 10) {
        DWORD available = 0;
        if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr)) {
            return GetLastError() == ERROR_BROKEN_PIPE;
        }
        char buffer[4096];
        DWORD count = 0;
        if (available > 0) {
            ReadFile(readEnd, buffer, sizeof buffer, &count, nullptr);
        } else {
            Sleep(10);
        }
    }
    return false;
}

int killLauncherRepeatedly(const std::string& when, std::wstring& commandLine, const char* ranPath, int runs) {
    int ran = 0, ended = 0, suspended = 0, held = 0;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    for (int run = 0; run < runs && suspended < 3; ++run) {
        DeleteFileA(ranPath);
        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return cannotCreate("CreatePipe");
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        std::wstring text = commandLine;
        PROCESS_INFORMATION launcher{};
        if (!startChild(text, CREATE_SUSPENDED, writeEnd, &launcher)) return cannotCreate("CreateProcessW");
        CloseHandle(writeEnd);
        Strangers strangers;
        findStrangers(launcher.dwProcessId, &strangers);
        ResumeThread(launcher.hThread);
        const ULONGLONG started = GetTickCount64();
        if (when == "kill-at-child") {
            // Bounded too: a launcher that never shows a child is killed
            // all the same, and said so.
            DWORD childId = 0;
            HANDLE child = nullptr;
            while (!child && stillRunning(launcher.hProcess) && GetTickCount64() - started < 20000) {
                child = openChildOf(launcher.dwProcessId, strangers, &childId);
            }
            if (child) CloseHandle(child);
        } else if (when == "kill-at-marker") {
            readMarker(readEnd);
        } else {
            Sleep(static_cast<DWORD>(std::rand() % 201));
        }
        const ULONGLONG killed = GetTickCount64();
        TerminateProcess(launcher.hProcess, 9);
        // Bounded, so that a process Wine fails to end shows as one left
        // behind rather than as a caller that never returns.
        const bool launcherEnded = WaitForSingleObject(launcher.hProcess, 20000) == WAIT_OBJECT_0;
        const ULONGLONG launcherGone = GetTickCount64();

        DWORD childId = 0;
        HANDLE child = openChildOf(launcher.dwProcessId, strangers, &childId);
        bool leftBehind = child && WaitForSingleObject(child, 15000) == WAIT_TIMEOUT;
        while (leftBehind && isConsoleHost(child)) {
            // A console host that Wine leaves after its client was killed,
            // seen before its name was: not the launcher's child.
            TerminateProcess(child, 9);
            CloseHandle(child);
            child = openChildOf(launcher.dwProcessId, strangers, &childId);
            leftBehind = child && WaitForSingleObject(child, 15000) == WAIT_TIMEOUT;
        }
        if (leftBehind) {
            TerminateProcess(child, 9);
            WaitForSingleObject(child, 20000);
        }
        if (child) CloseHandle(child);
        if (GetFileAttributesA(ranPath) != INVALID_FILE_ATTRIBUTES) {
            ++ran;
        } else if (leftBehind) {
            ++suspended;
            std::fprintf(stderr, "run %d: child %lu left behind without running\n", run,
                         static_cast<unsigned long>(childId));
        } else {
            ++ended;
        }
        const ULONGLONG counted = GetTickCount64();
        if (!reachesEnd(readEnd, 10000)) ++held;
        // A slow run says where its time went, so that a case that runs out
        // of time shows why.
        if (GetTickCount64() - started > 3000) {
            std::fprintf(stderr,
                         "run %d: killed after %llu ms, launcher %s after %llu ms more, child %lu counted after "
                         "%llu ms more, pipe ended after %llu ms more\n",
                         run, killed - started, launcherEnded ? "ended" : "still there", launcherGone - killed,
                         static_cast<unsigned long>(childId), counted - launcherGone, GetTickCount64() - counted);
        }
        releaseStrangers(&strangers);
        CloseHandle(readEnd);
        CloseHandle(launcher.hThread);
        CloseHandle(launcher.hProcess);
    }
    std::printf("run=%d ended=%d suspended=%d held=%d\n", ran, ended, suspended, held);
    return 0;
}

// \\.\pipe\launcher-held-<pid>
std::wstring releasePipeName(unsigned long pid) { return L"\\\\.\\pipe\\launcher-held-" + std::to_wstring(pid); }

HANDLE connectReleasePipe(const std::wstring& name, DWORD access, DWORD flags) {
    for (int tries = 0; tries < 100; ++tries) {
        HANDLE client = CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
        if (client != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) return client;
        WaitNamedPipeW(name.c_str(), 100);
    }
    return INVALID_HANDLE_VALUE;
}

int releaseClient(unsigned long pid, const std::string& how) {
    const std::wstring name = releasePipeName(pid);
    const bool duplex = how == "duplex";
    HANDLE client = connectReleasePipe(name, duplex ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE,
                                       duplex ? FILE_FLAG_OVERLAPPED : 0);
    if (client == INVALID_HANDLE_VALUE) return cannotCreate("connecting to the release pipe");
    if (how == "write" || how == "duplex") {
        OVERLAPPED operation{};
        operation.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD written = 0;
        if (!WriteFile(client, "go\n", 3, &written, duplex ? &operation : nullptr) &&
            !(duplex && GetLastError() == ERROR_IO_PENDING &&
              GetOverlappedResult(client, &operation, &written, TRUE))) {
            return cannotCreate("WriteFile");
        }
    } else if (how == "zero") {
        DWORD written = 0;
        WriteFile(client, "", 0, &written, nullptr);
        std::printf("zero-written\n");
        std::fflush(stdout);
        char line[16];
        DWORD count = 0;
        ReadFile(GetStdHandle(STD_INPUT_HANDLE), line, sizeof line, &count, nullptr);
    } else if (how == "exit") {
        ExitProcess(0);
    } else if (how == "twice") {
        HANDLE second = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        std::printf("second=%lu\n", second == INVALID_HANDLE_VALUE ? static_cast<unsigned long>(GetLastError()) : 0ul);
        std::fflush(stdout);
        if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    } else if (how != "close") {
        std::fprintf(stderr, "testcaller: unknown release %s\n", how.c_str());
        return 99;
    }
    CloseHandle(client);
    return 0;
}

// Every name a launcher-held.exe of this prefix could want, taken first.
// The handles stay open for the caller's life.
void squatReleasePipes() {
    int squatted = 0;
    unsigned long firstFailure = 0;
    for (unsigned long pid = 4; pid <= 65532; pid += 4) {
        HANDLE pipe = CreateNamedPipeW(releasePipeName(pid).c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE,
                                       PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            ++squatted;
        } else if (!firstFailure) {
            firstFailure = pid;
        }
    }
    std::fprintf(stderr, "squatted=%d first-failure=%lu\n", squatted, firstFailure);
    std::fflush(stderr);
}

// The launcher writes to a pipe of the caller's whose reader goes away:
// after the first line, or before the launcher starts.
int runWithReaderClosed(std::wstring& commandLine, bool closedFirst) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return cannotCreate("CreatePipe");
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    if (closedFirst) CloseHandle(readEnd);
    PROCESS_INFORMATION processInfo{};
    if (!startChild(commandLine, 0, writeEnd, &processInfo)) return cannotCreate("CreateProcessW");
    CloseHandle(writeEnd);
    if (!closedFirst) {
        const std::string line = readLine(readEnd);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        CloseHandle(readEnd);
    }
    if (WaitForSingleObject(processInfo.hProcess, 60000) != WAIT_OBJECT_0) return 3;
    DWORD status = 0;
    GetExitCodeProcess(processInfo.hProcess, &status);
    return static_cast<int>(status);
}

int setPriorityAndAffinity(unsigned long pid, const char* priorityClass, const char* mask) {
    HANDLE process = OpenProcess(PROCESS_SET_INFORMATION | PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!process) return cannotCreate("OpenProcess");
    if (!SetPriorityClass(process, std::strtoul(priorityClass, nullptr, 16))) return cannotCreate("SetPriorityClass");
    if (!SetProcessAffinityMask(process, std::strtoull(mask, nullptr, 16))) {
        return cannotCreate("SetProcessAffinityMask");
    }
    CloseHandle(process);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 3) {
        std::fprintf(stderr, "usage: testcaller HOW COMMAND-FILE [RAN-PATH]\n");
        return 99;
    }
    const std::string how = argv[1];
    if (how == "release" && argc > 3) {
        return releaseClient(std::strtoul(argv[2], nullptr, 10), argv[3]);
    }
    if (how == "set" && argc > 4) {
        return setPriorityAndAffinity(std::strtoul(argv[2], nullptr, 10), argv[3], argv[4]);
    }
    std::wstring commandLine = readCommandLine(argv[2]);
    if (how == "nowait-full") {
        return runOnFullNonblockingPipe(commandLine, argc > 3 ? argv[3] : "");
    }
    if (how == "close-reader" || how == "reader-closed-first") {
        return runWithReaderClosed(commandLine, how == "reader-closed-first");
    }
    if (how == "squat") {
        squatReleasePipes();
    }
    if (how == "kill-once-running") {
        return killOnceRunning(commandLine);
    }
    if (how.compare(0, 8, "kill-at-") == 0 && argc > 4) {
        std::srand(GetTickCount());
        return killLauncherRepeatedly(how, commandLine, argv[3], std::atoi(argv[4]));
    }
    DWORD flags = 0;
    if (how == "detached") {
        flags = DETACHED_PROCESS;
    } else if (how == "no-window") {
        flags = CREATE_NO_WINDOW;
    } else if (how != "plain" && how != "kill" && how != "presented" && how != "inherit" && how != "squat" &&
               how != "tell-pid") {
        std::fprintf(stderr, "testcaller: unknown way %s\n", how.c_str());
        return 99;
    }
    PROCESS_INFORMATION processInfo{};
    if (!startChild(commandLine, flags, GetStdHandle(STD_OUTPUT_HANDLE), &processInfo, how == "presented",
                    how == "inherit")) {
        return cannotCreate("CreateProcessW");
    }
    if (how == "tell-pid") {
        std::fprintf(stderr, "launcher=%lu\n", static_cast<unsigned long>(processInfo.dwProcessId));
        std::fflush(stderr);
    }
    if (how == "kill") {
        const char* goPath = argc > 3 ? argv[3] : "";
        const ULONGLONG started = GetTickCount64();
        bool told = false;
        while (!(told = GetFileAttributesA(goPath) != INVALID_FILE_ATTRIBUTES) && stillRunning(processInfo.hProcess) &&
               GetTickCount64() - started < 60000) {
            Sleep(10);
        }
        if (!stillRunning(processInfo.hProcess)) return 3;
        if (!TerminateProcess(processInfo.hProcess, 9)) {
            std::fprintf(stderr, "testcaller: TerminateProcess failed: error %lu\n",
                         static_cast<unsigned long>(GetLastError()));
        }
        // Bounded: a launcher that outlives its kill is said so, rather
        // than left to the test's own time limit.
        if (WaitForSingleObject(processInfo.hProcess, 30000) != WAIT_OBJECT_0) {
            std::fprintf(stderr, "testcaller: the child was still there 30 s after TerminateProcess\n");
            return 6;
        }
        return told ? 0 : 5;
    }
    WaitForSingleObject(processInfo.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(processInfo.hProcess, &status);
    return static_cast<int>(status);
}
