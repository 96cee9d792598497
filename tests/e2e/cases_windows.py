"""End-to-end cases of the Windows build only, run under Wine: text that
only UTF-16 carries, batch programs, and the cases that need a caller that
only a Windows program can be (tests/child/testcaller.cpp): one that passes
any UTF-16 text, starts the launcher without a console or with a hidden one,
kills it, or hands it a non-blocking pipe. The caller runs the launcher from
the build folder, and the launcher finds the test child in its own folder.

To add a case: a row in cases() below and a run_ function further down.
"""

import contextlib
import os
import re
import select
import shutil
import signal
import subprocess
import time

from harness import WINDOWS, Case, expect, Failure, in_both_modes, program_output, Skipped, split_marker
from kernel import WRITE_CALL
from procfs import call_with_arguments, described, holders_of, processes_tagged, signal_state
from pipes import fill_pipe, make_file, read_to_end


def cases():
    return [
        *in_both_modes("unicode_command_text", WINDOWS, run_unicode_command_text),
        *in_both_modes("unicode_current_folder", WINDOWS, run_unicode_current_folder),
        *in_both_modes("unicode_environment_value", WINDOWS, run_unicode_environment_value),
        Case("batch_file_goes_through_cmd", [], WINDOWS, run=run_batch_file_goes_through_cmd),
        *in_both_modes("wide_long_cjk_text", WINDOWS,
                       lambda ctx, prefix: run_wide_text_reaches_child(ctx, prefix, LONG_CJK_TEXT)),
        *in_both_modes("wide_unpaired_surrogates", WINDOWS,
                       lambda ctx, prefix: run_wide_text_reaches_child(ctx, prefix, UNPAIRED_SURROGATES)),
        *in_both_modes("console_as_after_direct_start", WINDOWS, run_console_as_after_direct_start),
        *in_both_modes("batch_grandchild_as_after_direct_start", WINDOWS, run_batch_grandchild_as_after_direct_start),
        Case("killed_while_marker_blocks_leaves_no_child", [], WINDOWS, run=run_killed_while_marker_blocks, racy=True),
        Case("announced_child_outlives_killed_launcher", [], WINDOWS, run=run_announced_child_outlives_killed_launcher,
             racy=True),
        Case("full_nowait_pipe_marker_whole_and_first", [], WINDOWS, run=run_full_nowait_pipe, racy=True),
        # Launchers killed while Wine creates their child: one row at a time,
        # since Wine can hang a process it is creating for another killed caller.
        Case("launcher_killed_as_child_appears", [], WINDOWS,
             run=lambda ctx: run_launcher_killed_repeatedly(ctx, "kill-at-child", 8), serial=True, racy=True),
        Case("launcher_killed_after_marker", [], WINDOWS,
             run=lambda ctx: run_launcher_killed_repeatedly(ctx, "kill-at-marker", 15), serial=True, racy=True),
        Case("launcher_killed_at_random", [], WINDOWS,
             run=lambda ctx: run_launcher_killed_repeatedly(ctx, "kill-at-random", 8), serial=True, racy=True),
        Case("batch_launcher_killed_as_child_appears", [], WINDOWS,
             run=lambda ctx: run_launcher_killed_repeatedly(ctx, "kill-at-child", 8, batch=True), serial=True,
             racy=True),
        *in_both_modes("hidden_window_reaches_child", WINDOWS, run_presentation_as_after_direct_start),
        *in_both_modes("program_beside_caller_needs_its_path", WINDOWS, run_program_beside_caller),
        *in_both_modes("standard_handles_as_after_direct_start", WINDOWS, run_standard_handles_as_after_direct_start),
    ]


# Accented letters, Greek, CJK, an emoji (a surrogate pair in UTF-16), and the
# fullwidth quotation mark and vertical line, which a lossy code page would
# turn into a real quote and a real pipe.
UNICODE_TEXT = "héllo Ωμέγα 日本 😀 ＂a b＂ ｜ end"


UTF8_LOCALE = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


def expect_child_line(result, prefix, line):
    expect(result.status == 1, f"status {result.status}, stderr {result.stderr[:300]!r}")
    output = program_output(result.stdout, prefix)
    expect(output == line, f"child saw {output!r}, expected {line!r}")


def run_unicode_command_text(ctx, prefix):
    command = "{child} wcmdline " + UNICODE_TEXT
    result = ctx.run([prefix + command], env=UTF8_LOCALE)
    expect_child_line(result, prefix, b"cmdline=" + ctx.expand(command).encode() + b"\n")


def run_unicode_current_folder(ctx, prefix):
    folder = os.path.join(ctx.tmp, "dír-Ωμέγα-日本-😀")
    os.makedirs(folder)
    result = ctx.run([prefix + "{child} wcwd"], env=UTF8_LOCALE, cwd=folder)
    expect_child_line(result, prefix, b"cwd=" + ctx.path(folder).encode() + b"\n")


def run_unicode_environment_value(ctx, prefix):
    result = ctx.run([prefix + "{child} wenv LAUNCHER_E2E_VALUE"], env=dict(UTF8_LOCALE, LAUNCHER_E2E_VALUE=UNICODE_TEXT))
    expect_child_line(result, prefix, b"LAUNCHER_E2E_VALUE=" + UNICODE_TEXT.encode() + b"\n")


def run_batch_file_goes_through_cmd(ctx):
    # Windows runs a batch program through cmd.exe, which reads & | < > ^ and
    # %VAR% in the command text. The launcher passes the text on as given;
    # callers must quote untrusted values for cmd.exe themselves.
    make_file(ctx, "t.bat", b"@echo off\r\necho arg=[%1]\r\n", 0o644)
    result = ctx.run([":{tmp}\\t.bat a&echo INJECTED"])
    pid, rest = split_marker(result.stdout)
    expect(rest.replace(b"\r\n", b"\n") == b"arg=[a]\nINJECTED\n", f"cmd.exe printed {rest!r}")


# ---------------------------------------------------------------- a Windows caller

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


def run_wide_text_reaches_child(ctx, prefix, text):
    command = "testchild wcmdline-hex " + text
    expected = b"cmdline=" + utf16_hex(command).encode() + b"\n"
    proc = run_caller(ctx, "plain", launcher_with(prefix + command))
    expect(proc.returncode == 1, f"status {proc.returncode}, stderr {proc.stderr[:300]!r}")
    output = program_output(proc.stdout, prefix)
    expect(output == expected, f"the child's command line differs: {first_difference(output, expected)}")


def run_console_as_after_direct_start(ctx, prefix):
    # A caller without a console (DETACHED_PROCESS, as a service or a GUI
    # program starts it) gets a child without one; a hidden console
    # (CREATE_NO_WINDOW) is still a console, and the child shares it.
    for how, expected in (("detached", b"console=no\n"), ("no-window", b"console=yes\n")):
        direct = run_caller(ctx, how, "testchild console")
        expect(direct.stdout == expected, f"{how}: a direct start gives {direct.stdout!r}, not {expected!r}")
        proc = run_caller(ctx, how, launcher_with(prefix + "testchild console"))
        expect(proc.returncode == 1, f"{how}: status {proc.returncode}")
        output = program_output(proc.stdout, prefix)
        expect(output == expected, f"{how}: the child saw {output!r}, a direct start {expected!r}")


def run_killed_while_marker_blocks(ctx):
    # The caller gives up while the marker write blocks on a full pipe and
    # ends the launcher. The child never ran and must not be left suspended:
    # it would hold the pipe open, and the reader would never see its end.
    # The caller kills when told: once this row sees the launcher's Unix side
    # blocked in a write to the pipe (a kill after a fixed time could land
    # anywhere in a slow start). The pipe is read only once that side has
    # gone: Wine reports a killed process as ended before its Unix side has
    # gone, and a write that blocks on a pipe, woken by the kill, still
    # completes if it finds room by the time it runs.
    ran, go = os.path.join(ctx.tmp, "ran"), os.path.join(ctx.tmp, "go")
    read_end, write_end = os.pipe()
    pipe = f"pipe:[{os.fstat(read_end).st_ino}]"
    filled = fill_pipe(write_end)
    tag = ctx.path(ran).encode()
    # The caller's errors go to a file: the Unix side of a process Wine was
    # creating can keep a pipe open for good (see run_launcher_killed_repeatedly).
    errors_file = open(os.path.join(ctx.tmp, "caller-errors"), "w+b")
    proc = subprocess.Popen(caller(ctx, "kill", launcher_with(":testchild touch " + ctx.path(ran)), ctx.path(go)),
                            stdout=write_end, stderr=errors_file)
    os.close(write_end)

    def where():
        errors_file.seek(0)
        caller_stood = (signal_state(proc.pid) if proc.poll() is None else
                        f"ended with status {proc.returncode}, stderr {errors_file.read()[:300]!r}")
        sides = processes_tagged(tag)
        holders = holders_of(pipe)
        return (f"caller {caller_stood}; " + ("; ".join(described(pid) for pid in sides) or "no launcher or child")
                + "; holding the pipe: " + ("; ".join(described(pid) for pid in holders) or "nothing"))
    gone = None
    try:
        launcher = None
        deadline = time.monotonic() + 60
        while launcher is None and proc.poll() is None and time.monotonic() < deadline:
            launcher = next((pid for pid in processes_tagged(tag, b"launcher.exe") if writes_to(pid, pipe)), None)
            time.sleep(0.001)
        if launcher is None:
            raise Failure(f"the launcher was never seen blocked in its marker write: {where()}")
        # Held from here on: the launcher's own PID could be another
        # process's by the time it is looked at again, and a process whose
        # first thread has ended shows as a zombie while the others run;
        # the descriptor is readable only once every thread has gone.
        gone = os.pidfd_open(launcher)
        # The child is born suspended: while the marker cannot be written,
        # it must not run (a child started running and ended with its
        # launcher would otherwise pass unseen).
        time.sleep(1)
        if os.path.exists(ran):
            raise Failure(f"the child ran while its launcher's marker write blocked: {where()}")
        with open(go, "w"):
            pass
        try:
            status = proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise Failure(f"the caller did not end within 60s of being told to kill: {where()}") from None
        if status == 3:
            raise Failure(f"the launcher ended by itself although its marker could not be written: {where()}")
        if status != 0:
            raise Failure(f"caller status {status} (5: it was never told, 6: the launcher outlived the kill): "
                          f"{where()}")
        if not select.select([gone], [], [], 20)[0]:
            raise Failure(f"the killed launcher's Unix side stayed 20s: {where()}")
        output = read_to_end(read_end, 30)
        if output is None:
            raise Failure(f"the pipe never reached its end: the child was left behind, holding it: {where()}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
        os.close(read_end)
        if gone is not None:
            os.close(gone)
        errors_file.close()
        # A failed run leaves nothing behind (a child left suspended would
        # stay for good, and show in the next run's report).
        for pid in processes_tagged(tag):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
    expect(output == b"x" * filled, f"after the filler came {output[filled:filled + 80]!r}")
    expect(not os.path.exists(ran), "the child ran although its launcher was killed before the marker")


def writes_to(pid, pipe):
    """Whether a thread of the process sits in a write to the pipe named
    `pipe` (as /proc/<pid>/fd links name it)."""
    # Asked of this process, never of one that may be ending right then.
    if not os.path.exists("/proc/self/syscall"):
        raise Skipped("this kernel shows no process's system call (/proc/PID/syscall)")
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return False
    for thread in threads:
        call = call_with_arguments(f"{pid}/task/{thread}")
        if call and call[0] == WRITE_CALL:
            with contextlib.suppress(OSError):
                if os.readlink(f"/proc/{pid}/fd/{call[1]}") == pipe:
                    return True
    return False


def run_announced_child_outlives_killed_launcher(ctx):
    # Once the launcher has let its child go (just after the marker), the
    # job that guarded the suspended child no longer ends it: killed then,
    # the launcher leaves its child running, as a direct start would.
    ran = os.path.join(ctx.tmp, "ran")
    proc = run_caller(ctx, "kill-once-running",
                      launcher_with(":testchild out running sleep 6 touch " + ctx.path(ran)))
    expect(proc.returncode == 0, f"caller status {proc.returncode} (3: the launcher had ended by itself, "
                                 f"4: the marker and the child's line did not come): {proc.stdout[:200]!r}")
    expect(split_marker(proc.stdout)[1] == b"running\n", f"after the marker {proc.stdout[:200]!r}")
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


# Each run of a kill row is bounded on its own: the caller's own bounds keep
# a run that goes right under a minute, even one whose pipe a process that
# Wine left half-created holds for the caller's 10 s. The row starts no run
# after ROW_SECONDS, well inside CTest's limit, and says how many it made.
RUN_SECONDS = 60
ROW_SECONDS = 50


def run_launcher_killed_repeatedly(ctx, when, runs, batch=False):
    # The caller kills the launcher at one moment of the start, again and
    # again, and counts what became of each child: whatever the moment, none
    # may be left suspended, holding the caller's pipe open. A batch program
    # has a row of its own: Wine creates its cmd.exe outside a job asked for
    # at the creation, which the launcher therefore no longer asks for.
    ran = os.path.join(ctx.tmp, "ran")
    if batch:
        program = ctx.path(make_file(ctx, "killed.bat", f"@echo x> {ctx.path(ran)}\r\n".encode(), 0o644))
        tag = program.encode()
    else:
        program = "testchild touch " + ctx.path(ran)
        tag = ctx.path(ran).encode()
    counts = {"run": 0, "ended": 0, "suspended": 0, "held": 0}
    wine_left = 0
    row_started = time.monotonic()
    made = 0
    while made < runs and counts["suspended"] < 3 and time.monotonic() - row_started < ROW_SECONDS:
        made += 1
        # Wine can leave behind, for good, the Unix side of a process it was
        # creating for a launcher killed in that moment (known limits). That
        # side keeps the Unix standard error it inherited, for Wine's own
        # messages: the caller's errors go to a file, since a pipe would
        # never reach its end.
        with open(os.path.join(ctx.tmp, "caller-errors"), "w+b") as errors_file:
            try:
                proc = run_caller(ctx, when, launcher_with(":" + program), ctx.path(ran), "1",
                                  timeout=RUN_SECONDS, stderr=errors_file)
            except subprocess.TimeoutExpired:
                proc = None
            errors_file.seek(0)
            errors = errors_file.read().decode(errors="replace")
        # What is left now, once the caller has ended every Windows process
        # it found, is what no Windows program can see: the Unix side of a
        # child that Wine was still creating.
        left = processes_tagged(tag)
        where = "; ".join(described(pid) for pid in left) or "nothing of the child left"
        for pid in left:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        expect(proc is not None, f"run {made}: the caller did not end within {RUN_SECONDS}s: {where}; {errors}")
        expect(proc.returncode == 0, f"run {made}: caller status {proc.returncode}, stderr {errors[:300]!r}")
        found = re.fullmatch(rb"run=(\d+) ended=(\d+) suspended=(\d+) held=(\d+)\n", proc.stdout)
        expect(found, f"run {made}: caller printed {proc.stdout!r}")
        this_run = dict(zip(counts, (int(n) for n in found.groups())))
        print(errors, end="")
        if this_run["held"] and left:
            # The documented Wine leftover held the pipe; it is no child the
            # launcher left suspended.
            wine_left += 1
            print(f"run {made}: the pipe was held by what Wine left of the child it was creating: {where}")
            this_run["held"] = 0
        elif left:
            print(f"run {made}: Wine left part of the child it was creating, ended here: {where}")
        expect(not this_run["held"], f"run {made}: the caller's pipe did not reach its end, and nothing of the "
                                     f"child was left to hold it: {errors}")
        for key in counts:
            counts[key] += this_run[key]
    print(f"{when}: {made} of {runs} runs in {time.monotonic() - row_started:.1f}s, run {counts['run']}, "
          f"ended without running {counts['ended']}, left suspended {counts['suspended']}, "
          f"left half-created by Wine {wine_left}")
    expect(counts["suspended"] == 0, f"{counts['suspended']} children left suspended")
    expect(counts["run"] + counts["ended"] + wine_left == made,
           f"{counts['run']} + {counts['ended']} + {wine_left} children of {made} runs")


def run_presentation_as_after_direct_start(ctx, prefix):
    # The caller's request for the window and console (hidden, placed,
    # sized, coloured, titled) reaches the child as after a direct start,
    # and so does the lack of one; the C runtime's table does not.
    for how in ("plain", "presented"):
        direct = run_caller(ctx, how, "testchild startup")
        expect(direct.returncode == 0 and direct.stdout.startswith(b"flags="),
               f"{how}: a direct start gives status {direct.returncode}, {direct.stdout!r}")
        proc = run_caller(ctx, how, launcher_with(prefix + "testchild startup"))
        expect(proc.returncode == 1, f"{how}: status {proc.returncode}")
        output = program_output(proc.stdout, prefix)
        expect(output == direct.stdout, f"{how}: the child saw {output!r}, a direct start {direct.stdout!r}")
        if how == "presented":
            expect(direct.stdout.startswith(b"flags=0x11f show=0 position=11,22 "),
                   f"the caller's request is not what the test expects: {direct.stdout!r}")


def run_batch_grandchild_as_after_direct_start(ctx, prefix):
    # The console programs a batch program runs keep the standard handles and
    # the console state that a direct start of the batch program by the same
    # caller gives them. cmd.exe starts them without STARTF_USESTDHANDLES, so
    # they share its console, or its want of one, and take its handles. From
    # a POSIX caller with no terminal (Wine gives its programs no console and
    # a mark that the console programs they start need none either), and from
    # a Windows caller that inherited that mark, a cmd.exe created
    # DETACHED_PROCESS gave each of them a console of its own, and their
    # output went there. A hidden console (CREATE_NO_WINDOW) is shared all
    # the way down. A caller that gave no console at all (DETACHED_PROCESS)
    # gets what its direct start gets: there the grandchild's output goes to
    # a new console too.
    child = ctx.path(os.path.join(ctx.build, "testchild.exe"))
    batch = ctx.path(make_file(ctx, "grandchild.bat", f'@echo first\r\n@"{child}" out second console\r\n'.encode(),
                               0o644))

    def start(how, argument=None):
        """The batch program started directly by the caller, or through the launcher given `argument`."""
        if how == "POSIX caller":
            program = [ctx.launcher[0], batch] if argument is None else ctx.launcher + [argument]
            proc = subprocess.run(program, input=b"", stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        else:
            proc = run_caller(ctx, how, f'"{batch}"' if argument is None else launcher_with(argument))
        return proc.returncode, proc.stdout

    for how in ("POSIX caller", "plain", "no-window", "detached"):
        direct = start(how)[1]
        expect(how == "detached" or direct.replace(b"\r\n", b"\n").startswith(b"first\nsecond\nconsole="),
               f"{how}: a direct start of the batch program gives {direct!r}")
        status, output = start(how, prefix + batch)
        expect(status == 1, f"{how}: status {status}")
        output = program_output(output, prefix)
        expect(output == direct, f"{how}: the batch program's output was {output!r}, after a direct start {direct!r}")



def run_program_beside_caller(ctx, prefix):
    # The system looks for a program first in the folder of the program that
    # creates the process: for a direct start the caller's, through the
    # launcher the launcher's. A program that sits only beside the caller
    # (neither in the current folder nor on PATH) is found by a direct start
    # and not through the launcher (status 0, nothing written); named by its
    # path it is found both ways. The caller runs from a folder of its own,
    # with the launcher named by its path.
    beside = os.path.join(ctx.tmp, "beside")
    os.makedirs(beside)
    shutil.copy(os.path.join(ctx.build, "testchild.exe"), os.path.join(beside, "besidecaller.exe"))
    shutil.copy(os.path.join(ctx.build, "testcaller.exe"), os.path.join(beside, "testcaller.exe"))
    launcher = ctx.path(os.path.join(ctx.build, "launcher.exe"))
    by_path = ctx.path(os.path.join(beside, "besidecaller.exe"))

    def start(command_line):
        path = os.path.join(ctx.tmp, "command-line")
        with open(path, "wb") as f:
            f.write(command_line.encode("utf-16-le"))
        proc = subprocess.run([ctx.launcher[0], os.path.join(beside, "testcaller.exe"), "plain", ctx.path(path)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, cwd=ctx.tmp)
        return proc.returncode, proc.stdout

    status, output = start("besidecaller out found")
    expect((status, output) == (0, b"found\n"), f"a direct start of the program beside the caller gave status "
                                                 f"{status}, {output!r}")
    status, output = start(f'"{launcher}" "{prefix}besidecaller out found"')
    expect((status, output) == (0, b""), f"through the launcher, the program beside the caller gave status "
                                         f"{status}, {output!r}: it was found")
    status, output = start(f'"{launcher}" "{prefix}{by_path} out found"')
    output = program_output(output, prefix)
    expect((status, output) == (1, b"found\n"), f"named by its path, the program gave status {status}, {output!r}")


def gui_copy(ctx, name):
    """A copy of the test child marked as a GUI program (the PE header's
    subsystem field: 2 for the GUI, 3 for the console); it runs the same."""
    path = os.path.join(ctx.tmp, name)
    with open(os.path.join(ctx.build, "testchild.exe"), "rb") as f:
        image = bytearray(f.read())
    optional_header = int.from_bytes(image[0x3c:0x40], "little") + 24
    expect(image[optional_header + 68:optional_header + 70] == b"\x03\x00", "testchild.exe is no console program")
    image[optional_header + 68:optional_header + 70] = b"\x02\x00"
    with open(path, "wb") as f:
        f.write(image)
    return path


def run_standard_handles_as_after_direct_start(ctx, prefix):
    # The child's start-up flags (STARTF_USESTDHANDLES among them) and its
    # three standard handles, by value and type, are what a direct start by
    # the same caller gives it, as are its input, output and error: from a
    # POSIX caller and from cmd.exe (neither sets the flag), from a Windows
    # caller that sets it and from one that does not, for a console program
    # and for a GUI one.
    programs = {"console": ctx.path(os.path.join(ctx.build, "testchild.exe")),
                "GUI": ctx.path(gui_copy(ctx, "guichild.exe"))}
    launcher = ctx.path(os.path.join(ctx.build, "launcher.exe"))
    words = " startup handles out output err error echo"

    def start(how, text, through):
        """`text` started by the caller `how`, directly or through the launcher (`through`: "" or ":")."""
        if how == "POSIX caller":
            argv = ctx.launcher + [through + text] if through is not None else [ctx.launcher[0]] + text.split(" ")
        elif how == "cmd.exe":
            argv = [ctx.launcher[0], "cmd.exe", "/c"] + ([launcher, through + text] if through is not None
                                                         else text.split(" "))
        else:
            argv = caller(ctx, how, launcher_with(through + text) if through is not None else text)
        proc = subprocess.run(argv, input=b"input\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        output = split_marker(proc.stdout)[1] if through else proc.stdout
        return output, proc.stderr

    seen, differences = [], []
    for how in ("POSIX caller", "cmd.exe", "plain", "inherit"):
        for kind, program in programs.items():
            direct = start(how, program + words, None)
            expect(direct[0].endswith(b"output\ninput\n") and direct[1] == b"error\n",
                   f"{how}, {kind} program: a direct start gives {direct!r}")
            seen.append(f"{how}, {kind}: {direct[0].splitlines()[0].split(b' ')[0].decode()}")
            through = start(how, program + words, prefix)
            if through != direct:
                differences.append(f"{how}, {kind} program: the child saw {through!r}, after a direct start {direct!r}")
    print("direct starts: " + "; ".join(seen))
    expect(not differences, "\n".join(differences))
