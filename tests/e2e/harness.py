"""The row model of the end-to-end table: what a case is (Case), what it
runs against (Context), how it fails (Failure) or cannot run here (Skipped),
the two modes a case can be a row of each (in_both_modes), and the marker.

The helpers the cases share are by concern, beside this file:

    host.py          building a row's host first (another user, a limit, a
                     namespace, a filter), and whether this machine can
    kernel.py        the system calls the rows make through ctypes, and their numbers
    procfs.py        where a process stands, as /proc shows it
    leftovers.py     what a run leaves behind, and ending it
    pipes.py         pipes and files, reading with a bound, floods of signals
    tracer.py        holding the launcher at a system call or an instruction
    direct_start.py  what a child sees through the launcher against a direct start

The cases themselves are in cases_*.py, each file opening with its table;
e2e.py gathers them and runs one. A case file takes its helpers from these
modules, never from another case file.
"""
import os
import re
import shutil
import subprocess
import time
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

    def __init__(self, platform, build, name, emulated=False, user_emulated=False):
        self.platform = platform
        self.emulated = emulated  # the machine is emulated in software, and far slower
        # The programs run under qemu-user (no ptrace, no system call filter,
        # no clone(CLONE_VM) without thread flags): the launcher holds its
        # child at its gate in announce mode, and a failed exec is known only
        # after the marker.
        self.user_emulated = user_emulated
        self.build = os.path.abspath(build)
        self.name = name
        self.tmp = os.path.join(self.build, "e2e-tmp", name)
        shutil.rmtree(self.tmp, ignore_errors=True)
        os.makedirs(self.tmp)
        if platform == "windows":
            self.launcher = [shutil.which("wine") or "wine", os.path.join(self.build, "launcher.exe")]
            # The held sibling, built from the same sources.
            self.held_launcher = [self.launcher[0], os.path.join(self.build, "launcher-held.exe")]
            # The launcher's folder is searched first, so the bare name finds it.
            self.child = "testchild"
        else:
            self.launcher = [os.path.join(self.build, "launcher")]
            self.held_launcher = [os.path.join(self.build, "launcher-held")]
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

    def held_command(self, arguments):
        """The same, through launcher-held."""
        return self.held_launcher + [self.expand(a) for a in arguments]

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


def check_marker_alone(result, ctx):
    pid, rest = split_marker(result.stdout)
    expect(rest == b"", f"nothing should follow the marker, got {rest!r}")


# Why rows cannot mean anything under qemu-user (Case.not_user_emulated).
USES_PTRACE = "it traces with ptrace, which qemu-user does not have"
USES_STRACE = "it runs the launcher under strace, and qemu-user has no ptrace"
USES_FILTER = "it installs a seccomp filter, which qemu-user refuses (prctl PR_SET_SECCOMP)"
USES_PID_NAMESPACE = ("qemu-user cannot start a program after `unshare --pid` (no --fork): the thread it makes "
                      "for itself is refused with EINVAL where new children go to another PID namespace")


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
    # Why the case cannot mean anything under qemu-user (--user-emulated):
    # it needs what qemu-user does not give a program (ptrace, a system call
    # filter, a program started after `unshare --pid`, ...). A case that
    # only asserts what the traced start gives accepts the held way's
    # contract there instead (Context.user_emulated).
    not_user_emulated: str = ""
    # How long CTest lets the row run, in seconds, before it counts as hung.
    timeout: int = 120
    # The row must run with no other row beside it (CTest's RUN_SERIAL).
    serial: bool = False
    # The row's subject is a moment: it stops, kills or signals the launcher
    # or its child from outside while they run, or races them against a
    # flood, a tracer or a reader. The soak runs such rows far more often
    # (scripts/soak --racy-rounds); CTest gives them the label "racy".
    racy: bool = False

    def ctest_properties(self):
        """The row's properties as CTest's set_tests_properties takes them."""
        properties = ["TIMEOUT", str(self.timeout)]
        if self.serial:
            properties += ["RUN_SERIAL", "TRUE"]
        if self.racy:
            properties += ["LABELS", "racy"]
        return properties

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


# The launcher's two modes: how a row's name ends, and what goes before the
# command text.
MODES = (("plain", ""), ("announced", ":"))


def in_both_modes(name, platforms, run, **fields):
    """One case as two rows, `name`_plain and `name`_announced, so that CTest
    names the mode that failed: run(ctx, prefix), where prefix ("" or ":")
    goes before the command text."""
    return [Case(f"{name}_{mode}", [], platforms, run=lambda ctx, prefix=prefix: run(ctx, prefix), **fields)
            for mode, prefix in MODES]


def mode_name(prefix):
    return "announced" if prefix else "plain"


def program_output(output, prefix):
    """What the program wrote: the output, after the marker in announce mode."""
    return split_marker(output)[1] if prefix else output


# Every byte value, line ends of both kinds and an end-of-file character:
# 128 KiB and more, more than a pipe holds.
BINARY_INPUT = bytes(range(256)) * 512 + b"\r\n\n\r\x1a\x00end"
