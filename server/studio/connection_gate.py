"""The door of the studio's HTTP server: takes connections off the listening socket, holds each
new one without a thread until its request line and headers have arrived, and only then gives it
a thread of its own.

Any program on this machine can open connections to the port and never finish a request. Such a
connection costs one descriptor here, never a thread, and for HEAD_SECONDS at most. The
connections held, waiting or served, never pass a cap set from the descriptor limit; at the cap
the connection that has waited longest for its request is closed to make room, so a page, which
sends its request as soon as it connects, always gets in. Should descriptors run out all the
same (the limit lowered while the server runs, or other parts of it holding many), the cap drops
below what is open, new connections wait in the listen queue, and the log gets one line a minute.
"""

import errno
import logging
import resource
import selectors
import socket
import threading
import time
import traceback

LOG = logging.getLogger(__name__)

# The time a new connection has to send its request line and headers.
HEAD_SECONDS = 10.0
# A request line and headers longer than this are refused (a browser's are a few KiB).
HEAD_LIMIT_BYTES = 64 << 10
READ_BYTES = 8192
# Connections taken off the listening socket in a row before the waiting ones are read again.
ACCEPT_BATCH = 64
MOST_CONNECTIONS = 256
FEWEST_CONNECTIONS = 16
# Descriptors left to the rest of the server (agents' pipes, the uploads' database, previews);
# each connection counts twice, for itself and for a photo it may be sending.
RESERVED_DESCRIPTORS = 256
# After descriptors ran out with no connection to close, new ones wait this long, then twice
# as long each time, up to the second figure.
FIRST_PAUSE_SECONDS = 0.05
LONGEST_PAUSE_SECONDS = 1.0
# A cap lowered when descriptors ran out comes back this long after.
CAP_RECOVERY_SECONDS = 30.0
LOG_INTERVAL_SECONDS = 60.0

OUT_OF_DESCRIPTORS = {errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM}
HEAD_TOO_LONG = (b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
                 b"Content-Type: text/plain; charset=utf-8\r\nContent-Length: 36\r\n"
                 b"Connection: close\r\n\r\nThe request's headers are too long.\n")


def connection_cap():
    """The most connections to hold at once, from this process's descriptor limit."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return MOST_CONNECTIONS
    return max(FEWEST_CONNECTIONS, min(MOST_CONNECTIONS, (soft - RESERVED_DESCRIPTORS) // 2))


class RateLimitedLog:
    """A warning at most once per key and interval; the next line that passes counts those held
    back. Any thread."""

    def __init__(self, interval_seconds=LOG_INTERVAL_SECONDS):
        self._interval = interval_seconds
        self._lock = threading.Lock()
        self._seen = {}  # key: (monotonic time of the last line, lines held back since)

    def __call__(self, key, message):
        now = time.monotonic()
        with self._lock:
            last, held = self._seen.get(key, (None, 0))
            if last is not None and now - last < self._interval:
                self._seen[key] = (last, held + 1)
                return
            self._seen[key] = (now, 0)
        LOG.warning("%s%s", message, f" ({held} more like it before this)" if held else "")


class _Waiting:
    """A connection whose request has not arrived whole yet."""

    __slots__ = ("sock", "address", "head", "deadline")

    def __init__(self, sock, address, deadline):
        self.sock = sock
        self.address = address
        self.head = bytearray()
        self.deadline = deadline


class ConnectionGate:
    """Runs the accept loop (run(), on the HTTP server's own thread, which alone touches the
    waiting connections) and calls serve(sock, address, head) on a new thread for each
    connection whose request line and headers have arrived; `head` is every byte read so far.
    The connection counts against the cap until serve returns."""

    def __init__(self, listener, serve, cap=None):
        self._listener = listener
        self._serve = serve
        self._full_cap = cap or connection_cap()
        self._cap = self._full_cap
        self._cap_lowered_at = None
        self._waiting = {}  # socket: _Waiting, oldest first
        self._selector = selectors.DefaultSelector()
        self._wake_read, self._wake_write = socket.socketpair()
        self._wake_read.setblocking(False)
        self._wake_write.setblocking(False)
        self._accepting = False
        self._resume_at = None  # while not accepting: when to try again (None: once one ends)
        self._pause = FIRST_PAUSE_SECONDS
        self._lock = threading.Lock()
        self._serving = 0  # under _lock
        self._full = False  # under _lock: waiting for a served connection to end
        self._stopping = threading.Event()
        self._stopped = threading.Event()
        self._stopped.set()
        self.log = RateLimitedLog()

    # Any thread.
    def stop(self):
        """Ends run() and waits for it; served connections go on until they end."""
        with self._lock:
            self._stopping.set()
        self._wake()
        self._stopped.wait()

    def close(self):
        """Frees what the gate holds; after stop()."""
        self._selector.close()
        self._wake_read.close()
        self._wake_write.close()

    def open_connections(self):
        with self._lock:
            return len(self._waiting) + self._serving

    def _wake(self):
        try:
            self._wake_write.send(b"\0")
        except OSError:  # already woken (the pipe is full), or closed
            pass

    # The accept loop.
    def run(self):
        with self._lock:
            if self._stopping.is_set():
                return
            self._stopped.clear()
        try:
            self._listener.setblocking(False)
            self._selector.register(self._wake_read, selectors.EVENT_READ)
            self._accept_again()
            while not self._stopping.is_set():
                for key, _ in self._selector.select(self._seconds_to_next_deadline()):
                    if key.fileobj is self._wake_read:
                        self._woken()
                    elif key.fileobj is self._listener:
                        self._accept()
                    elif key.fileobj in self._waiting:  # not closed earlier in this round
                        self._read(key.data)
                self._keep_time()
        finally:
            for waiting in list(self._waiting.values()):
                self._drop(waiting)
            self._stopped.set()

    def _seconds_to_next_deadline(self):
        # Every connection waits as long, so the oldest is the first to run out of time.
        deadlines = [next(iter(self._waiting.values())).deadline] if self._waiting else []
        if not self._accepting and self._resume_at is not None:
            deadlines.append(self._resume_at)
        if self._cap_lowered_at is not None:
            deadlines.append(self._cap_lowered_at + CAP_RECOVERY_SECONDS)
        if not deadlines:
            return None
        return max(0.0, min(deadlines) - time.monotonic())

    def _keep_time(self):
        now = time.monotonic()
        while self._waiting:
            oldest = next(iter(self._waiting.values()))
            if oldest.deadline > now:
                break
            self._drop(oldest)
        if self._cap_lowered_at is not None and now >= self._cap_lowered_at + \
                CAP_RECOVERY_SECONDS:
            self._cap, self._cap_lowered_at = self._full_cap, None
        if not self._accepting and self._resume_at is not None and now >= self._resume_at:
            self._accept_again()

    def _woken(self):
        try:
            while self._wake_read.recv(4096):
                pass
        except (BlockingIOError, InterruptedError):
            pass
        with self._lock:
            resume = not self._accepting and self._resume_at is None and not self._full
        if resume:
            self._accept_again()

    def _accept_again(self):
        if not self._accepting:
            self._selector.register(self._listener, selectors.EVENT_READ)
            self._accepting = True
            self._resume_at = None

    def _hold_back(self, resume_at):
        """Leaves new connections in the listen queue until resume_at (None: until a served
        connection ends)."""
        if self._accepting:
            self._selector.unregister(self._listener)
            self._accepting = False
        self._resume_at = resume_at

    def _accept(self):
        for _ in range(ACCEPT_BATCH):
            if not self._room_for_one():
                return
            try:
                sock, address = self._listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as error:
                if error.errno in OUT_OF_DESCRIPTORS:
                    self._out_of_descriptors(error)
                    return
                if error.errno in (errno.ECONNABORTED, errno.EPROTO, errno.EPERM):
                    continue  # that client gave up before it was taken
                self.log("accept", f"cannot take a connection: {error}")
                self._pause_accepting()
                return
            self._pause = FIRST_PAUSE_SECONDS
            self._take(sock, address)

    def _room_for_one(self):
        """Whether one more connection may be taken: at the cap, the one that has waited
        longest for its request is closed; when every connection is being served, none is."""
        with self._lock:
            if len(self._waiting) + self._serving < self._cap:
                return True
        if self._waiting:
            self._drop(next(iter(self._waiting.values())))
            return True
        with self._lock:
            if self._serving < self._cap:
                return True
            self._full = True
        self._hold_back(None)
        return False

    def _out_of_descriptors(self, error):
        """Lowers the cap below what is open and closes waiting connections down to it, so that
        new connections can be taken again; with none to close, waits a moment instead."""
        open_now = self.open_connections()
        self._cap = max(FEWEST_CONNECTIONS, open_now * 3 // 4)
        self._cap_lowered_at = time.monotonic()
        closed = 0
        while self._waiting and (closed == 0 or self.open_connections() > self._cap):
            self._drop(next(iter(self._waiting.values())))
            closed += 1
        if not closed:
            self._pause_accepting()
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
        self.log("descriptors", f"out of file descriptors ({error.strerror}; this process may "
                 f"open {soft}) with {open_now} connections open; new connections wait")

    def _pause_accepting(self):
        self._hold_back(time.monotonic() + self._pause)
        self._pause = min(self._pause * 2, LONGEST_PAUSE_SECONDS)

    # Waiting for a connection's request.
    def _take(self, sock, address):
        sock.setblocking(False)
        waiting = _Waiting(sock, address, time.monotonic() + HEAD_SECONDS)
        with self._lock:
            self._waiting[sock] = waiting
        try:
            self._selector.register(sock, selectors.EVENT_READ, waiting)
        except (OSError, ValueError) as error:
            self.log("register", f"cannot watch a connection: {error}")
            self._drop(waiting)
            return
        self._read(waiting)  # a browser's request is often there already

    def _read(self, waiting):
        try:
            data = waiting.sock.recv(READ_BYTES)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self._drop(waiting)
            return
        searched = max(0, len(waiting.head) - 2)
        waiting.head += data
        head = waiting.head
        if head.find(b"\n\r\n", searched) >= 0 or head.find(b"\n\n", searched) >= 0:
            self._hand_over(waiting)
        elif len(waiting.head) > HEAD_LIMIT_BYTES:
            try:
                waiting.sock.send(HEAD_TOO_LONG)
            except OSError:
                pass
            self._drop(waiting)

    def _forget(self, waiting):
        with self._lock:
            del self._waiting[waiting.sock]
        try:
            self._selector.unregister(waiting.sock)
        except (KeyError, ValueError):
            pass

    def _drop(self, waiting):
        self._forget(waiting)
        waiting.sock.close()

    def _hand_over(self, waiting):
        self._forget(waiting)
        with self._lock:
            self._serving += 1
        try:
            threading.Thread(target=self._serve_connection, name="http-connection", daemon=True,
                             args=(waiting.sock, waiting.address, bytes(waiting.head))).start()
        except RuntimeError as error:  # no more threads to be had
            self.log("thread", f"cannot start a thread for a connection: {error}")
            waiting.sock.close()
            self._ended()

    # A served connection's own thread.
    def _serve_connection(self, sock, address, head):
        try:
            sock.setblocking(True)
            self._serve(sock, address, head)
        except Exception:  # noqa: BLE001 - one connection must not cost the others anything
            self.log("serve", "a connection failed:\n" + traceback.format_exc())
        finally:
            sock.close()
            self._ended()

    def _ended(self):
        with self._lock:
            self._serving -= 1
            wake, self._full = self._full, False
        if wake:
            self._wake()
