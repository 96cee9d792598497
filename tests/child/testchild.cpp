// A small program the end-to-end tests run as the launcher's child. It acts
// out the words of its command line from left to right:
//   pid                 print "pid=<own process id>"
//   out TEXT / err TEXT print TEXT and a line feed to standard output / error
//   echo                copy standard input to standard output until its end
//   env NAME            print "NAME=<value>" or "NAME unset"
//   cwd                 print "cwd=<current directory>"
//   touch PATH          create the file PATH (a side effect tests can look for)
//   sleep SECONDS       sleep
//   spawn-sleeper SECS  start a copy of itself that sleeps SECS with its standard
//                       handles on the null device, print "grandchild=<pid>"
//   fds                 (POSIX) print "fds=" and the open descriptors
//   fds-file PATH       (POSIX) the same line, written to the file PATH instead
//   pgid                (POSIX) print "pgid=<own process group>"
//   sigs                (POSIX) print the SIGPIPE/SIGINT dispositions and the mask
//   args                print "arg=[<text>]" for every argument, then stop
//   exit N              end with status N
// Output is unbuffered and binary, so bytes pass through unchanged.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

void writeText(FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void echoInput() {
    char buffer[65536];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        std::fwrite(buffer, 1, count, stdout);
    }
    std::fflush(stdout);
}

#ifdef _WIN32
unsigned long ownPid() { return GetCurrentProcessId(); }

std::string currentDirectory() {
    char path[MAX_PATH * 4];
    DWORD length = GetCurrentDirectoryA(sizeof path, path);
    return std::string(path, length);
}

void sleepSeconds(double seconds) { Sleep(static_cast<DWORD>(seconds * 1000)); }

unsigned long spawnSleeper(const char* seconds) {
    char self[MAX_PATH * 4];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string commandLine = std::string("\"") + self + "\" sleep " + seconds;
    STARTUPINFOA startupInfo{};
    startupInfo.cb = sizeof startupInfo;
    startupInfo.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION processInfo{};
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, DETACHED_PROCESS,
                        nullptr, nullptr, &startupInfo, &processInfo)) {
        return 0;
    }
    CloseHandle(processInfo.hThread);
    CloseHandle(processInfo.hProcess);
    return processInfo.dwProcessId;
}
#else
unsigned long ownPid() { return static_cast<unsigned long>(getpid()); }

std::string currentDirectory() {
    char path[8192];
    return getcwd(path, sizeof path) ? path : "?";
}

void sleepSeconds(double seconds) { usleep(static_cast<useconds_t>(seconds * 1e6)); }

unsigned long spawnSleeper(const char* seconds) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execl("/proc/self/exe", "testchild", "sleep", seconds, static_cast<char*>(nullptr));
        _exit(127);
    }
    return static_cast<unsigned long>(pid);
}

std::string openDescriptors() {
    std::string list;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return "?";
    const int own = dirfd(dir);
    int seen[1024];
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own && count < 1024) seen[count++] = fd;
    }
    closedir(dir);
    // Sort for a stable listing.
    for (int i = 1; i < count; ++i)
        for (int j = i; j > 0 && seen[j - 1] > seen[j]; --j) std::swap(seen[j - 1], seen[j]);
    for (int i = 0; i < count; ++i) {
        if (i) list += ',';
        list += std::to_string(seen[i]);
    }
    return list;
}

const char* dispositionName(int signalNumber) {
    struct sigaction current {};
    sigaction(signalNumber, nullptr, &current);
    if (current.sa_handler == SIG_DFL) return "default";
    if (current.sa_handler == SIG_IGN) return "ignore";
    return "handler";
}

std::string signalState() {
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    std::string blocked;
    for (int s = 1; s < 32; ++s) {
        if (sigismember(&mask, s)) {
            if (!blocked.empty()) blocked += ',';
            blocked += std::to_string(s);
        }
    }
    return std::string("sigpipe=") + dispositionName(SIGPIPE) + " sigint=" +
           dispositionName(SIGINT) + " blocked=" + (blocked.empty() ? "none" : blocked);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const char* operand = i + 1 < argc ? argv[i + 1] : "";
        if (word == "pid") {
            writeText(stdout, "pid=" + std::to_string(ownPid()) + "\n");
        } else if (word == "out") {
            writeText(stdout, std::string(operand) + "\n");
            ++i;
        } else if (word == "err") {
            writeText(stderr, std::string(operand) + "\n");
            ++i;
        } else if (word == "echo") {
            echoInput();
        } else if (word == "env") {
            const char* value = std::getenv(operand);
            writeText(stdout, std::string(operand) + (value ? std::string("=") + value : " unset") + "\n");
            ++i;
        } else if (word == "cwd") {
            writeText(stdout, "cwd=" + currentDirectory() + "\n");
        } else if (word == "touch") {
            if (FILE* file = std::fopen(operand, "wb")) std::fclose(file);
            ++i;
        } else if (word == "sleep") {
            sleepSeconds(std::atof(operand));
            ++i;
        } else if (word == "spawn-sleeper") {
            writeText(stdout, "grandchild=" + std::to_string(spawnSleeper(operand)) + "\n");
            ++i;
#ifndef _WIN32
        } else if (word == "fds") {
            writeText(stdout, "fds=" + openDescriptors() + "\n");
        } else if (word == "fds-file") {
            // List first: opening the file takes a descriptor of its own.
            const std::string line = "fds=" + openDescriptors() + "\n";
            if (FILE* file = std::fopen(operand, "wb")) {
                writeText(file, line);
                std::fclose(file);
            }
            ++i;
        } else if (word == "pgid") {
            writeText(stdout, "pgid=" + std::to_string(getpgrp()) + "\n");
        } else if (word == "sigs") {
            writeText(stdout, signalState() + "\n");
#endif
        } else if (word == "args") {
            for (int j = 1; j < argc; ++j) writeText(stdout, std::string("arg=[") + argv[j] + "]\n");
            return 0;
        } else if (word == "exit") {
            return std::atoi(operand);
        } else {
            writeText(stderr, "testchild: unknown word " + word + "\n");
            return 99;
        }
    }
    return 0;
}
