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
// - The traced start may read /proc/<pid>/exe and /proc/<pid>/status, so
//   /proc must count processes as the launcher does (readlink of
//   /proc/self), and the child must start in the launcher's PID namespace
//   (told through a pidfd of the launcher's own, else
//   /proc/self/ns/pid_for_children): a first child discarded there would
//   have been that namespace's init.
//
// Where these say no, the run holds its child instead of tracing it
// (held_start_posix.cpp).
#include "host_probes_posix.hpp"

#include "launch_request.hpp"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

namespace {

bool pidNamespacesDifferThroughPidfd(bool* differ);

}  // namespace

// The kernel shows no namespace for children in /proc while it has no init
// yet: the first child would be that init. A pidfd of the launcher's own
// names both namespaces without a look-up in /proc, which in a freshly
// started process costs more than the rest of the check. The look-ups stay
// for a kernel or a descriptor table that has none to give, and on a host
// where the child may get memory of its own (`viaPidfd` false): an emulator
// may know no pidfd (valgrind warns of it), and a system call filter could
// fake the answers.
bool childrenGetOwnPidNamespace(bool viaPidfd) {
    bool differ = true;
    if (viaPidfd && pidNamespacesDifferThroughPidfd(&differ)) return differ;
    struct stat own, children;
    if (stat("/proc/self/ns/pid", &own) != 0) return true;
    if (stat("/proc/self/ns/pid_for_children", &children) != 0) return true;
    return own.st_ino != children.st_ino || own.st_dev != children.st_dev;
}

namespace {

#define PIDFD_GET_PID_NAMESPACE_REQUEST _IO(0xFF, 5)               // PIDFD_GET_PID_NAMESPACE, Linux 6.11
#define PIDFD_GET_PID_FOR_CHILDREN_NAMESPACE_REQUEST _IO(0xFF, 6)  // PIDFD_GET_PID_FOR_CHILDREN_NAMESPACE

bool sameFile(int first, int second);

// The launcher's PID namespace and its children's, each a descriptor from a
// pidfd of the launcher (PIDFD_GET_PID_NAMESPACE and
// PIDFD_GET_PID_FOR_CHILDREN_NAMESPACE), told apart by their inodes as the
// look-ups in /proc tell them. False where the kernel gives no such
// descriptor (before Linux 6.11, or no descriptor free); every descriptor is
// closed again before the child exists.
bool pidNamespacesDifferThroughPidfd(bool* differ) {
    const int self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (self < 0) return false;
    const int own = ioctl(self, PIDFD_GET_PID_NAMESPACE_REQUEST, 0);
    const int children = own < 0 ? -1 : ioctl(self, PIDFD_GET_PID_FOR_CHILDREN_NAMESPACE_REQUEST, 0);
    const bool told = children >= 0;
    if (told) *differ = !sameFile(own, children);
    if (children >= 0) close(children);
    if (own >= 0) close(own);
    close(self);
    return told;
}

bool sameFile(int first, int second) {
    struct stat one, other;
    if (fstat(first, &one) != 0 || fstat(second, &other) != 0) return false;
    return one.st_ino == other.st_ino && one.st_dev == other.st_dev;
}

}  // namespace

const char* procPath(pid_t pid, const char* entry, char (&path)[32]) {
    memcpy(path, "/proc/", 6);
    const size_t digits = formatDecimal(static_cast<uint32_t>(pid), path + 6);
    memcpy(path + 6 + digits, entry, strlen(entry) + 1);
    return path;
}
