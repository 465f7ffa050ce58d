"""Download to disk without a page: our download routine beside `curl -o`, in one run.

nginx on 127.0.0.1 serves a 1 GiB and a 100 MiB file over HTTP and HTTPS (a throwaway CA that
only the two clients trust, through a private mount namespace over the system's certificate
folder). Each round runs ours and curl one after the other, alternating which goes first, since
writing new files is noisy here; the medians give the throughput ratio. Peak RSS is compared
between the two sizes: memory must not grow with the file.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "scripts" / "demo"))

import benchlib  # noqa: E402
import updserver  # noqa: E402

GIB, MIB100 = 1 << 30, 100 << 20


def trusted(store, argv):
    """argv run with `store` over the system's certificate folder."""
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-r", "-m"]
    return unshare + ["sh", "-c", 'mount --bind "$0" /etc/ssl/certs && exec "$@"', str(store)] + argv


def ours(program, url, out_dir, store):
    argv = [program, url, str(out_dir)]
    if store:
        argv = trusted(store, argv)
    start = time.monotonic()
    text = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    took = time.monotonic() - start
    stats = json.loads(text.strip().splitlines()[-1])
    size = (out_dir / "big").stat().st_size
    (out_dir / "big").unlink()
    return took, stats, size


def curl(url, out_dir, store):
    target = out_dir / "big.curl"
    argv = ["curl", "-s", "-S", "-o", str(target), url]
    if store:
        argv = trusted(store, argv)
    start = time.monotonic()
    subprocess.run(argv, check=True)
    took = time.monotonic() - start
    target.unlink()
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="vnk_download_nopage")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--work", required=True, help="a folder on the disk to write to")
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="vnk-bench-download-", dir=args.work))
    work.chmod(0o755)  # nginx's worker reads the files from here
    try:
        pki = work / "pki"
        ca = updserver.make_ca(pki, "vnk-bench-ca")
        cert = updserver.make_server_cert(pki, ca)
        store = work / "trust"
        store.mkdir()
        shutil.copy(ca[0], store / "ca-certificates.crt")
        subprocess.run(["openssl", "rehash", str(store)], check=True, capture_output=True)
        out_dir = work / "out"
        out_dir.mkdir()
        rss = {}  # scheme -> {"big": peak, "small": peak}
        for scheme, tls in (("HTTP", None), ("HTTPS", cert)):
            server = updserver.Nginx(work / scheme / "root", work / scheme / "work", tls=tls)
            server.root.mkdir(parents=True)
            for name, size in (("big.bin", GIB), ("small.bin", MIB100)):
                with open(server.root / name, "wb") as f:
                    f.truncate(size)
            server.start()
            trust = store if tls else None
            rss[scheme] = {"big": 0}
            try:
                mine, theirs, last = [], [], None
                for i in range(args.runs):
                    pair = [lambda: ours(args.program, server.url("/big.bin"), out_dir, trust),
                            lambda: curl(server.url("/big.bin"), out_dir, trust)]
                    if i % 2:
                        pair.reverse()
                    for run in pair:
                        r = run()
                        if isinstance(r, tuple):
                            took, last, size = r
                            if size != GIB:
                                raise RuntimeError(f"stored {size} bytes of {GIB}")
                            mine.append(took)
                            rss[scheme]["big"] = max(rss[scheme]["big"], last["peak_rss"])
                        else:
                            theirs.append(r)
                _, small, _ = ours(args.program, server.url("/small.bin"), out_dir, trust)
                rss[scheme]["small"] = small["peak_rss"]
            finally:
                server.stop()

            t_ours, t_curl = benchlib.median(mine), benchlib.median(theirs)
            target = ">=1.0" if scheme == "HTTP" else ">=0.95"
            benchlib.record(
                f"download 1 GiB {scheme} to disk, ours vs curl -o", f"{t_curl / t_ours:.2f}", target,
                f"{GIB / t_ours / (1 << 20):.0f} vs {GIB / t_curl / (1 << 20):.0f} MiB/s (medians of "
                f"{len(mine)}); {last['chunks']} chunks, {last['events']} events; peak RSS "
                f"{benchlib.mib(rss[scheme]['big'])}")
            grow = (rss[scheme]["big"] - rss[scheme]["small"]) / (1 << 20)
            benchlib.record(f"download {scheme} peak RSS growth 100 MiB to 1 GiB (MiB)", f"{grow:.1f}", "<=10",
                            f"{benchlib.mib(rss[scheme]['small'])} vs {benchlib.mib(rss[scheme]['big'])}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
