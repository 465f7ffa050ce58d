"""What an end-to-end test of the launcher stands on: a display, a desktop, a user's hands and eyes.

A `Session` owns everything a test starts: Xvfb on a free display, a D-Bus session with the
accessibility bus, a temporary home with its XDG folders, the registry file that names the install
directory, nginx, and every launcher instance, the restarted ones included (the session makes
itself the subreaper of its descendants, so it sees their exit codes and stops what is left).
`Screen` reads the launcher's window through AT-SPI and clicks with the X pointer, as a user does.
"""

import ctypes
import ctypes.util
import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "scripts" / "demo"))

import proctree  # noqa: E402
import updserver  # noqa: E402

LAUNCHER = os.path.abspath(os.environ["VNK_LAUNCHER"]) if os.environ.get("VNK_LAUNCHER") else ""
SOURCE_ROOT = HERE.parent.parent
_artifacts = None


def artifacts_root():
    """Where screenshots and the launcher's output go: VNK_E2E_ARTIFACTS; else tests/e2e/artifacts in
    the build tree that holds the launcher under test; else a new temporary folder. Never the source
    tree. The last two are said on standard error, so a run by hand knows where to look."""
    global _artifacts
    if _artifacts is None:
        if os.environ.get("VNK_E2E_ARTIFACTS"):
            _artifacts = Path(os.environ["VNK_E2E_ARTIFACTS"]).resolve()
        else:
            build = next((d for d in Path(LAUNCHER).resolve().parents
                          if (d / "CMakeCache.txt").is_file()), None) if LAUNCHER else None
            if build is not None and build != SOURCE_ROOT:
                _artifacts = build / "tests" / "e2e" / "artifacts"
            else:
                _artifacts = Path(tempfile.mkdtemp(prefix="vnk-e2e-artifacts-"))
            print(f"e2e: screenshots and launcher output in {_artifacts}", file=sys.stderr)
    return _artifacts


def _end_with_this_process():
    """Leads a process group of our own and starts the reaper that ends it once we are gone.

    Whatever ends the test (a failed assertion, an exception, SIGKILL from a timeout), the
    launchers, X server, bus and web servers it started go with it.
    """
    reaper = os.environ.get("VNK_TEST_REAPER")
    if not reaper:
        print("VNK_TEST_REAPER is not set: what this test starts may outlive it", file=sys.stderr)
        return None
    if os.getpgrp() != os.getpid():
        os.setpgid(0, 0)
    return subprocess.Popen([reaper, str(os.getpid())], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).pid


REAPER = _end_with_this_process()


class TimedOut(AssertionError):
    pass


class Session:
    """One test's world. Use as a context manager; leaving it stops everything it started."""

    def __init__(self, name, deadline=150.0):
        self.name = name
        self.deadline = time.monotonic() + deadline
        self.tmp = Path(tempfile.mkdtemp(prefix="vnk-e2e-"))
        os.chmod(self.tmp, 0o755)  # nginx's worker reads the site from here
        self.artifacts = artifacts_root() / name
        shutil.rmtree(self.artifacts, ignore_errors=True)
        self.artifacts.mkdir(parents=True, exist_ok=True)
        self.status = {}          # pid -> exit code, for every descendant reaped
        self.launchers = []       # pids of launcher instances, in the order they were seen
        self._popen = []          # kept alive so subprocess never reaps behind our back
        self.env = {}
        self.install = self.tmp / "install"
        self.stdout_path = self.artifacts / "launcher.stdout"
        self.shots = 0

    # ---- lifecycle -------------------------------------------------------------------------

    def __enter__(self):
        proctree.become_subreaper()
        self._start_display()
        self._start_bus()
        self._make_desktop()
        return self

    def __exit__(self, *exc):
        for line in self.stdout_lines()[-40:] if exc[0] else []:
            print("launcher:", line, file=sys.stderr)
        self.shot("last")
        self.stop_all()
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kw)
        self._popen.append(p)
        return p

    def _start_display(self):
        r, w = os.pipe()
        self.xvfb = self.spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24",
                                "-nolisten", "tcp", "-br", "-noreset"],
                               pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            display = f.readline().strip()
        if not display:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + display

    def _start_bus(self):
        r, w = os.pipe()
        self.bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                               f"--print-address={w}"], pass_fds=(w,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env={**os.environ, "DISPLAY": self.display})
        os.close(w)
        with os.fdopen(r) as f:
            self.bus_address = f.readline().strip()
        if not self.bus_address:
            raise RuntimeError("dbus-daemon did not start")

    def _make_desktop(self):
        t = self.tmp
        for sub in ("home", "config", "cache", "data", "xdg", "runtime"):
            (t / sub).mkdir()
        os.chmod(t / "runtime", 0o700)
        keep = ("PATH", "LANG", "LC_ALL", "TZ", "TERM")
        self.env = {k: v for k, v in os.environ.items() if k in keep}
        self.env.update({
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "HOME": str(t / "home"),
            "XDG_CONFIG_HOME": str(t / "config"),
            "XDG_CACHE_HOME": str(t / "cache"),
            "XDG_DATA_HOME": str(t / "data"),
            "XDG_CONFIG_DIRS": str(t / "xdg"),
            "XDG_RUNTIME_DIR": str(t / "runtime"),
            "GDK_BACKEND": "x11",
        })
        # The test's own game client: it records what it was asked to open.
        self.opened_log = t / "client-opened.log"
        recorder = t / "client.sh"
        recorder.write_text(f"#!/bin/sh\necho \"$1\" >> '{self.opened_log}'\n")
        recorder.chmod(0o755)
        updserver.write_client_handler(t / "data", recorder)
        updserver.write_registry(t / "xdg", self.install)

    def stop_all(self):
        """Stops every descendant: the servers, then whatever else is left."""
        for server in getattr(self, "_servers", []):
            server.stop()
        for sig in (signal.SIGTERM, signal.SIGKILL):
            pids = self.descendants()
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            end = time.monotonic() + 3
            while self.descendants() and time.monotonic() < end:
                self.reap()
                time.sleep(0.05)
        self.reap()

    # ---- processes -------------------------------------------------------------------------

    def reap(self):
        ended = proctree.reap()
        self.status.update(ended)
        for p in self._popen:
            if p.pid in ended:
                p.returncode = ended[p.pid]

    def descendants(self):
        return [pid for pid in proctree.descendants() if pid != REAPER]

    def poll(self):
        """Reaps what ended and notes launcher instances that appeared.

        A child between fork and exec still shows its parent's executable: the launcher's web
        processes and installers look like launchers for that moment. Such a child runs one
        thread, and a launcher that has really started runs several, so only those count.
        """
        self.reap()
        for pid in proctree.running(LAUNCHER):
            if pid not in self.launchers and proctree.threads(pid) > 1:
                self.launchers.append(pid)

    def wait_for(self, what, check, timeout=30.0, interval=0.1):
        """Polls `check` until it returns something true; fails the test when time runs out."""
        end = min(time.monotonic() + timeout, self.deadline)
        while True:
            self.poll()
            value = check()
            if value:
                return value
            if time.monotonic() > end:
                self.shot("timeout")
                raise TimedOut(f"timed out waiting for {what}")
            time.sleep(interval)

    def start_launcher(self, trust=None):
        """Starts the launcher with standard output going to one file that restarted instances share.

        `trust`: a CA certificate that the launcher, and only it, trusts instead of the system's
        store: a private mount namespace puts a folder holding just that certificate over the
        system's certificate folder.
        """
        out = open(self.stdout_path, "ab", buffering=0)
        err = open(self.artifacts / "launcher.stderr", "ab", buffering=0)
        argv = [LAUNCHER]
        if trust is not None:
            store = self.tmp / "trust"
            store.mkdir(exist_ok=True)
            shutil.copy(trust, store / "ca-certificates.crt")
            subprocess.run(["openssl", "rehash", str(store)], check=True, capture_output=True)
            unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-r", "-m"]
            argv = unshare + ["sh", "-c", 'mount --bind "$0" /etc/ssl/certs && exec "$1"',
                              str(store), LAUNCHER]
        p = self.spawn(argv, stdout=out, stderr=err, env=self.env, cwd=self.tmp)
        out.close()
        err.close()
        self.launchers.append(p.pid)
        return p.pid

    def exit_code(self, pid, timeout=30.0):
        """Waits for `pid` to end and gives its exit code."""
        self.wait_for(f"process {pid} to end", lambda: pid in self.status, timeout)
        return self.status[pid]

    def instance_after(self, pid, timeout=30.0):
        """The launcher instance started after `pid`."""
        def newer():
            i = self.launchers.index(pid)
            return self.launchers[i + 1] if len(self.launchers) > i + 1 else None
        return self.wait_for(f"a launcher instance after {pid}", newer, timeout)

    def alive(self, pid):
        self.reap()
        return pid not in self.status and os.path.exists(f"/proc/{pid}")

    # ---- output ------------------------------------------------------------------------------

    def stdout_lines(self):
        if not self.stdout_path.exists():
            return []
        return self.stdout_path.read_bytes().decode("utf-8", "replace").split("\n")

    def wait_line(self, text, timeout=30.0):
        return self.wait_for(f"the line {text!r}", lambda: text in self.stdout_lines(), timeout)

    def opened(self):
        if not self.opened_log.exists():
            return []
        return self.opened_log.read_text().splitlines()

    def shot(self, label):
        """Keeps a picture of the whole screen among the test's artifacts."""
        self.shots += 1
        target = self.artifacts / f"{self.shots:02d}-{label}.png"
        subprocess.run(["import", "-display", self.display, "-window", "root", str(target)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
        return target

    # ---- servers -----------------------------------------------------------------------------

    def server(self, tls=None, limit_rate=None, port=None, release_gate=None):
        """An nginx of this session (not started) and the site it serves.

        `release_gate`: a `Gate` that the release archives are served through.
        """
        n = len(list(self.tmp.glob("server*")))
        server = updserver.Nginx(self.tmp / f"server{n}" / "root", self.tmp / f"server{n}" / "work",
                                 tls=tls, port=port, limit_rate=limit_rate,
                                 release_upstream=release_gate.port if release_gate else None)
        self._servers = getattr(self, "_servers", []) + [server]
        site = updserver.Site(server.root, server)
        if release_gate:
            release_gate.root = site.root
        return server, site

    def gate(self):
        """A `Gate` of this session, opened when the session ends."""
        gate = Gate()
        self._servers = getattr(self, "_servers", []) + [gate]
        return gate


class Gate:
    """Serves a site's files over plain HTTP on 127.0.0.1, holding each one halfway until opened.

    Behind nginx, it keeps a download in progress for as long as a test needs to see that.
    """

    def __init__(self):
        self.root = None
        self.opened = threading.Event()
        gate = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = gate.root / self.path.lstrip("/")
                if ".." in self.path or not path.is_file():
                    self.send_error(404)
                    return
                data = path.read_bytes()
                self.send_response(200)
                self.send_header("Content-Type", "application/zip")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                half = len(data) // 2
                self.wfile.write(data[:half])
                self.wfile.flush()
                gate.opened.wait()
                self.wfile.write(data[half:])

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def open(self):
        self.opened.set()

    def stop(self):
        self.opened.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def expect_in_order(test, lines, expected):
    """Each expected line appears in `lines`, in this order (other lines may come between)."""
    at = 0
    for want in expected:
        try:
            at = lines.index(want, at) + 1
        except ValueError:
            test.fail(f"line {want!r} missing after line {at} of standard output:\n"
                      + "\n".join(lines))


class Screen:
    """The launcher's window as a user sees it, read through AT-SPI, clicked with the pointer."""

    def __init__(self, session):
        self.session = session
        os.environ["DISPLAY"] = session.display
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = session.bus_address
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        self.atspi = Atspi

    def _app(self, pid):
        desktop = self.atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                continue
        return None

    def nodes(self, pid):
        """(role, name, text, accessible) of every element of the instance's window."""
        app = self._app(pid)
        out = []

        def walk(acc, depth):
            if acc is None or depth > 40:
                return
            try:
                role, name = acc.get_role_name(), acc.get_name() or ""
                text = ""
                if "Text" in acc.get_interfaces():
                    text = self.atspi.Text.get_text(acc, 0, -1) or ""
                out.append((role, name, text, acc))
                for i in range(acc.get_child_count()):
                    walk(acc.get_child_at_index(i), depth + 1)
            except Exception:
                return

        walk(app, 0)
        return out

    def button(self, pid):
        """The action button: (label, enabled, accessible), or None while the page is not up."""
        for role, name, text, acc in self.nodes(pid):
            if role in ("push button", "button"):
                states = acc.get_state_set()
                enabled = states.contains(self.atspi.StateType.ENABLED) and \
                    states.contains(self.atspi.StateType.SENSITIVE)
                return (name or text).strip(), enabled, acc
        return None

    def label(self, pid):
        b = self.button(pid)
        return b[0] if b else None

    def texts(self, pid):
        """Every text shown in the page, in document order."""
        return [t.strip() or n.strip() for r, n, t, a in self.nodes(pid)
                if (t.strip() or n.strip()) and r not in ("frame", "application", "document web")]

    def wait_label(self, pid, label, timeout=30.0, enabled=True):
        def shown():
            b = self.button(pid)
            return b is not None and b[0] == label and (b[1] or not enabled)
        self.session.wait_for(f"the button {label!r}", shown, timeout)

    def wait_text(self, pid, text, timeout=30.0):
        return self.session.wait_for(f"the text {text!r}",
                                     lambda: any(text in t for t in self.texts(pid)), timeout)

    def click(self, pid, label):
        """Clicks the button with this label at its centre, as a user would."""
        b = self.button(pid)
        if b is None or b[0] != label:
            raise AssertionError(f"no button {label!r}; the page shows {self.texts(pid)}")
        if not b[1]:
            raise AssertionError(f"the button {label!r} is disabled")
        ext = b[2].get_extents(self.atspi.CoordType.SCREEN)
        x, y = ext.x + ext.width // 2, ext.y + ext.height // 2
        env = {**os.environ, "DISPLAY": self.session.display}
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"],
                       env=env, check=True, timeout=10)

    def progress_seen(self, pid):
        """A progress bar or the progress text of a download or extraction, when one shows."""
        for role, name, text, acc in self.nodes(pid):
            if role == "progress bar":
                return "progress bar"
            for word in ("DOWNLOADING", "INSTALLING"):
                if (text or name).startswith(word):
                    return text or name
        return None

    def window(self, title="Vornakeep"):
        """X window ids of top-level windows with this title."""
        env = {**os.environ, "DISPLAY": self.session.display}
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           env=env, capture_output=True, text=True)
        return [int(w) for w in r.stdout.split()]

    def close_window(self, window):
        """Asks the window to close, as the title bar's close button does (WM_DELETE_WINDOW)."""
        send_delete_window(self.session.display, window)


def send_delete_window(display, window):
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError(f"cannot open display {display}")
    ev = Event()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = window
    ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.l[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.l[1] = 0  # CurrentTime
    x.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


class LauncherTest(unittest.TestCase):
    """Base of the flows: skips nothing, needs the launcher binary named by VNK_LAUNCHER."""

    def setUp(self):
        if not LAUNCHER or not os.access(LAUNCHER, os.X_OK):
            self.fail("VNK_LAUNCHER does not name the built launcher")
        self.session = Session(self.id().split(".", 1)[-1].replace(".", "-"))
        self.session.__enter__()
        self.addCleanup(self._finish)
        self.screen = Screen(self.session)

    def _finish(self):
        # ctest shows a test's output only when it fails, so the tail of the launcher's is always
        # printed.
        self.session.__exit__(AssertionError, None, None)
