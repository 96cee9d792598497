/* The system calls a command makes, by process, with no tracer: used by
   scripts/call-lists. call_listener OUT COMMAND... runs COMMAND under a
   seccomp filter that sends each call to this listener
   (SECCOMP_RET_USER_NOTIF), which writes "<role> <pid> <number>" to OUT and
   lets the call go on (SECCOMP_USER_NOTIF_FLAG_CONTINUE). Role "L" is the
   process started, from its exec of COMMAND on; "C" a child of it whose
   /proc/<pid>/exe is still COMMAND's file, up to its exec of another file.
   Only sendmsg goes unnoted: it hands the listener over before the exec.
   CALLS_DENY_PTRACE makes every ptrace call fail with EPERM; CALLS_PENDING
   starts COMMAND with SIGUSR1 blocked and pending; CALLS_ALARM with an
   alarm running; CALLS_RESET_ON_FORK with SCHED_RESET_ON_FORK. call_listener -k NUMBER COMMAND... runs COMMAND
   under a filter that kills the process (SECCOMP_RET_KILL_PROCESS) on that
   one call. */
#define _GNU_SOURCE
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static int sendFd(int sock, int fd) {
    char data = 'x';
    struct iovec iov = {&data, 1};
    char control[CMSG_SPACE(sizeof(int))] = {0};
    struct msghdr msg = {0};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(sock, &msg, 0) == 1 ? 0 : -1;
}

static int recvFd(int sock) {
    char data;
    struct iovec iov = {&data, 1};
    char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg = {0};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(sock, &msg, 0) != 1) return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof fd);
    return fd;
}

static pid_t parentOf(pid_t pid) {
    char path[64], text[512];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    char* p = strrchr(text, ')');
    int ppid = -1;
    if (p) sscanf(p + 2, "%*c %d", &ppid);
    return ppid;
}

static int sameExe(pid_t pid, const char* want) {
    char path[64], exe[4096];
    snprintf(path, sizeof path, "/proc/%d/exe", pid);
    ssize_t n = readlink(path, exe, sizeof exe - 1);
    if (n < 0) return 0;
    exe[n] = 0;
    return strcmp(exe, want) == 0;
}

static int killOn(unsigned nr, char** command) {
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof f / sizeof f[0], f};
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return 3;
    execv(command[0], command);
    return 127;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    if (strcmp(argv[1], "-k") == 0) return argc < 4 ? 2 : killOn((unsigned)atoi(argv[2]), argv + 3);
    FILE* out = fopen(argv[1], "w");
    char exe[4096];
    if (!out || !realpath(argv[2], exe)) return 2;
    int denyPtrace = getenv("CALLS_DENY_PTRACE") != NULL;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 2;
    pid_t child = fork();
    if (child == 0) {
        close(sv[0]);
        struct sock_filter f[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendmsg, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        };
        struct sock_fprog prog = {sizeof f / sizeof f[0], f};
        if (geteuid() != 0) prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0); /* root keeps set-ID execs */
        int listener = syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
        if (listener < 0 || sendFd(sv[1], listener) != 0) _exit(2);
        if (getenv("CALLS_PENDING")) { /* a signal pending, blocked, at the command's start */
            sigset_t usr1;
            sigemptyset(&usr1);
            sigaddset(&usr1, SIGUSR1);
            sigprocmask(SIG_BLOCK, &usr1, 0);
            raise(SIGUSR1);
        }
        if (getenv("CALLS_ALARM")) alarm(100); /* a timer running at the command's start */
        if (getenv("CALLS_RESET_ON_FORK")) {
            struct sched_param none = {0};
            sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &none);
        }
        execv(argv[2], argv + 2);
        _exit(127);
    }
    close(sv[1]);
    int listener = recvFd(sv[0]);
    struct seccomp_notif_sizes sizes;
    syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes);
    struct seccomp_notif* req = calloc(1, sizes.seccomp_notif);
    struct seccomp_notif_resp* resp = calloc(1, sizes.seccomp_notif_resp);
    enum { maxPid = 4194304 };
    char* done = calloc(maxPid + 1, 1); /* other processes: past their first exec */
    int started = 0;                    /* the command's exec seen */
    for (;;) {
        struct pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) continue;
        if (p.revents & POLLHUP) break;
        memset(req, 0, sizes.seccomp_notif);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) continue;
        int nr = req->data.nr;
        pid_t pid = req->pid;
        if (pid == child) {
            if (started) fprintf(out, "L %d %d\n", pid, nr);
            if (nr == __NR_execve) started = 1;
        } else if (pid > 0 && pid <= maxPid && !done[pid]) {
            if (parentOf(pid) != child || !sameExe(pid, exe))
                done[pid] = 1;
            else
                fprintf(out, "C %d %d\n", pid, nr);
        }
        memset(resp, 0, sizes.seccomp_notif_resp);
        resp->id = req->id;
        if (denyPtrace && nr == __NR_ptrace)
            resp->error = -1;
        else
            resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);
    }
    fclose(out);
    int status;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
