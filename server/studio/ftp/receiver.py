"""The studio's FTP receiver: cameras and their transmitters send each shot here as it is taken.

    python3 -m studio.ftp.receiver <inbox> --config <file>        (from the server folder)
    python3 -m studio.ftp.receiver <inbox> --config <file> --new-password <user>

Run as its own process; reports on standard output in the same event lines as camera-agent
("ready", "camera_connected", "downloading", "downloaded", "download_error",
"camera_disconnected", and "error" for a refused login, with a "reason": "wrong_password",
"locked_out" or "tls_required"), one compact JSON object per line, and "cannot_listen" (port,
message, in_use) before it ends when the port cannot be had; each line is flushed at once. Diagnostics go to standard error. SIGTERM or SIGINT stops it once the photos
already received are saved.

Every photo lands in <inbox>/yyyy-MM-dd/, whole and on disk before it is announced, and never
replaces a file. Each login has a write-only drop box of its own (see dropbox.py). The
protocol is pyftpdlib's; this module decides what a login may do and where its bytes go.

The configuration file is JSON; every key is optional:
  port                  control port (default 2121; 0 picks a free one, reported in "ready")
  listen                address to listen on (default "0.0.0.0")
  passive_ports         [first, last] for data connections (default [50000, 50099])
  masquerade_address    the address to announce in PASV replies (behind NAT), default none
  tls                   "off", "offered" or "required" (default "offered")
  credentials           file of users and password hashes (default ftp-credentials.json
                        beside the configuration), mode 0600
  certificate           TLS certificate and key, made on first start (default ftp-tls.pem beside
                        the configuration), mode 0600
  include_raw           take RAW files as well as images (default true)
  max_file_mb           largest photo taken (default 4096)
  min_free_mb           free space below which uploads are refused (default 256)
  max_connections, max_connections_per_address   (default 64 and 16)
  max_waiting_logins    connections not logged in yet (default 16); a new one past the cap
                        closes the oldest, so strangers never take the cameras' room
  login_timeout_s       time from connecting to logging in (default 30)
  idle_timeout_s, data_timeout_s                 (default 300 and 60)
  login_failures_before_lockout, lockout_s       (default 5 and 900)
  failed_logins_per_minute   from all addresses together, before passwords are no longer
                        checked for the rest of that minute (default 60); logins that passed
                        before are still let in
  resume_keep_s         how long an interrupted upload waits for its resume (default 1800)
"""

import argparse
import collections
import errno
import json
import logging
import os
import signal
import socket
import struct
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from OpenSSL import SSL
from pyftpdlib.handlers import DTPHandler, FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer

from .dropbox import DropBox, DropBoxFS, check_client_path
from .inbox import DurableStore, Limits
from .. import configure_logging
from .security import Credentials, LoginGuard, ensure_certificate, set_new_password

DEFAULTS = {
    "port": 2121,
    "listen": "0.0.0.0",
    "passive_ports": [50000, 50099],
    "masquerade_address": None,
    "tls": "offered",
    "credentials": "ftp-credentials.json",
    "certificate": "ftp-tls.pem",
    "include_raw": True,
    "max_file_mb": 4096,
    "min_free_mb": 256,
    "max_connections": 64,
    "max_connections_per_address": 16,
    "max_waiting_logins": 16,
    "login_timeout_s": 30,
    "failed_logins_per_minute": 60,
    "idle_timeout_s": 300,
    "data_timeout_s": 60,
    "login_failures_before_lockout": 5,
    "lockout_s": 900,
    "resume_keep_s": 1800,
}

# What a camera needs to send photos, and nothing else: no download, no deleting or renaming
# beyond a login's own uploads, no SITE, no active mode (the server never connects out).
ALLOWED_COMMANDS = {
    "USER", "PASS", "QUIT", "NOOP", "SYST", "FEAT", "OPTS", "TYPE", "MODE", "STRU",
    "PWD", "XPWD", "CWD", "XCWD", "CDUP", "XCUP", "MKD", "XMKD",
    "PASV", "EPSV", "STOR", "APPE", "REST", "ABOR",
    "SIZE", "MDTM", "LIST", "NLST", "RNFR", "RNTO", "DELE", "XDEL",
    "AUTH", "PBSZ", "PROT",
}  # fmt: skip
DATA_COMMANDS = {"RETR", "MLSD", "STOU", "LIST", "NLST", "STOR", "APPE"}
PATH_COMMANDS = {
    "CWD", "XCWD", "MKD", "XMKD", "STOR", "APPE", "SIZE", "MDTM", "LIST", "NLST",
    "RNFR", "RNTO", "DELE", "XDEL",
}  # fmt: skip

TCP_CLOSE = 7  # tcpi_state once a reset has ended the connection
TCP_CLOSE_WAIT = 8  # tcpi_state once the peer closed its side
# How long a clean end of data waits for a dying client's control connection to close too.
SETTLE_SECONDS = 0.003
LOOP_SECONDS = 0.2  # longest wait of the loop, so a stop is seen this soon
REFUSAL_REPEAT_SECONDS = 60.0  # a refusal before login is said once a minute per address

# Named as the package names it also when run with -m, where __name__ is "__main__".
log = logging.getLogger("studio.ftp.receiver")


class EventWriter:
    """Writes event lines to standard output; called from the loop and durability threads."""

    def __init__(self, stream):
        self._stream = stream
        self._lock = threading.Lock()

    def emit(self, event, **values):
        record = {"event": event}
        record.update(values)
        text = json.dumps(record, ensure_ascii=False, separators=(",", ":")).replace("/", "\\/")
        data = text.encode("utf-8", "replace") + b"\n"
        with self._lock:
            try:
                self._stream.write(data)
                self._stream.flush()
            except BrokenPipeError:
                # The reader is gone: nobody hears about photos any more, so stop.
                os._exit(0)


class Waker:
    """Runs functions posted from other threads on the loop thread, waking its poll at once."""

    def __init__(self, ioloop):
        self._reader, self._writer = socket.socketpair()
        self._reader.setblocking(False)
        self._writer.setblocking(False)
        self._posted = collections.deque()
        self._fileno = self._reader.fileno()  # the loop sorts what it closes by this
        ioloop.register(self._fileno, self, ioloop.READ)

    def post(self, function):
        self._posted.append(function)
        try:
            self._writer.send(b"\0")
        except BlockingIOError:
            pass  # a wake-up is pending already

    # What the loop calls on a registered object.
    def handle_read_event(self):
        try:
            while self._reader.recv(4096):
                pass
        except BlockingIOError:
            pass
        while self._posted:
            self._posted.popleft()()

    def readable(self):
        return True

    def writable(self):
        return False

    def handle_close(self):
        pass

    def handle_error(self):
        log.exception("a posted call failed")

    def close(self):
        self._reader.close()
        self._writer.close()


class PasswordChecks:
    """Checks passwords on one worker thread, off the loop, and hands each verdict back to the
    loop thread. One worker at a time: guesses cost one core at most, never the transfers."""

    def __init__(self, waker):
        self._waker = waker
        self._pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="password-check")
        self.pending = 0

    def submit(self, check, on_verdict):
        self.pending += 1

        def done(future):
            try:
                ok = future.result()
            except Exception:  # a broken stored hash is a failed login, not a crash
                log.exception("password check failed")
                ok = False
            self._waker.post(lambda: self._deliver(on_verdict, ok))

        self._pool.submit(check.run).add_done_callback(done)

    def _deliver(self, on_verdict, ok):
        self.pending -= 1
        on_verdict(ok)

    def close(self):
        self._pool.shutdown(wait=False, cancel_futures=True)


class Receiver:
    """Shared state of one receiver: drop boxes, logins, the durability thread and the events.

    Owned by the loop thread (pyftpdlib's IOLoop); the durability thread reaches it only through
    EventWriter and DropBox.lock.
    """

    def __init__(self, inbox, config, events, credentials, guard, store):
        self.inbox = inbox
        self.config = config
        self.events = events
        self.credentials = credentials
        self.guard = guard
        self.store = store
        self.limits = Limits(config["max_file_mb"] << 20, config["min_free_mb"] << 20)
        self.boxes = {}
        self.waiting_logins = {}  # control connections not logged in yet, oldest first
        self.password_checks = None  # PasswordChecks, made with the loop by make_server
        self._refusals_said = {}  # (address, reason) -> when last said

    def refused(self, name, reason, message):
        """An "error" line for a connection turned away before its password is checked, once a
        minute per address and reason: a camera that keeps trying must not flood the log."""
        key = (name.rpartition("@")[2], reason)
        now = time.monotonic()
        if now - self._refusals_said.get(key, -REFUSAL_REPEAT_SECONDS) < REFUSAL_REPEAT_SECONDS:
            return
        self._refusals_said[key] = now
        self.events.emit("error", name=name, message=message, reason=reason)

    def make_room_for(self, address):
        """Before a connection from address is taken, when the connections not logged in yet
        are at their cap: closes the oldest of them from the address with the most, but never
        one whose password is being checked. A camera logs in within moments of connecting,
        so what goes is a stranger that only holds a place."""
        waiting = [h for h in self.waiting_logins if not h._closed and not h.checking_password]
        if len(self.waiting_logins) < self.config["max_waiting_logins"] or not waiting:
            return
        counts = collections.Counter(h.remote_ip for h in waiting)
        busiest = max(counts, key=counts.get)
        next(h for h in waiting if h.remote_ip == busiest).close_waiting_login()

    def attach(self, login, address):
        box = self.boxes.get((login, address))
        if box is None:
            box = self.boxes[(login, address)] = DropBox(login, address)
        box.connections += 1
        if box.connections == 1:
            self.events.emit("camera_connected", name=box.name)
        return box

    def detach(self, box):
        box.connections -= 1
        if box.connections == 0:
            self.events.emit("camera_disconnected", name=box.name)

    def housekeeping(self):
        keep = self.config["resume_keep_s"]
        for key, box in list(self.boxes.items()):
            box.expire(keep, max(keep, 6 * 3600))
            if box.connections == 0 and not box.entries:
                del self.boxes[key]
        self.guard.forget_old()

    def close(self):
        for box in self.boxes.values():
            box.drop_all_parts()


class Authorizer:
    """pyftpdlib's authorizer over the credentials file; every login's home is its drop box.
    Called on the loop thread."""

    def __init__(self, receiver):
        self.receiver = receiver

    def get_home_dir(self, username):
        return "/"

    def has_user(self, username):
        return username in self.receiver.credentials.users()

    def has_perm(self, username, perm, path=None):
        return perm in "elwmadf"

    def get_perms(self, username):
        return "elwmadf"

    def get_msg_login(self, username):
        return "Welcome; send your photos."

    def get_msg_quit(self, username):
        return "Goodbye."

    def impersonate_user(self, username, password):
        pass

    def terminate_impersonation(self, username):
        pass


def _tcp_state(sock):
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
    except OSError:
        return None
    return struct.unpack("B", info[:1])[0]


class ResetAwareDTP:
    """Data channel that judges an upload once, when its data connection ends, before any reply.

    pyftpdlib 1.5.7 treats a data connection that the client resets mid-file (ECONNRESET) like
    one it closed after the last byte, and would report the half file as received. In stream
    mode only a clean close (FIN) ends a file; a reset leaves the socket in TCP_CLOSE rather
    than CLOSE_WAIT.

    A client process that dies mid-file closes both of its connections at once, and the data
    connection's close then reads like the file's end; its control connection closes within
    the same instant, in whichever order the kernel took them. A client that finished keeps
    its control connection open and waits for the reply. So when the data ends cleanly the
    channel waits SETTLE_SECONDS, then looks at the control connection: open, the upload is
    complete, the "226" goes out, and from that moment the photo is the receiver's to keep,
    whatever the client does next (a TLS client commonly hangs up without QUIT or TLS
    shutdown); closed, the client is gone, nobody reads a reply, and the part waits for a
    resume.
    """

    ac_in_buffer_size = 256 * 1024

    def __init__(self, sock, cmd_channel):
        self._raw_socket = sock
        self._settling = False
        self._judged = False
        super().__init__(sock, cmd_channel)

    def close(self):
        # A TLS channel is closed in two steps (its shutdown, then the socket); judge once.
        if not self._closed and not self._judged and self.receive and self.transfer_finished:
            if not self._settling and not self._ended_by_client() and not self._client_gone():
                self._settling = True
                self.del_channel()  # its end of file would read as ready on every turn
                self.call_later(SETTLE_SECONDS, self.close)
                return
            self._judged = True
            if self._settling:
                self.modify_ioloop_events(self.ioloop.READ)
            # A reset after the client's close_notify (unread bytes in its buffer at close)
            # cuts nothing: TLS itself said the data was whole.
            if _tcp_state(self._raw_socket) == TCP_CLOSE and not self._ended_by_client():
                self.transfer_finished = False
                self._resp = ("426 Connection reset by the camera; transfer aborted.", log.info)
            elif self.cmd_channel.client_gone():
                self.transfer_finished = False
                self.cmd_channel.hung_up_at_data_end = True
                self._resp = ("426 The control connection closed before the transfer ended; "
                              "send the photo again.", log.info)
        super().close()

    def _client_gone(self):
        return _tcp_state(self._raw_socket) == TCP_CLOSE or self.cmd_channel.client_gone()

    def _ended_by_client(self):
        # Over TLS a client that finished says so (close_notify); a dying process cannot, so
        # such an end needs no wait.
        return False


class ReceiverDTP(ResetAwareDTP, DTPHandler):
    pass


class ReceiverTLSDTP(ResetAwareDTP, TLS_DTPHandler):
    """pyftpdlib 1.5.7 resets a TLS data connection whose client starts the handshake before
    the transfer command arrives (curl 7.88 does): DTPHandler.readable() closes a channel that
    is readable but neither receiving nor sending yet, taking the ClientHello for a hang-up.
    While the handshake runs the channel must read."""

    def readable(self):
        if self._ssl_accepting:
            return True
        return super().readable()

    def _ended_by_client(self):
        try:
            return bool(self.socket.get_shutdown() & SSL.RECEIVED_SHUTDOWN)
        except (AttributeError, SSL.Error):
            return False


class ReceiverHandlerMixin:
    """One FTP control connection: who logged in, what it may do, where its uploads go.

    Lives on the loop thread. Class attributes `receiver` and the limits are set by make_server.
    """

    receiver = None
    abstracted_fs = DropBoxFS
    use_sendfile = False
    max_login_attempts = 3

    def __init__(self, conn, server, ioloop=None):
        self.raw_socket = conn
        self.hung_up_at_data_end = False
        self.dropbox = None
        self.dropbox_fs = None  # self.fs once logged in, kept: pyftpdlib lets go of it on close
        self.checking_password = False
        super().__init__(conn, server, ioloop)

    # -- connection and login
    def handle(self):
        locked = self.receiver.guard.locked_for(self.remote_ip)
        if locked:
            self.respond(
                "421 Too many failed logins from %s; try again in %d minutes."
                % (self.remote_ip, locked // 60 + 1)
            )
            self.receiver.refused(
                "?@%s" % self.remote_ip, "locked_out",
                "Turned away: %s is locked out for %d more minutes after too many wrong "
                "passwords" % (self.remote_ip, locked // 60 + 1))
            self.close_when_done()
            return
        self.receiver.waiting_logins[self] = None
        self.call_later(self.receiver.config["login_timeout_s"], self._login_timed_out)
        super().handle()

    def _login_timed_out(self):
        if not self.authenticated and not self._closed:
            self.respond("421 Log in within %d seconds; closing."
                         % self.receiver.config["login_timeout_s"])
            self.close_when_done()

    def close_waiting_login(self):
        self.respond("421 Too many connections waiting to log in; closing the oldest.")
        self.close()

    def handle_auth_failed(self, msg, password):
        delay, locked = self.receiver.guard.failed(self.remote_ip)
        name = "%s@%s" % ((self.username or "?")[:64], self.remote_ip)
        if locked:
            message = "Too many failed logins: %s is locked out for %d minutes" % (
                self.remote_ip,
                self.receiver.guard.lockout_seconds // 60,
            )
        else:
            message = "Wrong user name or password"
        self.receiver.events.emit("error", name=name, message=message,
                                  reason="locked_out" if locked else "wrong_password")
        if locked:
            self.username = ""
            self.del_channel()

            def lock_out():
                self.add_channel()
                if not self._closed:
                    self.respond("421 Too many failed logins; try again later.")
                    self.close_when_done()

            self.ioloop.call_later(delay, lock_out, _errback=self.handle_error)
            return
        self.auth_failed_timeout = delay
        super().handle_auth_failed(msg, password)

    def ftp_PASS(self, line):
        guard = self.receiver.guard
        if guard.locked_for(self.remote_ip):
            self.respond("421 Too many failed logins; try again later.")
            self.close_when_done()
            return
        # Passwords are checked here, off the loop, never through the authorizer.
        if self.authenticated:
            self.respond("503 User already authenticated.")
            return
        if not self.username:
            self.respond("503 Login with USER first.")
            return
        known, check = self.receiver.credentials.begin_check(self.username, line)
        if known:
            self._auth_verdict(line, None, True)
            return
        checks = self.receiver.password_checks
        busy = guard.busy_for(checks.pending)
        if busy:
            self.respond("421 Too many failed logins on this receiver; try again in %d seconds."
                         % max(1, round(busy)))
            self.close_when_done()
            return
        # The check runs on a worker; this connection reads nothing until its verdict.
        self.checking_password = True
        self.del_channel()
        checks.submit(check, lambda ok: self._auth_verdict(line, check, ok))

    def _auth_verdict(self, password, check, ok):
        if self.checking_password:
            self.checking_password = False
            if self._closed:
                if check is not None and not ok:
                    self.receiver.guard.failed(self.remote_ip)
                return
            self.add_channel()
        if check is not None:
            ok = self.receiver.credentials.end_check(check, ok)
        if ok:
            authorizer = self.authorizer
            self.handle_auth_success(authorizer.get_home_dir(self.username), password,
                                     authorizer.get_msg_login(self.username))
        else:
            self.handle_auth_failed("Wrong user name or password.", password)

    def handle_auth_success(self, home, password, msg_login):
        self.receiver.waiting_logins.pop(self, None)
        self.receiver.guard.succeeded(self.remote_ip)
        if self.dropbox is not None:
            self.receiver.detach(self.dropbox)
        self.dropbox = self.receiver.attach(self.username, self.remote_ip)
        super().handle_auth_success(home, password, msg_login)
        self.dropbox_fs = self.fs

    def client_gone(self):
        """Whether the client has closed or reset this control connection."""
        return self._closed or _tcp_state(self.raw_socket) in (TCP_CLOSE, TCP_CLOSE_WAIT)

    def close(self):
        already = self._closed
        super().close()
        if already:
            return
        self.receiver.waiting_logins.pop(self, None)
        self._settle_dangling_upload()
        if self.dropbox is not None:
            self.receiver.detach(self.dropbox)
            self.dropbox = None

    # -- commands
    def pre_process_command(self, line, cmd, arg):
        if cmd not in self.proto_cmds:
            self.respond("502 Command not allowed here: this server only receives photos.")
            self.log_cmd(cmd, arg, 502, "not allowed")
            self._drop_unused_data_connection(cmd)
            return
        if cmd in PATH_COMMANDS and arg:
            problem = check_client_path(arg)
            if problem:
                self.respond("553 %s." % problem)
                self.log_cmd(cmd, arg, 553, problem)
                self._drop_unused_data_connection(cmd)
                return
        super().pre_process_command(line, cmd, arg)

    def _drop_unused_data_connection(self, cmd):
        # The client opened a data connection for a refused command; it will not be used.
        if cmd in DATA_COMMANDS:
            self._shutdown_connecting_dtp()
            if self.data_channel is not None:
                self.data_channel.close()
                self.data_channel = None

    def ftp_OPTS(self, line):
        # Only "UTF8 ON" matters to cameras; MLST options are for commands not offered here.
        if line.strip().upper().startswith("UTF8"):
            self.respond("200 Always in UTF8 mode.")
        else:
            self.respond("501 Option not supported.")

    def ftp_STOR(self, file, mode="w"):
        result = super().ftp_STOR(file, mode)
        self._settle_dangling_upload()
        return result

    def ftp_APPE(self, file):
        result = super().ftp_APPE(file)
        self._settle_dangling_upload()
        return result

    # -- uploads: the drop box's file system does the file operations; the protocol's moments
    # are told to it here
    def on_file_received(self, file):
        # The "226" has gone out (see ResetAwareDTP): the photo is published now.
        self.dropbox_fs.end_upload(received=True)

    def on_incomplete_file_received(self, file):
        hung_up, self.hung_up_at_data_end = self.hung_up_at_data_end, False
        self.dropbox_fs.end_upload(received=False, hung_up=hung_up)

    def _settle_dangling_upload(self):
        # An upload whose data connection never came (or that a failed REST closed) ends here.
        fs = self.dropbox_fs
        if fs is not None and fs.upload_dangles(getattr(self, "data_channel", None)):
            self.on_incomplete_file_received(None)

def _only_allowed(commands):
    # FEAT is built from this table, so clients are not offered what would be refused.
    return {name: value for name, value in commands.items() if name in ALLOWED_COMMANDS}


class ReceiverHandler(ReceiverHandlerMixin, FTPHandler):
    dtp_handler = ReceiverDTP
    proto_cmds = _only_allowed(FTPHandler.proto_cmds)


class ReceiverTLSHandler(ReceiverHandlerMixin, TLS_FTPHandler):
    dtp_handler = ReceiverTLSDTP
    proto_cmds = _only_allowed(TLS_FTPHandler.proto_cmds)

    def process_command(self, cmd, *args, **kwargs):
        # pyftpdlib answers a plain USER "550 SSL/TLS required" by itself; the photographer
        # must learn why the camera cannot log in, once per connection.
        if cmd == "USER" and self.tls_control_required and not self._ssl_established:
            self.receiver.refused(
                "%s@%s" % ((args[0] if args else "?")[:64], self.remote_ip), "tls_required",
                "Refused a plain FTP login: this receiver requires TLS (FTPS)")
        super().process_command(cmd, *args, **kwargs)


def load_config(path):
    config = dict(DEFAULTS)
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as file:
            config.update(json.load(file))
    folder = os.path.dirname(os.path.abspath(path)) if path else os.getcwd()
    for key in ("credentials", "certificate"):
        config[key] = os.path.join(folder, config[key])
    if config["tls"] not in ("off", "offered", "required"):
        raise ValueError('"tls" must be "off", "offered" or "required"')
    return config


def make_server(inbox, config, events, store):
    """Builds the listening server and the receiver behind it (not yet serving)."""
    credentials = Credentials(config["credentials"])
    guard = LoginGuard(
        failures_before_lockout=config["login_failures_before_lockout"],
        lockout_seconds=config["lockout_s"],
        failures_per_minute=config["failed_logins_per_minute"],
    )
    receiver = Receiver(inbox, config, events, credentials, guard, store)
    tls = config["tls"] != "off"
    base = ReceiverTLSHandler if tls else ReceiverHandler
    attributes = {
        "receiver": receiver,
        "authorizer": Authorizer(receiver),
        "timeout": config["idle_timeout_s"],
        "banner": "Korvane Studio photo receiver ready.",
        "permit_foreign_addresses": False,
    }
    if config["passive_ports"]:
        first, last = config["passive_ports"]
        attributes["passive_ports"] = range(int(first), int(last) + 1)
    if config["masquerade_address"]:
        attributes["masquerade_address"] = config["masquerade_address"]
    dtp_base = base.dtp_handler
    dtp = type("ConfiguredDTP", (dtp_base,), {"timeout": config["data_timeout_s"]})
    attributes["dtp_handler"] = dtp
    if tls:
        receiver.fingerprint = ensure_certificate(config["certificate"], socket.gethostname())
        attributes.update(
            certfile=config["certificate"],
            keyfile=config["certificate"],
            ssl_context=None,
            tls_control_required=config["tls"] == "required",
            tls_data_required=config["tls"] == "required",
        )
    else:
        receiver.fingerprint = ""
    handler = type("ConfiguredHandler", (base,), attributes)
    if tls:
        handler.get_ssl_context()
    server = ReceiverServer((config["listen"], int(config["port"])), handler)
    server.max_cons = config["max_connections"]
    server.max_cons_per_ip = config["max_connections_per_address"]
    server.ioloop.call_every(min(30.0, config["resume_keep_s"] / 4), receiver.housekeeping)
    receiver.waker = Waker(server.ioloop)
    receiver.password_checks = PasswordChecks(receiver.waker)
    return server, receiver


class ReceiverServer(FTPServer):
    def handle_accepted(self, sock, addr):
        # Room is made before pyftpdlib counts the connections against their caps.
        self.handler.receiver.make_room_for(addr[0])
        return super().handle_accepted(sock, addr)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Korvane Studio FTP receiver")
    parser.add_argument("inbox")
    parser.add_argument("--config", required=True)
    parser.add_argument(
        "--new-password",
        metavar="USER",
        help="make a new password for USER, store its hash and print it once",
    )
    args = parser.parse_args(argv)
    configure_logging("ftp-receiver")
    try:
        config = load_config(args.config)
    except (OSError, ValueError) as error:
        log.error("cannot use the settings in %s: %s", args.config, error)
        return 2
    if args.new_password:
        print(set_new_password(config["credentials"], args.new_password), flush=True)
        return 0

    inbox = args.inbox
    os.makedirs(inbox, exist_ok=True)
    events = EventWriter(sys.stdout.buffer)
    store = DurableStore()
    store.start()
    try:
        server, receiver = make_server(inbox, config, events, store)
    except OSError as error:
        # pyftpdlib wraps the bind's own error in another OSError, which has no strerror.
        while error.errno is None and error.args and isinstance(error.args[0], OSError):
            error = error.args[0]
        reason = error.strerror or str(error) or type(error).__name__
        log.error("cannot listen on port %s: %s", config["port"], reason)
        # Said as an event too: the studio then tells the photographer, and does not start a
        # receiver again that would fail the same way.
        events.emit("cannot_listen", port=config["port"], message=reason,
                    in_use=error.errno == errno.EADDRINUSE)
        store.stop()
        return 2
    port = server.socket.getsockname()[1]
    if not receiver.credentials.users():
        log.warning("no user has a password yet; nobody can log in")

    # A signal only asks the loop to stop between two turns, never in the middle of a handler.
    stopping = []
    signal.signal(signal.SIGTERM, lambda signum, frame: stopping.append(signum))
    signal.signal(signal.SIGINT, lambda signum, frame: stopping.append(signum))
    events.emit("ready", output_dir=inbox, port=port, tls=config["tls"],
                fingerprint=receiver.fingerprint)
    try:
        timeout = LOOP_SECONDS
        while not stopping:
            next_call = server.ioloop.loop(timeout, blocking=False)
            # Never 0: pyftpdlib's poll() takes a timeout of 0 for "wait for ever".
            timeout = LOOP_SECONDS if next_call is None else min(LOOP_SECONDS, next_call)
            timeout = max(0.001, timeout)
    finally:
        server.close_all()
        receiver.password_checks.close()
        receiver.waker.close()
        store.stop()
        receiver.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
