// A small program the end-to-end tests run as the launcher's child. It acts
// out the words of its command line from left to right:
//   pid                 print "pid=<own process id>"
//   out TEXT / err TEXT print TEXT and a line feed to standard output / error
//   echo                copy standard input to standard output until its end
//   env NAME            print "NAME=<value>" or "NAME unset"
//   cwd                 print "cwd=<current directory>"
//   touch PATH          create the file PATH (a side effect tests can look for)
//   sleep SECONDS       sleep
//   wait-for PATH       wait until the file PATH exists (a minute at most), so
//                       that a test decides when the program goes on
//   spawn-sleeper SECS  start a copy of itself that sleeps SECS with its standard
//                       handles on the null device, print "grandchild=<pid>"
//   fds                 (POSIX) print "fds=" and the open descriptors
//   fds-file PATH       (POSIX) the same line, written to the file PATH instead
//   pgid                (POSIX) print "pgid=<own process group>"
//   sigs                (POSIX) print the SIGPIPE/SIGINT dispositions and the mask
//   state               (Linux) print all that a process inherits from whoever
//                       started it, one item a line: ids, groups, capabilities,
//                       no_new_privs, seccomp, tracer, signal mask and
//                       dispositions, umask, limits, nice value, oom_score_adj,
//                       process group, session, directory, dumpable, parent-death
//                       signal, pending alarm (seconds left, to hundreds), environment
//   interpreted-state   (Linux) as the interpreter of a `#!` script: print the
//                       state, then stop (the script's path and words follow)
//   forbid-ptrace HOW   (Linux) from now on ptrace fails, by a seccomp filter,
//                       with EPERM, ENOSYS, EACCES or EINVAL (HOW "eperm",
//                       "enosys", "eacces", "einval"), or kills the process
//                       (HOW "kill")
//   filter CALL HOW     (Linux) from now on a seccomp filter answers CALL
//                       ("ptrace", "ptrace-setsigmask": that request only,
//                       "clone-vm": a clone that shares memory, "futex") with
//                       an error (HOW as above, or "esrch"), a faked success
//                       ("fake") or the end of the process ("kill")
//   exec PROGRAM ARGS   (POSIX) replace itself with PROGRAM and the remaining words
//   args                print "arg=[<text>]" for every argument, then stop
//   wcmdline            (Windows) print "cmdline=" and its own wide command line
//                       in UTF-8, then stop
//   wcwd                (Windows) print "cwd=" and the wide current folder in UTF-8
//   wenv NAME           (Windows) print "NAME=" and the wide value in UTF-8
//   wcmdline-hex        (Windows) print "cmdline=" and its own wide command line
//                       as UTF-16 code units, four hex digits each (so that an
//                       unpaired surrogate shows as it is), then stop
//   console             (Windows) print "console=yes" when a console is
//                       attached (shown or not), "console=no" otherwise
//   startup             (Windows) print what GetStartupInfoW gives: the flags,
//                       show-window, position,
//                       size, console buffer, fill attribute, title (UTF-8)
//                       and the size of the C runtime's descriptor table
//   handles             (Windows) print "handles=" and the three standard
//                       handles, each as its value and its file type
//   priority            (Windows) print "priority=<class> affinity=<mask>", both
//                       in hex, as GetPriorityClass and GetProcessAffinityMask
//                       give them (as its first word: what was set on it before
//                       it ran)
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
#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>
extern char** environ;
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

std::string utf8(const wchar_t* text, int length) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string converted(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, &converted[0], bytes, nullptr, nullptr);
    return converted;
}

std::string wideCurrentDirectory() {
    wchar_t path[32768];
    const DWORD length = GetCurrentDirectoryW(32768, path);
    return utf8(path, static_cast<int>(length));
}

std::string wideEnvironmentValue(const char* name) {
    wchar_t wideName[256];
    const int nameLength = MultiByteToWideChar(CP_UTF8, 0, name, -1, wideName, 256);
    wchar_t value[32768];
    const DWORD length = nameLength ? GetEnvironmentVariableW(wideName, value, 32768) : 0;
    return length ? utf8(value, static_cast<int>(length)) : std::string("(unset)");
}

unsigned long spawnSleeper(const char* seconds) {
    char self[MAX_PATH * 4];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string commandLine = std::string("\"") + self + "\" sleep " + seconds;
    STARTUPINFOA startupInfo{};
    startupInfo.cb = sizeof startupInfo;
    startupInfo.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION processInfo{};
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                        &startupInfo, &processInfo)) {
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
    struct sigaction current = {};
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
    return std::string("sigpipe=") + dispositionName(SIGPIPE) + " sigint=" + dispositionName(SIGINT) +
           " blocked=" + (blocked.empty() ? "none" : blocked);
}
#endif

#ifdef __linux__
std::string readFile(const char* path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Everything a started process takes over from its starter, apart from its
// parent and its own ids.
std::string inheritedState() {
    std::string state;
    static const char* const kStatusFields[] = {"Umask",     "Uid",    "Gid",    "Groups", "NoNewPrivs", "Seccomp",
                                                "TracerPid", "SigPnd", "ShdPnd", "SigBlk", "SigIgn",     "SigCgt",
                                                "CapInh",    "CapPrm", "CapEff", "CapBnd", "CapAmb"};
    std::istringstream status(readFile("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
        for (const char* field : kStatusFields) {
            if (line.compare(0, std::strlen(field) + 1, std::string(field) + ":") == 0) state += line + "\n";
        }
    }
    state += readFile("/proc/self/limits");
    state += "nice=" + std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n";
    state += "oom_score_adj=" + readFile("/proc/self/oom_score_adj");
    state += "pgid=" + std::to_string(getpgrp()) + " sid=" + std::to_string(getsid(0)) + "\n";
    state += "cwd=" + currentDirectory() + "\n";
    state += "dumpable=" + std::to_string(prctl(PR_GET_DUMPABLE)) + "\n";
    int parentDeathSignal = 0;
    prctl(PR_GET_PDEATHSIG, &parentDeathSignal);
    state += "pdeathsig=" + std::to_string(parentDeathSignal) + "\n";
    // Rounded to hundreds of seconds: a start through the launcher, or a
    // slow start of this program on a busy or emulated machine, takes
    // longer, seconds at worst, and an alarm the start lost still shows.
    itimerval alarm{};
    getitimer(ITIMER_REAL, &alarm);
    state += "alarm=" + std::to_string((alarm.it_value.tv_sec + 50) / 100 * 100) + " every " +
             std::to_string(alarm.it_interval.tv_sec) + "\n";
    // They count the process's own time, of which a start takes little.
    for (const int which : {ITIMER_VIRTUAL, ITIMER_PROF}) {
        itimerval timer{};
        getitimer(which, &timer);
        state += "cpu timer " + std::to_string(which) + "=" + std::to_string((timer.it_value.tv_sec + 5) / 10 * 10) +
                 " every " + std::to_string(timer.it_interval.tv_sec) + "\n";
    }
    sched_param priority{};
    sched_getparam(0, &priority);
    state += "scheduler=" + std::to_string(sched_getscheduler(0)) +
             " priority=" + std::to_string(priority.sched_priority) + "\n";
    int subreaper = 0;
    prctl(PR_GET_CHILD_SUBREAPER, &subreaper);
    state += "subreaper=" + std::to_string(subreaper) + "\n";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.push_back(*entry);
    std::sort(environment.begin(), environment.end());
    for (const std::string& entry : environment) state += "env " + entry + "\n";
    return state;
}

// The answer a filter gives instead of the call: an error (HOW "eperm",
// "enosys", "eacces", "einval", "esrch"), a faked success ("fake": 0), or
// the end of the process ("kill").
unsigned int filterRefusal(const std::string& how) {
    if (how == "kill") return SECCOMP_RET_KILL_PROCESS;
    const int error = how == "enosys"   ? ENOSYS
                      : how == "eacces" ? EACCES
                      : how == "einval" ? EINVAL
                      : how == "esrch"  ? ESRCH
                      : how == "fake"   ? 0
                                        : EPERM;
    return SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA);
}

// A seccomp filter that answers the system call `number` with `refusal`:
// every such call, or with `flagsOrRequest` only those whose first argument
// has all its bits (`exact`: is it). clone3, which the C library may try
// before clone, gets ENOSYS wherever clone is filtered, so that it falls back.
bool installFilter(long number, unsigned int refusal, unsigned int flagsOrRequest = 0, bool exact = false) {
#if defined(__x86_64__)
    const unsigned int arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    const unsigned int arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif
    const unsigned int clone3 = number == SYS_clone ? SYS_clone3 : ~0u;
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(number), 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, exact || flagsOrRequest == 0 ? ~0u : flagsOrRequest),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flagsOrRequest, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JA, flagsOrRequest == 0 ? 0u : 1u, 0, 0),
        BPF_STMT(BPF_RET | BPF_K, refusal),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// The filters of the `filter` word, by the calls they stand in front of.
bool filterCall(const std::string& call, const std::string& how) {
    const unsigned int refusal = filterRefusal(how);
    if (call == "ptrace") return installFilter(SYS_ptrace, refusal);
    if (call == "ptrace-setsigmask") return installFilter(SYS_ptrace, refusal, 0x420b /* PTRACE_SETSIGMASK */, true);
    if (call == "clone-vm") return installFilter(SYS_clone, refusal, CLONE_VM);
    if (call == "futex") return installFilter(SYS_futex, refusal);
    return false;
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
        } else if (word == "wait-for") {
            for (int tries = 0; tries < 60000; ++tries) {
                if (FILE* file = std::fopen(operand, "rb")) {
                    std::fclose(file);
                    break;
                }
                sleepSeconds(0.001);
            }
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
        } else if (word == "exec") {
            execv(operand, argv + i + 1);
            writeText(stderr, std::string("testchild: cannot exec ") + operand + "\n");
            return 98;
#endif
#ifdef __linux__
        } else if (word == "state") {
            writeText(stdout, inheritedState());
        } else if (word == "interpreted-state") {
            writeText(stdout, inheritedState());
            return 0;
        } else if (word == "forbid-ptrace" || word == "filter") {
            const bool ptraceOnly = word == "forbid-ptrace";
            const char* how = ptraceOnly ? operand : (i + 2 < argc ? argv[i + 2] : "");
            if (!filterCall(ptraceOnly ? "ptrace" : operand, how)) {
                writeText(stderr, "testchild: cannot install the seccomp filter\n");
                return 98;
            }
            i += ptraceOnly ? 1 : 2;
#endif
#ifdef _WIN32
        } else if (word == "wcmdline") {
            const wchar_t* commandLine = GetCommandLineW();
            writeText(stdout, "cmdline=" + utf8(commandLine, static_cast<int>(wcslen(commandLine))) + "\n");
            return 0;
        } else if (word == "wcwd") {
            writeText(stdout, "cwd=" + wideCurrentDirectory() + "\n");
        } else if (word == "wenv") {
            writeText(stdout, std::string(operand) + "=" + wideEnvironmentValue(operand) + "\n");
            ++i;
        } else if (word == "wcmdline-hex") {
            std::string hex = "cmdline=";
            char unit[8];
            for (const wchar_t* at = GetCommandLineW(); *at; ++at) {
                std::snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(*at));
                hex += unit;
            }
            writeText(stdout, hex + "\n");
            return 0;
        } else if (word == "console") {
            DWORD consoleProcess = 0;
            const bool attached = GetConsoleProcessList(&consoleProcess, 1) != 0;
            writeText(stdout, std::string("console=") + (attached ? "yes" : "no") + "\n");
        } else if (word == "startup") {
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            GetStartupInfoW(&startup);
            char line[256];
            std::snprintf(
                line, sizeof line,
                "flags=%#lx show=%u position=%lu,%lu size=%lu,%lu chars=%lu,%lu fill=%#lx reserved2=%u title=",
                startup.dwFlags, startup.wShowWindow, startup.dwX, startup.dwY, startup.dwXSize, startup.dwYSize,
                startup.dwXCountChars, startup.dwYCountChars, startup.dwFillAttribute, startup.cbReserved2);
            const std::string title =
                startup.lpTitle ? utf8(startup.lpTitle, static_cast<int>(wcslen(startup.lpTitle))) : "(none)";
            writeText(stdout, line + title + "\n");
        } else if (word == "priority") {
            DWORD_PTR processMask = 0;
            DWORD_PTR systemMask = 0;
            GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask);
            char line[96];
            std::snprintf(line, sizeof line, "priority=%#lx affinity=%#llx\n",
                          static_cast<unsigned long>(GetPriorityClass(GetCurrentProcess())),
                          static_cast<unsigned long long>(processMask));
            writeText(stdout, line);
        } else if (word == "handles") {
            // The values themselves: an inherited handle keeps its value, so
            // a child that got the caller's handles shows the caller's.
            std::string line = "handles=";
            for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
                const HANDLE handle = GetStdHandle(which);
                char one[64];
                std::snprintf(one, sizeof one, "%s%#llx/%lu", which == STD_INPUT_HANDLE ? "" : " ",
                              static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(handle)),
                              static_cast<unsigned long>(GetFileType(handle)));
                line += one;
            }
            writeText(stdout, line + "\n");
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
