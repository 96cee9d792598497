"""The kernel's interfaces that the rows call through ctypes (prctl,
ptrace), their constants, and the numbers of the system calls the rows look
for on this machine."""
import contextlib
import ctypes
import os
import re


def libc():
    library = ctypes.CDLL(None, use_errno=True)
    library.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    return library


PR_SET_PDEATHSIG, PR_SET_CHILD_SUBREAPER = 1, 36


PTRACE_TRACEME, PTRACE_CONT, PTRACE_SINGLESTEP, PTRACE_DETACH, PTRACE_SYSCALL = 0, 7, 9, 17, 24
PTRACE_PEEKTEXT = 1
PTRACE_SETOPTIONS, PTRACE_GETREGSET, PTRACE_SEIZE, PTRACE_GET_SYSCALL_INFO = 0x4200, 0x4204, 0x4206, 0x420e
PTRACE_O_TRACESYSGOOD, PTRACE_O_TRACEFORK, PTRACE_O_TRACEVFORK, PTRACE_O_TRACECLONE = 0x1, 0x2, 0x4, 0x8
PTRACE_O_TRACEEXEC, PTRACE_O_EXITKILL = 0x10, 0x100000
PTRACE_EVENT_EXEC = 4  # the event in a stop's status (status >> 16)
NT_PRSTATUS = 1  # the general registers, for PTRACE_GETREGSET
WALL = 0x40000000  # __WALL: waitpid for traced threads and clones too


# The numbers of the calls a row looks for, on the machine's own kernel.
WRITE_CALL, FUTEX_CALL = {"x86_64": (1, 202), "aarch64": (64, 98)}.get(os.uname().machine, (None, None))


def syscall_names():
    """System call numbers to names, from the kernel's headers where they
    are installed (else a row names a call by its number)."""
    names = {}
    for header in ("/usr/include/x86_64-linux-gnu/asm/unistd_64.h", "/usr/include/asm/unistd_64.h",
                   "/usr/include/asm-generic/unistd.h"):
        with contextlib.suppress(OSError):
            with open(header) as f:
                for found in re.finditer(r"#define __NR_(\w+)\s+(\d+)\n", f.read()):
                    names.setdefault(int(found.group(2)), found.group(1))
            if names:
                break
    return names
