"""Real remotes for the uploader's tests and benchmark: `rclone serve webdav` and
`rclone serve sftp` on loopback, each serving a local folder, and an rclone configuration that
names them.

RcloneSandbox points HOME and RCLONE_CONFIG of this process at a temporary folder, so neither the
user's configuration nor their ~/.cache is read or written.
"""

import os
import shutil
import socket
import subprocess
import time


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class RcloneServer:
    """One `rclone serve <protocol>` child serving root on a fixed loopback port; stop and start
    again keep the port, as a desk's server coming back would."""

    def __init__(self, protocol, root, password):
        self.protocol = protocol
        self.root = root
        self.password = password
        self.port = free_port()
        self.process = None

    def start(self):
        command = ["rclone", "serve", self.protocol, self.root,
                   "--addr", f"127.0.0.1:{self.port}", "--log-level", "ERROR"]
        if self.protocol == "sftp":
            command += ["--user", "studio", "--pass", self.password]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not port_answers(self.port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"rclone serve {self.protocol} did not start")
            time.sleep(0.05)

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None


class RcloneSandbox:
    """A temporary HOME with an rclone configuration naming the servers added to it."""

    def __init__(self, folder):
        self.folder = folder
        self.home = os.path.join(folder, "home")
        os.makedirs(self.home, exist_ok=True)
        self.config = os.path.join(self.home, "rclone.conf")
        self._saved = {key: os.environ.get(key) for key in ("HOME", "RCLONE_CONFIG",
                                                             "XDG_CACHE_HOME")}
        os.environ["HOME"] = self.home
        os.environ["RCLONE_CONFIG"] = self.config
        os.environ["XDG_CACHE_HOME"] = os.path.join(self.home, ".cache")
        self.servers = []
        with open(self.config, "w"):
            pass

    def add(self, name, protocol):
        """Starts a server of protocol serving a fresh folder; returns it (its root is .root)."""
        root = os.path.join(self.folder, f"served-{name}")
        os.makedirs(root, exist_ok=True)
        server = RcloneServer(protocol, root, "desk-" + name)
        server.start()
        self.servers.append(server)
        with open(self.config, "a") as config:
            if protocol == "webdav":
                config.write(f"[{name}]\ntype = webdav\nurl = http://127.0.0.1:{server.port}/\n"
                             "vendor = other\n\n")
            else:
                obscured = subprocess.run(["rclone", "obscure", server.password],
                                          capture_output=True, text=True, check=True).stdout
                config.write(f"[{name}]\ntype = sftp\nhost = 127.0.0.1\nport = {server.port}\n"
                             f"user = studio\npass = {obscured.strip()}\n\n")
        return server

    def close(self):
        for server in self.servers:
            server.stop()
        for key, value in self._saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


def rclone_available():
    return shutil.which("rclone") is not None


class TamperingProxy:
    """An HTTP proxy on loopback in front of a WebDAV server that, while `mode` says so, changes
    the body of every upload (PUT) on its way: "truncate" drops its last kilobyte, "flip" changes
    one byte and keeps the size. Everything else passes unchanged. Its threads are its own."""

    def __init__(self, upstream_port):
        import http.client
        import http.server
        import threading

        proxy = self
        self.mode = None
        self.tampered = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    parts = []
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass
                            return b"".join(parts)
                        parts.append(self.rfile.read(size))
                        self.rfile.readline()
                return self.rfile.read(int(self.headers.get("Content-Length") or 0))

            def _forward(self):
                body = self._body()
                if self.command == "PUT" and proxy.mode and len(body) > 2048:
                    proxy.tampered += 1
                    if proxy.mode == "truncate":
                        body = body[:-1024]
                    else:
                        body = body[:1000] + bytes([body[1000] ^ 0xFF]) + body[1001:]
                headers = {key: value for key, value in self.headers.items()
                           if key.lower() not in ("host", "content-length", "transfer-encoding",
                                                  "connection")}
                upstream = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=30)
                try:
                    upstream.request(self.command, self.path, body=body, headers=headers)
                    answer = upstream.getresponse()
                    data = answer.read()
                    self.send_response(answer.status, answer.reason)
                    for key, value in answer.getheaders():
                        if key.lower() not in ("content-length", "transfer-encoding",
                                               "connection"):
                            self.send_header(key, value)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    if self.command != "HEAD":
                        self.wfile.write(data)
                finally:
                    upstream.close()

            do_GET = do_PUT = do_HEAD = do_DELETE = do_MKCOL = do_PROPFIND = do_MOVE = \
                do_COPY = do_OPTIONS = do_PROPPATCH = _forward

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
