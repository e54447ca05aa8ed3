#!/usr/bin/python3
"""The studio server's connections: what one costs, and the page while strangers hold slow ones.

    /usr/bin/python3 bench/connection_bench.py [--server server/server.py] [--requests 2000]
        [--flood 1100] [--seconds 10]

1. Owner lookups: LoopbackPeers (this tree's) over netlink and over /proc/net/tcp, microseconds
   per lookup of a live connection, with the machine's sockets as they are and with --flood more
   connections open.
2. Requests: --requests GET /api/state one after another, each on a new connection, then all on
   one kept-alive connection: requests per second from one client.
3. Flood: the server under `ulimit -n 1024` with --flood slow-header clients (the start of a
   request, then one byte a second; a connection the server closes is opened again) for
   --seconds: the page's GET /api/state on a new connection every 0.2 s (median, 95th
   percentile, longest, failures), the server's open descriptors and threads at the end, its
   share of a core, and the bytes it wrote to stderr.

--server runs another server.py (say an older one, from `git archive <commit> server`) for the
request rates and the flood.
"""

import argparse
import http.client
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_DIR = os.path.join(os.path.dirname(HERE), "server")
sys.path.insert(0, SERVER_DIR)
sys.path.insert(0, os.path.join(SERVER_DIR, "tests"))

from slow_clients import SlowClients, cpu_seconds, timed_state  # noqa: E402
from studio.loopback_peers import LoopbackPeers  # noqa: E402


class Server:
    """server.py on a free port with no agent, in a folder of its own."""

    def __init__(self, script, open_files=None):
        self.folder = tempfile.TemporaryDirectory(prefix="connection-bench-")
        env = dict(os.environ, KORVANE_HTTP_PORT="0",
                   KORVANE_INBOX=os.path.join(self.folder.name, "inbox"),
                   KORVANE_CAMERA_AGENT="/nonexistent/camera-agent",
                   KORVANE_CONFIG_DIR=self.folder.name, XDG_DATA_HOME=self.folder.name)

        def limit():
            if open_files:
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

        self.process = subprocess.Popen(["/usr/bin/python3", script], env=env, text=True,
                                        stderr=subprocess.PIPE, preexec_fn=limit,
                                        cwd=os.path.dirname(os.path.abspath(script)))
        self.stderr_bytes = 0
        self.port = None
        ready = threading.Event()

        def drain():
            for line in self.process.stderr:
                self.stderr_bytes += len(line)
                if self.port is None and "listening on http://127.0.0.1:" in line:
                    self.port = int(line.split("127.0.0.1:")[1].split("/")[0])
                    ready.set()
            ready.set()

        threading.Thread(target=drain, daemon=True).start()
        if not ready.wait(30) or self.port is None:
            raise SystemExit("the server did not start")

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.folder.cleanup()


def lookups(extra):
    peers = LoopbackPeers()
    listener = socket.create_server(("127.0.0.1", 0), backlog=extra + 8)
    client = socket.create_connection(listener.getsockname())
    accepted, peer = listener.accept()
    server = accepted.getsockname()
    held = [socket.create_connection(listener.getsockname()) for _ in range(extra)]
    held += [listener.accept()[0] for _ in range(extra)]
    with open("/proc/net/tcp") as table:
        sockets = sum(1 for _ in table) - 1
    figures = {}
    for name, lookup, times in [("netlink", lambda: peers._ask_netlink(peer, server), 2000),
                                ("/proc", lambda: peers._read_proc(peer, server), 50)]:
        started = time.perf_counter()
        for _ in range(times):
            lookup()
        figures[name] = (time.perf_counter() - started) / times * 1e6
    for sock in held + [client, accepted, listener]:
        sock.close()
    peers.close()
    return sockets, figures


def request_rates(port, count):
    started = time.perf_counter()
    for _ in range(count):
        status, _ = timed_state(port)
        assert status == 200, status
    fresh = count / (time.perf_counter() - started)
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    started = time.perf_counter()
    for _ in range(count):
        connection.request("GET", "/api/state", headers={"Host": f"127.0.0.1:{port}"})
        response = connection.getresponse()
        response.read()
        assert response.status == 200, response.status
    kept = count / (time.perf_counter() - started)
    connection.close()
    return fresh, kept


def flood(script, count, seconds):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 500)), hard))
    server = Server(script, open_files=1024)
    pid = server.process.pid
    log_start = server.stderr_bytes
    clients = SlowClients(server.port, count)
    while clients.opened < count:
        time.sleep(0.1)
    cpu_start, started, timings = cpu_seconds(pid), time.monotonic(), []
    while time.monotonic() < started + seconds:
        timings.append(timed_state(server.port))
        time.sleep(0.2)
    share = (cpu_seconds(pid) - cpu_start) / (time.monotonic() - started)
    descriptors = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    clients.stop()
    log_bytes = server.stderr_bytes - log_start
    server.stop()
    answered = sorted(seconds for status, seconds in timings if status == 200)
    return {"probes": len(timings), "failed": len(timings) - len(answered),
            "median ms": statistics.median(answered) * 1000 if answered else None,
            "p95 ms": answered[int(len(answered) * 0.95) - 1] * 1000 if answered else None,
            "longest ms": max(seconds for _, seconds in timings) * 1000,
            "descriptors": descriptors, "threads": threads, "share of a core": share,
            "stderr bytes": log_bytes, "connections made": clients.connected}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--server", default=os.path.join(SERVER_DIR, "server.py"))
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--flood", type=int, default=1100)
    parser.add_argument("--seconds", type=float, default=10.0)
    arguments = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 3 * arguments.flood)), hard))

    for extra in (0, arguments.flood):
        sockets, figures = lookups(extra)
        print(f"owner lookup, {sockets} IPv4 TCP sockets on the machine: " +
              ", ".join(f"{name} {micros:.1f} us" for name, micros in figures.items()))

    server = Server(arguments.server)
    try:
        fresh, kept = request_rates(server.port, arguments.requests)
    finally:
        server.stop()
    print(f"GET /api/state: {fresh:.0f}/s on new connections, {kept:.0f}/s on one kept-alive")

    figures = flood(arguments.server, arguments.flood, arguments.seconds)
    print(f"{arguments.flood} slow-header clients under ulimit -n 1024 for "
          f"{arguments.seconds:.0f} s: " + ", ".join(
              f"{key} {value:.3g}" if isinstance(value, float) else f"{key} {value}"
              for key, value in figures.items()))


if __name__ == "__main__":
    main()
