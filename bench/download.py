"""Download to disk without a page: our download routine beside `curl -o`, in one run.

nginx on 127.0.0.1 serves a 1 GiB and a 100 MiB file over HTTP and HTTPS (a throwaway CA that
only the two clients trust, through a private mount namespace over the system's certificate
folder). Each round runs ours and curl, the order rotating; every timed run starts from the same
disk state (the previous file removed, writeback flushed), and each program's own time from the
request to the last byte is taken, process start-up left out. The medians give the throughput
ratio, with the spread beside them. Peak RSS is compared between the two sizes: memory must not
grow with the file.
"""

import argparse
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # nothing of ours is cached in the source tree
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "scripts" / "demo"))

import benchlib  # noqa: E402
import updserver  # noqa: E402

GIB, MIB100 = 1 << 30, 100 << 20


def checked(stats, size):
    if stats["size"] != size:
        raise RuntimeError(f"stored {stats['size']} bytes of {size}")
    return stats


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="vnk_download_nopage")
    parser.add_argument("--runs", type=int, default=6)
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
        for scheme, tls in (("HTTP", None), ("HTTPS", cert)):
            server = updserver.Nginx(work / scheme / "root", work / scheme / "work", tls=tls)
            server.root.mkdir(parents=True)
            for name, size in (("big.bin", GIB), ("small.bin", MIB100)):
                with open(server.root / name, "wb") as f:
                    f.truncate(size)
            server.start()
            benchlib.apart(server)
            trust = store if tls else None
            url = server.url("/big.bin")
            ours = out_dir / "big"
            theirs = out_dir / "big.curl"
            try:
                runs = benchlib.rounds({
                    "ours": lambda: checked(benchlib.nopage_download(args.program, url, out_dir, trust), GIB),
                    "curl": lambda: checked(benchlib.curl_download(url, theirs, trust), GIB),
                }, args.runs, before=lambda: benchlib.settle(ours, theirs, url=url, store=trust))
                benchlib.settle(ours, theirs)
                small = benchlib.nopage_download(args.program, server.url("/small.bin"), out_dir, trust)
            finally:
                server.stop()
            benchlib.settle(ours)

            mine = [r["seconds"] for r in runs["ours"]]
            curls = [r["seconds"] for r in runs["curl"]]
            t_ours, t_curl = benchlib.median(mine), benchlib.median(curls)
            big_rss = max(r["peak_rss"] for r in runs["ours"])
            chunks = [r["chunks"] for r in runs["ours"]]
            target = ">=1.0" if scheme == "HTTP" else ">=0.95"
            benchlib.record(
                f"download 1 GiB {scheme} to disk, ours vs curl -o", f"{t_curl / t_ours:.2f}", target,
                f"{GIB / t_ours / (1 << 20):.0f} vs {GIB / t_curl / (1 << 20):.0f} MiB/s; "
                f"{args.runs} rounds: ours {benchlib.spread(mine)}, curl {benchlib.spread(curls)}; chunks "
                f"{benchlib.median(chunks):.0f} ({min(chunks)}-{max(chunks)}), "
                f"{runs['ours'][-1]['events']} events; peak RSS {benchlib.mib(big_rss)}")
            grow = (big_rss - small["peak_rss"]) / (1 << 20)
            benchlib.record(f"download {scheme} peak RSS growth 100 MiB to 1 GiB (MiB)", f"{grow:.1f}",
                            "<=10", f"{benchlib.mib(small['peak_rss'])} vs {benchlib.mib(big_rss)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
