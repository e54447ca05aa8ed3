"""Clients for the tests and benchmarks of the studio server's connections: strangers that hold
slow connections, a page's timed request, and a process's CPU time."""

import errno
import http.client
import os
import socket
import threading
import time


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_state(port):
    """(status or None, seconds) of one GET /api/state on a new connection, as a page asks."""
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request("GET", "/api/state", headers={"Host": f"127.0.0.1:{port}"})
        response = connection.getresponse()
        response.read()
        status = response.status
    except OSError:
        status = None
    finally:
        connection.close()
    return status, time.monotonic() - started


class SlowClients:
    """Strangers at the studio's port: `count` connections, each sending the start of a request
    and then one byte of a header that never ends every tick. A connection the server closes is
    opened again at the next tick."""

    HEAD = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "

    def __init__(self, port, count, tick_seconds=1.0):
        self.address = ("127.0.0.1", port)
        self.count = count
        self.tick_seconds = tick_seconds
        self.sent = {}  # socket: whether its start was sent (the connection was made)
        self.opened = 0  # connections begun, over the whole run
        self.connected = 0  # connections made, over the whole run
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()
        for sock in self.sent:
            sock.close()
        self.sent.clear()

    def _open(self):
        sock = socket.socket()
        sock.setblocking(False)
        if sock.connect_ex(self.address) not in (0, errno.EINPROGRESS):
            sock.close()
            return
        self.sent[sock] = False
        self.opened += 1
        self._send(sock)

    def _send(self, sock):
        """The start of the request, or one more byte of it; False when the server closed the
        connection."""
        started = self.sent[sock]
        try:
            sock.send(b"a" if started else self.HEAD)
        except (BlockingIOError, InterruptedError):
            return True
        except OSError as error:
            return error.errno == errno.ENOTCONN  # still connecting
        if not started:
            self.sent[sock] = True
            self.connected += 1
        return True

    def _still_open(self, sock):
        try:
            return sock.recv(1, socket.MSG_PEEK) != b""
        except (BlockingIOError, InterruptedError):
            return True
        except OSError as error:
            return error.errno == errno.ENOTCONN  # still connecting

    def _run(self):
        while not self._stop.is_set():
            # Opened a few at a time, as a client in a loop does, so that they all reach the
            # server however short its queue of connections waiting to be taken.
            while len(self.sent) < self.count and not self._stop.is_set():
                for _ in range(min(4, self.count - len(self.sent))):
                    self._open()
                time.sleep(0.01)
            for sock in list(self.sent):
                if not (self._still_open(sock) and self._send(sock)):
                    del self.sent[sock]
                    sock.close()
            self._stop.wait(self.tick_seconds)
