#!/usr/bin/env python3
"""Extraction time of vnk::unzip beside bsdtar -xf and Info-ZIP unzip -o -q.

Four shapes: one 1 GiB stored entry, 1 GiB of compressible data deflated, 20,000
files of 4-64 KiB, and a game-like mix (a few large deflated files, many small ones,
stored media). The three extractors run in turn within each round (the order
rotating), each into a fresh folder after a sync and none of them syncing its output,
and the medians are compared; the spread (min-max) goes with them.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import time
import zipfile

sys.dont_write_bytecode = True  # nothing of ours is cached in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import median, record, rounds, spread  # noqa: E402

GIB = 1 << 30
MIB = 1 << 20


def text_block(size, seed):
    """Word salad: deflate shrinks it about as much as it does game text and tables."""
    rnd = random.Random(seed)
    words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9)))
             for _ in range(5000)]
    out = bytearray()
    while len(out) < size:
        out += rnd.choice(words) + (b"\n" if rnd.random() < 0.1 else b" ")
        if rnd.random() < 0.05:
            out += str(rnd.randint(0, 1 << 30)).encode() + b" "
    return bytes(out[:size])


def write_blocks(f, size, block_at):
    """`size` bytes of the blocks block_at(0), block_at(1), ... in turn."""
    left, i = size, 0
    while left:
        block = block_at(i)
        n = min(left, len(block))
        f.write(block[:n])
        left -= n
        i += 1


def make_stored(path, size):
    block = os.urandom(64 * MIB)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED, allowZip64=True) as z:
        with z.open(zipfile.ZipInfo("big.bin"), "w", force_zip64=True) as f:
            write_blocks(f, size, lambda i: block)


def make_deflated(path, size):
    # Blocks much larger than deflate's 32 KiB window, so repeating them does not help it.
    blocks = [text_block(4 * MIB, seed) for seed in range(4)]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, allowZip64=True) as z:
        info = zipfile.ZipInfo("data.txt")
        info.compress_type = zipfile.ZIP_DEFLATED  # a ZipInfo of our own does not take the archive's
        with z.open(info, "w", force_zip64=True) as f:
            write_blocks(f, size, lambda i: blocks[i % len(blocks)])


def make_small(path, count):
    rnd = random.Random(7)
    block = text_block(4 * MIB, 99)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(count):
            size = rnd.randint(4 * 1024, 64 * 1024)
            at = rnd.randint(0, len(block) - size)
            info = zipfile.ZipInfo(f"d{i % 100:03d}/f{i:05d}.dat")
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, block[at:at + size])


def make_game(path, scale):
    """What a release archive looks like: tables and scripts, many small assets, media."""
    rnd = random.Random(11)
    blocks = [text_block(4 * MIB, seed) for seed in range(20, 24)]
    media = os.urandom(16 * MIB)
    top = "Vornakeep-1.0.0/"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, allowZip64=True) as z:
        for i in range(4):
            info = zipfile.ZipInfo(f"{top}Data/table{i}.dat")
            info.compress_type = zipfile.ZIP_DEFLATED
            with z.open(info, "w", force_zip64=True) as f:
                write_blocks(f, int(64 * MIB * scale), lambda k, i=i: blocks[(i + k) % len(blocks)])
        for i in range(int(6000 * scale)):
            size = rnd.randint(1024, 64 * 1024)
            block = blocks[i % len(blocks)]
            at = rnd.randint(0, len(block) - size)
            info = zipfile.ZipInfo(f"{top}Assets/a{i % 60:02d}/b{i % 7}/asset{i:05d}.bin")
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, block[at:at + size])
        for i in range(6):
            info = zipfile.ZipInfo(f"{top}Media/movie{i}.bk2")
            info.compress_type = zipfile.ZIP_STORED  # already compressed
            with z.open(info, "w", force_zip64=True) as f:
                write_blocks(f, int(48 * MIB * scale), lambda k: media)


def timed(command, dest):
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    os.sync()
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True, help="the vnk_unzip_bench program")
    ap.add_argument("--data", required=True, help="folder for the archives (kept between runs)")
    ap.add_argument("--runs", type=int, default=5, help="rounds, at least 5")
    ap.add_argument("--scale", type=float, default=1.0, help="shrinks every shape, for a quick try")
    args = ap.parse_args()
    runs = max(args.runs, 5)

    os.makedirs(args.data, exist_ok=True)
    free = shutil.disk_usage(args.data).free
    if free < 6 * GIB * args.scale:
        print(f"unzip bench: skipped, only {free / GIB:.1f} GiB free in {args.data}")
        return 0

    size = int(GIB * args.scale)
    shapes = [
        ("1 GiB stored", f"stored-{size}.zip", lambda p: make_stored(p, size)),
        # "-d": archives of an earlier bench held this shape stored, not deflated.
        ("1 GiB deflated", f"deflated-d-{size}.zip", lambda p: make_deflated(p, size)),
        ("20,000 small files", f"small-{int(20000 * args.scale)}.zip",
         lambda p: make_small(p, int(20000 * args.scale))),
        ("game-like mix", f"game-{size}.zip", lambda p: make_game(p, args.scale)),
    ]
    dest = os.path.join(args.data, "out")
    status = 0
    for title, name, make in shapes:
        archive = os.path.join(args.data, name)
        if not os.path.exists(archive):
            print(f"making {name} ...", flush=True)
            make(archive + ".part")
            os.rename(archive + ".part", archive)
        tools = {
            "ours": [args.bench, archive, dest],
            "bsdtar": ["bsdtar", "-xf", archive, "-C", dest],
            "unzip": ["unzip", "-o", "-q", archive, "-d", dest],
        }
        times = rounds({k: lambda k=k: timed(tools[k], dest) for k in tools}, runs)
        shutil.rmtree(dest, ignore_errors=True)
        med = {k: median(v) for k, v in times.items()}
        detail = f"{runs} rounds: " + ", ".join(f"{k} {spread(times[k])}" for k in tools)
        vs_bsdtar = med["ours"] / med["bsdtar"]
        vs_unzip = med["ours"] / med["unzip"]
        record(f"unzip {title} / bsdtar", f"{vs_bsdtar:.2f}", "<=1.0", detail)
        record(f"unzip {title} / Info-ZIP unzip", f"{vs_unzip:.2f}", "<=1.0", detail)
        if vs_bsdtar > 1.0 or vs_unzip > 1.0:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
