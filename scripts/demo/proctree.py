"""Our own process tree: become the subreaper of our descendants, list them, reap them.

A launcher restarts itself after an update and starts installers and game clients; as subreaper,
whoever starts it keeps every process that comes of it, so none is lost or left behind.
"""

import ctypes
import ctypes.util
import os

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def descendants(root=None):
    """Living descendants of `root` (default: this process), parents before their children."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z":
            children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [os.getpid() if root is None else root]
    while todo:
        for child in children.get(todo.pop(0), []):
            out.append(child)
            todo.append(child)
    return out


def running(program, root=None):
    """Descendants that run the executable `program`."""
    target, found = os.path.realpath(program), []
    for pid in descendants(root):
        try:
            if os.readlink(f"/proc/{pid}/exe") == target:
                found.append(pid)
        except OSError:
            pass
    return found


def threads(pid):
    """How many threads `pid` runs (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def reap():
    """Collects every child that has ended: {pid: exit code} (a signal gives minus its number)."""
    ended = {}
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return ended
        if pid == 0:
            return ended
        ended[pid] = os.waitstatus_to_exitcode(status)
