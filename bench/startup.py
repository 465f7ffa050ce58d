"""Start-up: exec to a ready page, the launcher against a minimal WebKitGTK program.

Both run on one Xvfb with the same desktop, alternating, 10 runs each after a warm-up. "Ready" is
read the same way for both, through AT-SPI: for the launcher, its action button showing the label
chosen from the local update server's answer (nginx on 127.0.0.1, answering at once); for the
reference, the button of its static page. PSS is summed over each program's processes when ready.

The detail columns name where the launcher's time and memory go: its start-up phases, read from
the times at which its diagnostic lines appear (the hook's "path" line, the first request's
"inner_result" line, the page's first command "leptos_data"), and PSS and CPU time by process
(UI, web, network) against the reference's.
"""

import argparse
import os
import signal
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # nothing of ours is cached in the source tree
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE))

import benchlib  # noqa: E402
import harness  # noqa: E402
from harness import updserver  # noqa: E402


# Diagnostic lines that mark the launcher's start-up phases, in the order they appear.
MARKS = (("hook", "path "), ("request", "inner_result "), ("page", "leptos_data: "))
ROLES = {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}


def watch_marks(path, offset, start, stop):
    """Seconds after `start` at which each mark's line first appears in `path` past `offset`."""
    seen = {}

    def run():
        while not stop.is_set() and len(seen) < len(MARKS):
            try:
                with open(path, "rb") as f:
                    f.seek(offset)
                    text = f.read().decode("utf-8", "replace")
            except OSError:
                text = ""
            now = time.monotonic() - start
            for name, prefix in MARKS:
                if name not in seen and ("\n" + text).find("\n" + prefix) >= 0:
                    seen[name] = now
            time.sleep(0.002)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return seen, thread


def roles(pid):
    """PSS and CPU time at this moment by role: the program's own process, web, network."""
    out = {}
    own = benchlib.by_process(pid)
    try:
        with open(f"/proc/{pid}/comm") as f:
            own_name = f.read().strip()
    except OSError:
        own_name = None
    for name, (pss_bytes, cpu) in own.items():
        role = "UI" if name == own_name else ROLES.get(name, "other")
        p, c = out.get(role, (0, 0.0))
        out[role] = (p + pss_bytes, c + cpu)
    return out


def run_once(session, screen, program, ready_label, title):
    harness.LAUNCHER = program
    offset = session.stdout_path.stat().st_size if session.stdout_path.exists() else 0
    stop = threading.Event()
    start = time.monotonic()
    marks, watcher = watch_marks(session.stdout_path, offset, start, stop)
    pid = session.start_launcher()
    first = None

    def ready():
        nonlocal first
        b = screen.button(pid)
        if b is not None and first is None:
            first = time.monotonic() - start
        return b is not None and (ready_label is None or b[0] == ready_label)

    session.wait_for(f"{program} to be ready", ready, 60, interval=0.01)
    elapsed = time.monotonic() - start
    memory = benchlib.pss(pid), benchlib.peak_rss(pid)
    by_role = roles(pid)
    processes = benchlib.tree(pid)
    stop.set()
    watcher.join()
    for window in screen.window(title):
        screen.close_window(window)
    try:
        session.exit_code(pid, 15)
    except harness.TimedOut:
        for p in benchlib.tree(pid):
            os.kill(p, signal.SIGKILL)
    # The web processes end with their parent; wait so they do not overlap the next run.
    session.wait_for("the web processes to end",
                     lambda: not set(processes) & set(session.descendants()), 15)
    return elapsed, first, memory, dict(marks), by_role


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--ready-label", default="INSTALL", help="the launcher's label when ready")
    parser.add_argument("--title", default="Vornakeep", help="the launcher's window title")
    args = parser.parse_args()
    args.launcher, args.reference = os.path.abspath(args.launcher), os.path.abspath(args.reference)
    harness.LAUNCHER = args.launcher  # the session's artifacts go to the launcher's build tree

    with harness.Session("bench-startup", deadline=1800) as session:
        server, site = session.server()
        for kind, name in (("release", "r.zip"), ("patch", "p.zip"), ("launcher", "l.exe")):
            site.path(kind, name).write_bytes(b"sample")
        site.publish(site.item("release", "1.0.0", "r.zip"), site.item("patch", "p1", "p.zip"),
                     site.item("launcher", "0.0.4", "l.exe"))
        server.start()
        updserver.write_conf(session.install, url=server.url("/launcher"))
        screen = harness.Screen(session)

        programs = {"launcher": (args.launcher, args.ready_label, args.title),
                    "reference": (args.reference, None, "minimal")}
        results = {name: [] for name in programs}
        for name, program in programs.items():
            run_once(session, screen, *program)  # warm-up: caches, the accessibility bus
        for _ in range(args.runs):
            for name, program in programs.items():
                results[name].append(run_once(session, screen, *program))

    med = {n: benchlib.median([r[0] for r in rs]) for n, rs in results.items()}
    pss = {n: benchlib.median([r[2][0] for r in rs]) for n, rs in results.items()}
    hwm = {n: benchlib.median([r[2][1] for r in rs]) for n, rs in results.items()}
    first = benchlib.median([r[1] for r in results["launcher"]])
    benchlib.record("start-up to a ready page vs minimal WebKitGTK", f"{med['launcher'] / med['reference']:.2f}",
                    "<=1.2", f"median {med['launcher']:.3f} s vs {med['reference']:.3f} s over "
                    f"{args.runs} runs; launcher page first shown at {first:.3f} s; "
                    + phases_text(results["launcher"], med["launcher"]))
    benchlib.record("start-up PSS vs minimal WebKitGTK", f"{pss['launcher'] / pss['reference']:.2f}",
                    "<=1.2", f"{benchlib.mib(pss['launcher'])} vs {benchlib.mib(pss['reference'])}; "
                    f"peak RSS {benchlib.mib(hwm['launcher'])} vs {benchlib.mib(hwm['reference'])}; "
                    + roles_text(results))


def phases_text(runs, ready):
    """The launcher's phases (medians) and the longest of them."""
    ends = {name: benchlib.median([r[3][name] for r in runs]) for name, _ in MARKS
            if all(name in r[3] for r in runs)}
    if len(ends) < len(MARKS):
        return "phases not seen in every run"
    spans = {"process start to hook": ends["hook"],
             "hook (registry, conf, first request)": ends["request"] - ends["hook"],
             "hook end to first command (web process up, assets, wasm, mount)":
                 ends["page"] - ends["request"],
             "first command to label shown": ready - ends["page"]}
    text = ", ".join(f"{name} {s * 1000:.0f} ms" for name, s in spans.items())
    longest = max(spans, key=spans.get)
    return f"phases: {text}; longest: {longest}"


def roles_text(results):
    """PSS and CPU at ready by process, launcher vs reference, and the largest PSS difference."""
    def medians(runs):
        names = {role for r in runs for role in r[4]}
        return {role: (benchlib.median([r[4].get(role, (0, 0.0))[0] for r in runs]),
                       benchlib.median([r[4].get(role, (0, 0.0))[1] for r in runs])) for role in names}
    ours, ref = medians(results["launcher"]), medians(results["reference"])
    order = [role for role in ("UI", "web", "network", "other") if role in ours or role in ref]
    parts = []
    for role in order:
        (p1, c1), (p2, c2) = ours.get(role, (0, 0.0)), ref.get(role, (0, 0.0))
        parts.append(f"{role} {benchlib.mib(p1)} vs {benchlib.mib(p2)}, "
                     f"CPU {c1 * 1000:.0f} vs {c2 * 1000:.0f} ms")
    largest = max(order, key=lambda role: ours.get(role, (0, 0))[0] - ref.get(role, (0, 0))[0])
    diff = ours.get(largest, (0, 0))[0] - ref.get(largest, (0, 0))[0]
    return (f"by process at ready: {'; '.join(parts)}; "
            f"largest difference: {largest} process {diff / (1 << 20):+.0f} MiB")

if __name__ == "__main__":
    main()
