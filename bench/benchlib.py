"""Shared by the Python benchmarks: the results file, medians, process memory."""

import os
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts" / "demo"))
import proctree  # noqa: E402


def record(name, ratio, target, detail):
    """One line of the summary table (see lib.sh for the shell side)."""
    path = os.environ.get("VNK_BENCH_RESULTS")
    line = f"{name}\t{ratio}\t{target}\t{detail}"
    print(line.replace("\t", " | "))
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


def median(values):
    return statistics.median(values)


def tree(pid):
    """`pid` and all its descendants that are alive."""
    return [pid] + proctree.descendants(pid)


def _field(path, name):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def pss(pid):
    """Proportional set size of `pid` and its descendants, in bytes."""
    return sum(_field(f"/proc/{p}/smaps_rollup", "Pss") for p in tree(pid))


def cpu_seconds(pid):
    """User and system CPU time that `pid` has used so far, in seconds."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def by_process(pid):
    """PSS (bytes) and CPU time (seconds) of `pid` and its descendants, by the process's name."""
    out = {}
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        pss_bytes, cpu = out.get(name, (0, 0.0))
        out[name] = (pss_bytes + _field(f"/proc/{p}/smaps_rollup", "Pss"), cpu + cpu_seconds(p))
    return out


def peak_rss(pid, with_children=True):
    """Peak resident set size (VmHWM) of `pid`, summed over its descendants when asked."""
    pids = tree(pid) if with_children else [pid]
    return sum(_field(f"/proc/{p}/status", "VmHWM") for p in pids)


def mib(n):
    return f"{n / (1 << 20):.0f} MiB"
