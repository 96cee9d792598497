// Host probes: what the launcher learns of its host before it creates a
// child, each by the cheapest question that tells.
//
// - Valgrind runs the launcher on a processor of its own making and ends it
//   at a clone with CLONE_VM that is not a thread; it answers its client
//   request (instructions that change nothing on a real processor).
// - qemu-user refuses such a clone and has no tracing for the child; a
//   kernel shows tracing by answering PTRACE_DETACH of pid 0 with ESRCH.
//   Under a system call filter (PR_GET_SECCOMP) that question could end the
//   launcher, and it is not asked.
// - The traced start reads /proc/<pid>/exe, so /proc must count processes as
//   the launcher does (readlink of /proc/self), and the child must start in
//   the launcher's PID namespace (/proc/self/ns/pid_for_children): a first
//   child discarded there would have been that namespace's init.
//
// Where these say no, the run holds its child instead of tracing it
// (held_start_posix.cpp).
#include "host_probes_posix.hpp"

#include <errno.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

bool underSystemCallFilter() { return prctl(PR_GET_SECCOMP) != 0; }

bool childMayGetOwnMemory(bool underFilter) {
    if (underFilter || runningUnderValgrind()) return true;
    return ptrace(PTRACE_DETACH, 0, nullptr, nullptr) == 0 || errno != ESRCH;
}

// Valgrind answers this request with how deeply it is nested.
bool runningUnderValgrind() {
    volatile unsigned long request[6] = {0x1001, 0, 0, 0, 0, 0};  // are we running under it?
    unsigned long depth = 0;
#if defined(__x86_64__)
    __asm__ volatile("rolq $3, %%rdi; rolq $13, %%rdi; rolq $61, %%rdi; rolq $51, %%rdi; xchgq %%rbx, %%rbx"
                     : "=d"(depth)
                     : "a"(&request[0]), "0"(depth)
                     : "cc", "memory");
#elif defined(__aarch64__)
    __asm__ volatile(
        "mov x3, %1; mov x4, %2; ror x12, x12, #3; ror x12, x12, #13; ror x12, x12, #51;"
        "ror x12, x12, #61; orr x10, x10, x10; mov %0, x3"
        : "=r"(depth)
        : "r"(depth), "r"(&request[0])
        : "cc", "memory", "x3", "x4");
#endif
    return depth != 0;
}

// So that /proc/<pid> names the launcher's own child.
bool procIsOurs() {
    char link[24];
    const ssize_t length = readlink("/proc/self", link, sizeof link);
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof link)) return false;
    long pid = 0;
    for (ssize_t i = 0; i < length; ++i) {
        if (link[i] < '0' || link[i] > '9') return false;
        pid = pid * 10 + (link[i] - '0');
    }
    return pid == getpid();
}

// The kernel shows no namespace for children while it has no init yet: the
// first child would be that init.
bool childrenGetOwnPidNamespace() {
    struct stat own, children;
    if (stat("/proc/self/ns/pid", &own) != 0) return true;
    if (stat("/proc/self/ns/pid_for_children", &children) != 0) return true;
    return own.st_ino != children.st_ino || own.st_dev != children.st_dev;
}
