"""The FTP receiver as a part of the studio server: off until the photographer turns it on in the
page, then run by an EventLineSupervisor like camera-agent, its events shown with source "ftp".

Its settings live in the studio's configuration folder ($KORVANE_CONFIG_DIR, else
$XDG_CONFIG_HOME/korvane-studio, else ~/.config/korvane-studio): ftp.json (what the receiver
reads, plus "enabled" and "user"), ftp-credentials.json (password hashes, mode 0600) and
ftp-tls.pem (made by the receiver on its first start with TLS). The password itself is never
written anywhere: it is made here, kept in this process's memory only to be shown again on
request, and a new one can be made at any time.

Routes (the page's panel is static/ftp.js):
  GET  /api/ftp            what to type into the camera, and whether the receiver runs
  POST /api/ftp            {"enabled": bool, "tls": "offered"|"required"|"off", "port": int}
  POST /api/ftp/password   {"new": bool}: the password this server made, or a new one;
                           409 when it made none since it started

Used from request threads and the supervisor's reader thread; its own lock guards the settings.
"""

import collections
import importlib.util
import json
import logging
import os
import socket
import subprocess
import sys
import threading
import time
from http import HTTPStatus

from .. import http
from ..agent import EventLineSupervisor
from .security import read_users, set_new_password, write_private_file

LOG = logging.getLogger(__name__)

DEFAULT_USER = "camera"
DEFAULTS = {
    "enabled": False,
    "user": DEFAULT_USER,
    "port": 2121,
    "listen": "0.0.0.0",
    "passive_ports": [50000, 50099],
    "tls": "offered",
}
TLS_MODES = ("offered", "required", "off")
MAX_REFUSALS_SHOWN = 8
SERVER_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def config_folder(environ=os.environ):
    configured = environ.get("KORVANE_CONFIG_DIR")
    if configured:
        return os.path.abspath(os.path.expanduser(configured))
    base = environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "korvane-studio")


def running_interpreter():
    """The Python that runs this process, as the kernel knows it. Not sys.executable: a Python
    started as plain "python3" (studio-shell does so) takes the first python3 on PATH for that,
    which may be another interpreter altogether (a pyenv shim)."""
    try:
        return os.readlink("/proc/self/exe")
    except OSError:
        return sys.executable


def receiver_interpreter():
    """A Python with pyftpdlib and OpenSSL's bindings: this one, else Debian's, else None."""
    own = running_interpreter()
    if importlib.util.find_spec("pyftpdlib") and importlib.util.find_spec("OpenSSL"):
        return own
    # Asked even when it is this very binary: a virtual environment runs Debian's binary
    # without Debian's packages, which the same binary started by its own path has.
    for candidate in ("/usr/bin/python3",):
        if os.access(candidate, os.X_OK):
            probe = subprocess.run([candidate, "-c", "import pyftpdlib, OpenSSL"],
                                   capture_output=True, timeout=30)
            if probe.returncode == 0:
                return candidate
    return None


def local_addresses():
    """The computer's IPv4 addresses on its networks, for typing into a camera."""
    addresses = []
    try:
        result = subprocess.run(["ip", "-j", "-4", "addr", "show", "scope", "global"],
                                capture_output=True, text=True, timeout=5)
        for link in json.loads(result.stdout or "[]"):
            for info in link.get("addr_info", []):
                if info.get("local") and info["local"] not in addresses:
                    addresses.append(info["local"])
    except (OSError, ValueError, subprocess.SubprocessError):
        pass
    if not addresses:
        # The address a route to the outside would leave from (nothing is sent).
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
                probe.connect(("192.0.2.1", 9))
                addresses.append(probe.getsockname()[0])
        except OSError:
            pass
    return addresses


class FtpService:
    """The receiver's switch, settings and password for one studio; see the module's notes on
    threads."""

    def __init__(self, studio, folder=None):
        self.studio = studio
        self.folder = folder or config_folder()
        self.config_path = os.path.join(self.folder, "ftp.json")
        self.credentials_path = os.path.join(self.folder, "ftp-credentials.json")
        self._lock = threading.Lock()
        self._supervisor = None
        self._password = None
        self._running = {}  # from the receiver's "ready" line: port, tls, fingerprint
        self._interpreter = None
        self._failure = None  # why the receiver cannot run as set (a port taken), or None
        self._refusals = collections.OrderedDict()  # (address, reason) -> what the page shows

    # Settings.
    def _settings(self):
        settings = dict(DEFAULTS)
        try:
            with open(self.config_path, encoding="utf-8") as file:
                stored = json.load(file)
            if isinstance(stored, dict):
                settings.update(stored)
        except FileNotFoundError:
            pass
        except (OSError, ValueError) as error:
            LOG.warning(f"the FTP settings in {self.config_path} cannot be read ({error}); using defaults")
        return settings

    def _save(self, settings):
        os.makedirs(self.folder, mode=0o700, exist_ok=True)
        write_private_file(self.config_path, json.dumps(settings, indent=1) + "\n")

    # Start and stop, with the studio.
    def start(self):
        if self._settings()["enabled"]:
            with self._lock:
                self._start_locked()
        else:
            # Off as it always was: the panel says so, the log has nothing new to tell.
            self.studio.state.set_agent("ftp", "off", "FTP receiver is off", logged=False)

    def _start_locked(self):
        settings = self._settings()
        if not read_users(self.credentials_path).get(settings["user"]):
            self._password = set_new_password(self.credentials_path, settings["user"])
        self._supervisor = EventLineSupervisor(
            "ftp", "FTP receiver", self._command, self._on_event, self.studio.state)
        self.studio.add_supervisor(self._supervisor)

    def _stop_locked(self, turned_off=True):
        supervisor, self._supervisor = self._supervisor, None
        if supervisor is not None:
            supervisor.stop()
        self._running = {}
        if turned_off:
            self.studio.state.set_agent("ftp", "off", "FTP receiver is off")

    def _command(self):
        if self._interpreter is None:
            self._interpreter = receiver_interpreter() or ""
        if not self._interpreter:
            return ("The FTP receiver needs pyftpdlib and OpenSSL's Python bindings: "
                    "sudo apt install python3-pyftpdlib python3-openssl")
        return [self._interpreter, os.path.join(SERVER_DIR, "ftp_receiver.py"),
                self.studio.inbox.root, "--config", self.config_path]

    def _on_event(self, event):
        kind = event.get("event")
        if kind == "ready":
            with self._lock:
                self._running = {key: event.get(key) for key in ("port", "tls", "fingerprint")}
            self.studio.state.push("ftp", self.status(), key="ftp")
        elif kind == "cannot_listen":
            self._cannot_listen(event)
            return
        elif kind == "error":
            # A refused login, not a camera: the camera list is for cameras that got in.
            self._refused(event)
            return
        self.studio.state.apply_event(event, "ftp")

    def _cannot_listen(self, event):
        port = event.get("port")
        reason = event.get("message") if isinstance(event.get("message"), str) else ""
        if event.get("in_use"):
            text = (f"Port {port} is taken by another program, so the FTP receiver cannot "
                    "listen. Choose another port here (and type it into the cameras), or stop "
                    f"the program that holds it (sudo ss -ltnp 'sport = :{port}' names it), "
                    "then turn the receiver on again.")
        else:
            text = (f"The FTP receiver cannot listen on port {port}: {reason}. Choose another "
                    "port here, then turn the receiver on again.")
        with self._lock:
            self._failure = text
            supervisor = self._supervisor
        self.studio.state.set_agent("ftp", "stopped", text, "error")
        # It would fail the same way at every start: stop it until the settings change. Not
        # from this thread, the supervisor's reader, which the stop waits for.
        threading.Thread(target=self._halt, args=(supervisor,), name="ftp-halt",
                         daemon=True).start()

    def _halt(self, supervisor):
        with self._lock:
            if self._supervisor is supervisor and supervisor is not None:
                self._stop_locked(turned_off=False)
        self.studio.state.push("ftp", self.status(), key="ftp")

    def _refused(self, event):
        name = event.get("name") if isinstance(event.get("name"), str) else "?"
        user, _, address = name.rpartition("@")
        reason = event.get("reason")
        if reason == "tls_required":
            text = (f"Refused {name}: it tried plain FTP, but TLS is required here. Set the "
                    "camera to FTPS (FTP over TLS), or choose \"TLS offered\" here.")
        elif reason == "locked_out":
            lockout = self._settings().get("lockout_s")
            minutes = max(1, lockout // 60) if isinstance(lockout, int) else 15
            text = (f"{address} is locked out after too many wrong passwords: its logins are "
                    f"turned away for {minutes} minutes. Check the password typed into the "
                    "camera; restarting the studio ends the lock-out at once.")
        elif reason == "wrong_password":
            text = (f"Refused {name}: wrong password (or user name). Type the password shown "
                    "here into the camera again.")
        else:
            message = event.get("message") if isinstance(event.get("message"), str) else ""
            text = f"Refused {name}: {message or 'login refused'}"
        key = (address, reason)
        with self._lock:
            entry = self._refusals.pop(key, None) or {"count": 0}
            entry.update(text=text, time=time.strftime("%H:%M:%S"), count=entry["count"] + 1,
                         reason=reason or "other")
            self._refusals[key] = entry
            while len(self._refusals) > MAX_REFUSALS_SHOWN:
                self._refusals.popitem(last=False)
        self.studio.state.note("FTP: " + text, "error")
        self.studio.state.push("ftp", self.status(), key="ftp")

    # What the page asks.
    def status(self):
        settings = self._settings()
        with self._lock:
            running = dict(self._running)
            known_password = self._password is not None
        passive = settings.get("passive_ports")
        with self._lock:
            failure = self._failure
            refusals = [dict(entry) for entry in reversed(self._refusals.values())]
        return {
            "enabled": bool(settings["enabled"]),
            "running": bool(running),
            "failure": failure,
            "refusals": refusals,
            "addresses": local_addresses(),
            "port": running.get("port") or settings["port"],
            "user": settings["user"],
            "password_known": known_password,
            "passive_ports": passive if isinstance(passive, list) else None,
            "tls": settings["tls"],
            "fingerprint": running.get("fingerprint") or "",
        }

    def configure(self, enabled, tls, port=None):
        with self._lock:
            settings = self._settings()
            port = settings["port"] if port is None else port
            changed = (settings["enabled"] != enabled or settings["tls"] != tls or
                       settings["port"] != port)
            settings.update(enabled=enabled, tls=tls, port=port)
            self._save(settings)
            if changed or (enabled and self._supervisor is None):
                self._failure = None
                self._stop_locked(turned_off=not enabled)
                if enabled:
                    self._start_locked()
        self.studio.state.push("ftp", self.status(), key="ftp")

    def password(self, new):
        """The password: a new one when asked, else the one this server made (None when it
        made none: the stored hash cannot give it back)."""
        with self._lock:
            if new:
                user = self._settings()["user"]
                self._password = set_new_password(self.credentials_path, user)
                self.studio.state.note(f"A new FTP password was made for {user}; cameras that "
                                       "used the old one must be given the new one")
            return self._password

    def stop(self):
        with self._lock:
            self._stop_locked(turned_off=False)

    # Routes.
    def serve_status(self, request):
        request.send_json(HTTPStatus.OK, self.status())

    def set_status(self, request):
        body = request.read_json()
        port = body.get("port") if isinstance(body, dict) else None
        if not isinstance(body, dict) or not isinstance(body.get("enabled"), bool) or \
                body.get("tls", "offered") not in TLS_MODES or \
                not (port is None or (type(port) is int and 1 <= port <= 65535)):
            raise http.RequestRejected(
                HTTPStatus.BAD_REQUEST, 'expected {"enabled": true|false, "tls": '
                '"offered"|"required"|"off", "port": 1-65535 (optional)}')
        self.configure(body["enabled"], body.get("tls", "offered"), port)
        request.send_json(HTTPStatus.OK, self.status())

    def show_password(self, request):
        body = request.read_json()
        if not isinstance(body, dict) or not isinstance(body.get("new", False), bool):
            raise http.RequestRejected(HTTPStatus.BAD_REQUEST, 'expected {"new": true|false}')
        password = self.password(body.get("new", False))
        if password is None:
            raise http.RequestRejected(
                HTTPStatus.CONFLICT, "The password was made before the studio last started and "
                "is stored only as a hash: make a new one and type it into the cameras.")
        request.send_json(HTTPStatus.OK, {"password": password})


def install(studio):
    """Plugs the FTP receiver into a studio: its routes now, the receiver itself when it is
    on. Returns the service, which the studio stops with the others."""
    service = FtpService(studio)
    routes = studio.http.routes
    routes.add("GET", "/api/ftp", service.serve_status)
    routes.add("POST", "/api/ftp", service.set_status)
    routes.add("POST", "/api/ftp/password", service.show_password)
    service.start()
    return service
