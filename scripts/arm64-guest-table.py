"""Runs in the arm64 guest (scripts/arm64-guest), or in the arm64 root whose
programs run under qemu-user (scripts/arm64-user, --user-emulated): every
case of the end-to-end table in a process of its own, as CTest runs them on
the host, with the row each ends with. Each is forked from this process,
which has loaded the table once: an emulated Python start costs seconds. A
case still running after E2E_CASE_LIMIT seconds shows what every process was
doing, then it and all that it started are ended.

    python3 arm64-guest-table.py E2E_DIR BUILD [--user-emulated]

Two cases run at a time, one on each of the guest's processors. The table
is told which emulation it runs under (e2e.py --emulated in the guest,
--user-emulated under qemu-user), and reports the cases that cannot mean
anything there as not run, with the reason.
"""
import os
import signal
import subprocess
import sys
import time
import traceback

E2E_DIR, BUILD = sys.argv[1:3]
EMULATION = "--user-emulated" if "--user-emulated" in sys.argv[3:] else "--emulated"
sys.path.insert(0, E2E_DIR)
import e2e  # noqa: E402

LIMIT = int(os.environ.get("E2E_CASE_LIMIT", "300"))
WORKERS = 2
ONLY = os.environ.get("E2E_CASES", "").split()


class Overrun(Exception):
    pass


def overrun(signum, frame):
    raise Overrun()


def run_case(name, output):
    """In the forked process: the case, as `e2e.py --case NAME` runs it."""
    status = 1
    try:
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        os.setpgid(0, 0)
        fd = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.close(fd)
        sys.argv = ["e2e.py", "--platform", "native", "--build", BUILD, EMULATION, "--case", name]
        status = e2e.main()
    except BaseException:
        traceback.print_exc()
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)


def descendants(root):
    """Every process below `root`, by the parent each names in /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def run_cases(names):
    """Runs the cases one after the other; returns how many passed, failed
    and were skipped."""
    signal.signal(signal.SIGALRM, overrun)
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    for name in names:
        output = f"/tmp/e2e-{name}.out"
        started = time.monotonic()
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            run_case(name, output)
        processes = ""
        signal.alarm(LIMIT)
        try:
            status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        except Overrun:
            processes = subprocess.run(["ps", "-e", "-o", "pid,ppid,stat,wchan:28,etime,args"],
                                       capture_output=True, text=True).stdout
            # What it started in sessions of their own, too, found while they
            # are still its descendants: by name (BUILD in the command line)
            # they would include this worker, the other worker's case and
            # the table itself, which are forks of one program.
            below = descendants(pid)
            os.killpg(pid, signal.SIGKILL)
            for descendant in below:
                try:
                    os.kill(descendant, signal.SIGKILL)
                except OSError:
                    pass
            os.waitpid(pid, 0)
            status = "overrun"
        finally:
            signal.alarm(0)
        seconds = time.monotonic() - started
        with open(output, errors="replace") as f:
            lines = f.read().strip().splitlines() or [""]
        os.remove(output)
        if status == 0:
            counts["passed"] += 1
            print(f"e2e ok      {name} ({seconds:.0f} s)")
        elif status == e2e.SKIP_STATUS:
            counts["skipped"] += 1
            print(f"e2e not run {name} ({seconds:.0f} s): {lines[-1]}")
        else:
            counts["failed"] += 1
            print(f"e2e FAILED  {name} ({seconds:.0f} s, status {status}):")
            print("\n".join(lines[-20:]))
            if processes:
                print(f"--- the guest's processes {LIMIT} s into {name}:")
                print("\n".join(line for line in processes.splitlines() if not line.rstrip().endswith("]")))
    sys.stdout.flush()
    return counts


def main():
    # Two cases at a time, one a processor, as CTest runs them on the host:
    # every other case of the table to each of two workers.
    names = [c.name for c in e2e.CASES if "native" in c.platforms and (not ONLY or c.name in ONLY)]
    workers = {}
    for worker in range(WORKERS):
        report = f"/tmp/e2e-worker-{worker}.counts"
        pid = os.fork()
        if pid == 0:
            counts = run_cases(names[worker::WORKERS])
            with open(report, "w") as f:
                f.write(" ".join(str(counts[k]) for k in ("passed", "failed", "skipped")))
            os._exit(0)
        workers[pid] = report
    total = [0, 0, 0]
    for pid, report in workers.items():
        os.waitpid(pid, 0)
        try:
            with open(report) as f:
                total = [a + int(b) for a, b in zip(total, f.read().split())]
        except (OSError, ValueError):
            total[1] += 1  # the worker itself failed
    print("end-to-end: {} passed, {} not run, {} failed".format(total[0], total[2], total[1]), flush=True)
    return 1 if total[1] else 0


sys.exit(main())
