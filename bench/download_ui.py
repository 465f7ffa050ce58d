"""Download of 1 GiB with the UI attached: the whole launcher, every event delivered to its page.

The release archive is a 1 GiB file served by nginx on 127.0.0.1 over HTTP and HTTPS. Its announced
digest is wrong on purpose, so the launcher stops after the download and the digest check instead
of spending the run on an extraction. The download's time is read off the launcher's own lines
("* Donloading:..." to "File downloaded successfully."), stamped as they arrive. Side by side in
the same run: `curl -o` to the same disk, and the launcher's download routine without a page
(vnk_download_nopage); each of those two reports its own time from the request to
the last byte. The order rotates from round to round and every timed run starts from the same disk
state (the previous file removed, writeback flushed); the medians are compared, the spread goes
with them.
"""

import argparse
import os
import subprocess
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

SIZE = int(os.environ.get("VNK_BENCH_DOWNLOAD_BYTES", 1 << 30))  # smaller for a quick check
SIZE_TEXT = "1 GiB" if SIZE == 1 << 30 else f"{SIZE >> 20} MiB"
START, DONE = '* Donloading:"release" ', "File downloaded successfully. "


class Stamps(threading.Thread):
    """Tails a file and notes when each line first appeared."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path, self.lines, self.stop = path, [], False

    def run(self):
        while not self.path.exists() and not self.stop:
            time.sleep(0.001)
        with open(self.path, "rb") as f:
            f.seek(0, os.SEEK_END)
            pending = b""
            while not self.stop:
                chunk = f.read()
                if not chunk:
                    time.sleep(0.001)
                    continue
                now = time.monotonic()
                pending += chunk
                *done, pending = pending.split(b"\n")
                self.lines.extend((now, line.decode("utf-8", "replace")) for line in done)

    def at(self, text):
        return next((t for t, line in self.lines if line == text), None)


def launcher_run(session, screen, url, trust, settle):
    stamps = Stamps(session.stdout_path)
    stamps.start()
    time.sleep(0.01)
    pid = session.start_launcher(trust=trust)
    screen.wait_label(pid, "INSTALL", 60)
    # The launcher's start wrote its profile and read its libraries: the same state as the other
    # runs is made again just before the timed part begins.
    settle()
    screen.click(pid, "INSTALL")
    screen.wait_text(pid, "Error downloading install files.", 300)
    stamps.stop = True
    progress = screen.progress_seen(pid)
    if stamps.at(DONE) is None or stamps.at(START) is None:
        raise RuntimeError("the launcher did not download the release (no download lines)")
    took = stamps.at(DONE) - stamps.at(START)
    own_rss, all_rss = benchlib.peak_rss(pid, with_children=False), benchlib.peak_rss(pid)
    size = os.path.getsize(session.install / "big")
    for window in screen.window():
        screen.close_window(window)
    session.exit_code(pid, 30)
    if size != SIZE:
        raise RuntimeError(f"the launcher stored {size} bytes of {SIZE}")
    return took, own_rss, all_rss, progress


def checked(stats, who):
    if stats["size"] != SIZE:
        raise RuntimeError(f"{who} stored {stats['size']} bytes of {SIZE}")
    return stats


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--nopage", required=True, help="vnk_download_nopage")
    parser.add_argument("--runs", type=int, default=6)
    args = parser.parse_args()
    harness.LAUNCHER = os.path.abspath(args.launcher)
    nopage = os.path.abspath(args.nopage)

    with harness.Session("bench-download", deadline=3600) as session:
        pki = session.tmp / "pki"
        ca = updserver.make_ca(pki, "vnk-bench-ca")
        cert = updserver.make_server_cert(pki, ca)
        store = session.tmp / "trust"
        store.mkdir()
        (store / "ca-certificates.crt").write_bytes(ca[0].read_bytes())
        subprocess.run(["openssl", "rehash", str(store)], check=True, capture_output=True)
        screen = harness.Screen(session)
        ours, theirs = session.install / "big", session.install / "big.curl"
        for scheme, tls in (("HTTP", None), ("HTTPS", cert)):
            server, site = session.server(tls=tls)
            big = site.path("release", "big.zip")
            with open(big, "wb") as f:
                f.truncate(SIZE)
            for kind, name in (("patch", "p.zip"), ("launcher", "l.exe")):
                site.path(kind, name).write_bytes(b"sample")
            site.publish(updserver.version_info("big", big, site.link("release", "big.zip"),
                                                sha256="0" * 64),
                         site.item("patch", "p1", "p.zip"), site.item("launcher", "0.0.4", "l.exe"))
            server.start()
            benchlib.apart(server)
            updserver.write_conf(session.install, url=server.url("/launcher"))
            url = site.link("release", "big.zip")
            trust = store if tls else None
            failure = None

            def ui():
                nonlocal failure
                if failure is not None:
                    return None
                try:
                    return launcher_run(session, screen, url, ca[0] if tls else None, again)
                except (RuntimeError, harness.TimedOut) as e:
                    failure = str(e)
                    return None

            def again():
                benchlib.settle(ours, theirs, url=url, store=trust)

            runs = {"ui": ui, "curl": lambda: checked(benchlib.curl_download(url, theirs, trust), "curl"),
                    "nopage": lambda: checked(benchlib.nopage_download(nopage, url, session.install, trust),
                                              "vnk_download_nopage")}
            times = benchlib.rounds(runs, args.runs, before=again)
            server.stop()
            benchlib.settle(ours, theirs)
            report(scheme, [r for r in times["ui"] if r], times["curl"], times["nopage"], failure)


def report(scheme, ui, curl, nopage, failure):
    curls = [r["seconds"] for r in curl]
    t_curl = benchlib.median(curls)
    nps = [r["seconds"] for r in nopage]
    t_np = benchlib.median(nps)
    chunks = [r["chunks"] for r in nopage]
    benchlib.record(
        f"download {SIZE_TEXT} {scheme}, no page vs curl -o", f"{t_curl / t_np:.2f}", ">=1.0",
        f"{len(nps)} rounds: no page {benchlib.spread(nps)}, curl {benchlib.spread(curls)}; chunks "
        f"{benchlib.median(chunks):.0f} ({min(chunks)}-{max(chunks)}), {nopage[-1]['events']} events, "
        f"peak RSS {benchlib.mib(max(r['peak_rss'] for r in nopage))}")
    if not ui:
        benchlib.record(f"download {SIZE_TEXT} {scheme}, UI attached", "n/a", "", f"not measured: {failure}")
        return
    uis = [r[0] for r in ui]
    t_ui = benchlib.median(uis)
    rss = max(r[1] for r in ui)
    detail = (f"{len(uis)} rounds: UI {benchlib.spread(uis)} ({SIZE / t_ui / (1 << 20):.0f} MiB/s), "
              f"curl {benchlib.spread(curls)}; launcher peak RSS {benchlib.mib(rss)}; "
              f"last progress shown: {ui[-1][3]}")
    if failure:
        detail += f"; a later round failed: {failure}"
    benchlib.record(f"download {SIZE_TEXT} {scheme}, UI attached vs curl -o", f"{t_curl / t_ui:.2f}",
                    ">=1.0", detail)
    benchlib.record(f"download {SIZE_TEXT} {scheme}, UI attached vs no page", f"{t_np / t_ui:.2f}",
                    ">=0.95", f"UI {benchlib.spread(uis)} vs no page {benchlib.spread(nps)}")


if __name__ == "__main__":
    main()
