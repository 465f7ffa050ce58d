"""Shared by the Python benchmarks: the results file, rounds and their medians, process memory,
and the two downloads every download bench times (ours without a page, curl -o)."""

import json
import os
import statistics
import subprocess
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


def spread(values):
    """Median and range (min-max) of some timings in seconds."""
    return f"{median(values):.2f} s ({min(values):.2f}-{max(values):.2f})"


def rounds(runs, count, before=None):
    """Runs every function of `runs` (name -> function) once a round, `count` rounds, the order
    rotating from round to round so that none always runs first or after the same one. `before`
    runs ahead of each of them, outside its timing. Gives name -> the values they returned."""
    names = list(runs)
    out = {name: [] for name in names}
    for r in range(count):
        k = r % len(names)
        for name in names[k:] + names[:k]:
            if before:
                before()
            out[name].append(runs[name]())
    return out


def settle(*paths, url=None, store=None):
    """Removes what an earlier run wrote and flushes writeback, so that the next timed run starts
    from the same disk state instead of competing with the writeback of the previous one.

    As root it also drops the clean page cache, so that every run also finds memory in the same
    state: a run that came after another's gigabyte was freed wrote into memory laid out otherwise,
    and its time spread over twice the range. The served file is then read back once (`url`,
    untimed), so no run pays the server's first read of it."""
    for path in paths:
        Path(path).unlink(missing_ok=True)
    os.sync()
    if os.geteuid() == 0:
        Path("/proc/sys/vm/drop_caches").write_text("3\n")
    if url:
        warm_up(url, store)


def trusted(store, argv):
    """`argv` run with the folder `store` over the system's certificate folder, so that it trusts
    only the certificates there (a private mount namespace: nothing else sees the change)."""
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-r", "-m"]
    return unshare + ["sh", "-c", 'mount --bind "$0" /etc/ssl/certs && exec "$@"', str(store)] + argv


# Both clients run with this environment alone, so that neither picks up a proxy, a ~/.curlrc or a
# session's desktop settings that the other does not.
CLIENT_ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}


def _client(argv, store):
    argv = trusted(store, argv) if store else argv
    return subprocess.run(argv, check=True, capture_output=True, text=True, env=CLIENT_ENV).stdout


def nopage_download(program, url, directory, store=None):
    """vnk_download_nopage fetching `url` into `directory`/big: its figures (seconds from the call to
    the closed file, chunks, events, peak_rss) and the size stored."""
    stats = json.loads(_client([program, url, str(directory)], store).strip().splitlines()[-1])
    stats["size"] = (Path(directory) / "big").stat().st_size
    return stats


def curl_download(url, target, store=None):
    """`curl -o target`: its own total time (from the request's start to the last byte, process
    start-up left out as it is for ours) and the size stored."""
    seconds = float(_client(["curl", "-s", "-S", "-o", str(target), "-w", "%{time_total}", url], store))
    return {"seconds": seconds, "size": Path(target).stat().st_size}


def warm_up(url, store=None):
    """One untimed fetch to nowhere: the server's first read of a new file pages it in, which
    would otherwise land on whichever run comes first."""
    _client(["curl", "-s", "-S", "-o", "/dev/null", url], store)


_CORES = sorted(os.sched_getaffinity(0))


def apart(server):
    """Gives the web server a quarter of the cores (at least two) and us, with whatever we start,
    the rest, when there are six or more. The client's threads, the launcher's page and the
    server's encryption then never take turns on one core, which left some runs a third slower
    than others of the same program."""
    cores = _CORES
    if len(cores) < 6:
        return
    n = max(2, len(cores) // 4)
    for pid in tree(server.process.pid):
        os.sched_setaffinity(pid, cores[-n:])
    os.sched_setaffinity(0, cores[:-n])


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
