"""Shows the launcher against a local demo update server: INSTALL, progress, then PLAY.

    python3 scripts/demo/demo.py --launcher build/dev/shell/vornakeep-launcher [--dir build/demo]

Everything lives in the demo folder, made anew at each run: the sample release, patch and launcher
files behind nginx on 127.0.0.1, the install directory and the registry file that names it, the web
view's profile and cache, and a stand-in game client that says on the terminal when PLAY opened it.
The server stops when the last launcher window closes (the launcher restarts itself after an
install, so that is not always the first process).
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing of ours is cached in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import proctree  # noqa: E402
import updserver  # noqa: E402

PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")


def say(text):
    print(f"demo: {text}", flush=True)


def display_problem():
    """Why no window can open here, or None."""
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        return ("no display. The launcher is a desktop window: run this in a graphical session, "
                "or on a virtual display with: xvfb-run -a scripts/run")
    if os.environ.get("DISPLAY") and shutil.which("xdpyinfo"):
        r = subprocess.run(["xdpyinfo"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode != 0:
            return f"cannot open the display {os.environ['DISPLAY']!r}; is the X server running?"
    return None


def prepare(folder, limit_rate):
    """The demo's server site, install directory, registry file and desktop; returns the server."""
    for sub in ("site", "server", "install", "xdg", "data", "cache"):
        shutil.rmtree(folder / sub, ignore_errors=True)
    folder.mkdir(parents=True, exist_ok=True)
    os.chmod(folder, 0o755)  # nginx's worker reads the site from here

    server = updserver.Nginx(folder / "site", folder / "server", limit_rate=limit_rate)
    site = updserver.Site(folder / "site", server)
    release, patch, launcher = "1.0.0", "1.0.0-p1", "0.0.4"
    updserver.make_release(site.path("release", "Vornakeep-1.0.0.zip"), release,
                           {"Content/level0.pak": os.urandom(3 << 20)})
    updserver.make_patch(site.path("patch", "patch-1.0.0-p1.zip"),
                         {"pakchunk1-p1.pak": b"demo patch 1.0.0-p1\n"})
    updserver.make_installer(site.path("launcher", f"{launcher}.exe"), folder / "installer-ran.log")
    site.publish(site.item("release", release, "Vornakeep-1.0.0.zip"),
                 site.item("patch", patch, "patch-1.0.0-p1.zip"),
                 site.item("launcher", launcher, f"{launcher}.exe"))

    install = folder / "install"
    updserver.write_registry(folder / "xdg", install)
    updserver.write_conf(install, url=server.url("/launcher"))
    client = folder / "game-client.sh"
    client.write_text("#!/bin/sh\necho \"demo: the game client was opened: $1\"\n")
    client.chmod(0o755)
    updserver.write_client_handler(folder / "data", client)
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--launcher", help="the built launcher executable")
    parser.add_argument("--check", action="store_true",
                        help="only tell whether a window can open here (before a long build)")
    parser.add_argument("--dir", default="build/demo", help="the demo folder (made anew)")
    parser.add_argument("--limit-rate", default="1m",
                        help="nginx's download rate for the archives, so progress can be seen")
    args = parser.parse_args()

    problem = display_problem()
    if problem:
        print(f"demo: {problem}", file=sys.stderr)
        return 2
    if args.check:
        return 0
    if not args.launcher or not os.access(args.launcher, os.X_OK):
        print(f"demo: no launcher at {args.launcher}; build it first", file=sys.stderr)
        return 2

    proctree.become_subreaper()
    folder = Path(args.dir).resolve()
    server = prepare(folder, args.limit_rate)
    server.start()
    say(f"update server on {server.url('/launcher')}, install directory {folder / 'install'}")

    env = {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARIABLES}
    # The web view keeps its profile under both the data and the cache home.
    env.update({"XDG_CONFIG_DIRS": str(folder / "xdg"), "XDG_DATA_HOME": str(folder / "data"),
                "XDG_CACHE_HOME": str(folder / "cache")})
    stop = {"now": False}
    signal.signal(signal.SIGINT, lambda *_: stop.update(now=True))
    signal.signal(signal.SIGTERM, lambda *_: stop.update(now=True))

    subprocess.Popen([args.launcher], env=env, stdin=subprocess.DEVNULL)
    say("launcher started; close its window to stop the demo")
    try:
        while not stop["now"]:
            proctree.reap()
            if not proctree.running(args.launcher):
                break
            time.sleep(0.2)
    finally:
        for pid in proctree.running(args.launcher):
            os.kill(pid, signal.SIGTERM)
        server.stop()
        proctree.reap()
    say("launcher closed; demo update server stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
