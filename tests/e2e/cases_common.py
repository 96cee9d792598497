"""End-to-end cases that every build runs, the Windows build under Wine as
the Linux ones: the command text, the marker, the statuses, and what reaches
the child (standard streams, environment, folder). In an argument, {child}
stands for the test child and {tmp} for the case's scratch folder.

To add a case: a row in cases() below; a case that needs more than one run
and a fixed output gets a run_ function of its own further down.
"""

import os
import re
import signal
import subprocess

from harness import BINARY_INPUT, Case, check_marker_alone, expect, expect_announced_child, Failure
from host import expect_failed_start
from pipes import run_full_pipe_holds_child


def cases():
    return [
        Case("no_argument", [], status=1, stdout=b""),
        Case("missing_program", ["no-such-program-4711 x"], status=0, stdout=b""),
        Case("missing_program_announced", [":no-such-program-4711 x"], status=0, check=check_failed_announced_start),
        # No program name: nothing is created on any host, held or traced.
        Case("lone_colon_is_empty_command", [":"], status=0, stdout=b""),
        Case("empty_argument", [""], status=0, stdout=b""),
        Case("double_colon_keeps_one", ["::{child} pid"], status=0, check=check_failed_announced_start),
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
        Case("full_pipe_holds_child", [], run=run_full_pipe_holds_child, racy=True),
    ]


def check_failed_announced_start(result, ctx):
    expect_failed_start(ctx, True, result.status, result.stdout)


def check_marker_then_hello(result, ctx):
    expect_announced_child(result.stdout, b"hello\n")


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

