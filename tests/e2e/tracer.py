"""Holding the launcher at a system call. A row that needs the launcher at
a given step of its start-up holds it there with a tracer of its own (this
process, through ptrace), instead of hoping to catch it with a sleep: the
launcher is started traced, let run from one system call to the next, and
held at the entry of the chosen one for as long as the row needs. Its own
child is not traced by this; the launcher still traces or seizes it itself.

    HeldLauncher                   from one system call to the next
    LauncherHeldWithMask           the same, its caller blocking some signals
    SteppedLauncher                also an instruction at a time
    LauncherWithChildHeldAtBirth   its child held too, before its first instruction
    record_start_up                one run, a call at a time: what it called and when
"""
import contextlib
import ctypes
import os
import select
import signal
import subprocess
import sys
import time

from harness import NO_LEAK_CHECK, expect
from host import build_host, tracing_a_child
from kernel import (NT_PRSTATUS, PTRACE_CONT, PTRACE_DETACH, PTRACE_EVENT_EXEC, PTRACE_GET_SYSCALL_INFO,
                    PTRACE_GETREGSET, PTRACE_O_EXITKILL, PTRACE_O_TRACECLONE, PTRACE_O_TRACEEXEC,
                    PTRACE_O_TRACEFORK, PTRACE_O_TRACESYSGOOD, PTRACE_O_TRACEVFORK, PTRACE_PEEKTEXT,
                    PTRACE_SETOPTIONS, PTRACE_SINGLESTEP, PTRACE_SYSCALL, PTRACE_TRACEME, WALL, libc)
from procfs import children_of


class HeldLauncher:
    """A launcher started under this process's tracer and held at its first
    instruction. step_to(n) lets it run to the entry of its n-th system call
    (counted from 0 after its exec) and holds it there; release() lets it
    go on untraced. Meanwhile `proc` must not be waited for."""

    def __init__(self, command, **popen):
        self.library = libc()

        def trace_me():
            if self.library.ptrace(PTRACE_TRACEME, 0, None, None) != 0:
                os._exit(126)

        build_host("this test tracing the launcher", tracing_a_child)

        # In a process group of its own: a child the row keeps stopped in the
        # group that the suite shares with the shell that started it would
        # get SIGHUP and SIGCONT from the kernel should that group become
        # orphaned meanwhile (the shell ending while the suite runs on).
        popen.setdefault("process_group", 0)
        self.proc = subprocess.Popen(command, preexec_fn=trace_me, **popen)
        self.calls = []        # the number of each system call entered so far
        self.ended = None      # the wait status, once the launcher has ended
        self.released = False
        status = self._wait()
        expect(os.WIFSTOPPED(status), f"the traced launcher did not stop at its exec: status {status:#x}")
        self.library.ptrace(PTRACE_SETOPTIONS, self.proc.pid, None,
                            ctypes.c_void_p(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL))
        self.resume_signal = 0

    def _wait(self):
        _, status = os.waitpid(self.proc.pid, 0)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            self.ended = status
            self.proc.returncode = os.waitstatus_to_exitcode(status)
        return status

    def _entering(self):
        info = ctypes.create_string_buffer(88)
        size = self.library.ptrace(PTRACE_GET_SYSCALL_INFO, self.proc.pid, ctypes.c_void_p(88), info)
        if size <= 0 or info.raw[0] != 1:  # 1: PTRACE_SYSCALL_INFO_ENTRY
            return None
        return int.from_bytes(info.raw[24:32], "little")

    def step_to(self, index):
        """Runs the launcher to the entry of system call `index` and holds it
        there: True, or False when it ended first."""
        while self.ended is None and len(self.calls) <= index:
            self.library.ptrace(PTRACE_SYSCALL, self.proc.pid, None, ctypes.c_void_p(self.resume_signal))
            self.resume_signal = 0
            status = self._wait()
            if self.ended is not None:
                break
            sig = os.WSTOPSIG(status)
            if sig == signal.SIGTRAP | 0x80:
                number = self._entering()
                if number is not None:
                    self.calls.append(number)
            elif status >> 16 == 0:
                self.resume_signal = sig  # a signal for the launcher: delivered as it goes on
        return self.ended is None

    def run_to_end(self):
        """Lets the launcher run to its end, traced, recording every call."""
        self.step_to(1 << 30)
        return self.calls

    def release(self):
        """Lets the held launcher go on, untraced."""
        if self.ended is None and not self.released:
            self.library.ptrace(PTRACE_DETACH, self.proc.pid, None, ctypes.c_void_p(self.resume_signal))
        self.released = True

    def kill(self):
        """Ends a launcher that is still held (EXITKILL would, at this
        process's end) and reaps it."""
        if self.ended is None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.proc.pid, signal.SIGKILL)
            if not self.released:
                while self.ended is None:
                    self._wait()


class LauncherHeldWithMask(HeldLauncher):
    """A HeldLauncher whose caller blocks `blocked`. A wrapper blocks them and
    execs the launcher: the tracer takes the wrapper's own exec stop, and the
    launcher's exec is then reported as an event, not by a SIGTRAP that the
    mask would hold back (and hand to the program as pending)."""

    # Blocks the signals of its first argument, then execs the rest.
    WRAPPER = ("import os, signal, sys; "
               "signal.pthread_sigmask(signal.SIG_BLOCK, {int(s) for s in sys.argv[1].split(',') if s}); "
               "os.execv(sys.argv[2], sys.argv[2:])")

    def __init__(self, command, blocked, **popen):
        mask = ",".join(str(int(s)) for s in blocked)
        super().__init__([sys.executable, "-c", self.WRAPPER, mask] + command, **popen)
        options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL
        self.library.ptrace(PTRACE_SETOPTIONS, self.proc.pid, None, ctypes.c_void_p(options))
        while True:
            self.library.ptrace(PTRACE_CONT, self.proc.pid, None, ctypes.c_void_p(self.resume_signal))
            self.resume_signal = 0
            status = self._wait()
            expect(self.ended is None, f"the wrapper ended before it ran the launcher: status {status:#x}")
            if status >> 16 == PTRACE_EVENT_EXEC:  # the launcher, at its first instruction
                return
            if os.WSTOPSIG(status) != signal.SIGTRAP | 0x80:
                self.resume_signal = os.WSTOPSIG(status)


# Per machine: the words of the registers (program counter, system call
# number) in NT_PRSTATUS, the system call instruction and its length in
# bytes, and the numbers of rt_sigprocmask and wait4.
MACHINES = {
    "x86_64": (16, 10, b"\x0f\x05", 14, 61),
    "aarch64": (32, 8, b"\x01\x00\x00\xd4", 135, 260),
}


class SteppedLauncher(HeldLauncher):
    """A HeldLauncher that can also go on an instruction at a time."""

    def __init__(self, command, **popen):
        super().__init__(command, **popen)
        # An exec (a wrapper's of the launcher) is an event, not a SIGTRAP to pass on.
        self.library.ptrace(PTRACE_SETOPTIONS, self.proc.pid, None,
                            ctypes.c_void_p(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC))
        self.words = ctypes.CDLL(None, use_errno=True)
        self.words.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
        self.words.ptrace.restype = ctypes.c_long
        self.machine = MACHINES[os.uname().machine]

    def registers(self):
        buffer = (ctypes.c_uint64 * 64)()
        vector = (ctypes.c_void_p * 2)(ctypes.addressof(buffer), ctypes.sizeof(buffer))
        expect(self.words.ptrace(PTRACE_GETREGSET, self.proc.pid, ctypes.c_void_p(NT_PRSTATUS), vector) == 0,
               f"PTRACE_GETREGSET: errno {ctypes.get_errno()}")
        return buffer

    def at_system_call(self):
        """The number of the call the next instruction makes, or None when
        it is no system call instruction."""
        pc_word, number_word, instruction, _, _ = self.machine
        values = self.registers()
        ctypes.set_errno(0)
        word = self.words.ptrace(PTRACE_PEEKTEXT, self.proc.pid, ctypes.c_void_p(values[pc_word]), None)
        expect(ctypes.get_errno() == 0, f"PTRACE_PEEKTEXT: errno {ctypes.get_errno()}")
        code = (word & (1 << 64) - 1).to_bytes(8, "little")
        return values[number_word] if code.startswith(instruction) else None

    def finish_call(self):
        """Runs the launcher, held at a call's entry, to that call's exit."""
        self.library.ptrace(PTRACE_SYSCALL, self.proc.pid, None, None)
        status = self._wait()
        expect(self.ended is None and os.WSTOPSIG(status) == signal.SIGTRAP | 0x80,
               f"no exit stop of the held call: status {status:#x}")

    def step(self):
        self.library.ptrace(PTRACE_SINGLESTEP, self.proc.pid, None, None)
        status = self._wait()
        expect(self.ended is None and os.WSTOPSIG(status) == signal.SIGTRAP,
               f"a step of the launcher stopped by {status:#x}")


class LauncherWithChildHeldAtBirth(SteppedLauncher):
    """A SteppedLauncher whose child this process traces too, from its
    birth: it stays in its first stop, before any instruction of its own,
    until release_child()."""

    def __init__(self, command, **popen):
        super().__init__(command, **popen)
        self.library.ptrace(PTRACE_SETOPTIONS, self.proc.pid, None, ctypes.c_void_p(
            PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEFORK |
            PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE))

    def child(self, seconds=20):
        """The launcher's child, in its first stop (it stops there as soon as
        the machine runs it); None when there is none."""
        for pid in children_of(self.proc.pid):
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                with contextlib.suppress(ChildProcessError):
                    found, status = os.waitpid(pid, os.WNOHANG | WALL)
                    if found == pid and os.WIFSTOPPED(status):
                        return pid
                time.sleep(0.001)
        return None

    def release_child(self, pid):
        self.library.ptrace(PTRACE_DETACH, pid, None, None)


def record_start_up(ctx, command):
    """Runs the launcher once under this process's tracer, a system call at a
    time: the number of each call it makes, the index of the first call at
    which its child exists, and the index of the call that wrote its marker."""
    held = HeldLauncher(command, stdout=subprocess.PIPE, env=NO_LEAK_CHECK)
    first_with_child = marker_call = None
    try:
        index = 0
        while held.step_to(index):
            if first_with_child is None and children_of(held.proc.pid):
                first_with_child = index
            if marker_call is None and select.select([held.proc.stdout], [], [], 0)[0]:
                marker_call = index - 1  # written by the call before this one
            index += 1
        output = held.proc.stdout.read()
    finally:
        held.kill()
    expect(held.proc.returncode == 1, f"recording the start-up: status {held.proc.returncode}, output {output!r}")
    expect(first_with_child is not None and marker_call is not None,
           f"recording the start-up: no child seen ({first_with_child}) or no marker ({marker_call})")
    return held.calls, first_with_child, marker_call
