#!/usr/bin/env python3
"""End-to-end cases for the launcher, one table for both builds.

    e2e.py --platform windows|native --build DIR --list
    e2e.py --platform windows|native --build DIR --case NAME

The windows build runs under Wine (WINEPREFIX and WINEDEBUG come from the
environment). In a launcher argument, {child} stands for the test child
program and {tmp} for a scratch folder of the case, both as the child's
platform spells them.
"""
import argparse
import contextlib
import ctypes
import grp
import os
import pwd
import random
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from dataclasses import dataclass, field
from typing import Callable, Optional

BOTH = ("windows", "native")
NATIVE = ("native",)
WINDOWS = ("windows",)
MARKER = re.compile(rb"### PID=(0|[1-9][0-9]{0,9}) ###\n")


# LeakSanitizer (in the asan build) needs ptrace at exit, which a tracer or a
# filter that forbids ptrace denies it, and stops the process, which a flood
# of SIGCONT keeps undoing; the other sanitizers work.
NO_LEAK_CHECK = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")


class Failure(Exception):
    pass


class Skipped(Exception):
    """The case cannot run on this machine; CTest shows it as skipped."""


SKIP_STATUS = 77


def expect(condition, message):
    if not condition:
        raise Failure(message)


@dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes
    seconds: float


class Context:
    """What a case needs to know about the build it runs against."""

    def __init__(self, platform, build, name, emulated=False):
        self.platform = platform
        self.emulated = emulated  # the machine is emulated in software, and far slower
        self.build = os.path.abspath(build)
        self.name = name
        self.tmp = os.path.join(self.build, "e2e-tmp", name)
        shutil.rmtree(self.tmp, ignore_errors=True)
        os.makedirs(self.tmp)
        if platform == "windows":
            self.launcher = [shutil.which("wine") or "wine", os.path.join(self.build, "launcher.exe")]
            # The launcher's folder is searched first, so the bare name finds it.
            self.child = "testchild"
        else:
            self.launcher = [os.path.join(self.build, "launcher")]
            self.child = os.path.join(self.build, "testchild")

    def path(self, unix_path):
        """A file name as the child spells it (Wine shows / as drive Z:)."""
        if self.platform == "windows":
            return "Z:" + unix_path.replace("/", "\\")
        return unix_path

    def expand(self, text):
        return text.replace("{child}", self.child).replace("{tmp}", self.path(self.tmp))

    def command(self, arguments):
        return self.launcher + [self.expand(a) for a in arguments]

    def run(self, arguments, stdin=b"", env=None, cwd=None, timeout=60, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, **popen):
        environment = dict(os.environ)
        environment.update(env or {})
        started = time.monotonic()
        proc = subprocess.run(self.command(arguments), input=stdin, stdout=stdout,
                              stderr=stderr, env=environment, cwd=cwd,
                              timeout=timeout, **popen)
        return Result(proc.returncode, proc.stdout or b"", proc.stderr or b"",
                      time.monotonic() - started)


def split_marker(output):
    """The announced child's pid and what follows the marker line."""
    found = MARKER.match(output)
    expect(found, f"output does not begin with a PID marker line: {output[:80]!r}")
    return int(found.group(1)), output[found.end():]


def expect_announced_child(output, rest):
    """Marker first, then the child's own pid line, then exactly `rest`."""
    pid, after = split_marker(output)
    expect(after == b"pid=%d\n" % pid + rest,
           f"after the marker for {pid} expected pid line and {rest!r}, got {after!r}")


@dataclass
class Case:
    name: str
    arguments: list
    platforms: tuple = BOTH
    stdin: bytes = b""
    env: dict = field(default_factory=dict)
    status: Optional[int] = 1
    stdout: Optional[bytes] = None       # exact, when given
    stderr: Optional[bytes] = b""        # exact, when given
    check: Optional[Callable] = None     # check(result, ctx) for the rest
    run: Optional[Callable] = None       # run(ctx) for cases that drive the launcher themselves
    # Why the case cannot be run on an emulated machine (--emulated): it
    # needs a reaction time that software emulation cannot give.
    not_emulated: str = ""

    def execute(self, ctx):
        if self.run:
            self.run(ctx)
            return
        result = ctx.run(self.arguments, stdin=self.stdin, env=self.env)
        if self.status is not None:
            expect(result.status == self.status,
                   f"status {result.status}, expected {self.status}; stderr {result.stderr[:300]!r}")
        if self.stdout is not None:
            expect(result.stdout == self.stdout,
                   f"stdout {result.stdout[:300]!r}, expected {self.stdout!r}")
        if self.stderr is not None:
            expect(result.stderr == self.stderr,
                   f"stderr {result.stderr[:300]!r}, expected {self.stderr!r}")
        if self.check:
            self.check(result, ctx)


# ---------------------------------------------------------------- checks

BINARY_INPUT = bytes(range(256)) * 512 + b"\r\n\n\r\x1a\x00end"  # 128 KiB and more


def check_marker_then_hello(result, ctx):
    expect_announced_child(result.stdout, b"hello\n")


def check_marker_alone(result, ctx):
    pid, rest = split_marker(result.stdout)
    expect(rest == b"", f"nothing should follow the marker, got {rest!r}")


def check_announced_echo(result, ctx):
    expect_announced_child(result.stdout, BINARY_INPUT)


def check_cwd(result, ctx):
    cwd = os.path.realpath(ctx.tmp) if ctx.platform == "native" else ctx.tmp
    expect(result.stdout == b"cwd=" + ctx.path(cwd).encode() + b"\n",
           f"child saw {result.stdout!r}, launcher ran in {cwd}")


def run_in_scratch_folder(ctx):
    result = ctx.run(["{child} cwd"], cwd=ctx.tmp)
    expect(result.status == 1, f"status {result.status}")
    check_cwd(result, ctx)


def run_grandchild_outlives(ctx):
    # Output goes to a file: the grandchild is on the null device, so it
    # holds nothing the launcher's caller waits on.
    out_path = os.path.join(ctx.tmp, "out")
    with open(out_path, "wb") as out:
        result = ctx.run(["{child} spawn-sleeper 60"], stdout=out, stderr=subprocess.DEVNULL)
    output = open(out_path, "rb").read()
    expect(result.status == 1, f"status {result.status}")
    found = re.fullmatch(rb"grandchild=([0-9]+)\n", output)
    expect(found and int(found.group(1)) != 0, f"child output {output!r}")
    # The grandchild sleeps a minute; the launcher must not wait for it.
    expect(result.seconds < 30, f"launcher took {result.seconds:.1f}s, it waited for the grandchild")
    if ctx.platform == "native":
        grandchild = int(found.group(1))
        try:
            os.kill(grandchild, 0)
        except ProcessLookupError:
            raise Failure("the grandchild did not run on after the launcher ended")
        os.kill(grandchild, signal.SIGKILL)


def fill_pipe(write_end):
    """Fills a pipe to capacity; returns how many bytes it holds."""
    os.set_blocking(write_end, False)
    filled = 0
    for chunk in (4096, 1):
        try:
            while True:
                filled += os.write(write_end, b"x" * chunk)
        except BlockingIOError:
            pass
    os.set_blocking(write_end, True)
    return filled


def read_all(read_end):
    data = bytearray()
    while True:
        block = os.read(read_end, 65536)
        if not block:
            return bytes(data)
        data += block


def run_full_pipe_holds_child(ctx, nonblocking=False):
    # With standard output a full pipe, the marker write blocks, and the child
    # must not run (its file does not appear) until the reader drains the pipe.
    # A non-blocking pipe (as some parents leave it) must not lose the marker.
    ran = os.path.join(ctx.tmp, "ran")
    read_end, write_end = os.pipe()
    filled = fill_pipe(write_end)
    os.set_blocking(write_end, not nonblocking)
    proc = subprocess.Popen(ctx.command([":{child} touch {tmp}/ran out after"]),
                            stdout=write_end, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        time.sleep(3 if ctx.platform == "windows" else 1)
        expect(proc.poll() is None, "the launcher ended although its marker could not be written")
        expect(not os.path.exists(ran), "the child ran before its marker was written")
        output = read_all(read_end)
        status = proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(read_end)
    expect(status == 1, f"status {status}")
    expect(output[:filled] == b"x" * filled, "the bytes already in the pipe were disturbed")
    pid, rest = split_marker(output[filled:])
    expect(rest == b"after\n", f"after the marker expected the child's line, got {rest!r}")
    expect(os.path.exists(ran), "the child never ran")


# ---------------------------------------------------------------- POSIX only

def make_file(ctx, name, content, mode):
    path = os.path.join(ctx.tmp, name)
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, mode)
    return path


def run_not_created(ctx, name, content, mode):
    """A file the kernel will not execute: status 0, nothing written, no shell."""
    ran = os.path.join(ctx.tmp, "ran")
    path = make_file(ctx, name, content.replace(b"{ran}", ran.encode()), mode) if content is not None else ctx.tmp
    for prefix in ("", ":"):
        result = ctx.run([prefix + path + " x"])
        expect((result.status, result.stdout, result.stderr) == (0, b"", b""),
               f"{prefix}{name}: status {result.status}, stdout {result.stdout!r}, stderr {result.stderr!r}")
    expect(not os.path.exists(ran), "a shell ran the file")


def run_script_with_interpreter_line(ctx):
    path = make_file(ctx, "script", b'#!/bin/sh\necho "script $$ [$1] [$2]"\n', 0o755)
    result = ctx.run([":" + path + ' "a b" c'])
    expect(result.status == 1, f"status {result.status}")
    pid, rest = split_marker(result.stdout)
    expect(rest == b"script %d [a b] [c]\n" % pid, f"script printed {rest!r} after marker for {pid}")


def run_path_search(ctx):
    # An earlier PATH entry with a non-executable file of the same name is
    # passed over, as execvp does.
    os.makedirs(os.path.join(ctx.tmp, "first"))
    make_file(ctx, "first/testchild", b"not this one", 0o644)
    path = os.path.join(ctx.tmp, "first") + ":" + ctx.build
    result = ctx.run([":testchild pid out found"], env={"PATH": path})
    expect(result.status == 1, f"status {result.status}, stderr {result.stderr!r}")
    expect_announced_child(result.stdout, b"found\n")


def run_descriptors_inherited(ctx):
    # The child holds the launcher's 0, 1, 2 and every descriptor without
    # close-on-exec, and none of the launcher's own pipes.
    keep = os.open(os.devnull, os.O_RDONLY)
    try:
        for prefix in ("", ":"):
            result = ctx.run([prefix + "{child} fds"], pass_fds=(keep,))
            expect(result.status == 1, f"status {result.status}")
            output = result.stdout if prefix == "" else split_marker(result.stdout)[1]
            expect(output == b"fds=0,1,2,%d\n" % keep, f"{prefix}child holds {output!r}")
    finally:
        os.close(keep)


def launch_with(ctx, arguments, prepare, **popen):
    """Runs the launcher with `prepare` applied to it just before its exec."""
    return subprocess.run(ctx.command(arguments), preexec_fn=prepare, timeout=60, **popen)


def run_standard_output_closed(ctx):
    listing = os.path.join(ctx.tmp, "fds")
    proc = launch_with(ctx, [":{child} fds-file {tmp}/fds"], lambda: os.close(1),
                       stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    expect(proc.returncode == 1, f"status {proc.returncode}")
    expect(proc.stderr == b"", f"stderr {proc.stderr!r}")
    expect(open(listing, "rb").read() == b"fds=0,2\n", f"child holds {open(listing, 'rb').read()!r}")


def run_all_standard_closed(ctx):
    listing = os.path.join(ctx.tmp, "fds")

    def close_all():
        for fd in (0, 1, 2):
            os.close(fd)

    for prefix in ("", ":"):
        proc = launch_with(ctx, [prefix + "{child} fds-file {tmp}/fds"], close_all)
        expect(proc.returncode == 1, f"{prefix}: status {proc.returncode}")
        expect(open(listing, "rb").read() == b"fds=\n", f"child holds {open(listing, 'rb').read()!r}")


def run_no_reader(ctx):
    # Standard output is a pipe nobody reads any more: the marker write fails,
    # the launcher lives on, the child runs and the status is 1.
    ran = os.path.join(ctx.tmp, "ran")
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = launch_with(ctx, [":{child} touch {tmp}/ran"], None, stdout=write_end,
                           stderr=subprocess.PIPE, restore_signals=True)
    finally:
        os.close(write_end)
    expect(proc.returncode == 1, f"status {proc.returncode} (negative: killed by that signal)")
    expect(os.path.exists(ran), "the child did not run")


def run_signal_state_inherited(ctx):
    # Whatever the launcher does about SIGPIPE, the child starts with the
    # dispositions and mask the launcher was started with.
    def start_ignoring_and_blocking():
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_SETMASK, {signal.SIGUSR1})

    def start_plain():
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, set())

    expected = {start_plain: b"sigpipe=default sigint=default blocked=none\n",
                start_ignoring_and_blocking: b"sigpipe=ignore sigint=default blocked=%d\n" % signal.SIGUSR1}
    for prepare, line in expected.items():
        for prefix in ("", ":"):
            proc = launch_with(ctx, [prefix + "{child} sigs"], prepare, stdout=subprocess.PIPE,
                               restore_signals=False)
            output = proc.stdout if prefix == "" else split_marker(proc.stdout)[1]
            expect(output == line, f"{prefix}{prepare.__name__}: child saw {output!r}, expected {line!r}")


def run_stop_and_continue(ctx):
    ran = os.path.join(ctx.tmp, "ran")
    proc = subprocess.Popen(ctx.command([":{child} sleep 1.5 touch {tmp}/ran"]),
                            stdout=subprocess.PIPE)
    try:
        time.sleep(0.5)
        os.kill(proc.pid, signal.SIGSTOP)
        time.sleep(0.3)
        os.kill(proc.pid, signal.SIGCONT)
        status = proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    expect(status == 1, f"status {status}")
    expect(os.path.exists(ran), "the launcher ended before its child")
    split_marker(proc.stdout.read())


def run_interrupt_ends_both(ctx):
    # The child stays in the launcher's process group, so one interrupt to
    # the group (as a terminal sends it) ends both.
    proc = subprocess.Popen(ctx.command([":{child} pgid sleep 30"]), stdout=subprocess.PIPE,
                            start_new_session=True)
    try:
        pid, _ = split_marker(proc.stdout.readline())
        expect(proc.stdout.readline() == b"pgid=%d\n" % proc.pid, "the child left the launcher's group")
        os.killpg(proc.pid, signal.SIGINT)
        status = proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    expect(status == -signal.SIGINT, f"launcher status {status}")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if process_state(pid) in (None, "Z"):
            return
        time.sleep(0.05)
    raise Failure("the child survived the interrupt")


def run_under_strace(ctx):
    # A tracer on the launcher refuses the child's own tracing; the marker
    # must still come first.
    strace = shutil.which("strace")
    expect(strace, "strace is not installed")
    log = os.path.join(ctx.tmp, "strace.log")
    env = NO_LEAK_CHECK
    for _ in range(3):
        proc = subprocess.run([strace, "-f", "-o", log] + ctx.command([":{child} pid out hello"]),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, env=env)
        expect(proc.stderr == b"", f"stderr {proc.stderr[-300:]!r}")
        expect(proc.returncode == 1, f"status {proc.returncode}, stderr {proc.stderr[-300:]!r}")
        expect_announced_child(proc.stdout, b"hello\n")
    # Held before its exec, a child that cannot exec is only known after the
    # marker; it is still a failed start.
    proc = subprocess.run([strace, "-f", "-o", log] + ctx.command([":no-such-program-4711"]),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, env=env)
    expect(proc.returncode == 0, f"missing program under a tracer: status {proc.returncode}")


def run_long_command_text(ctx):
    words = [f"w{i:05d}" for i in range(16000)]  # about 100 kB of command text
    result = ctx.run(["{child} args " + " ".join(words)])
    expect(result.status == 1, f"status {result.status}")
    expected = b"arg=[args]\n" + b"".join(b"arg=[%s]\n" % w.encode() for w in words)
    expect(result.stdout == expected, f"{len(result.stdout)} bytes of arguments came back, expected {len(expected)}")


def drop_to_nobody():
    """subprocess options that run a command as nobody, with no extra groups."""
    if os.geteuid() != 0:
        raise Skipped("needs root to start commands as nobody")
    return dict(user="nobody", group=grp.getgrgid(pwd.getpwnam("nobody").pw_gid).gr_name,
                extra_groups=[])


def state_of(command, status, prepare=None, announced=False, **popen):
    proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                          preexec_fn=prepare, restore_signals=False, **popen)
    expect(proc.returncode == status, f"{command[:2]}: status {proc.returncode}, stderr {proc.stderr[-300:]!r}")
    expect(proc.stderr == b"", f"{command[:2]}: stderr {proc.stderr[-300:]!r}")
    return split_marker(proc.stdout)[1] if announced else proc.stdout


def expect_same_state(ctx, program, prepare=None, wrapper=(), launcher=None, **popen):
    """A direct start of `program state` and both launcher modes must see the
    same; `wrapper` is a command that runs before either of them."""
    wrapper = list(wrapper)
    launcher = launcher or ctx.launcher
    direct = state_of(wrapper + [program, "state"], 0, prepare, **popen)
    for prefix in ("", ":"):
        through = state_of(wrapper + launcher + [prefix + program + " state"], 1, prepare,
                           announced=prefix == ":", **popen)
        if through != direct:
            lines = [f"  direct {a!r}\n  {prefix or 'plain'}  {b!r}"
                     for a, b in zip(direct.splitlines(), through.splitlines()) if a != b]
            raise Failure(f"{program} {prefix or 'plain'}: the child saw another state:\n" +
                          "\n".join(lines or [f"  {len(direct)} vs {len(through)} bytes"]))
    return direct


def start_default():
    signal.pthread_sigmask(signal.SIG_SETMASK, set())


def start_ignoring_interrupts():
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGQUIT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_SETMASK, {signal.SIGUSR1})
    os.umask(0o077)


def start_blocking_everything():
    # As sigwait- and signalfd-style parents leave their children: SIGTRAP and
    # SIGCHLD are blocked too.
    signal.pthread_sigmask(signal.SIG_SETMASK, signal.valid_signals())


PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
PTRACE_SEIZE = 0x4206


def libc():
    library = ctypes.CDLL(None, use_errno=True)
    library.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    return library


def start_with_parent_death_signal_and_alarm():
    # As Go's Pdeathsig and a caller's alarm() leave a process they start.
    start_default()
    libc().prctl(PR_SET_PDEATHSIG, signal.SIGUSR2, 0, 0, 0)
    signal.setitimer(signal.ITIMER_REAL, 100, 7)


def run_state_matches_direct_start(ctx):
    # Traced to its exec, and held before it where a filter refuses ptrace.
    held = (ctx.child, "forbid-ptrace", "eperm", "exec")
    for prepare in (start_default, start_ignoring_interrupts, start_blocking_everything,
                    start_with_parent_death_signal_and_alarm):
        for wrapper in ((), held):
            state = expect_same_state(ctx, ctx.child, prepare, wrapper, env=NO_LEAK_CHECK)
            expect(b"TracerPid:\t0\n" in state, f"{prepare.__name__}: the child is traced: {state[:300]!r}")


def run_privileged_programs(ctx):
    # Copies of the test child that gain privileges at their exec, or cannot
    # be read, started by nobody: the launcher must not lose what a direct
    # start gives them. The build tree may be closed to nobody, so the copies,
    # and one of the launcher, go to a folder of their own that nobody reaches.
    nobody = drop_to_nobody()
    setcap = shutil.which("setcap") or "/usr/sbin/setcap"
    expect(os.path.exists(setcap), "setcap is not installed (libcap2-bin)")
    folder = tempfile.mkdtemp(prefix="launcher-e2e-")
    try:
        os.chmod(folder, 0o755)
        launcher = os.path.join(folder, os.path.basename(ctx.launcher[0]))
        shutil.copy(ctx.launcher[0], launcher)
        copies = {}
        for name, mode in (("setuid", 0o4755), ("setgid", 0o2755), ("caps", 0o755),
                           ("execonly", 0o711), ("setuid-execonly", 0o4711), ("plain", 0o755)):
            path = os.path.join(folder, name)
            shutil.copyfile(ctx.child, path)
            os.chown(path, 0, 0)
            os.chmod(path, mode)
            copies[name] = path
        subprocess.run([setcap, "cap_net_bind_service+ep", copies["caps"]], check=True)
        # Scripts whose interpreter gains the privileges: the kernel takes
        # them from the interpreter, not from the script.
        # An execute-only interpreter cannot be inspected by the launcher.
        for name in ("setuid", "caps", "setuid-execonly"):
            script = os.path.join(folder, name + "-script")
            with open(script, "w") as f:
                f.write(f"#!{copies[name]} interpreted-state\n")
            os.chmod(script, 0o755)
            copies[name + "-script"] = script
        states = {name: expect_same_state(ctx, path, launcher=[launcher], cwd=folder, **nobody)
                  for name, path in copies.items()}
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    # The reference itself must show the privilege, or the comparison proves nothing.
    if not re.search(rb"Uid:\t65534\t0\t", states["setuid"]):
        raise Skipped(f"{tempfile.gettempdir()} grants no set-user-ID privileges (mounted nosuid?)")
    expect(re.search(rb"Gid:\t65534\t0\t", states["setgid"]), f"setgid reference: {states['setgid'][:200]!r}")
    for name in ("setuid-script", "setuid-execonly", "setuid-execonly-script"):
        expect(re.search(rb"Uid:\t65534\t0\t", states[name]), f"{name}: set-user-ID reference lacks it")
    for name in ("caps", "caps-script"):
        expect(re.search(rb"CapEff:\t0*400\n", states[name]), f"{name}: file capability reference lacks it")
    expect(b"dumpable=0\n" in states["execonly"], "an execute-only program should not be dumpable")
    expect(b"dumpable=1\n" in states["plain"] and b"CapEff:\t0000000000000000\n" in states["plain"],
           "the unprivileged copy has privileges")


def run_ptrace_forbidden(ctx):
    # As under a service manager's system call filter: ptrace refused, or
    # fatal. The marker still comes first, and only for a program that runs.
    def no_core_files():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    for how in ("eperm", "kill"):
        forbid = [ctx.child, "forbid-ptrace", how, "exec"] + ctx.launcher
        proc = subprocess.run(forbid + [":" + ctx.child + " pid out hello"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60, preexec_fn=no_core_files,
                              env=NO_LEAK_CHECK)
        expect((proc.returncode, proc.stderr) == (1, b""),
               f"{how}: status {proc.returncode}, stderr {proc.stderr[-300:]!r}")
        expect_announced_child(proc.stdout, b"hello\n")
        # Held before its exec, a program that fails to start is only known
        # after the marker; it is still a failed start.
        proc = subprocess.run(forbid + [":no-such-program-4711"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60, preexec_fn=no_core_files,
                              env=NO_LEAK_CHECK)
        expect(proc.returncode == 0, f"{how}: missing program: status {proc.returncode}")
        check_marker_alone(Result(proc.returncode, proc.stdout, b"", 0), ctx)
        expect(not any(name.startswith("core") for name in os.listdir(ctx.tmp)), "a core file was left")


def run_signals_during_start(ctx, signals, flood=True):
    # Signals to the group while the child starts (a window resize, a child's
    # end, a SIGCONT that would discard a pending SIGSTOP) must neither hang
    # nor fail the start, nor get in the marker's way. Without a flood, one
    # signal goes at a random moment of the child's start.
    runs = 100 if flood else 300
    for run in range(runs):
        proc = subprocess.Popen(ctx.command([":{child} out started"]), stdout=subprocess.PIPE,
                                start_new_session=True, env=NO_LEAK_CHECK)
        stop = threading.Event()

        def send():
            if not flood:
                launcher_child(proc)
                time.sleep(random.uniform(0, 0.001))
            while not stop.is_set():
                for sig in signals:
                    try:
                        os.killpg(proc.pid, sig)
                    except ProcessLookupError:
                        return
                if not flood:
                    return

        sender = threading.Thread(target=send)
        sender.start()
        try:
            output, _ = proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise Failure(f"run {run} of {runs} hung under {signals}")
        finally:
            stop.set()
            sender.join()
        expect(proc.returncode == 1, f"run {run}: status {proc.returncode}")
        pid, rest = split_marker(output)
        expect(rest == b"started\n", f"run {run}: after the marker {rest!r}")


def run_one_free_descriptor(ctx):
    # Where a direct start works with a single free descriptor, so does the launcher.
    def one_free():
        resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))

    for prefix in ("", ":"):
        proc = launch_with(ctx, [prefix + "{child} out hello"], one_free, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        expect((proc.returncode, proc.stderr) == (1, b""),
               f"{prefix}: status {proc.returncode}, stderr {proc.stderr[-300:]!r}")
        output = split_marker(proc.stdout)[1] if prefix else proc.stdout
        expect(output == b"hello\n", f"{prefix}: child wrote {output!r}")


def run_huge_command_small_stack(ctx):
    # Far more words than the kernel would pass on, under a small stack
    # limit: a failed start, not a crash.
    def small_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (256 * 1024, 256 * 1024))

    text = "{child} args" + " a" * 25000
    for prefix in ("", ":"):
        proc = launch_with(ctx, [prefix + text], small_stack, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        expect((proc.returncode, proc.stdout, proc.stderr) == (0, b"", b""),
               f"{prefix}: status {proc.returncode} (negative: killed by that signal), "
               f"stdout {proc.stdout[:80]!r}, stderr {proc.stderr[-300:]!r}")


# ---------------------------------------------------------------- Linux start-up races

def children_of(pid):
    """The children of a single-threaded process, as /proc lists them."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        return []


def process_state(pid):
    """The state letter from /proc/<pid>/stat (T stopped, t traced, Z ended), or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def proc_file(pid, name):
    """/proc/<pid>/<name> as bytes, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None


def launcher_child(proc):
    """The launcher's child as soon as it exists, or None when the launcher
    ended first."""
    while proc.poll() is None:
        found = [pid for pid in children_of(proc.pid) if proc_file(pid, "comm") is not None]
        if found:
            return found[0]
    return None


def read_line(stream, timeout=20):
    ready, _, _ = select.select([stream], [], [], timeout)
    expect(ready, f"nothing arrived within {timeout}s")
    return stream.readline()


def signal_state(pid):
    """A process's state and the signal lines of /proc/<pid>/status."""
    status = proc_file(pid, "status") or b""
    lines = [line.decode() for line in status.splitlines()
             if line.split(b":")[0] in (b"State", b"TracerPid", b"SigPnd", b"ShdPnd", b"SigBlk")]
    return f"{pid}: " + ", ".join(" ".join(line.split()) for line in lines) if lines else f"{pid}: gone"


def end_launcher_and_program(proc, child):
    """Ends a launcher that is still running, and first its program, which
    is not reaped while the launcher lives: one left stopped would hold the
    pipe open."""
    if proc.poll() is None:
        if child:
            with contextlib.suppress(ProcessLookupError):
                os.kill(child, signal.SIGKILL)
        proc.kill()
    proc.communicate()


def left_behind(seconds=3):
    """Reaps what reached this process (a subreaper) and names what is still
    stopped, traced or alive after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        waiting = {}
        for pid in [pid for task in os.listdir("/proc/self/task") for pid in children_of_task(task)]:
            state = process_state(pid)
            if state in ("Z", None):
                try:
                    os.waitpid(pid, 0)
                except ChildProcessError:
                    pass
            else:
                waiting[pid] = {"T": "stopped", "t": "traced"}.get(state, "alive")
        if not waiting:
            return []
        if time.monotonic() > deadline:
            for pid in waiting:
                os.kill(pid, signal.SIGKILL)
            return [f"{pid} {what}" for pid, what in waiting.items()]
        time.sleep(0.01)


def children_of_task(task):
    try:
        with open(f"/proc/self/task/{task}/children") as f:
            return [int(c) for c in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        return []


def run_child_stopped_before_exec(ctx):
    # SIGSTOP to the child as soon as it exists, while it still shows the
    # launcher's command line (before its exec): the program ends up stopped
    # before it has run, as it would after a direct start, announced all the
    # same; SIGCONT lets it run. A run where the child was seen too late
    # counts for nothing.
    ran = os.path.join(ctx.tmp, "ran")
    stopped_in_time = 0
    for run in range(200):
        if stopped_in_time == 30:
            return
        if os.path.exists(ran):
            os.remove(ran)
        command = ctx.command([":{child} touch {tmp}/ran out started"])
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, bufsize=0)  # unbuffered: read_to_end reads the pipe
        child = None
        try:
            child = launcher_child(proc)
            if child is None:
                continue  # the launcher was done before this test could look
            seen = time.perf_counter()
            in_time = proc_file(child, "cmdline") == b"\0".join(c.encode() for c in command) + b"\0"
            try:
                os.kill(child, signal.SIGSTOP)
            except ProcessLookupError:
                in_time = False  # it ran and ended already
            # The exec, the program's loading and the launcher's last steps
            # take far longer than this; a test descheduled in between cannot tell.
            in_time = in_time and time.perf_counter() - seen < 0.0002
            expect(select.select([proc.stdout], [], [], 20)[0],
                   f"run {run}: no marker within 20s: launcher {signal_state(proc.pid)}; child {signal_state(child)}")
            pid, _ = split_marker(proc.stdout.readline())
            expect(pid == child, f"run {run}: {child} was stopped, the marker names {pid}")
            if in_time:
                stopped_in_time += 1
                time.sleep(0.2)
                # t: on a busy machine the launcher may not have let go yet.
                expect(process_state(child) in ("T", "t"), f"run {run}: the program is in state "
                                                           f"{process_state(child)}")
                expect(not os.path.exists(ran), f"run {run}: the stopped program ran")
            with contextlib.suppress(ProcessLookupError):
                os.kill(child, signal.SIGCONT)
            output = read_to_end(proc.stdout.fileno(), 20)
            expect(output is not None, f"run {run}: no end of output within 20s: launcher "
                                       f"{signal_state(proc.pid)}; program {signal_state(child)}")
            expect(proc.wait(timeout=20) == 1, f"run {run}: status {proc.returncode}")
        finally:
            end_launcher_and_program(proc, child)
        expect(output == b"started\n" and os.path.exists(ran), f"run {run}: the program did not run: {output!r}")
    raise Failure(f"only {stopped_in_time} of 200 children could be stopped before their exec")


SEIZING_READER = r"""
import ctypes, errno, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
print("ready", flush=True)
line = sys.stdin.buffer.readline()
pid = int(line.split(b"=")[1].split()[0])
deadline = time.monotonic() + 1
while True:
    seized = libc.ptrace(0x4206, pid, None, None)
    error = ctypes.get_errno() if seized != 0 else 0
    if seized == 0 or error != errno.EPERM or time.monotonic() > deadline:
        break
    time.sleep(0.0001)  # sleeping, so that the launcher gets its CPU back
print(seized, error, flush=True)
"""


def run_debugger_attaches_after_marker(ctx):
    # A debugger that attaches as soon as it reads the marker, at a higher
    # priority on the launcher's CPU so that it runs before the launcher's
    # next step. The launcher still holds the child in its exec stop for the
    # moment it takes to let go after the marker; from then on nothing holds
    # it, and the attach succeeds, well within the second given here.
    if os.geteuid() != 0:
        raise Skipped("needs root for a real-time reader")
    cpu = min(os.sched_getaffinity(0))

    def reader_setup():
        os.sched_setaffinity(0, {cpu})
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))

    for run in range(40):
        read_end, write_end = os.pipe()
        reader = subprocess.Popen([sys.executable, "-c", SEIZING_READER], stdin=read_end,
                                  stdout=subprocess.PIPE, preexec_fn=reader_setup)
        os.close(read_end)
        try:
            expect(read_line(reader.stdout) == b"ready\n", "the reader did not start")
            launcher = subprocess.Popen(ctx.command([":{child} out started"]), stdout=write_end,
                                        preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
            os.close(write_end)
            write_end = None
            seen = read_line(reader.stdout).split()
        finally:
            if write_end is not None:
                os.close(write_end)
            reader.kill()  # its tracee is let go with it
            reader.wait()
        status = launcher.wait(timeout=20)
        expect(seen[:2] == [b"0", b"0"], f"run {run}: PTRACE_SEIZE after the marker: {seen!r} (result, errno)")
        expect(status == 1, f"run {run}: status {status}")


def run_output_file_at_size_limit(ctx):
    # Standard output a file already at the caller's `ulimit -f`: the marker
    # is lost, but the launcher is not killed by SIGXFSZ and waits for its
    # child.
    out = make_file(ctx, "out", b"x" * 4096, 0o644)

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    with open(out, "ab") as output:
        proc = launch_with(ctx, [":{child} sleep 0.3 touch {tmp}/ran"], limit_file_size, stdout=output,
                           stderr=subprocess.PIPE)
    expect(proc.returncode == 1, f"status {proc.returncode} (negative: killed by that signal)")
    expect(os.path.exists(os.path.join(ctx.tmp, "ran")), "the launcher did not wait for its child")
    expect(os.path.getsize(out) == 4096, "the file grew past its limit")
    # Room for part of the marker only: none of it goes there, and the
    # program's own output finds the room a direct start would.
    small = make_file(ctx, "small", b"", 0o644)

    def limit_to_five_bytes():
        resource.setrlimit(resource.RLIMIT_FSIZE, (5, 5))

    with open(small, "ab") as output:
        proc = launch_with(ctx, [":{child} out ok"], limit_to_five_bytes, stdout=output, stderr=subprocess.PIPE)
    expect(proc.returncode == 1, f"status {proc.returncode}")
    with open(small, "rb") as f:
        expect(f.read() == b"ok\n", "the marker was cut short in the file")


def run_new_pid_namespace(ctx):
    # Children of an `unshare --pid` start a PID namespace of their own, whose
    # init is the first of them: the launcher holds its one child before its
    # exec, also where a filter refuses ptrace, and the marker still comes
    # first. The program is the namespace's pid 1.
    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or not unshare:
        raise Skipped("needs root and unshare")
    if subprocess.run([unshare, "--pid", "true"], capture_output=True).returncode != 0:
        raise Skipped("cannot create a PID namespace here")
    for wrapper in ((), (ctx.child, "forbid-ptrace", "eperm", "exec")):
        for text, status, rest in ((":{child} pid out hello", 1, b"pid=1\nhello\n"),
                                   (":no-such-program-4711", 0, b"")):
            proc = subprocess.run([unshare, "--pid", *wrapper] + ctx.command([text]), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=60, env=NO_LEAK_CHECK)
            expect((proc.returncode, proc.stderr) == (status, b""),
                   f"{wrapper[1:2]} {text}: status {proc.returncode}, stderr {proc.stderr[-300:]!r}")
            pid, after = split_marker(proc.stdout)
            expect(after == rest, f"{wrapper[1:2]} {text}: after the marker {after!r}")


def dynamically_linked(path):
    """True when the ELF file asks for a program interpreter (PT_INTERP): it
    needs shared libraries, and so descriptors and /proc (the sanitizer
    builds), to load."""
    import struct
    with open(path, "rb") as f:
        header = f.read(64)
        phoff, = struct.unpack_from("<Q", header, 32)
        phentsize, phnum = struct.unpack_from("<HH", header, 54)
        for index in range(phnum):
            f.seek(phoff + index * phentsize)
            if struct.unpack("<I", f.read(4))[0] == 3:
                return True
    return False


def run_launcher_ended_at_marker(ctx):
    # SIGTERM, SIGINT or SIGHUP to the launcher the moment its marker is
    # read: the launcher ends by it, and the program the marker names runs,
    # traced to its exec or held before it (a new PID namespace).
    if os.geteuid() != 0 or not shutil.which("unshare"):
        raise Skipped("needs root and unshare")
    ran = os.path.join(ctx.tmp, "ran")
    problems = []
    for wrapper in ([], ["unshare", "--pid"]):
        for attempt in range(15):
            sig = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)[attempt % 3]
            if os.path.exists(ran):
                os.remove(ran)
            # The program outlives the signal by far: a second, against the
            # moment this process takes from reading the marker to sending it.
            proc = subprocess.Popen(wrapper + ctx.command([":{child} touch {tmp}/ran sleep 1"]),
                                    stdout=subprocess.PIPE, restore_signals=True, env=NO_LEAK_CHECK)
            split_marker(read_line(proc.stdout))
            proc.send_signal(sig)
            status = proc.wait(timeout=20)
            deadline = time.monotonic() + 5
            while not os.path.exists(ran) and time.monotonic() < deadline:
                time.sleep(0.01)
            if status != -sig or not os.path.exists(ran):
                problems.append(f"{' '.join(wrapper) or 'traced'} run {attempt} ({sig.name}): status {status}, "
                                f"the program {'ran' if os.path.exists(ran) else 'never ran'}")
    expect(not problems, "\n  ".join(problems))


def run_new_pid_namespace_no_free_descriptor(ctx):
    # Held in a new PID namespace with not one descriptor free: the launcher
    # needs none. The program, which needs none either, is the launcher
    # itself, announcing a child of its own: two markers, status 1.
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("prlimit"):
        raise Skipped("needs root, unshare and prlimit")
    launcher = ctx.launcher[0]
    if dynamically_linked(launcher):
        raise Skipped("this build of the launcher needs descriptors to load its shared libraries")
    proc = subprocess.run(["unshare", "--pid", "prlimit", "--nofile=3:3", launcher, f":{launcher} :{launcher}"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60,
                          env=NO_LEAK_CHECK)
    expect((proc.returncode, proc.stderr) == (1, b""), f"status {proc.returncode}, stderr {proc.stderr[-300:]!r}")
    pid, rest = split_marker(proc.stdout)
    expect(MARKER.fullmatch(rest), f"the program did not run: after the marker {rest!r}")


def run_killed_while_marker_waits_on_shared_pipe(ctx):
    # Standard output is a pipe that another writer has filled: the launcher
    # waits to write its marker. SIGTERM, SIGINT and SIGKILL then end it at
    # once, and the child, which has not run, with it; this process, a
    # subreaper, finds nothing left.
    expect(libc().prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0, "cannot become a subreaper")
    ran = os.path.join(ctx.tmp, "ran")
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGKILL) * 3:
        read_end, write_end = os.pipe()
        fill_pipe(write_end)
        proc = subprocess.Popen(ctx.command([":{child} touch {tmp}/ran"]), stdout=write_end,
                                stderr=subprocess.DEVNULL, restore_signals=True)
        try:
            expect(launcher_child(proc), "the launcher ended before its child existed")
            time.sleep(0.1)  # far more than the launcher needs to reach its write
            proc.send_signal(sig)
            # At once: only the time the launcher takes to die, given a second here.
            proc.wait(timeout=1)
            expect(proc.returncode == -sig, f"{sig.name}: status {proc.returncode}")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(write_end)
        leftovers = left_behind()
        output = read_all(read_end)
        expect(not leftovers, f"{sig.name}: left behind: {leftovers}")
        expect(b"### PID" not in output and not os.path.exists(ran), f"{sig.name}: the program ran")


# ---------------------------------------------------------------- Linux announce mode under a hostile host
# One table: each disturbance of the start-up against each host. Whatever
# the host, announce mode must behave as a direct start of the same program
# would: the marker, then the program with its stops and signals, status 1;
# a program killed before it ran is a failed start or the announced one,
# never replaced; a launcher that dies takes the unstarted child with it, and
# nothing is ever left stopped or traced.

def user_process_count(uid):
    count = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            status = proc_file(entry, "status") or b""
            found = re.search(rb"\nUid:\t(\d+)", status)
            count += bool(found and int(found.group(1)) == uid)
    return count


@dataclass
class Host:
    """Where the launcher runs: a command in front of it, limits set before
    it starts, and whether it runs as nobody."""
    name: str
    wrapper: Callable = lambda ctx: []
    no_proc: bool = False
    limits: tuple = ()               # (resource, soft and hard value) pairs
    as_nobody: bool = False
    own_user: bool = False           # as a user id of its own, which no other process has
    needs_root: bool = False
    program_words: str = ""          # more for the program to do, before the usual
    expect_words: bytes = b""        # and what that prints
    namespace_init: bool = False     # the program is a PID namespace's init: only SIGSTOP stops it
    probe_dies: bool = False         # the launcher's first child dies asking to be traced


def forbidding_ptrace(how):
    return lambda ctx: [ctx.child, "forbid-ptrace", how, "exec"]


def without_proc(ctx):
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", 'umount -l /proc && exec "$@"', "sh"]


HOSTS = [
    Host("default"),
    # The signal queue of the user full from the start: no signal with data
    # can be queued for the child.
    Host("signal_queue_0", limits=((resource.RLIMIT_SIGPENDING, 0),), as_nobody=True),
    # Room for the launcher, its child and one process the program starts:
    # no more than a direct start takes.
    Host("process_limit", limits=((resource.RLIMIT_NPROC, 3),), own_user=True,
         program_words="spawn-sleeper 0 ", expect_words=b"grandchild="),
    Host("no_proc", wrapper=without_proc, needs_root=True, no_proc=True),
    Host("new_pid_namespace", wrapper=lambda ctx: ["unshare", "--pid"], needs_root=True, namespace_init=True),
    Host("new_pid_namespace_no_proc", wrapper=lambda ctx: without_proc(ctx) + ["unshare", "--pid"],
         needs_root=True, namespace_init=True, no_proc=True),
] + [Host("ptrace_" + how, wrapper=forbidding_ptrace(how), probe_dies=how == "kill")
     for how in ("eperm", "enosys", "eacces", "einval", "kill")]


class HostRun:
    """The launcher started on a host, in a process group of its own inside
    this test's session, so that stop signals act as they would on a shell's
    job."""

    def __init__(self, ctx, host, folder, name):
        self.ctx, self.host, self.folder = ctx, host, folder
        self.uid = 60000 + zlib.crc32(name.encode()) % 5000  # a user of the row's own
        self.ran = os.path.join(folder, "ran")
        self.text = f":{self.child} {host.program_words}touch {self.ran} out started"
        self.command = host.wrapper(ctx) + [self.launcher, self.text]

    @property
    def launcher(self):
        return os.path.join(self.folder, "bin", os.path.basename(self.ctx.launcher[0]))

    @property
    def child(self):
        return os.path.join(self.folder, "bin", "testchild")

    def start(self, stdout=subprocess.PIPE, text=None, path=None):
        """The launcher, started with `text` (else the usual command) and,
        when given, `path` for PATH."""
        if os.path.exists(self.ran):
            os.remove(self.ran)
        limits = self.host.limits

        def prepare():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            for which, value in limits:
                resource.setrlimit(which, (value, value))

        extra = drop_to_nobody() if self.host.as_nobody else {}
        if self.host.own_user:
            # Until what the last run started has ended, it counts against the limit.
            deadline = time.monotonic() + 5
            while user_process_count(self.uid) and time.monotonic() < deadline:
                time.sleep(0.01)
            extra = dict(user=self.uid, group=self.uid, extra_groups=[])
        command = self.command if text is None else self.command[:-1] + [text]
        env = NO_LEAK_CHECK if path is None else dict(NO_LEAK_CHECK, PATH=path)
        return subprocess.Popen(command, stdout=stdout, stderr=subprocess.PIPE, preexec_fn=prepare,
                                process_group=0, env=env, **extra)

    def find_child(self, proc):
        """The launcher's child, once the commands in front of the launcher
        have made way for it. Where the first child only asks to be traced
        and dies of it, the one that waits at its gate (on a futex) instead;
        None if it was let go before this could see it."""
        # By the file itself: a launcher in a mount namespace of its own (no
        # /proc) shows its path as that namespace sees it.
        launcher = os.stat(self.launcher)
        while proc.poll() is None:
            try:
                running = os.stat(f"/proc/{proc.pid}/exe")
            except OSError:
                continue
            if (running.st_dev, running.st_ino) != (launcher.st_dev, launcher.st_ino):
                continue
            for child in children_of(proc.pid):
                if not self.host.probe_dies or b"futex" in (proc_file(child, "wchan") or b""):
                    return child
        return None

    def finish(self, proc):
        output, errors = proc.communicate(timeout=20)
        expect(errors == b"", f"stderr {errors[-300:]!r}")
        return output

    def expect_started(self, output, what):
        pid, rest = split_marker(output)
        expected = self.host.expect_words
        if expected:
            found = re.match(re.escape(expected) + rb"(\d+)\n", rest)
            expect(found and int(found.group(1)) < 1 << 22, f"{what}: the program could not start a process: {rest!r}")
            rest = rest[found.end():]
        expect(rest == b"started\n", f"{what}: after the marker {rest!r}")
        expect(os.path.exists(self.ran), f"{what}: the program did not run")
        return pid


def disturb_nothing(run, ctx):
    for attempt in range(10):
        proc = run.start()
        output = run.finish(proc)
        expect(proc.returncode == 1, f"run {attempt}: status {proc.returncode}")
        run.expect_started(output, f"run {attempt}")


def read_line_from(read_end, timeout=20):
    line = bytearray()
    while not line.endswith(b"\n"):
        expect(select.select([read_end], [], [], timeout)[0], f"nothing arrived within {timeout}s")
        byte = os.read(read_end, 1)
        expect(byte, f"the output ended after {bytes(line)!r}")
        line += byte
    return bytes(line)


def disturb_with_stops(run, ctx):
    # Each stop signal, sent to the child before its program has run: the
    # program stays stopped before it has run, announced all the same, and
    # SIGCONT lets it run. Every other run has the launcher wait to write its
    # marker on a full pipe, so that the child sits at its exec stop or its
    # gate; in the others the launcher is frozen at a random moment of the
    # start, and the stop counts only if the marker was not out by then.
    stops = (signal.SIGSTOP, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU)
    if run.host.namespace_init:
        stops = (signal.SIGSTOP,)  # the kernel drops the others for an init without handlers
    rng = random.Random()
    in_time = {sig: 0 for sig in stops}
    for attempt in range(8 * len(stops)):
        sig = stops[attempt % len(stops)]
        full = attempt // len(stops) % 2 == 0
        read_end, write_end = os.pipe()
        filled = fill_pipe(write_end) if full else 0
        proc = run.start(stdout=write_end)
        os.close(write_end)
        what = f"run {attempt} ({sig.name}, {'full pipe' if full else 'frozen launcher'})"
        child = None
        try:
            child = run.find_child(proc)
            if child is None:
                continue
            if not full:
                time.sleep(rng.uniform(0, 0.0005))
                os.kill(proc.pid, signal.SIGSTOP)
                deadline = time.monotonic() + 5
                while process_state(proc.pid) not in ("T", "Z", None) and time.monotonic() < deadline:
                    time.sleep(0.0005)
            early = full or (not select.select([read_end], [], [], 0)[0] and process_state(proc.pid) == "T")
            try:
                os.kill(child, sig)
            except ProcessLookupError:
                early = False
            if not full:
                os.kill(proc.pid, signal.SIGCONT)
            while filled:
                filled -= len(os.read(read_end, min(filled, 65536)))
            pid, _ = split_marker(read_line_from(read_end))
            expect(pid == child, f"{what}: {child} was stopped, the marker names {pid}")
            if early:
                in_time[sig] += 1
                time.sleep(0.2)
                # t: on a busy machine the launcher may not have let go yet.
                expect(process_state(child) in ("T", "t"),
                       f"{what}: the program is in state {process_state(child)}, not stopped")
                expect(not os.path.exists(run.ran), f"{what}: the stopped program ran")
            try:
                os.kill(child, signal.SIGCONT)
            except ProcessLookupError:
                pass  # stopped too late: the program has run and ended already
            rest = read_to_end(read_end, 20)
            expect(rest is not None, f"{what}: no end of output within 20s: launcher {signal_state(proc.pid)}; "
                                     f"program {signal_state(child)}")
            expect(proc.wait(timeout=20) == 1, f"{what}: status {proc.returncode}")
            run.expect_started(b"### PID=%d ###\n" % pid + rest, what)
        finally:
            end_launcher_and_program(proc, child)
            os.close(read_end)
    expect(min(in_time.values()) >= 4, f"too few children could be stopped before they ran: {in_time}")


def disturb_with_continues(run, ctx):
    # A flood of SIGCONT to the group: the program never comes out before
    # its marker.
    for attempt in range(30):
        proc = run.start()
        stop = threading.Event()

        def flood():
            while not stop.is_set():
                try:
                    os.killpg(proc.pid, signal.SIGCONT)
                except ProcessLookupError:
                    return

        sender = threading.Thread(target=flood)
        sender.start()
        try:
            output = run.finish(proc)
        finally:
            stop.set()
            sender.join()
        expect(proc.returncode == 1, f"run {attempt}: status {proc.returncode}")
        run.expect_started(output, f"run {attempt}")


def disturb_by_killing_the_child(run, ctx):
    # A child killed while it starts is a failed start, or the marker names
    # it; it is never replaced by another.
    rng = random.Random()
    for attempt in range(40):
        proc = run.start()
        child = run.find_child(proc)
        if child:
            time.sleep(rng.uniform(0, 0.002))
            try:
                os.kill(child, signal.SIGKILL)
            except ProcessLookupError:
                pass
        output = run.finish(proc)
        if proc.returncode == 0:
            expect(output == b"", f"run {attempt}: a failed start wrote {output!r}")
        else:
            expect(proc.returncode == 1, f"run {attempt}: status {proc.returncode}")
            pid, _ = split_marker(output)
            expect(child is None or pid == child, f"run {attempt}: {child} was killed, the marker names {pid}")


def disturb_by_killing_the_launcher(run, ctx):
    # SIGTERM, SIGINT (Ctrl+C to the group) and SIGKILL at random moments:
    # this process, a subreaper, gets whatever is left, and nothing may be
    # stopped or traced; a child that was not announced never runs.
    expect(libc().prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0, "cannot become a subreaper")
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    problems = []
    for attempt in range(90):
        sig = (signal.SIGTERM, signal.SIGINT, signal.SIGKILL)[attempt % 3]
        proc = run.start()
        time.sleep(rng.uniform(0, 0.004))
        proc.send_signal(sig)
        output, _ = proc.communicate(timeout=20)
        problems += [f"run {attempt} ({sig.name}): {what}" for what in left_behind()]
        if not output and os.path.exists(run.ran):
            problems.append(f"run {attempt} ({sig.name}): the program ran with no marker")
    expect(not problems, f"seed {seed}:\n  " + "\n  ".join(problems))


def disturb_by_ending_after_marker(run, ctx):
    # SIGTERM or SIGINT to the launcher, over and over from the moment its
    # marker is out, while the child searches a long PATH for its program:
    # the launcher ends by that signal once it has let the child go, and the
    # program, found where a direct start finds it, runs all the same. The
    # program first sleeps, so that the launcher is still there for the
    # signal where its marker comes only after the exec. Each search fails
    # 8,000 execs; an emulated machine takes some 30 seconds for that, so
    # there the PATH is shorter and the runs are fewer, still a search that
    # lasts longer than the flood takes to start.
    misses = 1000 if ctx.emulated else 8000
    search_path = ":".join(["/nonexistent"] * misses + [os.path.dirname(run.child),
                                                        os.environ.get("PATH", "/usr/bin:/bin")])
    text = run.text.replace(run.child, os.path.basename(run.child) + " sleep 0.2", 1)
    for attempt in range(4 if ctx.emulated else 20):
        sig = (signal.SIGTERM, signal.SIGINT)[attempt % 2]
        what = f"run {attempt} ({sig.name})"
        proc = run.start(text=text, path=search_path)
        try:
            marker = read_line_from(proc.stdout.fileno())
            while proc.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    proc.send_signal(sig)
            output, _ = proc.communicate(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        expect(proc.returncode == -sig, f"{what}: status {proc.returncode}")
        run.expect_started(marker + output, what)


DISTURBANCES = {
    "undisturbed": disturb_nothing,
    "stops": disturb_with_stops,
    "continue_flood": disturb_with_continues,
    "child_killed": disturb_by_killing_the_child,
    "launcher_killed": disturb_by_killing_the_launcher,
    "ended_after_marker": disturb_by_ending_after_marker,
}


def run_on_host(ctx, host, disturb):
    if host.needs_root or host.as_nobody or host.own_user:
        if os.geteuid() != 0:
            raise Skipped("needs root")
    for tool in ("unshare",):
        if tool in host.wrapper(ctx) and not shutil.which(tool):
            raise Skipped(f"{tool} is not installed")
    if host.no_proc and dynamically_linked(ctx.launcher[0]):
        # The sanitizers read their options, and check for leaks, through /proc.
        raise Skipped("this build of the launcher needs /proc for its sanitizer runtime")
    # Copies of the launcher and the child in a folder that nobody reaches
    # too, where the program leaves its mark.
    folder = tempfile.mkdtemp(prefix="launcher-e2e-host-")
    try:
        os.chmod(folder, 0o777)
        os.mkdir(os.path.join(folder, "bin"), 0o755)
        for source in (ctx.launcher[0], ctx.child):
            shutil.copy(source, os.path.join(folder, "bin"))
        disturb(HostRun(ctx, host, folder, ctx.name), ctx)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


HOSTILE_HOST_CASES = [
    Case(f"hostile_{host.name}_{name}", [], NATIVE,
         run=lambda ctx, host=host, disturb=disturb: run_on_host(ctx, host, disturb))
    for host in HOSTS for name, disturb in DISTURBANCES.items()
]


# ---------------------------------------------------------------- text

# Accented letters, Greek, CJK, an emoji (a surrogate pair in UTF-16), and the
# fullwidth quotation mark and vertical line, which a lossy code page would
# turn into a real quote and a real pipe.
UNICODE_TEXT = "héllo Ωμέγα 日本 😀 ＂a b＂ ｜ end"
UTF8_LOCALE = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


def expect_child_line(result, prefix, line):
    expect(result.status == 1, f"{prefix or 'plain'}: status {result.status}, stderr {result.stderr[:300]!r}")
    output = split_marker(result.stdout)[1] if prefix else result.stdout
    expect(output == line, f"{prefix or 'plain'}: child saw {output!r}, expected {line!r}")


def run_unicode_command_text(ctx):
    command = "{child} wcmdline " + UNICODE_TEXT
    for prefix in ("", ":"):
        result = ctx.run([prefix + command], env=UTF8_LOCALE)
        expect_child_line(result, prefix, b"cmdline=" + ctx.expand(command).encode() + b"\n")


def run_unicode_current_folder(ctx):
    folder = os.path.join(ctx.tmp, "dír-Ωμέγα-日本-😀")
    os.makedirs(folder)
    for prefix in ("", ":"):
        result = ctx.run([prefix + "{child} wcwd"], env=UTF8_LOCALE, cwd=folder)
        expect_child_line(result, prefix, b"cwd=" + ctx.path(folder).encode() + b"\n")


def run_unicode_environment_value(ctx):
    for prefix in ("", ":"):
        result = ctx.run([prefix + "{child} wenv LAUNCHER_E2E_VALUE"],
                         env=dict(UTF8_LOCALE, LAUNCHER_E2E_VALUE=UNICODE_TEXT))
        expect_child_line(result, prefix, b"LAUNCHER_E2E_VALUE=" + UNICODE_TEXT.encode() + b"\n")


def run_batch_file_goes_through_cmd(ctx):
    # Windows runs a batch program through cmd.exe, which reads & | < > ^ and
    # %VAR% in the command text. The launcher passes the text on as given;
    # callers must quote untrusted values for cmd.exe themselves.
    make_file(ctx, "t.bat", b"@echo off\r\necho arg=[%1]\r\n", 0o644)
    result = ctx.run([":{tmp}\\t.bat a&echo INJECTED"])
    pid, rest = split_marker(result.stdout)
    expect(rest.replace(b"\r\n", b"\n") == b"arg=[a]\nINJECTED\n", f"cmd.exe printed {rest!r}")


# Bytes that are no UTF-8 at all: the launcher never decodes the text.
INVALID_UTF8 = "caf\udce9 \udcff\udcfe\udc80 \udcc3"


METACHARACTER_TEXT = "$HOME ; touch {tmp}/ran | cat > {tmp}/out && `id` $(id) * ~ 'q' <in"


def check_metacharacters(result, ctx):
    words = ctx.expand(METACHARACTER_TEXT).split(" ")
    expected = b"arg=[args]\n" + b"".join(b"arg=[%s]\n" % w.encode() for w in words)
    expect(result.stdout == expected, f"child saw {result.stdout!r}")
    expect(not os.listdir(ctx.tmp), f"a shell ran: {os.listdir(ctx.tmp)}")


CASES = [
    Case("no_argument", [], status=1, stdout=b""),
    Case("missing_program", ["no-such-program-4711 x"], status=0, stdout=b""),
    Case("missing_program_announced", [":no-such-program-4711 x"], status=0, stdout=b""),
    Case("lone_colon_is_empty_command", [":"], status=0, stdout=b""),
    Case("empty_argument", [""], status=0, stdout=b""),
    Case("double_colon_keeps_one", ["::{child} pid"], status=0, stdout=b""),
    Case("announced_marker_first", [":{child} pid out hello"], check=check_marker_then_hello),
    Case("announced_child_status_not_passed_on", [":{child} exit 7"], check=check_marker_alone),
    Case("announced_child_failure_status", [":{child} exit 1"], check=check_marker_alone),
    Case("plain_writes_nothing_itself", ["{child} out hello exit 5"], stdout=b"hello\n"),
    # The program name runs to the first space, so here it is empty.
    Case("leading_space_is_not_announce", [" :{child} pid"], status=0, stdout=b""),
    Case("later_arguments_ignored", ["{child} args", "readme.txt"], stdout=b"arg=[args]\n"),
    Case("quoted_words_and_quotes", ['{child} args "a b" c\\"d'],
         stdout=b'arg=[args]\narg=[a b]\narg=[c"d]\n'),
    Case("stdin_reaches_child", ["{child} echo"], stdin=BINARY_INPUT, stdout=BINARY_INPUT),
    Case("stdin_reaches_announced_child", [":{child} pid echo"], stdin=BINARY_INPUT,
         check=check_announced_echo),
    Case("stderr_reaches_child", ["{child} err oops out fine"], stdout=b"fine\n",
         stderr=b"oops\n"),
    Case("environment_reaches_child", ["{child} env LAUNCHER_E2E_VALUE"],
         env={"LAUNCHER_E2E_VALUE": "forty two"}, stdout=b"LAUNCHER_E2E_VALUE=forty two\n"),
    Case("current_directory_reaches_child", [], run=run_in_scratch_folder),
    Case("grandchild_runs_on", [], run=run_grandchild_outlives),
    Case("full_pipe_holds_child", [], run=run_full_pipe_holds_child),
    Case("unicode_command_text", [], WINDOWS, run=run_unicode_command_text),
    Case("unicode_current_folder", [], WINDOWS, run=run_unicode_current_folder),
    Case("unicode_environment_value", [], WINDOWS, run=run_unicode_environment_value),
    Case("batch_file_goes_through_cmd", [], WINDOWS, run=run_batch_file_goes_through_cmd),
    Case("invalid_utf8_passes_unchanged", ["{child} args " + INVALID_UTF8], NATIVE,
         stdout=b"arg=[args]\narg=[caf\xe9]\narg=[\xff\xfe\x80]\narg=[\xc3]\n"),
    # POSIX: the launcher does for itself what Windows does for it.
    Case("not_executable", [], NATIVE,
         run=lambda ctx: run_not_created(ctx, "plain", b"touch {ran}\n", 0o644)),
    Case("directory_is_not_a_program", [], NATIVE,
         run=lambda ctx: run_not_created(ctx, "folder", None, 0)),
    Case("empty_executable", [], NATIVE,
         run=lambda ctx: run_not_created(ctx, "empty", b"", 0o755)),
    Case("script_without_interpreter_line", [], NATIVE,
         run=lambda ctx: run_not_created(ctx, "script", b"touch {ran}\n", 0o755)),
    Case("script_with_interpreter_line", [], NATIVE, run=run_script_with_interpreter_line),
    Case("program_searched_on_path", [], NATIVE, run=run_path_search),
    Case("descriptors_inherited", [], NATIVE, run=run_descriptors_inherited),
    Case("standard_output_closed", [], NATIVE, run=run_standard_output_closed),
    Case("all_standard_descriptors_closed", [], NATIVE, run=run_all_standard_closed),
    Case("output_without_reader", [], NATIVE, run=run_no_reader),
    Case("signal_state_inherited", [], NATIVE, run=run_signal_state_inherited),
    Case("stop_and_continue", [], NATIVE, run=run_stop_and_continue),
    Case("interrupt_ends_both", [], NATIVE, run=run_interrupt_ends_both),
    Case("under_strace", [], NATIVE, run=run_under_strace),
    Case("long_command_text", [], NATIVE, run=run_long_command_text),
    Case("full_nonblocking_pipe_holds_child", [], NATIVE,
         run=lambda ctx: run_full_pipe_holds_child(ctx, nonblocking=True)),
    Case("state_matches_direct_start", [], NATIVE, run=run_state_matches_direct_start),
    Case("privileged_programs_keep_privileges", [], NATIVE, run=run_privileged_programs),
    Case("ptrace_forbidden", [], NATIVE, run=run_ptrace_forbidden),
    Case("signal_flood_during_start", [], NATIVE,
         run=lambda ctx: run_signals_during_start(ctx, (signal.SIGWINCH, signal.SIGCHLD, signal.SIGURG))),
    Case("continue_flood_during_start", [], NATIVE,
         run=lambda ctx: run_signals_during_start(ctx, (signal.SIGCONT,))),
    Case("one_continue_during_start", [], NATIVE,
         run=lambda ctx: run_signals_during_start(ctx, (signal.SIGCONT,), flood=False)),
    Case("child_stopped_before_exec", [], NATIVE, run=run_child_stopped_before_exec,
         not_emulated="it stops the child within 0.2 ms of its creation, before its exec"),
    Case("debugger_attaches_after_marker", [], NATIVE, run=run_debugger_attaches_after_marker),
    Case("output_file_at_size_limit", [], NATIVE, run=run_output_file_at_size_limit),
    Case("new_pid_namespace", [], NATIVE, run=run_new_pid_namespace),
    Case("one_free_descriptor", [], NATIVE, run=run_one_free_descriptor),
    Case("huge_command_small_stack", [], NATIVE, run=run_huge_command_small_stack),
    Case("new_pid_namespace_no_free_descriptor", [], NATIVE, run=run_new_pid_namespace_no_free_descriptor),
    Case("launcher_ended_at_marker", [], NATIVE, run=run_launcher_ended_at_marker),
    Case("killed_while_marker_waits_on_shared_pipe", [], NATIVE, run=run_killed_while_marker_waits_on_shared_pipe),
    *HOSTILE_HOST_CASES,
    Case("shell_metacharacters_are_plain", ["{child} args " + METACHARACTER_TEXT], NATIVE,
         check=check_metacharacters),
]


# ---------------------------------------------------------------- Windows: a Windows caller
# Cases that need a caller that only a Windows program can be
# (tests/child/testcaller.cpp): one that passes any UTF-16 text, starts the
# launcher without a console or with a hidden one, kills it, or hands it a
# non-blocking pipe. The caller runs the launcher from the build folder, and
# the launcher finds the test child in its own folder.

def utf16_hex(text):
    """UTF-16 code units, four hex digits each, unpaired surrogates included."""
    data = text.encode("utf-16-le", "surrogatepass")
    return "".join("%04x" % int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2))


def caller(ctx, how, command_line, *more):
    # The command line goes in a file: at the lengths tested here it would
    # not fit on the caller's own command line.
    path = os.path.join(ctx.tmp, "command-line")
    with open(path, "wb") as f:
        f.write(command_line.encode("utf-16-le", "surrogatepass"))
    return [ctx.launcher[0], os.path.join(ctx.build, "testcaller.exe"), how, ctx.path(path)] + list(more)


def launcher_with(argument):
    """The launcher's command line with `argument` as its one argument."""
    return f'launcher.exe "{argument}"'


def run_caller(ctx, how, command_line, *more, timeout=120, stderr=subprocess.PIPE):
    return subprocess.run(caller(ctx, how, command_line, *more), stdout=subprocess.PIPE,
                          stderr=stderr, timeout=timeout, env=dict(os.environ, **UTF8_LOCALE))


def first_difference(seen, expected):
    at = next((i for i, (a, b) in enumerate(zip(seen, expected)) if a != b), min(len(seen), len(expected)))
    return f"{len(seen)} and {len(expected)} bytes, first difference at {at}: {seen[at:at + 40]!r}"


# 21,900 CJK characters are 65,700 bytes in UTF-8, more than a 16-bit byte
# count holds; the surrogates are unpaired (a lone high one, a lone low one,
# a high one right before the closing quote), which no UTF-8 can carry.
LONG_CJK_TEXT = "日" * 21900
UNPAIRED_SURROGATES = "a\ud800b \udc00 z\udbff"


def run_wide_text_reaches_child(ctx, text):
    command = "testchild wcmdline-hex " + text
    expected = b"cmdline=" + utf16_hex(command).encode() + b"\n"
    for prefix in ("", ":"):
        proc = run_caller(ctx, "plain", launcher_with(prefix + command))
        expect(proc.returncode == 1, f"{prefix or 'plain'}: status {proc.returncode}, stderr {proc.stderr[:300]!r}")
        output = split_marker(proc.stdout)[1] if prefix else proc.stdout
        expect(output == expected,
               f"{prefix or 'plain'}: the child's command line differs: {first_difference(output, expected)}")


def run_console_as_after_direct_start(ctx):
    # A caller without a console (DETACHED_PROCESS, as a service or a GUI
    # program starts it) gets a child without one; a hidden console
    # (CREATE_NO_WINDOW) is still a console, and the child shares it.
    for how, expected in (("detached", b"console=no\n"), ("no-window", b"console=yes\n")):
        direct = run_caller(ctx, how, "testchild console")
        expect(direct.stdout == expected, f"{how}: a direct start gives {direct.stdout!r}, not {expected!r}")
        for prefix in ("", ":"):
            proc = run_caller(ctx, how, launcher_with(prefix + "testchild console"))
            expect(proc.returncode == 1, f"{how} {prefix or 'plain'}: status {proc.returncode}")
            output = split_marker(proc.stdout)[1] if prefix else proc.stdout
            expect(output == expected, f"{how} {prefix or 'plain'}: the child saw {output!r}, "
                                       f"a direct start {expected!r}")


def read_to_end(read_end, seconds):
    """Everything up to the pipe's end, or None when the end does not come in time."""
    data = bytearray()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], 0.2)
        if ready:
            block = os.read(read_end, 65536)
            if not block:
                return bytes(data)
            data += block
    return None


def run_killed_while_marker_blocks(ctx):
    # The caller gives up while the marker write blocks on a full pipe and
    # ends the launcher. The child never ran and must not be left suspended:
    # it would hold the pipe open, and the reader would never see its end.
    ran = os.path.join(ctx.tmp, "ran")
    read_end, write_end = os.pipe()
    filled = fill_pipe(write_end)
    proc = subprocess.Popen(caller(ctx, "kill", launcher_with(":testchild touch " + ctx.path(ran))),
                            stdout=write_end, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        status = proc.wait(timeout=60)
        expect(status != 3, "the launcher ended by itself although its marker could not be written")
        expect(status == 0, f"caller status {status}")
        output = read_to_end(read_end, 30)
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(read_end)
    expect(output is not None, "the pipe never reached its end: the child was left behind, holding it")
    expect(output == b"x" * filled, f"after the filler came {output[filled:filled + 80]!r}")
    expect(not os.path.exists(ran), "the child ran although its launcher was killed before the marker")


def run_announced_child_outlives_killed_launcher(ctx):
    # Once the marker is out, the job that guarded the suspended child no
    # longer ends it: killed then, the launcher leaves its child running, as
    # a direct start would.
    ran = os.path.join(ctx.tmp, "ran")
    proc = run_caller(ctx, "kill", launcher_with(":testchild sleep 4 touch " + ctx.path(ran)))
    expect(proc.returncode == 0, f"caller status {proc.returncode} (3: the launcher had ended by itself)")
    split_marker(proc.stdout)
    deadline = time.monotonic() + 30
    while not os.path.exists(ran) and time.monotonic() < deadline:
        time.sleep(0.2)
    expect(os.path.exists(ran), "the child did not outlive its killed launcher")


def run_full_nowait_pipe(ctx):
    # A full PIPE_NOWAIT pipe takes nothing and reports success: the launcher
    # must try again, the child still suspended, until the caller reads.
    ran = os.path.join(ctx.tmp, "ran")
    proc = run_caller(ctx, "nowait-full", launcher_with(":testchild touch " + ctx.path(ran) + " out after"),
                      ctx.path(ran))
    expect(proc.returncode == 1, f"status {proc.returncode}, stderr {proc.stderr[:300]!r}")
    lines = proc.stdout.split(b"\n", 2)
    expect(len(lines) == 3, f"caller printed {proc.stdout[:200]!r}")
    expect(lines[0] == b"waiting=1 ran=0",
           f"{lines[0]!r}: the launcher ended, or the child ran, before its marker was out")
    expect(lines[1] == b"filler=intact", "the bytes already in the pipe were disturbed")
    pid, rest = split_marker(lines[2])
    expect(rest == b"after\n", f"after the marker expected the child's line, got {rest!r}")


def end_half_created_processes(ctx, when, ran):
    """Ends what Wine left of the children it was creating, which no Windows
    program can see, so that the host keeps nothing, and says how many."""
    text = ctx.path(ran).encode()
    left = [int(entry) for entry in os.listdir("/proc")
            if entry.isdigit() and text in (proc_file(entry, "cmdline") or b"")]
    for pid in left:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    if left:
        print(f"{when}: {len(left)} children that Wine was creating still there after the caller, ended")


def run_launcher_killed_repeatedly(ctx, when, runs):
    # The caller kills the launcher at one moment of the start, again and
    # again, and counts what became of each child: whatever the moment, none
    # may be left suspended, holding the caller's pipe open.
    ran = os.path.join(ctx.tmp, "ran")
    # Wine can leave behind, for good, the Unix side of a process it was
    # creating for a launcher killed in that moment (the README's known
    # limits). That side keeps the Unix standard error it inherited, for
    # Wine's own messages: the caller's errors go to a file, since a pipe
    # would never reach its end.
    with open(os.path.join(ctx.tmp, "caller-errors"), "w+b") as errors_file:
        try:
            proc = run_caller(ctx, when, launcher_with(":testchild touch " + ctx.path(ran)), ctx.path(ran),
                              str(runs), timeout=100, stderr=errors_file)
        except subprocess.TimeoutExpired:
            proc = None
        errors_file.seek(0)
        errors = errors_file.read().decode(errors="replace")
    end_half_created_processes(ctx, when, ran)
    expect(proc is not None, f"the caller ran out of time: {errors}")
    expect(proc.returncode == 0, f"caller status {proc.returncode}, stderr {errors[:300]!r}")
    found = re.fullmatch(rb"run=(\d+) ended=(\d+) suspended=(\d+) held=(\d+)\n", proc.stdout)
    expect(found, f"caller printed {proc.stdout!r}")
    ran_count, ended, suspended, held = (int(n) for n in found.groups())
    print(f"{when}: {runs} runs, run {ran_count}, ended without running {ended}, left suspended {suspended}")
    print(errors, end="")
    expect(suspended == 0, f"{suspended} children left suspended: {errors}")
    expect(held == 0, f"{held} times the caller's pipe did not reach its end")
    expect(ran_count + ended == runs, f"{ran_count} + {ended} children of {runs} runs")


def run_presentation_as_after_direct_start(ctx):
    # The caller's request for the window and console (hidden, placed,
    # sized, coloured, titled) reaches the child as after a direct start,
    # and so does the lack of one; the C runtime's table does not.
    for how in ("plain", "presented"):
        direct = run_caller(ctx, how, "testchild startup")
        expect(direct.returncode == 0 and direct.stdout.startswith(b"flags="),
               f"{how}: a direct start gives status {direct.returncode}, {direct.stdout!r}")
        for prefix in ("", ":"):
            proc = run_caller(ctx, how, launcher_with(prefix + "testchild startup"))
            expect(proc.returncode == 1, f"{how} {prefix or 'plain'}: status {proc.returncode}")
            output = split_marker(proc.stdout)[1] if prefix else proc.stdout
            expect(output == direct.stdout, f"{how} {prefix or 'plain'}: the child saw {output!r}, "
                                            f"a direct start {direct.stdout!r}")
        if how == "presented":
            expect(direct.stdout.startswith(b"flags=0x1f show=0 position=11,22 "),
                   f"the caller's request is not what the test expects: {direct.stdout!r}")


WINDOWS_CALLER_CASES = [
    Case("wide_long_cjk_text", [], WINDOWS, run=lambda ctx: run_wide_text_reaches_child(ctx, LONG_CJK_TEXT)),
    Case("wide_unpaired_surrogates", [], WINDOWS,
         run=lambda ctx: run_wide_text_reaches_child(ctx, UNPAIRED_SURROGATES)),
    Case("console_as_after_direct_start", [], WINDOWS, run=run_console_as_after_direct_start),
    Case("killed_while_marker_blocks_leaves_no_child", [], WINDOWS, run=run_killed_while_marker_blocks),
    Case("announced_child_outlives_killed_launcher", [], WINDOWS, run=run_announced_child_outlives_killed_launcher),
    Case("full_nowait_pipe_marker_whole_and_first", [], WINDOWS, run=run_full_nowait_pipe),
    Case("launcher_killed_as_child_appears", [], WINDOWS,
         run=lambda ctx: run_launcher_killed_repeatedly(ctx, "kill-at-child", 8)),
    Case("launcher_killed_after_marker", [], WINDOWS,
         run=lambda ctx: run_launcher_killed_repeatedly(ctx, "kill-at-marker", 15)),
    Case("launcher_killed_at_random", [], WINDOWS,
         run=lambda ctx: run_launcher_killed_repeatedly(ctx, "kill-at-random", 8)),
    Case("hidden_window_reaches_child", [], WINDOWS, run=run_presentation_as_after_direct_start),
]
CASES += WINDOWS_CALLER_CASES


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", choices=BOTH, required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--case")
    parser.add_argument("--emulated", action="store_true", help="the machine is emulated in software")
    options = parser.parse_args()
    cases = [c for c in CASES if options.platform in c.platforms]
    if options.list:
        print(";".join(c.name for c in cases))
        return 0
    case = next((c for c in cases if c.name == options.case), None)
    if case is None:
        print(f"no case {options.case!r} for {options.platform}", file=sys.stderr)
        return 2
    if options.emulated and case.not_emulated:
        print(f"skipped {case.name}: not run under emulation: {case.not_emulated}")
        return SKIP_STATUS
    try:
        case.execute(Context(options.platform, options.build, case.name, options.emulated))
    except Failure as failure:
        print(f"FAIL {case.name}: {failure}", file=sys.stderr)
        return 1
    except Skipped as reason:
        print(f"skipped {case.name}: {reason}")
        return SKIP_STATUS
    print(f"ok {case.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
