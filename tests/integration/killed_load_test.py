#!/usr/bin/env python3
"""A window manager case run beside its CPU load, killed from outside once the load runs (SIGKILL to the
test's process, which gets no teardown, as when a CI limit or a user ends it): the load ends with it, and
nothing else the case started runs on. This script is the child subreaper of what it starts, so whatever
outlives the killed case is reparented here and seen. Each wait polls a named condition within a bound that
only a fault reaches; nothing is timed."""

import argparse
import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import time

BOUND = 120.0  # seconds; far above any step on a loaded machine, far below the load's own end
PR_SET_CHILD_SUBREAPER = 36


def poll(condition, what, bound=BOUND):
    deadline = time.monotonic() + bound
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {bound:.0f} s: {what}")
        time.sleep(0.05)


def processes(zombies=False):
    """Every process: pid to (parent pid, name); a zombie (ended, not yet reaped) only when asked for."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if zombies or fields[0] != "Z":
            found[int(entry)] = (int(fields[1]), name)
    return found


def descendants(root, zombies=False):
    """The processes below `root`: pid to name."""
    table = processes(zombies)
    below, todo = {}, [root]
    while todo:
        parent = todo.pop()
        for pid, (ppid, name) in table.items():
            if ppid == parent and pid not in below:
                below[pid] = name
                todo.append(pid)
    return below


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wrapper", required=True, help="runs the case under a display of its own")
    parser.add_argument("--test", required=True, help="the window manager tests' executable")
    parser.add_argument("--case", required=True, help="the loaded case to kill")
    args = parser.parse_args()

    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
    test_name = os.path.basename(args.test)[:15]  # as the kernel keeps a name
    env = dict(os.environ, TESSALY_TEST_CPU_STRESS="1")
    failure = None
    with tempfile.TemporaryFile() as output:
        run = subprocess.Popen([args.wrapper, args.test, f"--gtest_filter={args.case}"], env=env, stdout=output,
                               stderr=subprocess.STDOUT)
        try:
            def loaded_case():
                for case, name in descendants(os.getpid()).items():
                    if name != test_name:
                        continue
                    loads = [pid for pid, below in descendants(case).items() if below == "stress-ng"]
                    # Killed once the load runs its worker, as a limit that ends a case finds it: a load
                    # killed while it starts up may leave a worker to its own timeout, no longer than the case's.
                    if any(descendants(load) for load in loads):
                        return case, loads
                return None

            case, loads = poll(loaded_case, "the case started its load")
            print(f"the case {case} runs its load {loads}; killing the case")
            os.kill(case, signal.SIGKILL)
            run.wait(BOUND)
            # What the case started (its managers, its load) ends with it, or when its display goes.
            poll(lambda: not descendants(os.getpid()), "everything the case started ended", bound=BOUND)
            print("nothing the case started runs on")
        except (AssertionError, subprocess.TimeoutExpired) as e:
            failure = e
            left = descendants(os.getpid())
            print(f"{failure}; still running: {left}")
            output.seek(0)
            sys.stdout.write(output.read().decode(errors="replace"))
        finally:
            for pid in descendants(os.getpid()):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if run.poll() is None:
                run.kill()
            run.wait()
            # What outlived the case was reparented here: each is reaped once the kill has ended it.
            poll(lambda: reap() or not descendants(os.getpid(), zombies=True), "what was left ended")
    if failure is not None:
        sys.exit(1)


if __name__ == "__main__":
    main()
