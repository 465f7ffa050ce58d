"""The demo behind the README's run command."""

import os
import socket
import subprocess
import sys
import unittest
from pathlib import Path

import harness
from harness import LauncherTest

DEMO = Path(__file__).resolve().parent.parent.parent / "scripts" / "demo" / "demo.py"


class NoDisplay(unittest.TestCase):

    def test_says_plainly_that_there_is_no_display(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        r = subprocess.run([sys.executable, str(DEMO), "--launcher", "/nonexistent"], env=env,
                           capture_output=True, text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("no display", r.stderr)
        self.assertEqual(r.stdout, "", "nothing was started")


class Demo(LauncherTest):

    def test_closing_the_window_stops_the_demo_server(self):
        s, screen = self.session, self.screen
        folder = s.tmp / "demo"
        log = open(s.artifacts / "demo.out", "wb")
        # A user's own environment: no cache home set, so the fallback would be ~/.cache.
        env = {k: v for k, v in s.env.items() if k != "XDG_CACHE_HOME"}
        demo = s.spawn([sys.executable, str(DEMO), "--launcher", harness.LAUNCHER,
                        "--dir", str(folder)], stdout=log, stderr=subprocess.STDOUT,
                       env={**env, "PYTHONDONTWRITEBYTECODE": "1"})
        log.close()

        pid = s.wait_for("the demo's launcher", lambda: s.launchers and s.launchers[0], 60)
        screen.wait_label(pid, "INSTALL", 60)
        s.shot("demo")
        # The web view's profile stays in the demo folder, none of it in the user's home. The
        # engine makes its folders on its own threads, so they may come a moment after the page.
        home_cache = Path(env["HOME"]) / ".cache"
        demo_profile = (folder / "cache" / "com.vornakeep", folder / "data" / "com.vornakeep")
        s.wait_for("the web view's folders", lambda: list(home_cache.glob("com.vornakeep*")) or
                   all(d.is_dir() for d in demo_profile), 30)
        self.assertEqual([p.name for p in home_cache.glob("com.vornakeep*")], [])
        port = int((folder / "server" / "nginx.conf").read_text().split("listen 127.0.0.1:")[1]
                   .split(";")[0].split()[0])
        screen.close_window(screen.window()[0])
        self.assertEqual(s.exit_code(demo.pid, 30), 0)
        with self.assertRaises(OSError, msg="the demo server is stopped"):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        self.assertIn("demo update server stopped", (s.artifacts / "demo.out").read_text())


if __name__ == "__main__":
    unittest.main()
