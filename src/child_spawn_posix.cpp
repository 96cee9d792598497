// Spawning the child, and waiting for it.
//
// Plain mode: clone(CLONE_VM): the child runs childMain in the launcher's
// memory, on a stack of its own, while the launcher waits for it in waitpid,
// which a stop interrupts: a SIGTSTP to the job (Ctrl+Z) before the child's
// exec stops the launcher too, and the job as a whole, where the wait of a
// CLONE_VFORK, which no stop interrupts, would keep the launcher from
// stopping and leave the caller's shell with no prompt. Valgrind would end
// the launcher at such a clone: there it is CLONE_VFORK, which valgrind
// makes a fork. qemu-user refuses it, and a system call filter may: the
// child is then forked. Wherever the child is a fork its report still
// comes through the shared mapping.
//
// Announce mode: clone(CLONE_VM) without CLONE_VFORK, with every signal
// blocked around the clone so that the child starts with all of them
// blocked. The child's first step names its `progress` word with
// set_tid_address (musl's clone() refuses CLONE_CHILD_CLEARTID), so that the
// kernel clears it and wakes the launcher when the child execs or ends. Where the host allows
// no such clone (qemu-user refuses it; valgrind would end the launcher at it,
// so it is not tried there), a child to be held is forked instead, from a
// MAP_SHARED record.
#include "child_spawn_posix.hpp"

#include "host_probes_posix.hpp"
#include "requests_to_end_posix.hpp"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

alignas(64) char childStack[64 * 1024];

}  // namespace

pid_t spawnChild(ChildRecord& child, StartMode mode) {
    child.mode = mode;
    child.progress = kChildSpawned;
    child.startedAsking = 0;
    child.execError = 0;
    child.forked = false;
    child.forkedTie = kTied;
    child.tied = 0;
    if (mode == StartMode::Plain) {
        // Where that clone is refused, the record is shared (qemu-user and
        // a filter make it so), and a fork does, as a direct start's would.
        const int vfork = runningUnderValgrind() ? CLONE_VFORK : 0;
        pid_t pid = clone(childMain, childStack + sizeof childStack, CLONE_VM | vfork | SIGCHLD, &child);
        if (pid < 0 && child.shared && errno != EAGAIN) {
            pid = fork();
            if (pid == 0) childMain(&child);
        }
        return pid;
    }
    child.originalMask = setSignalMask(~KernelSignalMask{0});
    pid_t pid = -1;
    if (!runningUnderValgrind()) pid = clone(childMain, childStack + sizeof childStack, CLONE_VM | SIGCHLD, &child);
    if (pid < 0 && mode == StartMode::Held && child.shared) {
        child.forked = true;
        child.launcherPid = getpid();
        pid = fork();
        if (pid == 0) childMain(&child);
    }
    setSignalMask(child.originalMask);
    return pid;
}

int waitForChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, __WALL) < 0) {
        if (errno != EINTR) return -1;
        endIfAsked();
    }
    return status;
}

// A traced child's stops come too, whatever the options.
bool childHasEnded(pid_t pid) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) {
        return errno == ECHILD;
    }
    return info.si_pid == pid &&
           (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
}

void killChild(pid_t pid) {
    kill(pid, SIGKILL);
    int status;
    do {
        status = waitForChild(pid);
    } while (status != -1 && WIFSTOPPED(status));
}
