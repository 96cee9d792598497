// The npm tests' stand-in, under Wine, for what the Node.js API does on
// Windows with a held program: Node.js on Linux cannot open a Windows pipe,
// so this Windows program opens it in its place. It connects to the
// launcher's pipe for the PID it is given and keeps that connection open;
// a byte on its standard input releases the program as release() does (one
// byte written, then the connection closed), and the end of its input, which
// is its caller's end, closes the connection unwritten, as the system closes
// the connection of a Node.js process that dies.
//
//   hold-client PID
//
// Writes "connected\n" once connected. Ends with 0 when it wrote and closed,
// 2 when there was no pipe to connect to, 3 when the write failed, 4 when its
// input ended and it closed the connection unwritten, 5 for a bad argument.
#include <windows.h>

#include <cwchar>

namespace {

// The pipe stands for the whole hold: one client at a time. Another client
// holding it is waited out, as Node.js's connect waits for a busy pipe.
HANDLE connectToPipe(const wchar_t* name) {
    for (int tries = 0; tries < 100; ++tries) {
        const HANDLE pipe = CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        if (GetLastError() != ERROR_PIPE_BUSY) return INVALID_HANDLE_VALUE;
        WaitNamedPipeW(name, 200);
    }
    return INVALID_HANDLE_VALUE;
}

void say(const char* text, DWORD length) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 || wcslen(argv[1]) > 10) return 5;
    wchar_t name[64];
    swprintf(name, sizeof name / sizeof name[0], L"\\\\.\\pipe\\launcher-held-%ls", argv[1]);
    const HANDLE pipe = connectToPipe(name);
    if (pipe == INVALID_HANDLE_VALUE) return 2;
    say("connected\n", 10);
    char byte = 0;
    DWORD got = 0;
    const bool asked = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got == 1;
    int status = 4;
    if (asked) {
        DWORD written = 0;
        status = WriteFile(pipe, "\n", 1, &written, nullptr) && written == 1 ? 0 : 3;
    }
    CloseHandle(pipe);
    return status;
}
