"""A local update server for the launcher: sample game files and nginx on 127.0.0.1.

Used by the demo (scripts/run) and by the end-to-end tests, so both talk to the same kind of
server the launcher meets in the field: a GameInfo document at /launcher, release and patch
archives and a launcher installer under /files/, over HTTP or HTTPS.
"""

import hashlib
import json
import os
import socket
import subprocess
import time
import zipfile
from pathlib import Path

# A game client that the desktop's MIME sniffing takes for a Windows executable, as the real one is.
CLIENT_BYTES = b"MZ\x90\x00" + b"Vornakeep game client\n"


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def make_release(path, version, files=None, client=CLIENT_BYTES, top=None):
    """A release archive: one top folder Vornakeep-<version>/ holding VNKClient.exe and `files`."""
    top = f"Vornakeep-{version}" if top is None else top
    files = dict(files or {})
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(f"{top}/", b"")
        z.writestr(f"{top}/VNKClient.exe", client)
        for name, data in files.items():
            # Random filler compresses to nothing, so store it and keep the archive's size honest.
            z.writestr(f"{top}/{name}", data, compress_type=zipfile.ZIP_STORED)
    return Path(path)


def make_patch(path, files):
    """A patch archive: its entries land as they are in the game's patch folder."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return Path(path)


def make_installer(path, marker):
    """A launcher installer that records in `marker` that it ran, with its working directory."""
    Path(path).write_text(
        "#!/bin/sh\n"
        f"echo \"installer ran in $(pwd)\" >> '{marker}'\n")
    return Path(path)


def version_info(version, path, link, sha256=None):
    return {
        "version": version,
        "sha256sum": sha256 if sha256 is not None else sha256_of(path),
        "file_size": str(os.path.getsize(path)),
        "download_link": link,
    }


def game_info(release, patch, launcher):
    """The server's answer; the macOS part mirrors the Windows part, which the launcher keeps."""
    win = {"release": release, "patch": patch, "launcher": launcher}
    return {"win": win, "mac": json.loads(json.dumps(win))}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_ca(folder, name):
    """A throwaway certificate authority: (certificate, key)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    cert, key = folder / f"{name}.pem", folder / f"{name}.key"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={name}",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        check=True, capture_output=True)
    return cert, key


def make_server_cert(folder, ca):
    """A certificate for 127.0.0.1 signed by `ca`: (certificate, key)."""
    folder = Path(folder)
    ca_cert, ca_key = ca
    cert, key, csr, ext = (folder / "server.pem", folder / "server.key",
                           folder / "server.csr", folder / "server.ext")
    ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                   "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    subprocess.run(
        ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    subprocess.run(
        ["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
         "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext],
        check=True, capture_output=True)
    return cert, key


class Nginx:
    """nginx serving `root` on 127.0.0.1, in the foreground, with every file of its own in `work`.

    `limit_rate` slows the release and patch archives down so that a test or a newcomer can watch
    the progress bar move with small files. `release_upstream`, a port on 127.0.0.1, serves the
    release archives instead of `root`, passed through as they arrive (a test holds a download
    there).
    """

    def __init__(self, root, work, tls=None, port=None, limit_rate=None, release_upstream=None):
        self.root = Path(root)
        self.work = Path(work)
        self.tls = tls
        self.port = port
        self.limit_rate = limit_rate
        self.release_upstream = release_upstream
        self.process = None
        self.work.mkdir(parents=True, exist_ok=True)

    @property
    def scheme(self):
        return "https" if self.tls else "http"

    def url(self, path):
        if self.port is None:
            self.port = free_port()
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def _config(self):
        w = self.work
        temp = "\n".join(f"    {k}_temp_path {w}/tmp_{k};"
                         for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        user = "user root;\n" if os.geteuid() == 0 else ""
        listen = f"127.0.0.1:{self.port}" + (" ssl" if self.tls else "")
        tls = ""
        if self.tls:
            tls = (f"        ssl_certificate {self.tls[0]};\n"
                   f"        ssl_certificate_key {self.tls[1]};\n")
        rate = f"limit_rate {self.limit_rate};" if self.limit_rate else ""
        release = rate
        if self.release_upstream:
            release += (f" proxy_pass http://127.0.0.1:{self.release_upstream};"
                        " proxy_buffering off;")
        return f"""{user}daemon off;
worker_processes 1;
pid {w}/nginx.pid;
error_log {w}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log {w}/access.log;
{temp}
    types {{ application/json json; application/zip zip; }}
    default_type application/octet-stream;
    sendfile on;
    server {{
        listen {listen};
{tls}        root {self.root};
        location = /launcher {{ default_type application/json; }}
        location /files/release/ {{ {release} }}
        location /files/patch/ {{ {rate} }}
    }}
}}
"""

    def start(self, stdout=None, timeout=10.0):
        """Starts nginx and waits until it accepts connections; a port taken meanwhile is retried."""
        for _ in range(5):
            if self.port is None:
                self.port = free_port()
            conf = self.work / "nginx.conf"
            conf.write_text(self._config())
            log = self.work / "error.log"
            if log.exists():
                log.unlink()
            self.process = subprocess.Popen(
                ["nginx", "-p", str(self.work), "-c", str(conf), "-e", str(log)],
                stdin=subprocess.DEVNULL, stdout=stdout or subprocess.DEVNULL,
                stderr=subprocess.STDOUT)
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if self._exited():
                    break
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                        return self
                except OSError:
                    time.sleep(0.05)
            text = log.read_text() if log.exists() else ""
            self.stop()
            if "Address already in use" not in text:
                raise RuntimeError(f"nginx did not start:\n{text}")
            self.port = None
        raise RuntimeError("nginx found no free port")

    def _exited(self):
        return self.process is None or self.process.poll() is not None

    def stop(self):
        if self.process is None:
            return
        if self.process.returncode is None:
            try:
                self.process.terminate()
                self.process.wait(timeout=5)
            except (subprocess.TimeoutExpired, ChildProcessError):
                self.process.kill()
            except ProcessLookupError:
                pass
        self.process = None

    def requests(self):
        """The request lines nginx has logged so far, e.g. 'GET /launcher HTTP/1.1'."""
        log = self.work / "access.log"
        if not log.exists():
            return []
        return [line.split('"')[1] for line in log.read_text().splitlines() if '"' in line]


class Site:
    """The files of one update server: what /launcher announces and the files it links to."""

    def __init__(self, root, server):
        self.root = Path(root)
        self.server = server
        for sub in ("release", "patch", "launcher"):
            (self.root / "files" / sub).mkdir(parents=True, exist_ok=True)

    def path(self, kind, name):
        return self.root / "files" / kind / name

    def link(self, kind, name):
        return self.server.url(f"/files/{kind}/{name}")

    def item(self, kind, version, name, sha256=None):
        return version_info(version, self.path(kind, name), self.link(kind, name), sha256)

    def publish(self, release, patch, launcher):
        (self.root / "launcher").write_text(json.dumps(game_info(release, patch, launcher), indent=2))


def write_registry(config_dir, game_dir, launcher_dir=None):
    """The installer's uninstall key as regedit exports it: UTF-16LE with a byte-order mark."""
    key = ("HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\"
           "Uninstall\\{6B2E94D1-7C35-4A8F-9E06-3D51C8A7F2B4}_is1")

    def quoted(text):
        return '"' + str(text).replace("\\", "\\\\").replace('"', '\\"') + '"'

    lines = ["Windows Registry Editor Version 5.00", "", f"[{key}]",
             f'"Inno Setup CodeFile: LauncherDirectory"={quoted(launcher_dir or game_dir)}',
             f'"Inno Setup CodeFile: GameDirectory"={quoted(game_dir)}', "", ""]
    target = Path(config_dir) / "vornakeep" / "HKLM.reg"
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(b"\xff\xfe" + "\r\n".join(lines).encode("utf-16-le"))
    return target


def conf_text(conf):
    """vnk_conf.json as the launcher writes it: two-space indentation, no line break at the end."""
    order = ("url", "path", "release_version", "patch_version", "launcher_version", "system", "name")
    return json.dumps({k: conf[k] for k in order}, indent=2, ensure_ascii=False)


def write_conf(install_dir, **fields):
    conf = {"url": "", "path": str(install_dir), "release_version": "", "patch_version": "",
            "launcher_version": "0.0.4", "system": "windows", "name": "Vornakeep"}
    conf.update(fields)
    Path(install_dir).mkdir(parents=True, exist_ok=True)
    (Path(install_dir) / "vnk_conf.json").write_text(conf_text(conf))
    return conf


def write_client_handler(data_home, command):
    """Makes `command` the desktop's default application for Windows executables."""
    apps = Path(data_home) / "applications"
    apps.mkdir(parents=True, exist_ok=True)
    (apps / "vnk-game-client.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Vornakeep game client\n"
        f"Exec={command} %f\nMimeType=application/x-ms-dos-executable;\nNoDisplay=true\n")
    (apps / "mimeapps.list").write_text(
        "[Default Applications]\napplication/x-ms-dos-executable=vnk-game-client.desktop\n")
