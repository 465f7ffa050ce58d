"""Download of 1 GiB with the UI attached: the whole launcher, every event delivered to its page.

The release archive is a 1 GiB file served by nginx on 127.0.0.1 over HTTP and HTTPS. Its announced
digest is wrong on purpose, so the launcher stops after the download and the digest check instead
of spending the run on an extraction. The download's time is read off the launcher's own lines
("* Donloading:..." to "File downloaded successfully."), stamped as they arrive. Side by side in
the same run: `curl -o` to the same disk, and, when it is built, the launcher's download routine
without a page (vnk_download_nopage).
"""

import argparse
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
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


def launcher_run(session, screen, url, trust):
    for leftover in session.install.glob("big*"):
        leftover.unlink()
    stamps = Stamps(session.stdout_path)
    stamps.start()
    time.sleep(0.01)
    pid = session.start_launcher(trust=trust)
    screen.wait_label(pid, "INSTALL", 60)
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


def curl_run(session, url, ca):
    target = session.install / "big.curl"
    argv = ["curl", "-s", "-S", "-o", str(target), url] + (["--cacert", str(ca)] if ca else [])
    start = time.monotonic()
    subprocess.run(argv, check=True, env={"PATH": os.environ["PATH"]})
    took = time.monotonic() - start
    target.unlink()
    return took


def nopage_run(program, session, url, ca):
    if not program or not os.access(program, os.X_OK):
        return None
    argv = [program, url, str(session.install)]
    if ca:
        argv = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/ssl/certs && exec "$@"',
                str(session.tmp / "trust")] + argv
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    for leftover in session.install.glob("big*"):
        leftover.unlink()
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--nopage", default="", help="vnk_download_nopage, when built")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    harness.LAUNCHER = os.path.abspath(args.launcher)

    with harness.Session("bench-download", deadline=3600) as session:
        pki = session.tmp / "pki"
        ca = updserver.make_ca(pki, "vnk-bench-ca")
        cert = updserver.make_server_cert(pki, ca)
        store = session.tmp / "trust"
        store.mkdir()
        (store / "ca-certificates.crt").write_bytes(ca[0].read_bytes())
        screen = harness.Screen(session)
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
            updserver.write_conf(session.install, url=server.url("/launcher"))
            url = site.link("release", "big.zip")
            trust = ca[0] if tls else None

            ui, curl, nopage, failure = [], [], [], None
            for _ in range(args.runs):
                if failure is None:
                    try:
                        ui.append(launcher_run(session, screen, url, trust))
                    except (RuntimeError, harness.TimedOut) as e:
                        failure = str(e)
                curl.append(curl_run(session, url, ca[0] if tls else None))
                r = nopage_run(args.nopage, session, url, tls)
                if r:
                    nopage.append(r)
            server.stop()
            report(scheme, ui, curl, nopage, failure)


def report(scheme, ui, curl, nopage, failure):
    t_curl = benchlib.median(curl)
    t_np = benchlib.median([r["seconds"] for r in nopage]) if nopage else None
    if nopage:
        benchlib.record(
            f"download {SIZE_TEXT} {scheme}, no page vs curl -o", f"{t_curl / t_np:.2f}", ">=1.0",
            f"{t_np:.2f} s vs curl {t_curl:.2f} s; {nopage[-1]['chunks']} chunks, "
            f"{nopage[-1]['events']} events, peak RSS {benchlib.mib(nopage[-1]['peak_rss'])}")
    if not ui:
        benchlib.record(f"download {SIZE_TEXT} {scheme}, UI attached", "n/a", "", f"not measured: {failure}")
        return
    t_ui = benchlib.median([r[0] for r in ui])
    rss = max(r[1] for r in ui)
    detail = (f"{t_ui:.2f} s ({SIZE / t_ui / (1 << 20):.0f} MiB/s) vs curl {t_curl:.2f} s; launcher "
              f"peak RSS {benchlib.mib(rss)}; last progress shown: {ui[-1][3]}")
    benchlib.record(f"download {SIZE_TEXT} {scheme}, UI attached vs curl -o", f"{t_curl / t_ui:.2f}",
                    ">=1.0", detail)
    if t_np is not None:
        benchlib.record(f"download {SIZE_TEXT} {scheme}, UI attached vs no page", f"{t_np / t_ui:.2f}",
                        ">=0.95", f"{t_ui:.2f} s vs {t_np:.2f} s without a page")

if __name__ == "__main__":
    main()
