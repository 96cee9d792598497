#!/usr/bin/env python3
"""End-to-end cases for the launcher, one table for both builds: the entry
point that tests/CMakeLists.txt calls.

    e2e.py --platform windows|native --build DIR --list
    e2e.py --platform windows|native --build DIR --case NAME

--list prints a line a row: its name, then its CTest properties as
set_tests_properties takes them (TIMEOUT 120, and RUN_SERIAL TRUE or LABELS
racy where the row says so; see Case in harness.py).

The windows build runs under Wine (WINEPREFIX and WINEDEBUG come from the
environment). In a launcher argument, {child} stands for the test child
program and {tmp} for a scratch folder of the case, both as the child's
platform spells them.

The table is split by subject, each file opening with its own part, and
takes its helpers from the harness modules beside it (harness.py, the row
model, names them all), never from another file of cases:

    cases_common.py    the cases every build runs
    cases_caller.py    Linux: the caller's signals, job control and program search, and
                       filters that refuse or fake a call, as a direct start has them
    cases_posix.py     Linux only: the program, the inherited state, start-up
                       under tracers and filters, stops, signals and kills
    cases_hostile.py   Linux announce mode: each disturbance on each hostile host
    cases_startup.py   Linux: the start-up as a direct exec would have it (signals and
                       stops from outside at each step, what a spawn resets)
    cases_faults.py    Linux: each system call of the launcher failing, or meeting a signal
    cases_emulated.py  Linux x86-64: the launcher under qemu-user and valgrind, which fork its child
    cases_windows.py   Windows only, under Wine: UTF-16 text and a Windows caller
    cases_held.py      Linux: launcher-held, the program held after its marker until released
    cases_held_windows.py  Windows: launcher-held.exe, released through its pipe
"""
import argparse
import os
import signal
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

import cases_caller  # noqa: E402
import cases_common  # noqa: E402
import cases_emulated  # noqa: E402
import cases_faults  # noqa: E402
import cases_held  # noqa: E402
import cases_held_windows  # noqa: E402
import cases_hostile  # noqa: E402
import cases_posix  # noqa: E402
import cases_startup  # noqa: E402
import cases_windows  # noqa: E402
from harness import BOTH, SKIP_STATUS, Context, Failure, Skipped  # noqa: E402

CASES = (cases_common.cases() + cases_caller.cases() + cases_posix.cases() + cases_startup.cases() + cases_hostile.cases()
         + cases_faults.cases() + cases_emulated.cases()
         + cases_windows.cases() + cases_held.cases() + cases_held_windows.cases())


def plain_signal_state():
    """Every row starts from the signal state of a shell's foreground
    command: nothing blocked, nothing ignored but SIGPIPE and SIGXFSZ, which
    Python ignores itself and puts back for what it starts. A test run
    started in the background (nohup, or `&` without job control) or by a
    caller that blocks signals would otherwise hand its state on to every
    launcher the rows start."""
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
    for sig in signal.valid_signals():
        if sig in (signal.SIGKILL, signal.SIGSTOP, signal.SIGPIPE, signal.SIGXFSZ):
            continue
        try:
            if signal.getsignal(sig) == signal.SIG_IGN:
                signal.signal(sig, signal.SIG_DFL)
        except (OSError, ValueError):
            pass  # one that the C library keeps for itself
    signal.signal(signal.SIGINT, signal.default_int_handler)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", choices=BOTH, required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--case")
    parser.add_argument("--emulated", action="store_true", help="the machine is emulated in software")
    parser.add_argument("--user-emulated", action="store_true",
                        help="the programs run under qemu-user on the host's kernel (no ptrace, no filters)")
    options = parser.parse_args()
    cases = [c for c in CASES if options.platform in c.platforms]
    if options.list:
        for case in cases:
            print(" ".join([case.name] + case.ctest_properties()))
        return 0
    case = next((c for c in cases if c.name == options.case), None)
    if case is None:
        print(f"no case {options.case!r} for {options.platform}", file=sys.stderr)
        return 2
    if options.emulated and case.not_emulated:
        print(f"skipped {case.name}: not run under emulation: {case.not_emulated}")
        return SKIP_STATUS
    if options.user_emulated and case.not_user_emulated:
        print(f"skipped {case.name}: not run under user-mode emulation: {case.not_user_emulated}")
        return SKIP_STATUS
    plain_signal_state()
    # What the rows make for another user (nobody, a user of their own) must
    # be open to it whatever the caller's umask.
    os.umask(0o022)
    try:
        case.execute(Context(options.platform, options.build, case.name, options.emulated,
                             options.user_emulated))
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
