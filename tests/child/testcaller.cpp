// A small Windows program the end-to-end tests use as the launcher's caller,
// where a case needs a caller that a POSIX shell under Wine cannot be: one
// that passes any UTF-16 text (unpaired surrogates included), starts its
// child without a console, kills it, or hands it a non-blocking pipe.
//
//   testcaller HOW COMMAND-FILE [RAN-PATH]
//
// COMMAND-FILE holds the child's whole command line in UTF-16LE, so that any
// text arrives exactly, and at any length up to the system's limit, which
// the caller's own command line could not carry. The child is created with
// CreateProcessW on the caller's own standard handles, with handle
// inheritance, and waited for; the caller ends with the child's status. HOW:
//   plain         no creation flags
//   detached      DETACHED_PROCESS: the child has no console
//   no-window     CREATE_NO_WINDOW: the child has a console without a window
//   kill          after two seconds the child is ended with TerminateProcess;
//                 status 0, or 3 when it had already ended by itself
//   nowait-full   the child's standard output is a full pipe in PIPE_NOWAIT
//                 mode. After two seconds the caller prints
//                 "waiting=<0|1> ran=<0|1>": whether the child still runs and
//                 whether the file RAN-PATH exists. Then it reads the pipe to
//                 its end and prints "filler=intact" or "filler=disturbed",
//                 a line feed, and every byte that came after its own filler.
// A child that cannot be created gives status 2.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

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

bool startChild(std::wstring& commandLine, DWORD flags, HANDLE output, PROCESS_INFORMATION* processInfo) {
    STARTUPINFOW startupInfo{};
    startupInfo.cb = sizeof startupInfo;
    startupInfo.dwFlags = STARTF_USESTDHANDLES;
    startupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startupInfo.hStdOutput = output;
    startupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    return CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                          &startupInfo, processInfo) != 0;
}

bool stillRunning(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

int runOnFullNonblockingPipe(std::wstring& commandLine, const char* ranPath) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 4096)) return 2;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    SetNamedPipeHandleState(writeEnd, &mode, nullptr, nullptr);
    // Fill it: a non-blocking pipe that is full takes nothing and says so
    // by the count, not by failing.
    std::size_t filled = 0;
    for (DWORD chunk : {4096ul, 1ul}) {
        const std::string block(chunk, 'x');
        DWORD written = 0;
        while (filled < (64u << 20) && WriteFile(writeEnd, block.data(), chunk, &written, nullptr) &&
               written > 0) {
            filled += written;
        }
    }
    PROCESS_INFORMATION processInfo{};
    if (!startChild(commandLine, 0, writeEnd, &processInfo)) return 2;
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

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 3) {
        std::fprintf(stderr, "usage: testcaller HOW COMMAND-FILE [RAN-PATH]\n");
        return 99;
    }
    const std::string how = argv[1];
    std::wstring commandLine = readCommandLine(argv[2]);
    if (how == "nowait-full") {
        return runOnFullNonblockingPipe(commandLine, argc > 3 ? argv[3] : "");
    }
    DWORD flags = 0;
    if (how == "detached") {
        flags = DETACHED_PROCESS;
    } else if (how == "no-window") {
        flags = CREATE_NO_WINDOW;
    } else if (how != "plain" && how != "kill") {
        std::fprintf(stderr, "testcaller: unknown way %s\n", how.c_str());
        return 99;
    }
    PROCESS_INFORMATION processInfo{};
    if (!startChild(commandLine, flags, GetStdHandle(STD_OUTPUT_HANDLE), &processInfo)) return 2;
    if (how == "kill") {
        Sleep(2000);
        if (!stillRunning(processInfo.hProcess)) return 3;
        TerminateProcess(processInfo.hProcess, 9);
        WaitForSingleObject(processInfo.hProcess, INFINITE);
        return 0;
    }
    WaitForSingleObject(processInfo.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(processInfo.hProcess, &status);
    return static_cast<int>(status);
}
