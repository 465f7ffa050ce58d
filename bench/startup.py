"""Start-up: exec to a ready page, the launcher against a minimal WebKitGTK program.

Both run on one Xvfb with the same desktop, alternating, 10 runs each after a warm-up. "Ready" is
read the same way for both, through AT-SPI: for the launcher, its action button showing the label
chosen from the local update server's answer (nginx on 127.0.0.1, answering at once); for the
reference, the button of its static page. PSS is summed over each program's processes when ready.
"""

import argparse
import os
import signal
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE))

import benchlib  # noqa: E402
import harness  # noqa: E402
from harness import updserver  # noqa: E402


def run_once(session, screen, program, ready_label, title):
    harness.LAUNCHER = program
    start = time.monotonic()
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
    processes = benchlib.tree(pid)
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
    return elapsed, first, memory


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--ready-label", default="INSTALL", help="the launcher's label when ready")
    parser.add_argument("--title", default="Vornakeep", help="the launcher's window title")
    args = parser.parse_args()
    args.launcher, args.reference = os.path.abspath(args.launcher), os.path.abspath(args.reference)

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
                    f"{args.runs} runs; launcher page first shown at {first:.3f} s")
    benchlib.record("start-up PSS vs minimal WebKitGTK", f"{pss['launcher'] / pss['reference']:.2f}",
                    "<=1.2", f"{benchlib.mib(pss['launcher'])} vs {benchlib.mib(pss['reference'])}; "
                    f"peak RSS {benchlib.mib(hwm['launcher'])} vs {benchlib.mib(hwm['reference'])}")


if __name__ == "__main__":
    main()
