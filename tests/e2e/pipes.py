"""Pipes and files for the rows: a pipe filled to capacity, reads that end
within a bound, a line read without taking the next along, and a flood of
signals to the launcher's group for a bounded time."""
import os
import select
import subprocess
import threading
import time
from dataclasses import dataclass

from harness import expect, split_marker
from procfs import signal_state


def make_file(ctx, name, content, mode):
    path = os.path.join(ctx.tmp, name)
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, mode)
    return path


def launch_with(ctx, arguments, prepare, **popen):
    """Runs the launcher with `prepare` applied to it just before its exec."""
    return subprocess.run(ctx.command(arguments), preexec_fn=prepare, timeout=60, **popen)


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


def read_line(stream, timeout=20):
    """A line from a pipe, within `timeout`. Read a byte at a time from the
    descriptor, never through the stream's buffer: a buffered readline could
    take the next line along, and a later wait on the pipe would then wait
    for what has already come (two lines that arrive together on a busy
    machine)."""
    return read_line_from(stream.fileno(), timeout)


def read_line_from(read_end, timeout=20):
    line = bytearray()
    while not line.endswith(b"\n"):
        expect(select.select([read_end], [], [], timeout)[0], f"nothing arrived within {timeout}s")
        byte = os.read(read_end, 1)
        expect(byte, f"the output ended after {bytes(line)!r}")
        line += byte
    return bytes(line)


# A flood of signals to a launcher's group, by flood_group, lasts this long
# at most.
FLOOD_SECONDS = 0.5


@dataclass
class Flood:
    output: bytes  # what the launcher wrote while the flood went on
    ended: bool  # whether its output came to its end meanwhile
    before_output: int  # rounds of signals sent while no output had come


def flood_group(proc, signals, seconds=FLOOD_SECONDS):
    """Sends `signals` to the process group of the launcher `proc`, which leads
    it, round after round from just after its start until its output ends,
    for `seconds` at most, and reads the output meanwhile (by the descriptor,
    so that a later read of the stream misses nothing). The flood has an end
    of its own: a traced child stops at each SIGCONT until its tracer lets it
    go on, so a flood that outpaces the launcher holds the start for as long
    as it lasts, and a flood that lasted until the output ended would depend
    on how the two are scheduled. A caller waits for the rest of the output
    once the flood is over. The sender itself looks, before each round,
    whether the output has begun: the reader would notice it only after
    thousands more rounds."""
    read_end = proc.stdout.fileno()
    before_output = 0
    stop = threading.Event()

    def send():
        nonlocal before_output
        begun = False
        while not stop.is_set():
            begun = begun or bool(select.select([read_end], [], [], 0)[0])
            for sig in signals:
                try:
                    os.killpg(proc.pid, sig)
                except ProcessLookupError:
                    return
            before_output += not begun

    sender = threading.Thread(target=send)
    sender.start()
    output = bytearray()
    ended = False
    deadline = time.monotonic() + seconds
    try:
        while not ended and time.monotonic() < deadline:
            if select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))[0]:
                block = os.read(read_end, 65536)
                ended = not block
                output += block
    finally:
        stop.set()
        sender.join()
    return Flood(bytes(output), ended, before_output)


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
        output = read_to_end(read_end, 60)
        expect(output is not None, f"no end of output within 60s: launcher {signal_state(proc.pid)}")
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
