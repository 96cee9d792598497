// One child run on POSIX, top to bottom: split the command text into an
// argument vector, create the child on the launcher's own descriptors
// (stopped at its first instruction when it is to be announced), write the
// PID marker, let the child run, wait for it to end.
//
// The child is spawned without copying the launcher (clone with CLONE_VM and
// CLONE_VFORK): between the spawn and its exec it runs on a stack of its own,
// makes only async-signal-safe calls and leaves by _exit. It never falls back
// to a shell: a file the kernel will not execute is a failed creation.
#include "child_run.hpp"
#include "command_split.hpp"

#include <alloca.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What the child sends back through its close-on-exec pipe when it cannot
// become the program: an errno value, or this when tracing was refused.
constexpr int kTraceRefused = -1;

struct ChildStart {
    char* const* words;       // the argument vector; words[0] names the program
    const char* searchPath;   // PATH as the launcher found it, or null
    int reportFd;             // write end of the close-on-exec report pipe
    int holdFd;               // read end of the hold pipe, or -1
    bool traceMe;             // stop at exec until the launcher lets go
};

// Execs `file` as execvp would find it, but with no shell for files the
// kernel refuses. Returns the errno of the failure.
int execProgram(const char* file, char* const* words, const char* searchPath) {
    if (file[0] == '\0') return ENOENT;
    if (strchr(file, '/')) {
        execve(file, words, environ);
        return errno;
    }
    if (!searchPath) searchPath = "/bin:/usr/bin";
    const size_t fileLength = strlen(file);
    char candidate[PATH_MAX];
    int failure = ENOENT;
    for (const char* dir = searchPath;; ++dir) {
        const char* end = dir;
        while (*end != '\0' && *end != ':') ++end;
        // An empty entry stands for the current directory.
        size_t dirLength = static_cast<size_t>(end - dir);
        const char* dirText = dirLength ? dir : ".";
        if (!dirLength) dirLength = 1;
        if (dirLength + 1 + fileLength < sizeof candidate) {
            memcpy(candidate, dirText, dirLength);
            candidate[dirLength] = '/';
            memcpy(candidate + dirLength + 1, file, fileLength + 1);
            execve(candidate, words, environ);
            switch (errno) {
                case EACCES:
                    failure = EACCES;  // remembered, as execvp does, but the search goes on
                    break;
                case ENOENT: case ENOTDIR: case ESTALE: case ENODEV: case ETIMEDOUT:
                case ELOOP: case ENAMETOOLONG:
                    break;
                default:
                    return errno;  // found, but not executable: no further search
            }
        }
        if (*end == '\0') return failure;
        dir = end;
    }
}

void report(int fd, int value) {
    while (write(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// The child between spawn and exec. Async-signal-safe calls only. It runs on
// a stack of its own and leaves by _exit, as the C library's own spawn code
// does; AddressSanitizer cannot follow that stack switch, so it stays out.
__attribute__((no_sanitize("address"))) int childMain(void* argument) {
    const ChildStart& start = *static_cast<const ChildStart*>(argument);
    if (start.holdFd >= 0) {
        // Held until the launcher has written the marker and closed its end.
        char ignored;
        while (read(start.holdFd, &ignored, 1) < 0 && errno == EINTR) {
        }
    }
    if (start.traceMe && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        report(start.reportFd, kTraceRefused);
        _exit(127);
    }
    report(start.reportFd, execProgram(start.words[0], start.words, start.searchPath));
    _exit(127);
}

// A close-on-exec pipe whose ends stay clear of descriptors 0 to 2, so that a
// launcher started with a standard descriptor closed never writes into its
// own pipe and the child sees that descriptor closed too.
bool openPipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        if (ends[i] <= STDERR_FILENO) {
            const int moved = fcntl(ends[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            close(ends[i]);
            ends[i] = moved;
        }
    }
    if (ends[0] >= 0 && ends[1] >= 0) return true;
    if (ends[0] >= 0) close(ends[0]);
    if (ends[1] >= 0) close(ends[1]);
    return false;
}

// Reads the child's report: 0 bytes when its exec succeeded, else its failure.
int readReport(int fd) {
    int value = 0;
    ssize_t got;
    while ((got = read(fd, &value, sizeof value)) < 0 && errno == EINTR) {
    }
    close(fd);
    return got == static_cast<ssize_t>(sizeof value) ? value : 0;
}

int waitForChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;  // reaped already, e.g. with SIGCHLD ignored
    }
    return status;
}

alignas(64) char childStack[64 * 1024];

// A created child, and how it is held until it may run.
struct Child {
    pid_t pid;
    bool stoppedAtExec;  // traced: loaded, stopped before its first instruction
    int releaseFd;       // held before its exec: closing this lets it go on; else -1
    int reportFd;        // held before its exec: where its exec failure comes; else -1
};

// A child that waits before its exec until the launcher closes the write end
// of the hold pipe. For when tracing is refused: the launcher runs under a
// tracer itself, or a policy forbids ptrace. This spawn copies the launcher,
// since both run at once.
bool createHeldChild(ChildStart& start, Child* child) {
    int report[2];
    int hold[2];
    if (!openPipe(report)) return false;
    if (!openPipe(hold)) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    start.reportFd = report[1];
    start.holdFd = hold[0];
    start.traceMe = false;
    const pid_t pid = fork();
    if (pid == 0) {
        close(hold[1]);
        childMain(&start);
    }
    close(report[1]);
    close(hold[0]);
    if (pid < 0) {
        close(report[0]);
        close(hold[1]);
        return false;
    }
    *child = Child{pid, false, hold[1], report[0]};
    return true;
}

// Creates the child without copying the launcher: it shares the launcher's
// memory, and the launcher is suspended until the child has exec'd or left,
// so the stack and `start` stay valid. False, with nothing left behind, when
// the child could not be created.
bool createChild(ChildStart& start, Child* child) {
    int report[2];
    if (!openPipe(report)) return false;
    start.reportFd = report[1];
    const pid_t pid = clone(childMain, childStack + sizeof childStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        return false;
    }
    const int failure = readReport(report[0]);
    if (failure == 0) {
        *child = Child{pid, start.traceMe, -1, -1};
        return true;
    }
    waitForChild(pid);  // leave no zombie
    return failure == kTraceRefused && createHeldChild(start, child);
}

void writeMarker(pid_t pid) {
    // A reader that has gone away must not end the launcher. The child was
    // created with the launcher's original dispositions, so this stays ours.
    signal(SIGPIPE, SIG_IGN);
    const PidMarker marker = formatPidMarker(static_cast<uint32_t>(pid));
    // One write, as a direct write on the handle; its result is not examined.
    ssize_t ignored = write(STDOUT_FILENO, marker.text, marker.length);
    (void)ignored;
}

}  // namespace

ChildRunOutcome runChild(const LaunchRequest& request) {
    // Split the command text as Windows start-up code would, into storage on
    // this frame: the launcher itself uses no heap.
    const CommandWords size = splitCommandText(request.commandLine, nullptr, nullptr);
    char* text = static_cast<char*>(alloca(size.textBytes));
    char** words = static_cast<char**>(alloca((size.wordCount + 1) * sizeof(char*)));
    splitCommandText(request.commandLine, text, words);

    // Create the child on the launcher's descriptors, environment and
    // directory; in announce mode it is held before it runs.
    ChildStart start{words, getenv("PATH"), -1, -1, request.announcePid};
    Child child;
    if (!createChild(start, &child)) return ChildRunOutcome::NotCreated;

    // Announce: write the marker, then let the child run.
    if (request.announcePid) {
        const int stop = child.stoppedAtExec ? waitForChild(child.pid) : 0;
        writeMarker(child.pid);
        if (child.releaseFd >= 0) {
            close(child.releaseFd);
            if (readReport(child.reportFd) != 0) {
                waitForChild(child.pid);
                return ChildRunOutcome::NotCreated;
            }
        } else if (stop >= 0 && WIFSTOPPED(stop)) {
            // A signal that came before the exec stop goes on to the child.
            const long pending = WSTOPSIG(stop) == SIGTRAP ? 0 : WSTOPSIG(stop);
            ptrace(PTRACE_DETACH, child.pid, nullptr, reinterpret_cast<void*>(pending));
        } else {
            return ChildRunOutcome::Released;  // killed before its stop, and reaped
        }
    }

    // Wait for the child alone, not for anything it starts.
    waitForChild(child.pid);
    return ChildRunOutcome::Released;
}
