#!/usr/bin/env python3
"""A caller with SCHED_FLAG_RESET_ON_FORK and utilization clamps (uclamp
min/max) execs a program directly or through the launcher. A direct exec
keeps the clamps; the launcher's spawn resets them (the kernel's fork resets
uclamp under reset-on-fork), and the launcher restores only the policy and
the flag (state_handover_posix.cpp sets flags = RESET_ON_FORK alone), so the
program reads the default clamps."""
import ctypes, os, struct, sys
here = os.path.dirname(os.path.abspath(__file__))
L = os.path.join(here, '..', 'build', 'native', 'launcher')
libc = ctypes.CDLL(None, use_errno=True)
FMT = 'IIQiIQQQII'  # size policy flags nice prio runtime deadline period util_min util_max
def getattr_():
    buf = ctypes.create_string_buffer(struct.calcsize(FMT))
    if libc.syscall(315, 0, buf, len(buf), 0) != 0: return 'sched_getattr: ' + os.strerror(ctypes.get_errno())
    v = struct.unpack(FMT, buf.raw)
    return 'policy=%d flags=%#x nice=%d util_min=%d util_max=%d' % (v[1], v[2], v[3], v[8], v[9])
if len(sys.argv) > 1 and sys.argv[1] == 'show':
    print(getattr_()); sys.exit(0)
for via in (None, '', ':'):
    pid = os.fork()
    if pid == 0:
        a = struct.pack(FMT, struct.calcsize(FMT), 0, 0x1 | 0x20 | 0x40, 0, 0, 0, 0, 0, 100, 500)
        buf = ctypes.create_string_buffer(a)
        if libc.syscall(314, 0, buf, 0) != 0:
            print('sched_setattr: ' + os.strerror(ctypes.get_errno())); os._exit(2)
        argv = [sys.executable, os.path.abspath(__file__), 'show']
        if via is not None: argv = [L, via + ' '.join(argv)]
        sys.stdout.write(('direct: ' if via is None else 'launcher %r: ' % via)); sys.stdout.flush()
        os.execv(argv[0], argv)
    os.waitpid(pid, 0)
