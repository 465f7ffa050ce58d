"""The launcher as a user meets it: a real window, a real update server, a real install directory.

Each test is run in a process of its own (ctest runs them one by one: the accessibility library
binds to the first session bus it sees).
"""

import os
import unittest
from pathlib import Path

from harness import LauncherTest, expect_in_order, updserver

RELEASE, NEXT_RELEASE = "1.0.0", "1.1.0"
PATCH, NEXT_PATCH = "1.0.0-p1", "1.1.0-p1"
NEW_CLIENT = updserver.CLIENT_BYTES + b"release 1.1.0\n"
LAUNCHER_LINES = ("------------ Launcher ready!   ----------- ",)


def tree(folder):
    """Every file under `folder` with its bytes, to tell whether anything changed."""
    folder = Path(folder)
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*"))
            if p.is_file()}


class Flows(LauncherTest):

    # ---- fixtures ----------------------------------------------------------------------------

    def publish(self, site, release=RELEASE, patch=PATCH, launcher="0.0.4", client=None,
                filler=64 * 1024, release_digest=None):
        """Puts a release, a patch and a launcher installer on the site and announces them."""
        extra = {"data/level0.bin": os.urandom(filler)}
        updserver.make_release(site.path("release", f"{release}.zip"), release, extra,
                               client=client or updserver.CLIENT_BYTES)
        updserver.make_patch(site.path("patch", f"{patch}.zip"),
                             {f"pakchunk-{patch}.pak": f"patch {patch}\n".encode()})
        self.installer_marker = self.session.tmp / "installer-ran.log"
        updserver.make_installer(site.path("launcher", f"{launcher}.exe"), self.installer_marker)
        site.publish(site.item("release", release, f"{release}.zip", release_digest),
                     site.item("patch", patch, f"{patch}.zip"),
                     site.item("launcher", launcher, f"{launcher}.exe"))

    def installed(self, server, release=RELEASE, patch=PATCH):
        """An install directory as an earlier update left it."""
        install = self.session.install
        game = install / "game"
        (game / "data").mkdir(parents=True)
        (game / "VNKClient.exe").write_bytes(updserver.CLIENT_BYTES)
        (game / "data" / "only-in-old-release.bin").write_bytes(b"old")
        return updserver.write_conf(install, url=server.url("/launcher"), release_version=release,
                                    patch_version=patch)

    def patch_file(self, patch):
        """Where the patch's one entry landed: a folder ending in testing_chunks/Content/Paks."""
        name = f"pakchunk-{patch}.pak"
        found = [p for p in self.session.install.rglob(name)
                 if p.parent.as_posix().endswith("testing_chunks/Content/Paks")]
        return found[0] if found else None

    def press(self, pid, label, timeout=60):
        """Waits for the button to read `label`, keeps a picture of that state, clicks it."""
        self.screen.wait_label(pid, label, timeout)
        self.session.shot(label.lower().replace(" ", "-").strip("."))
        self.screen.click(pid, label)

    def wait_exit_zero(self, pid, timeout=60):
        self.assertEqual(self.session.exit_code(pid, timeout), 0, f"launcher {pid} exit code")

    # ---- flows -------------------------------------------------------------------------------

    def first_installation(self, tls=None, trust=None):
        s, screen = self.session, self.screen
        gate = s.gate()
        server, site = s.server(tls=tls, release_gate=gate)
        self.publish(site, filler=384 * 1024)
        server.start()
        conf = updserver.write_conf(s.install, url=server.url("/launcher"))
        client = str(s.install / "game" / "VNKClient.exe")

        first = s.start_launcher(trust=trust)
        self.press(first, "INSTALL")
        # The release stops halfway until the progress has been seen on screen.
        s.wait_for("the progress of the download", lambda: screen.progress_seen(first), 30, 0.05)
        s.shot("progress")
        gate.open()
        self.wait_exit_zero(first, 90)

        second = s.instance_after(first)
        self.press(second, "PLAY")
        self.wait_exit_zero(second, 30)
        s.wait_for("the game client to be opened", s.opened, 15)
        self.assertEqual(s.opened(), [client])

        install = s.install
        self.assertEqual((install / "game" / "VNKClient.exe").read_bytes(), updserver.CLIENT_BYTES)
        self.assertTrue((install / "game" / "data" / "level0.bin").is_file())
        self.assertIsNotNone(self.patch_file(PATCH), "the patch's entry in its folder")
        self.assertFalse((install / RELEASE).exists(), "the release archive is deleted")
        self.assertFalse((install / f"Vornakeep-{RELEASE}").exists())
        conf.update(release_version=RELEASE, patch_version=PATCH)
        self.assertEqual((install / "vnk_conf.json").read_text(), updserver.conf_text(conf))

        lines = s.stdout_lines()
        expect_in_order(self, lines, [
            f"path {install}",
            f"Requesting server data from: {server.url('/launcher')} ",
            "Server response OK!  ",
            *LAUNCHER_LINES,
            "Checking game status ... ",
            "STATUS: Game is not installed! ",
            '* Donloading:"release" ',
            "File downloaded successfully. ",
            " Game succesfully installed! ",
            "STATUS: There is a new patch. Updating ... ",
            '* Donloading:"patch" ',
            "Game succesfully patched!",
            "Updating local conf! ",
            "STATUS: Everything updated! ",
            # The new instance may print its first line before the old one's "reiniciando".
            f"path {install}",
            *LAUNCHER_LINES,
            f"--- full name {client}",
            f"Launching {client}",
        ])
        self.assertIn("reiniciando", lines)
        return server

    def test_first_installation(self):
        self.first_installation()

    def test_first_installation_over_https(self):
        ca = updserver.make_ca(self.session.tmp / "pki", "vnk-test-ca")
        cert = updserver.make_server_cert(self.session.tmp / "pki", ca)
        server = self.first_installation(tls=cert, trust=ca[0])
        self.assertTrue(server.url("/").startswith("https://"))

    def test_untrusted_certificate_fails_the_version_request(self):
        s = self.session
        trusted = updserver.make_ca(s.tmp / "trusted", "vnk-trusted-ca")
        other = updserver.make_ca(s.tmp / "other", "vnk-other-ca")
        server, site = s.server(tls=updserver.make_server_cert(s.tmp / "other", other))
        self.publish(site)
        server.start()
        updserver.write_conf(s.install, url=server.url("/launcher"))
        pid = s.start_launcher(trust=trusted[0])
        s.wait_for("the failed request", lambda: any(
            line.startswith("Error sending request: ") for line in s.stdout_lines()), 60)
        self.screen.wait_label(pid, "Connecting...", 60)
        s.shot("untrusted")
        self.assertNotIn(*LAUNCHER_LINES, s.stdout_lines())
        self.assertNotIn("Server response OK!  ", s.stdout_lines())

    def test_update_game_replaces_the_game_and_applies_the_patch(self):
        s, screen = self.session, self.screen
        server, site = s.server()
        conf = self.installed(server)
        self.publish(site, release=NEXT_RELEASE, patch=NEXT_PATCH, client=NEW_CLIENT)
        server.start()

        first = s.start_launcher()
        self.press(first, "UPDATE GAME")
        self.wait_exit_zero(first, 90)
        second = s.instance_after(first)
        screen.wait_label(second, "PLAY", 60)
        s.shot("play")

        game = s.install / "game"
        self.assertEqual((game / "VNKClient.exe").read_bytes(), NEW_CLIENT)
        self.assertFalse((game / "data" / "only-in-old-release.bin").exists(), "old game replaced")
        self.assertIsNotNone(self.patch_file(NEXT_PATCH))
        self.assertFalse((s.install / NEXT_RELEASE).exists())
        conf.update(release_version=NEXT_RELEASE, patch_version=NEXT_PATCH)
        self.assertEqual((s.install / "vnk_conf.json").read_text(), updserver.conf_text(conf))
        expect_in_order(self, s.stdout_lines(), [
            "STATUS: There is a new release. Updating ... ",
            "Game succesfully updated!",
            "STATUS: There is a new patch. Updating ... ",
            "Game succesfully patched!",
            "STATUS: Everything updated! ",
        ])

        # Closing the window is a normal way out.
        windows = screen.window()
        self.assertEqual(len(windows), 1, "only the new instance's window is left")
        screen.close_window(windows[0])
        self.wait_exit_zero(second, 30)
        self.assertEqual(s.opened(), [])

    def test_patch_only_plays_without_downloading(self):
        s = self.session
        server, site = s.server()
        self.installed(server, patch=PATCH)
        self.publish(site, release=RELEASE, patch=NEXT_PATCH)
        server.start()

        pid = s.start_launcher()
        self.press(pid, "PLAY")
        self.wait_exit_zero(pid, 30)
        s.wait_for("the game client to be opened", s.opened, 15)
        self.assertEqual(s.opened(), [str(s.install / "game" / "VNKClient.exe")])
        self.assertEqual(server.requests(), ["GET /launcher HTTP/1.1"])
        self.assertFalse((s.install / NEXT_PATCH).exists())

    def test_launcher_self_update_starts_the_installer(self):
        s = self.session
        server, site = s.server()
        self.publish(site, launcher="0.0.5")
        server.start()
        updserver.write_conf(s.install, url=server.url("/launcher"), release_version=RELEASE,
                             patch_version=PATCH)
        before = (s.install / "vnk_conf.json").read_bytes()

        pid = s.start_launcher()
        self.press(pid, "UPDATE LAUNCHER")
        self.wait_exit_zero(pid, 60)
        s.wait_for("the installer to run", self.installer_marker.exists, 15)
        self.assertEqual((s.install / "0.0.5.exe").read_bytes(),
                         site.path("launcher", "0.0.5.exe").read_bytes())
        self.assertEqual((s.install / "vnk_conf.json").read_bytes(), before)
        self.assertEqual(s.launchers, [pid], "no new launcher instance")
        self.assertNotIn("GET /files/release/", " ".join(server.requests()))
        expect_in_order(self, s.stdout_lines(), [
            "STATUS: Launcher is out of date. Updating... ",
            '* Donloading:"launcher" ',
            "Ejecutar instalador",
            "exe iniciado",
        ])

    def test_server_down_at_start_then_up_for_a_new_process(self):
        s, screen = self.session, self.screen
        server, site = s.server()
        self.publish(site)
        updserver.write_conf(s.install, url=server.url("/launcher"))  # reserves a port, unserved

        first = s.start_launcher()
        screen.wait_label(first, "Connecting...", 60)
        retry_texts = [f"Connection error... Retrying attempts: {n}" for n in (2, 1, 0)]
        final = "Connection error. Try again later!"
        seen = []

        def retry_box():
            for text in screen.texts(first):
                if text.startswith("Connection error") and (not seen or seen[-1] != text):
                    seen.append(text)
                    s.shot("retry")
            return final in seen

        s.wait_for("the last retry text", retry_box, 45, 0.2)
        self.assertEqual(seen, retry_texts + [final])
        self.assertEqual(screen.label(first), "Connecting...")
        self.assertTrue(s.alive(first))

        server.start()
        second = s.start_launcher()
        screen.wait_label(second, "INSTALL", 60)
        s.shot("second-process")
        self.assertEqual(screen.label(first), "Connecting...", "the first process asks no more")

    def test_wrong_release_digest_shows_the_error_and_keeps_the_game(self):
        s, screen = self.session, self.screen
        server, site = s.server()
        self.installed(server)
        self.publish(site, release=NEXT_RELEASE, patch=NEXT_PATCH, release_digest="0" * 64)
        server.start()
        game_before = tree(s.install / "game")
        conf_before = (s.install / "vnk_conf.json").read_bytes()

        pid = s.start_launcher()
        self.press(pid, "UPDATE GAME")
        screen.wait_text(pid, "Error downloading install files.", 60)
        screen.wait_label(pid, "UPDATE GAME", 30, enabled=True)
        s.shot("error")
        self.assertTrue(s.alive(pid))
        self.assertEqual(tree(s.install / "game"), game_before)
        self.assertEqual((s.install / "vnk_conf.json").read_bytes(), conf_before)
        self.assertIsNone(self.patch_file(NEXT_PATCH))


if __name__ == "__main__":
    unittest.main()
