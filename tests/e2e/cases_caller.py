"""Linux: what the caller's own set-up and signals do to the program, as a
direct start would have it: the signals a write raises, the stops of job
control (Ctrl+Z, TOSTOP), the program search, a kill sent to the PID of a
program that gains privileges, and hosts whose filters refuse or fake a call
the launcher makes. Each row runs in both modes where both mean something.
"""
import ctypes
import os
import pty
import re
import resource
import shutil
import signal
import subprocess
import termios
import time

from harness import (NATIVE, NO_LEAK_CHECK, USES_FILTER, Case, Failure, expect, in_both_modes, split_marker,
                     MARKER)
from host import build_host
from pipes import fill_pipe, read_line_from, read_to_end
from procfs import blocked_in_write, process_state


def cases():
    rows = []
    for name, sig in (("sigpipe", signal.SIGPIPE), ("sigxfsz", signal.SIGXFSZ)):
        rows += in_both_modes(f"write_signal_{name}_after_start", NATIVE,
                              lambda ctx, colon, sig=sig: run_write_signal_ends_launcher(ctx, sig, colon), racy=True)
    rows += in_both_modes("caller_death_by_sigpipe_ends_program", NATIVE,
                          lambda ctx, colon: run_death_signal_chain(ctx, signal.SIGPIPE, colon), racy=True)
    rows += in_both_modes("empty_path_entry_hands_name_alone", NATIVE, run_empty_path_entry)
    rows += in_both_modes("filter_refusing_shared_clone", NATIVE,
                          lambda ctx, colon: run_filtered(ctx, colon, "clone-vm", "eperm"),
                          not_user_emulated=USES_FILTER)
    rows += in_both_modes("background_job_tostop_stops", NATIVE, run_background_tostop, racy=True)
    rows += [
        Case("filter_answering_esrch_to_setsigmask_announced", [], NATIVE,
             run=lambda ctx: run_filtered(ctx, ":", "ptrace-setsigmask", "esrch"), not_user_emulated=USES_FILTER),
        Case("filter_faking_futex_held_no_spin", [], NATIVE, run=run_faked_futex_does_not_spin,
             not_user_emulated=USES_FILTER, racy=True),
        Case("job_stop_while_marker_waits_traced", [], NATIVE,
             run=lambda ctx: run_job_stop_while_marker_waits(ctx, held=False), racy=True),
        Case("job_stop_while_marker_waits_held", [], NATIVE,
             run=lambda ctx: run_job_stop_while_marker_waits(ctx, held=True), not_user_emulated=USES_FILTER,
             racy=True),
        Case("job_stop_before_plain_exec", [], NATIVE, run=run_job_stop_before_plain_exec, racy=True),
        Case("full_file_system_gets_no_cut_marker", [], NATIVE, run=run_full_file_system),
        Case("set_user_id_program_has_one_pid", [], NATIVE, run=run_privileged_program_one_pid, racy=True),
    ]
    return rows


def wait_for_state(pid, letters, seconds=20):
    """Waits until the process's state is one of `letters`; the last state seen."""
    deadline = time.monotonic() + seconds
    state = process_state(pid)
    while state not in letters and state is not None and time.monotonic() < deadline:
        time.sleep(0.005)
        state = process_state(pid)
    return state


def run_write_signal_ends_launcher(ctx, sig, colon):
    """SIGPIPE and SIGXFSZ sent to the launcher once the program runs end
    the launcher by that signal, as they end any process that has not asked
    otherwise; the program runs on."""
    flag = os.path.join(ctx.tmp, "go")
    no_core = lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGXFSZ dumps core  # noqa: E731
    proc = subprocess.Popen(ctx.command([f"{colon}{{child}} pid wait-for {flag} out done"]), stdout=subprocess.PIPE,
                            preexec_fn=no_core)
    try:
        if colon:
            split_marker(read_line_from(proc.stdout.fileno()))
        line = read_line_from(proc.stdout.fileno())
        expect(line.startswith(b"pid="), f"the program did not start: {line!r}")
        child = int(line[4:])
        proc.send_signal(sig)
        try:
            status = proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise Failure(f"the launcher was still running 20 s after {sig.name} (state {process_state(proc.pid)})")
        expect(status == -sig, f"the launcher ended with {status} after {sig.name}, expected -{int(sig)}")
        expect(process_state(child) not in (None, "Z"), f"the program {child} did not run on")
        open(flag, "w").close()
        rest = read_to_end(proc.stdout.fileno(), 20)
        expect(rest is not None and bytes(rest) == b"done\n", f"the program's output after the launcher's end: {rest!r}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def run_death_signal_chain(ctx, sig, colon):
    """A caller that asked for SIGPIPE as the launcher's parent-death signal:
    when it dies, the launcher dies of it, and the program with it, as a
    program started directly with that death signal would."""
    read_end, write_end = os.pipe()
    go_read, go_write = os.pipe()
    caller = os.fork()
    if caller == 0:
        os.close(read_end)
        os.close(go_write)
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            subprocess.Popen(ctx.command([f"{colon}{{child}} pid sleep 30"]), stdout=write_end,
                             preexec_fn=lambda: libc.prctl(1, int(sig), 0, 0, 0))  # PR_SET_PDEATHSIG
            os.read(go_read, 1)  # until the row has seen the program run
        finally:
            os._exit(0)
    os.close(write_end)
    os.close(go_read)
    try:
        line = read_line_from(read_end)
        if colon:
            expect(MARKER.fullmatch(line), f"no marker from the launcher: {line!r}")
            line = read_line_from(read_end)
        expect(line.startswith(b"pid="), f"the program did not start: {line!r}")
        child = int(line[4:])
        os.close(go_write)
        go_write = None
        os.waitpid(caller, 0)
        state = wait_for_state(child, (None, "Z"))
        expect(state in (None, "Z"), f"the program {child} outlived its caller's death by {sig.name} (state {state})")
    finally:
        os.close(read_end)
        if go_write is not None:
            os.close(go_write)
            os.waitpid(caller, 0)


def run_empty_path_entry(ctx, colon):
    """An empty PATH entry is the current directory, and the kernel gets the
    name alone, as from execvp: a script sees $0 as the name."""
    script = os.path.join(ctx.tmp, "named-script")
    with open(script, "w") as f:
        f.write('#!/bin/sh\necho "zero=$0"\n')
    os.chmod(script, 0o755)
    env = dict(os.environ, PATH=":/usr/bin:/bin")
    result = subprocess.run(ctx.command([f"{colon}named-script"]), cwd=ctx.tmp, env=env, capture_output=True,
                            timeout=60)
    out = split_marker(result.stdout)[1] if colon else result.stdout
    expect((result.returncode, out) == (1, b"zero=named-script\n"),
           f"status {result.returncode}, output {result.stdout!r}, expected 1 and zero=named-script")


def run_filtered(ctx, colon, call, how):
    """The launcher under a filter that answers `call` with `how`, where a
    direct start of the same program runs: so does the launched one."""
    build_host("a seccomp filter", lambda: None)
    command = [ctx.child, "filter", call, how, "exec"] + ctx.command([f"{colon}{{child}} pid out ran"])
    result = subprocess.run(command, capture_output=True, timeout=60)
    out = result.stdout
    if colon:
        pid, out = split_marker(out)
        expect(out == b"pid=%d\nran\n" % pid, f"after the marker: {out!r}, status {result.returncode}")
    else:
        expect(out.endswith(b"ran\n"), f"output {out!r}, status {result.returncode}, stderr {result.stderr[:200]!r}")
    expect(result.returncode == 1, f"status {result.returncode}, stderr {result.stderr[:200]!r}")


def cpu_seconds(pid):
    """User and system time of a process, from /proc/<pid>/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_faked_futex_does_not_spin(ctx):
    """A filter that fakes futex (every wait returns at once) and refuses
    tracing: the held child waits at its gate while the marker cannot be
    written (a pipe nobody reads), and the launcher waits while the held
    child is stopped; neither spins."""
    read_end, write_end = os.pipe()
    fill_pipe(write_end)
    inner = [ctx.child, "filter", "futex", "fake", "exec", ctx.child, "forbid-ptrace", "eperm", "exec"]
    proc = subprocess.Popen(inner + ctx.command([":{child} pid out ran"]), stdout=write_end)
    os.close(write_end)
    try:
        deadline = time.monotonic() + 20
        children = []
        while not children and time.monotonic() < deadline:
            try:
                with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                    children = [int(p) for p in f.read().split()]
            except FileNotFoundError:
                break
            time.sleep(0.01)
        expect(children, "the launcher made no child")
        child = children[0]
        time.sleep(0.2)
        before = cpu_seconds(child) + cpu_seconds(proc.pid)
        time.sleep(1)
        used = cpu_seconds(child) + cpu_seconds(proc.pid) - before
        expect(used < 0.3, f"launcher and held child used {used:.2f} CPU-s in 1 s while the marker waited")
        os.kill(child, signal.SIGSTOP)
        drained = b""
        while MARKER.search(drained) is None:
            chunk = os.read(read_end, 65536)
            expect(chunk, "the launcher's output ended before its marker")
            drained += chunk
        expect(wait_for_state(child, ("T",)) == "T", "the held child did not stop")
        time.sleep(0.2)
        before = cpu_seconds(proc.pid)
        time.sleep(1)
        used = cpu_seconds(proc.pid) - before
        expect(used < 0.3, f"the launcher used {used:.2f} CPU-s in 1 s while its held child was stopped")
        os.kill(child, signal.SIGCONT)
        expect(proc.wait(timeout=20) == 1, f"status {proc.returncode}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(read_end)


def run_job_stop_while_marker_waits(ctx, held):
    """SIGTSTP to the whole job (Ctrl+Z) while the marker waits for room in
    a full pipe: the job stops as a whole, the launcher too, as a shell
    waiting with WUNTRACED must see; SIGCONT (fg) lets it go on, and the
    program runs to its end after the marker."""
    read_end, write_end = os.pipe()
    filled = fill_pipe(write_end)
    prefix = [ctx.child, "forbid-ptrace", "eperm", "exec"] if held else []
    proc = subprocess.Popen(prefix + ctx.command([":{child} pid out ran"]), stdout=write_end, process_group=0)
    os.close(write_end)
    try:
        deadline = time.monotonic() + 20
        while not blocked_in_write(proc.pid) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.005)
        expect(blocked_in_write(proc.pid), f"the launcher never waited in its marker's write "
                                           f"(state {process_state(proc.pid)})")
        os.killpg(proc.pid, signal.SIGTSTP)
        state = wait_for_state(proc.pid, ("T", "Z"))
        expect(state == "T", f"the launcher did not stop at SIGTSTP to its job (state {state})")
        os.killpg(proc.pid, signal.SIGCONT)
        output = read_to_end(read_end, 20)
        expect(output is not None, f"the output did not end (launcher state {process_state(proc.pid)})")
        pid, rest = split_marker(output[filled:])
        expect(rest == b"pid=%d\nran\n" % pid, f"after the marker: {rest!r}")
        expect(proc.wait(timeout=20) == 1, f"status {proc.returncode}")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        os.close(read_end)


def run_job_stop_before_plain_exec(ctx):
    """Plain mode, SIGTSTP to the whole job (Ctrl+Z) while the child still
    searches a long PATH before its exec: the job stops as a whole, the
    launcher too, as a shell waiting with WUNTRACED must see (a launcher
    held in a wait that no stop interrupts would leave the shell with no
    prompt); SIGCONT (fg) lets the program run to its end."""
    folder = os.path.join(ctx.tmp, "bin")
    os.makedirs(folder)
    os.symlink(ctx.child, os.path.join(folder, "found-child"))
    path = ":".join([f"/nx{i % 10}" for i in range(20000)] + [folder])  # within the 128 KiB of one string
    proc = subprocess.Popen(ctx.command(["found-child out ran"]), stdout=subprocess.PIPE, process_group=0,
                            env=dict(os.environ, PATH=path))
    try:
        deadline = time.monotonic() + 20
        children = []
        while not children and proc.poll() is None and time.monotonic() < deadline:
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                children = [int(pid) for pid in f.read().split()]
        expect(children, f"the launcher made no child (status {proc.poll()})")
        os.killpg(proc.pid, signal.SIGTSTP)
        with open(f"/proc/{children[0]}/comm", "rb") as f:
            searching = f.read() != b"found-child\n"
        state = wait_for_state(proc.pid, ("T", "Z"))
        expect(state == "T", f"the launcher did not stop at SIGTSTP to its job (state {state}, its child "
                             f"{children[0]} in state {process_state(children[0])})")
        os.killpg(proc.pid, signal.SIGCONT)
        rest = read_to_end(proc.stdout.fileno(), 20)
        expect(rest is not None and bytes(rest) == b"ran\n", f"after the continue: {rest!r}")
        expect(proc.wait(timeout=20) == 1, f"status {proc.returncode}")
        print(f"the stop came {'before' if searching else 'after'} the child's exec")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def run_background_tostop(ctx, colon):
    """A background job on a terminal with TOSTOP set stops at its first
    write there, the launcher's marker too; made the foreground job, it
    writes and runs to its end."""
    master, slave = pty.openpty()
    session = os.fork()
    if session == 0:
        try:
            os.close(master)
            os.setsid()
            os.close(os.open(os.ttyname(slave), os.O_RDWR))  # the terminal becomes the session's
            attributes = termios.tcgetattr(slave)
            attributes[3] |= termios.TOSTOP
            termios.tcsetattr(slave, termios.TCSANOW, attributes)
            job = subprocess.Popen(ctx.command([f"{colon}{{child}} out ran"]), stdout=slave, stderr=slave,
                                   stdin=subprocess.DEVNULL, process_group=0)
            state = wait_for_state(job.pid, ("T", "Z"))
            os.write(slave, f"stopped={state}\n".encode())
            os.tcsetpgrp(slave, job.pid)
            os.killpg(job.pid, signal.SIGCONT)
            status = job.wait(timeout=20)
            signal.signal(signal.SIGTTOU, signal.SIG_IGN)  # back to the foreground, from the background
            os.tcsetpgrp(slave, os.getpgrp())
            os.write(slave, f"status={status}\n".encode())
        finally:
            os._exit(0)
    os.close(slave)
    output = b""
    try:
        deadline = time.monotonic() + 30
        # The session's last line may come in more than one read: wait for
        # its end, not its start.
        while not re.search(rb"status=\d+\r?\n", output) and time.monotonic() < deadline:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
    finally:
        os.waitpid(session, 0)
        os.close(master)
    text = output.replace(b"\r\n", b"\n")
    expect(text.startswith(b"stopped=T\n"), f"the background job did not stop before its first write: {text!r}")
    rest = text[len(b"stopped=T\n"):]
    if colon:
        _, rest = split_marker(rest)
    expect(rest == b"ran\nstatus=1\n", f"the job's output once in the foreground: {text!r}")


def run_full_file_system(ctx):
    """Standard output a file on a file system with no room for the marker:
    no marker at all, rather than one cut short; the program still runs."""
    mount = os.path.join(ctx.tmp, "full")
    os.makedirs(mount)

    def mount_small_tmpfs():
        subprocess.run(["unshare", "--mount", "true"], check=True, capture_output=True)

    build_host("a mount namespace", mount_small_tmpfs)
    out = os.path.join(mount, "out")
    ran = os.path.join(ctx.tmp, "ran")
    script = (f"mount -t tmpfs -o size=8k tmpfs {mount} && "
              f"head -c 8186 /dev/zero > {out} && "
              f"{ctx.launcher[0]} ':{ctx.child} touch {ran}' >> {out}; "
              f"echo status=$?; od -An -c -j 8180 {out} | tr -d ' \\n'")
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                            capture_output=True, timeout=60)
    if result.returncode != 0 and b"status=" not in result.stdout:
        raise Failure(f"the host could not be built: {result.stderr[:300]!r}")
    expect(result.stdout.startswith(b"status=1\n"), f"launcher: {result.stdout!r} {result.stderr[:200]!r}")
    expect(result.stdout.endswith(b"\\0" * 6), f"the file's end: {result.stdout!r}, expected the filler alone")
    expect(os.path.exists(ran), "the program did not run")


def run_privileged_program_one_pid(ctx):
    """A set-user-ID program has one PID from its spawn on: the launcher
    makes one child, and the marker names it, so a signal sent to the PID
    that ps shows (or that `pkill -x` finds once it has exec'd) reaches the
    program. A traced first child, discarded for a held one, would be a
    second PID, and what was sent to the first would be lost."""
    program = os.path.join(ctx.tmp, "setuid-child")
    shutil.copy(ctx.child, program)
    os.chmod(program, 0o4755)
    for run in range(5):
        # LeakSanitizer's task at the launcher's exit (the asan build) would
        # count as a child.
        proc = subprocess.Popen(ctx.command([f":{program} pid sleep 0.2"]), stdout=subprocess.PIPE,
                                env=NO_LEAK_CHECK)
        seen = []
        deadline = time.monotonic() + 20
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                    children = [int(pid) for pid in f.read().split()]
            except (FileNotFoundError, ProcessLookupError):
                break
            seen += [pid for pid in children if pid not in seen]
        output = bytes(read_to_end(proc.stdout.fileno(), 20) or b"")
        status = proc.wait(timeout=20)
        pid, rest = split_marker(output)
        expect(status == 1 and rest == b"pid=%d\n" % pid, f"run {run}: status {status}, output {output!r}")
        expect(seen in ([], [pid]), f"run {run}: the launcher made children {seen}, the marker names {pid}")
