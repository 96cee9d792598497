"""Fault injection, Linux builds: each system call the launcher makes, at
each of its occurrences, fails with each error it can plausibly return, or
has a signal that ends or stops a process delivered at its entry, in both
modes. strace does the injecting (-e inject=CALL:error=E:when=N, or
:signal=S:when=N) on the launcher alone, without -f, so that the launcher
still traces its own child.

The calls and their occurrences are not written down here: a first run
records them (strace -k, which also tells the launcher's own calls from a
sanitizer runtime's and the loader's), since the launcher's start-up
changes. Whatever is injected, a run ends in one of:

    status 0, no output, the program never ran            (a failed start)
    the marker, then the program, status 1                (plain: the program, status 1)
    the program and status 1, no marker                  (announce mode, only when
                                                            the marker's write failed)
    ended by the injected signal: nothing ran, or the marker and then the program
    stopped by the injected signal: SIGCONT, then one of the above

and within 20 seconds (RUN_LIMIT), with nothing on standard error and nothing left
stopped, traced or running (this process is a subreaper, so what the
launcher leaves comes here). Each row says how many runs it made and in how
many the injection took place (a call that a run did not make that often is
not injected).
"""

import contextlib
import errno
import os
import re
import shutil
import signal
import subprocess
import time

from harness import NATIVE, NO_LEAK_CHECK, USES_STRACE, Case, expect, Failure, Skipped
from host import build_host, dynamically_linked, traced_by_strace
from procfs import children_of, signal_state
from leftovers import become_subreaper


def cases():
    return [
        Case(f"faults_{kind}_{mode}", [], NATIVE,
             run=lambda ctx, kind=kind, mode=mode: run_faults(ctx, kind, mode == "announced"),
             not_user_emulated=USES_STRACE,
             # Hundreds of traced runs (a minute in the sanitizer build), and a
             # run that hangs is given RUN_LIMIT seconds. Not racy: each run
             # meets its fault at one fixed call, which strace holds it at.
             timeout=600)
        for kind in ("errors", "ending_signals", "stop_signals") for mode in ("plain", "announced")
    ]


# Errors that any call can meet, and each call's own.
COMMON_ERRORS = ("EINTR", "EAGAIN", "ENOMEM", "EPERM", "EINVAL", "ENOSYS")
OWN_ERRORS = {
    "write": ("EPIPE", "EIO", "ENOSPC", "EFBIG", "EBADF"),
    "writev": ("EPIPE", "EIO", "ENOSPC", "EFBIG", "EBADF"),
    "read": ("EIO", "EBADF"),
    "clone": ("EUSERS",), "clone3": ("EUSERS",), "fork": (), "vfork": (),
    "wait4": ("ECHILD",), "waitid": ("ECHILD",),
    # Not ESRCH: the kernel gives it only for a tracee that is no longer in a
    # ptrace stop, one that is gone or dying, and a launcher that rightly
    # takes it so waits for that end; injected while the tracee sits stopped,
    # it describes a world that cannot be, and the wait never ends. A child
    # killed at each moment is the hostile matrix's child_killed rows.
    "ptrace": ("EBUSY", "EIO", "EFAULT"),
    "stat": ("ENOENT", "EACCES", "ELOOP", "ENAMETOOLONG"),
    "newfstatat": ("ENOENT", "EACCES", "ELOOP", "ENAMETOOLONG"),
    "statx": ("ENOENT", "EACCES", "ELOOP", "ENAMETOOLONG"),
    "readlink": ("ENOENT", "EACCES"), "readlinkat": ("ENOENT", "EACCES"),
    "getxattr": ("ENODATA", "EOPNOTSUPP", "ERANGE", "EACCES"),
    "openat": ("ENOENT", "EACCES", "EMFILE", "ENFILE"), "open": ("ENOENT", "EACCES", "EMFILE", "ENFILE"),
    "futex": ("ETIMEDOUT", "EFAULT"),
    "prlimit64": ("ESRCH",), "prctl": ("EFAULT",),
    "kill": ("ESRCH",), "tgkill": ("ESRCH",), "rt_sigqueueinfo": ("ESRCH",),
    "mmap": ("EACCES",), "munmap": (), "mprotect": ("EACCES",),
    "execve": ("ENOENT", "EACCES", "ENOEXEC", "E2BIG", "ETXTBSY"),
    "pidfd_open": ("ESRCH",), "poll": (), "ppoll": (), "pselect6": (),
}
# Calls that the kernel never fails: an error there is no plausible case.
NEVER_FAIL = {"getpid", "getppid", "gettid", "getuid", "geteuid", "getgid", "getegid", "set_tid_address",
              "exit_group", "exit", "rt_sigreturn", "arch_prctl", "sched_yield", "restart_syscall"}

# Every signal whose default action ends a process: the standard ones, and
# the real-time ones at both ends and those that C libraries keep for
# themselves (32 to 34). And every one that stops it.
ENDING_SIGNALS = ("SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE",
                  "SIGKILL", "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT",
                  "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGIO", "SIGPWR", "SIGSYS", 32, 33, 34, 64)
# In a sanitizer build, whose every run costs far more, one signal of each
# way the launcher may treat it: uncatchable, caught, ignored, untouched
# (ending, dumping core), and a real-time one. Not SIGSEGV, SIGBUS, SIGFPE
# nor SIGILL: the sanitizer runtime takes those for its own reports.
ENDING_SIGNALS_SANITIZED = ("SIGKILL", "SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT", "SIGPIPE", "SIGXFSZ", "SIGUSR1",
                            "SIGABRT", 34)
STOP_SIGNALS = ("SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU")
# The launcher sets these to be ignored for itself, so that a reader gone
# or a full file does not end it: delivered then, they change nothing.
IGNORED_BY_LAUNCHER = {"SIGPIPE", "SIGXFSZ"}

# A run ends in milliseconds; one still going after this has hung.
RUN_LIMIT = 20

CALL_LINE = re.compile(r"^([a-z_0-9]+)\(")


def signal_number(sig):
    return sig if isinstance(sig, int) else getattr(signal, sig)


def signal_name(sig):
    return f"signal {sig}" if isinstance(sig, int) else sig


def trace_entries(log):
    """A strace log as (call name, occurrence of that name counted from 1,
    the line, its stack frames (strace -k))."""
    entries, seen = [], {}
    with open(log, errors="replace") as f:
        for line in f.read().splitlines():
            if line.startswith(" > "):
                if entries:
                    entries[-1][3].append(line)
                continue
            found = CALL_LINE.match(line)
            if found:
                name = found.group(1)
                seen[name] = seen.get(name, 0) + 1
                entries.append((name, seen[name], line, []))
            elif line.startswith(("--- ", "+++ ")):
                entries.append(("", 0, line, []))
    return entries


def launchers_own(ctx, frames):
    """Whether a call with these frames is the launcher's own: in a static
    build every call is; in a dynamic one, those that the launcher's code
    makes (a frame of it other than its entry point), not the loader's nor a
    sanitizer runtime's own."""
    if not dynamically_linked(ctx.launcher[0]):
        return True
    launcher = os.path.realpath(ctx.launcher[0])
    return (any(launcher in frame and "(_start" not in frame for frame in frames)
            and not any("__sanitizer::" in frame or "__asan" in frame or "__lsan" in frame for frame in frames[:3]))


def record_calls(ctx, strace, text, log):
    """The launcher's own system calls in one run, in order, as (name,
    occurrence of that name counted from 1)."""
    options = ["-k"] if dynamically_linked(ctx.launcher[0]) else []
    proc = subprocess.run([strace, "-qq", "-o", log] + options + [ctx.launcher[0], text],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, env=NO_LEAK_CHECK)
    expect(proc.returncode == 1, f"recording: status {proc.returncode}, stderr {proc.stderr[-300:]!r}")
    calls = [(name, occurrence) for name, occurrence, _, frames in trace_entries(log)
             if name and name not in NEVER_FAIL and occurrence > (1 if name == "execve" else 0)
             and launchers_own(ctx, frames)]
    expect(calls, f"recording: no system call of the launcher's own found in {log}")
    return calls


class FaultRun:
    """One run of the launcher under strace with one injection."""

    def __init__(self, ctx, strace, text, ran, log, leftovers):
        self.ctx, self.strace, self.text, self.ran, self.log = ctx, strace, text, ran, log
        self.leftovers = leftovers

    def run(self, call, occurrence, error=None, sig=None):
        # The last run's log says "stopped" too: read before this strace
        # has truncated it, it would have the launcher continued before
        # strace has it stopped, and strace would lose its own start.
        for stale in (self.ran, self.log):
            if os.path.exists(stale):
                os.remove(stale)
        what = f"{call} #{occurrence} " + (f"failing with {error}" if error else f"meeting {signal_name(sig)}")
        tamper = f"error={error}" if error else f"signal={signal_number(sig)}"
        # In a dynamic build the same occurrence may be a runtime's call in
        # another run: the stacks tell, and such a run counts for nothing.
        dynamic = ["-k"] if dynamically_linked(self.ctx.launcher[0]) else []
        command = [self.strace, "-qq", "-o", self.log] + dynamic + [
            "-e", f"trace={call}", "-e", f"inject={call}:{tamper}:when={occurrence}", self.ctx.launcher[0], self.text]
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=NO_LEAK_CHECK,
                                process_group=0)
        stopping = sig in STOP_SIGNALS
        try:
            output, errors = self.communicate(proc, stopping, what)
        except Failure as hung:
            # Ended (all that the launcher left too), reported with the rest.
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            self.leftovers(0)
            if self.injected_own(bool(error)) is None:
                return False, None  # a runtime's call failed, and the runtime's own loop hung
            return True, f"{hung}\n    {' '.join(command)}"
        finally:
            if proc.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(proc.pid, signal.SIGKILL)
                proc.communicate()
        injected = self.injected_own(bool(error))
        leftovers = self.leftovers()
        if injected is None:
            return False, None
        problem = self.judge(proc.returncode, output, errors, call, error, sig)
        if leftovers:
            problem = (problem + "; " if problem else "") + f"left behind: {leftovers}"
        if problem:
            return injected, f"{what}: {problem}\n    {' '.join(command)}"
        return injected, None

    def injected_own(self, error):
        """True when the injection took place at a call of the launcher's own,
        False when it did not take place, None when it hit another's."""
        entries = trace_entries(self.log)
        for index, (name, _, line, frames) in enumerate(entries):
            if error and "(INJECTED)" in line:
                return True if launchers_own(self.ctx, frames) else None
            # The signal as strace delivers it; SIGKILL shows only as the end.
            if not error and re.match(r"--- SIG\w+ \{si_signo=SIG\w+, si_code=SI_KERNEL[,}]|\+\+\+ killed by SIGKILL",
                                      line):
                call = next((entry for entry in reversed(entries[:index]) if entry[0]), None)
                return True if call is None or launchers_own(self.ctx, call[3]) else None
        return False

    def communicate(self, proc, stopping, what):
        """The run's output; a launcher stopped by the injected signal is
        continued once strace has seen it stop."""
        if not stopping:
            try:
                return proc.communicate(timeout=RUN_LIMIT)
            except subprocess.TimeoutExpired:
                raise Failure(f"{what}: no end within {RUN_LIMIT}s: {self.where(proc)}")
        # strace logs the stop before it listens for the continue, and a
        # SIGCONT that comes in between is not seen by it: SIGCONT again
        # every 50 ms until the launcher ends, as a shell's user would.
        deadline = time.monotonic() + RUN_LIMIT
        continued = False
        while time.monotonic() < deadline:
            try:
                return proc.communicate(timeout=0.05)
            except subprocess.TimeoutExpired:
                pass
            if not continued:
                with contextlib.suppress(FileNotFoundError), open(self.log, errors="replace") as f:
                    continued = "--- stopped by " in f.read()
            if continued:
                for pid in self.launcher_pids(proc):
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGCONT)
        raise Failure(f"{what}: no end within {RUN_LIMIT}s{' after SIGCONT' if continued else ''}: {self.where(proc)}")

    def launcher_pids(self, proc):
        return children_of(proc.pid)

    def where(self, proc):
        states = [signal_state(proc.pid) + " (strace)"]
        for pid in self.launcher_pids(proc):
            states.append(signal_state(pid) + " (launcher)")
            states += [signal_state(child) + " (its child)" for child in children_of(pid)]
        return "; ".join(states)

    def judge(self, status, output, errors, call, error, sig):
        """What is wrong with the run's end, or None. The program has ended
        by now: the output ends only once it has closed it too."""
        announced = self.text.startswith(":")
        marker = re.match(rb"### PID=([1-9][0-9]*) ###\n", output)
        ran = os.path.exists(self.ran)
        if errors:
            return f"standard error: {errors[-300:]!r}"
        if output == b"" and not ran:
            end = "nothing"
        elif marker and output[marker.end():] == b"started\n" and ran:
            end = "marker, program"
        elif output == b"started\n" and ran:
            end = "program"
        elif marker and output[marker.end():] == b"" and not ran:
            end = "marker alone"
        else:
            end = "other"
        started = "marker, program" if announced else "program"
        allowed = [(0, "nothing"), (1, started)]
        if announced and call in ("write", "writev") and error not in ("EINTR", "EAGAIN"):
            allowed.append((1, "program"))  # the marker could not be written at all
        if sig is not None and sig not in STOP_SIGNALS:
            if signal_name(sig) not in IGNORED_BY_LAUNCHER:
                allowed = []
            # strace ends by the launcher's signal, or where it cannot raise
            # it (those a C library keeps), exits with 128 and its number.
            for ended in (-signal_number(sig), 128 + signal_number(sig)):
                allowed += [(ended, "nothing"), (ended, started)]
                if announced and signal_name(sig) == "SIGKILL":
                    # Between its marker and its let-go a launcher killed
                    # takes the named child with it, unrun (a known limit:
                    # no other signal ends it there).
                    allowed.append((ended, "marker alone"))
        if (status, end) in allowed:
            return None
        return (f"status {status}, output {output[:200]!r}, the program {'ran' if ran else 'did not run'}; "
                f"allowed: {allowed}")


def run_faults(ctx, kind, announced):
    strace = shutil.which("strace")
    if not strace:
        raise Skipped("strace is not installed")
    build_host("strace", traced_by_strace(strace))
    if ctx.emulated:
        raise Skipped("thousands of traced runs take too long on an emulated machine")
    leftovers = become_subreaper(ctx, ctx.tmp)
    ran = os.path.join(ctx.tmp, "ran")
    log = os.path.join(ctx.tmp, "strace.log")
    text = (":" if announced else "") + f"{ctx.child} touch {ran} out started"
    calls = record_calls(ctx, strace, text, log)
    sanitized = dynamically_linked(ctx.launcher[0])
    fault = FaultRun(ctx, strace, text, ran, log, leftovers)
    started = time.monotonic()
    runs = injected = 0
    problems = []
    for call, occurrence in calls:
        if kind == "errors":
            tampering = [dict(error=e) for e in COMMON_ERRORS + OWN_ERRORS.get(call, ())
                         if hasattr(errno, e)]
        elif kind == "ending_signals":
            tampering = [dict(sig=s) for s in (ENDING_SIGNALS_SANITIZED if sanitized else ENDING_SIGNALS)]
        else:
            tampering = [dict(sig=s) for s in STOP_SIGNALS]
        for how in tampering:
            took, problem = fault.run(call, occurrence, **how)
            runs += 1
            injected += took
            if problem:
                problems.append(problem)
    names = sorted({call for call, _ in calls})
    print(f"{kind}, {'announce' if announced else 'plain'} mode: {len(calls)} occurrences of {len(names)} calls "
          f"({', '.join(names)}); {runs} runs, injected at the launcher's own call in {injected}, "
          f"{len(problems)} wrong, "
          f"{time.monotonic() - started:.0f} s")
    expect(injected, "no injection took place")
    expect(not problems, f"{len(problems)} of {runs} runs ended wrong:\n  " + "\n  ".join(problems[:40]))
