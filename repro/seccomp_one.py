#!/usr/bin/env python3
"""seccomp_one.py CALL ACTION PROGRAM ARGS...: install a filter on x86-64 that
answers the one system call CALL with ACTION, then exec PROGRAM.
ACTION: eperm, esrch, enosys, fake (success, 0, without the call), kill
(SECCOMP_RET_KILL_PROCESS), trap."""
import ctypes, os, struct, sys

NR = {  # x86-64
    'read': 0, 'write': 1, 'open': 2, 'close': 3, 'stat': 4, 'fstat': 5, 'poll': 7,
    'lseek': 8, 'mmap': 9, 'munmap': 11, 'rt_sigaction': 13, 'rt_sigprocmask': 14,
    'rt_sigreturn': 15, 'ioctl': 16, 'getpid': 39, 'clone': 56, 'fork': 57, 'vfork': 58,
    'execve': 59, 'wait4': 61, 'kill': 62, 'fcntl': 72, 'readlink': 89, 'getppid': 110,
    'getxattr': 191, 'prctl': 157, 'arch_prctl': 158, 'setitimer': 38, 'getitimer': 36,
    'ptrace': 101, 'rt_sigpending': 127, 'rt_sigtimedwait': 128, 'rt_sigqueueinfo': 129,
    'tkill': 200, 'futex': 202, 'set_tid_address': 218, 'clock_gettime': 228,
    'waitid': 247, 'newfstatat': 262, 'fallocate': 285, 'prlimit64': 302,
    'sched_setattr': 314, 'sched_getattr': 315, 'getrlimit': 97, 'clone3': 435,
    'pidfd_open': 434, 'tgkill': 234, 'exit': 60, 'readlinkat': 267, 'openat': 257,
    'sigaltstack': 131, 'brk': 12, 'madvise': 28, 'mprotect': 10,
}
call, action = sys.argv[1], sys.argv[2]
nr = NR[call]
RET_ALLOW = 0x7fff0000
RET_ERRNO = 0x00050000
RET_KILL_PROCESS = 0x80000000
RET_TRAP = 0x00030000
act = {'eperm': RET_ERRNO | 1, 'esrch': RET_ERRNO | 3, 'enosys': RET_ERRNO | 38,
       'eagain': RET_ERRNO | 11, 'eintr': RET_ERRNO | 4,
       'fake': RET_ERRNO | 0, 'kill': RET_KILL_PROCESS, 'trap': RET_TRAP}[action]
def stmt(code, k): return struct.pack('HBBI', code, 0, 0, k)
def jump(code, k, jt, jf): return struct.pack('HBBI', code, jt, jf, k)
BPF_LD_W_ABS = 0x20; BPF_JEQ_K = 0x15; BPF_RET_K = 0x06
prog = b''.join([
    stmt(BPF_LD_W_ABS, 4),               # arch
    jump(BPF_JEQ_K, 0xC000003E, 1, 0),
    stmt(BPF_RET_K, RET_ALLOW),
    stmt(BPF_LD_W_ABS, 0),               # nr
    jump(BPF_JEQ_K, nr, 0, 1),
    stmt(BPF_RET_K, act),
    stmt(BPF_RET_K, RET_ALLOW),
])
n = len(prog) // 8
buf = ctypes.create_string_buffer(prog)
class Fprog(ctypes.Structure):
    _fields_ = [('len', ctypes.c_ushort), ('filter', ctypes.c_void_p)]
fp = Fprog(n, ctypes.addressof(buf))
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl(38, 1, 0, 0, 0)  # no_new_privs
if libc.syscall(317, 1, 0, ctypes.byref(fp)) != 0:  # seccomp(SET_MODE_FILTER)
    sys.exit('seccomp: %s' % os.strerror(ctypes.get_errno()))
os.execv(sys.argv[3], sys.argv[3:])
