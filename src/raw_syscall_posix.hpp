// System calls that return their error instead of writing errno.
//
// The launcher's child runs from its spawn to its exec in the launcher's
// memory (clone with CLONE_VM) and with the launcher's thread pointer (no
// CLONE_SETTLS), so it shares the launcher's errno and every other piece of
// the C library's per-thread state. What the
// child does there goes through these calls: it then reads nothing the
// launcher writes, and writes nothing the launcher reads.
#pragma once

#include <sys/syscall.h>

// Returns the kernel's answer: the result, or minus the error number.
__attribute__((always_inline)) inline long rawSyscall(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                                                      long e = 0, long f = 0) {
#if defined(__x86_64__)
    long result;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
#elif defined(__aarch64__)
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    return x0;
#else
#error "the launcher's child needs raw system calls for this processor"
#endif
}
