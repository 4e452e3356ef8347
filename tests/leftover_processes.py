"""Fails when a process that this run of the test suite started is still running after it.

Every test of the suite runs with TALLYWEAVE_TEST_RUN set to its build folder, and the processes
it starts inherit it; this check runs after all of them (a ctest fixture's cleanup). A process is
this run's when its environment holds that marker or its executable lies under the build folder;
processes of other runs and other builds on the same machine have neither. What is found is
given a few seconds to end, then named, ended (by its id) and the check fails.

Run as: leftover_processes.py BUILD_DIR
"""
import os
import signal
import sys
import time

MARKER = b"TALLYWEAVE_TEST_RUN="


def ancestors():
    """This process and those above it."""
    pids, pid = set(), os.getpid()
    while pid > 1 and pid not in pids:
        pids.add(pid)
        try:
            with open("/proc/%d/stat" % pid) as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            break
    return pids


def started_by(run):
    """{pid: command line} of the live processes of this run."""
    marker = MARKER + run.encode()
    folder = os.path.realpath(run) + os.sep
    mine = ancestors()
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in mine:
            continue
        pid = int(name)
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                environment = f.read().split(b"\0")
            try:
                executable = os.readlink("/proc/%d/exe" % pid)
            except OSError:
                executable = ""
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:  # gone meanwhile, or not ours to read
            continue
        if state == "Z":
            continue
        if marker in environment or executable.startswith(folder):
            found[pid] = command or executable
    return found


def main():
    run = sys.argv[1]
    deadline = time.monotonic() + 10  # a server that was just told to stop may still be draining
    found = started_by(run)
    while found and time.monotonic() < deadline:
        time.sleep(0.2)
        found = started_by(run)
    if not found:
        print("no process of this run is left")
        return 0
    for pid, command in sorted(found.items()):
        print("left running by the suite: pid %d: %s" % (pid, command))
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    time.sleep(2)
    for pid in started_by(run):
        if pid in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
    return 1


if __name__ == "__main__":
    sys.exit(main())
