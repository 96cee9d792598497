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
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

BOTH = ("windows", "native")
NATIVE = ("native",)
MARKER = re.compile(rb"### PID=(0|[1-9][0-9]{0,9}) ###\n")


class Failure(Exception):
    pass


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

    def __init__(self, platform, build, name):
        self.platform = platform
        self.build = os.path.abspath(build)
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


def run_full_pipe_holds_child(ctx):
    # With standard output a full pipe, the marker write blocks, and the child
    # must not run (its file does not appear) until the reader drains the pipe.
    ran = os.path.join(ctx.tmp, "ran")
    read_end, write_end = os.pipe()
    filled = fill_pipe(write_end)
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
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", choices=BOTH, required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--case")
    options = parser.parse_args()
    cases = [c for c in CASES if options.platform in c.platforms]
    if options.list:
        print(";".join(c.name for c in cases))
        return 0
    case = next((c for c in cases if c.name == options.case), None)
    if case is None:
        print(f"no case {options.case!r} for {options.platform}", file=sys.stderr)
        return 2
    try:
        case.execute(Context(options.platform, options.build, case.name))
    except Failure as failure:
        print(f"FAIL {case.name}: {failure}", file=sys.stderr)
        return 1
    print(f"ok {case.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
