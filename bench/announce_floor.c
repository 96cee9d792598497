/* The announce floor of bench/run: the least that any separate launcher
   process can cost when it holds its command before the command runs and
   announces its PID first. It spawns its arguments as a command, traced
   (vfork, PTRACE_TRACEME, exec), takes the stop at the exec, writes the
   marker line, detaches and waits, and does nothing else: no look at the
   host, no hand-over of signals or timers, no guard against a launcher that
   dies. Built like the launcher: static, against musl. */
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 0;
    const pid_t pid = vfork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return 0;
    /* The marker, formatted by hand as the launcher does. */
    char marker[32] = "### PID=";
    char digits[10];
    int count = 0, length = 8;
    for (unsigned value = (unsigned)pid; count == 0 || value != 0; value /= 10) digits[count++] = '0' + value % 10;
    while (count > 0) marker[length++] = digits[--count];
    for (const char* tail = " ###\n"; *tail; ++tail) marker[length++] = *tail;
    write(STDOUT_FILENO, marker, length);
    ptrace(PTRACE_DETACH, pid, 0, 0);
    waitpid(pid, &status, 0);
    return 1;
}
