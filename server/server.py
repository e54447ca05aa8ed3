#!/usr/bin/env python3
"""Korvane Studio's reference server.

Serves the studio's page on 127.0.0.1 at the port KORVANE_HTTP_PORT names, runs camera-agent on
the inbox, turns its event lines into a live view (server-sent events at /events), shows today's
inbox folder as a gallery and imports photos the page uploads. SIGTERM or SIGINT stops the agent
and ends the server. Python 3 standard library only.

Environment:
  KORVANE_HTTP_PORT          port to listen on (default 8778; 0 picks a free one)
  KORVANE_INBOX              inbox folder (default ~/Pictures/Korvane_Inbox)
  KORVANE_CAMERA_AGENT       camera-agent executable (default: ../bin/camera-agent beside this
                             script, else camera-agent on PATH)
  KORVANE_MAX_UPLOAD_BYTES   largest file the page may import (default 1 GiB)
"""

import ctypes
import datetime
import json
import os
import queue
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, unquote, urlsplit

DEFAULT_PORT = 8778
DEFAULT_MAX_UPLOAD_BYTES = 1 << 30
MAX_FILE_NAME_BYTES = 255
MAX_EVENT_LINE_BYTES = 1 << 16
LOG_LENGTH = 200
DOWNLOAD_HISTORY = 100
KEEPALIVE_SECONDS = 15.0
AGENT_STOP_SECONDS = 3.0
RESTART_DELAYS_SECONDS = (1.0, 2.0, 5.0, 10.0, 30.0)
# An agent that ran this long before ending is restarted after the shortest delay again.
STEADY_RUN_SECONDS = 30.0
GALLERY_POLL_SECONDS = 2.0

# What the window's web view shows inline; everything else in the inbox becomes a named tile.
SHOWN_TYPES = {
    "jpg": "image/jpeg",
    "jpeg": "image/jpeg",
    "png": "image/png",
    "gif": "image/gif",
    "webp": "image/webp",
    "bmp": "image/bmp",
}
OTHER_IMAGE_EXTENSIONS = {"heic", "heif", "tif", "tiff", "avif"}
RAW_EXTENSIONS = {"nef", "nrw", "arw", "cr2", "cr3", "raf", "dng", "orf", "rw2", "pef", "srw"}
IMPORTABLE_EXTENSIONS = set(SHOWN_TYPES) | OTHER_IMAGE_EXTENSIONS | RAW_EXTENSIONS
DAY_PATTERN = re.compile(r"^\d{4}-\d{2}-\d{2}$")


def log(message):
    print(f"korvane-server: {message}", file=sys.stderr, flush=True)


def extension_of(name):
    stem, dot, ext = name.rpartition(".")
    return ext.lower() if dot and stem else ""


def _trim_utf8(text, limit):
    encoded = text.encode("utf-8")
    if len(encoded) <= limit:
        return text
    return encoded[:limit].decode("utf-8", errors="ignore")


def safe_upload_name(name):
    """Reduces a name the page sent to one path component that stays inside the day folder.

    Only the last component of any path survives; control and separator characters become "_";
    leading dots and dashes go (never ".", "..", hidden or an option); never empty; at most
    MAX_FILE_NAME_BYTES bytes of UTF-8 with the extension kept.
    """
    name = unicodedata.normalize("NFC", name)
    name = name.replace("\\", "/").rsplit("/", 1)[-1]
    name = "".join(ch if ch.isprintable() and ch not in '<>:"|?*' else "_" for ch in name)
    name = name.strip().lstrip(".-").rstrip(". ")
    stem, dot, ext = name.rpartition(".")
    if not dot or not stem:
        stem, ext = name, ""
    ext = _trim_utf8(ext, 16)
    suffix = "." + ext if ext else ""
    stem = _trim_utf8(stem, MAX_FILE_NAME_BYTES - len(suffix.encode("utf-8"))) or "photo"
    return stem + suffix


def numbered_name(safe_name, number):
    """"NAME.EXT" as "NAME-N.EXT", the stem shortened so the result still fits a file name."""
    stem, dot, ext = safe_name.rpartition(".")
    if not dot or not stem:
        stem, ext = safe_name, ""
    suffix = f"-{number}" + ("." + ext if ext else "")
    return _trim_utf8(stem, MAX_FILE_NAME_BYTES - len(suffix.encode("utf-8"))) + suffix


def store_without_replacing(source_path, folder, safe_name):
    """Gives the file at source_path a name in folder that no file holds yet; returns the name.

    A hard link fails when the name exists, so a file that holds it is never replaced.
    """
    for number in range(0, 100000):
        candidate = safe_name if number == 0 else numbered_name(safe_name, number)
        target = os.path.join(folder, candidate)
        try:
            os.link(source_path, target, follow_symlinks=False)
            return candidate
        except FileExistsError:
            continue
        except OSError as error:
            # File systems without hard links: create the name exclusively and copy into it.
            if error.errno not in (1, 95):  # EPERM, EOPNOTSUPP
                raise
            try:
                fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
            except FileExistsError:
                continue
            with os.fdopen(fd, "wb") as out, open(source_path, "rb") as src:
                shutil.copyfileobj(src, out)
            return candidate
    raise FileExistsError(f"no free name for {safe_name}")


def today_folder_name():
    return datetime.date.today().strftime("%Y-%m-%d")


def gallery_entries(inbox, day):
    """The files of one day folder, newest first; dot files (imports in progress) left out."""
    folder = os.path.join(inbox, day)
    entries = []
    try:
        names = os.listdir(folder)
    except OSError:
        return entries
    for name in names:
        if name.startswith("."):
            continue
        try:
            info = os.lstat(os.path.join(folder, name))
        except OSError:
            continue
        if not stat.S_ISREG(info.st_mode):
            continue
        ext = extension_of(name)
        kind = "image" if ext in SHOWN_TYPES else "raw" if ext in RAW_EXTENSIONS else "file"
        entries.append({
            "name": name,
            "size": info.st_size,
            "mtime": info.st_mtime,
            "kind": kind,
            "url": f"/photo/{day}/{quote(name, safe='')}",
        })
    entries.sort(key=lambda entry: (-entry["mtime"], entry["name"]))
    return entries


def _plural(count, word):
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


class StudioState:
    """What the page shows: cameras, downloads, the agent's condition and a log of lines.

    Shared by the agent's reader thread, the supervisor and the request threads; one lock guards
    it, and every change is pushed to each subscribed event stream as a fresh snapshot.
    """

    def __init__(self, inbox):
        self.inbox = inbox
        self._lock = threading.Lock()
        self._cameras = {}
        self._downloads = []
        self._log = []
        self._agent = {"state": "starting", "text": "Starting camera-agent…"}
        self._include_raw = False
        self._subscribers = set()
        self._gallery_signature = None

    # Event streams.
    def subscribe(self):
        stream = queue.Queue()
        with self._lock:
            self._subscribers.add(stream)
            stream.put(("state", self._snapshot_locked()))
        stream.put(("gallery", self.gallery()))
        return stream

    def unsubscribe(self, stream):
        with self._lock:
            self._subscribers.discard(stream)

    def close_streams(self):
        with self._lock:
            for stream in self._subscribers:
                stream.put(None)

    def _publish_locked(self):
        snapshot = self._snapshot_locked()
        for stream in self._subscribers:
            stream.put(("state", snapshot))

    def publish_gallery(self):
        gallery = self.gallery()
        with self._lock:
            self._gallery_signature = self._signature(gallery)
            for stream in self._subscribers:
                stream.put(("gallery", gallery))

    def gallery(self):
        day = today_folder_name()
        return {"day": day, "folder": os.path.join(self.inbox, day),
                "files": gallery_entries(self.inbox, day)}

    @staticmethod
    def _signature(gallery):
        return (gallery["day"], tuple((f["name"], f["size"], f["mtime"]) for f in gallery["files"]))

    def gallery_changed(self):
        """True when today's folder differs from what the pages were last sent."""
        signature = self._signature(self.gallery())
        with self._lock:
            return signature != self._gallery_signature

    def snapshot(self):
        with self._lock:
            return self._snapshot_locked()

    def _snapshot_locked(self):
        return {
            "agent": dict(self._agent),
            "include_raw": self._include_raw,
            "inbox": self.inbox,
            "cameras": [dict(camera, name=name) for name, camera in self._cameras.items()],
            "downloads": [dict(download) for download in self._downloads],
            "log": list(self._log),
        }

    # Changes.
    def _add_log_locked(self, text, kind="info"):
        self._log.append({"time": time.strftime("%H:%M:%S"), "text": text, "kind": kind})
        del self._log[:-LOG_LENGTH]

    def note(self, text, kind="info"):
        with self._lock:
            self._add_log_locked(text, kind)
            self._publish_locked()

    def set_agent(self, state, text, kind="info"):
        with self._lock:
            self._agent = {"state": state, "text": text}
            self._add_log_locked(text, kind)
            self._publish_locked()

    def agent_ended(self):
        """A camera's session ends with the agent that held it; the next agent reports it anew."""
        with self._lock:
            for camera in self._cameras.values():
                if camera["state"] != "disconnected":
                    camera.update(state="closed", text="Session closed with camera-agent")
            for download in self._downloads:
                if download["state"] == "downloading":
                    download.update(state="failed", text="Failed: camera-agent stopped")
            self._publish_locked()

    def set_include_raw(self, include_raw):
        with self._lock:
            self._include_raw = include_raw
            self._publish_locked()

    def agent_line(self, raw_line):
        """Takes one line from camera-agent; returns the parsed event, or None if unreadable."""
        text = raw_line.decode("utf-8", errors="replace").strip()
        if not text:
            return None
        try:
            event = json.loads(text)
        except ValueError:
            event = None
        if not isinstance(event, dict) or not isinstance(event.get("event"), str):
            self.note(f"camera-agent wrote a line that is not an event: {text[:200]}", "error")
            return None
        with self._lock:
            self._apply_locked(event)
            self._publish_locked()
        return event

    def _camera_locked(self, name, state, text):
        camera = self._cameras.setdefault(name, {})
        camera.update(state=state, text=text)
        # The newest camera to change comes first on the page.
        self._cameras[name] = self._cameras.pop(name)

    def _apply_locked(self, event):
        kind = event["event"]

        def text(key, fallback=""):
            value = event.get(key)
            return value if isinstance(value, str) else fallback

        name = text("name", "USB Camera")
        camera = text("camera", "USB Camera")
        filename = text("filename")
        if kind == "ready":
            self._agent = {"state": "running",
                           "text": f"Watching for cameras; photos go to {text('output_dir')}"}
            self._add_log_locked(self._agent["text"])
        elif kind == "camera_connected":
            self._camera_locked(name, "connected", "Connected, opening a session…")
            self._add_log_locked(f"{name} connected")
        elif kind == "session_opened":
            self._camera_locked(name, "session_open", "Session open, reading the card…")
            self._add_log_locked(f"{name}: session open")
        elif kind == "error":
            message = text("message", "Failed to open session")
            self._camera_locked(name, "error", f"Could not open a session: {message}")
            self._add_log_locked(f"{name}: could not open a session: {message}", "error")
        elif kind == "camera_ready":
            count = event.get("existing_count")
            count = count if isinstance(count, int) and count >= 0 else 0
            self._camera_locked(name, "ready",
                                f"Ready, {_plural(count, 'file')} on the camera; new shots "
                                "are imported")
            self._cameras[name]["existing_count"] = count
            self._add_log_locked(f"{name} ready with {_plural(count, 'file')} on it")
        elif kind == "session_closed":
            self._camera_locked(name, "closed", "Session closed")
            self._add_log_locked(f"{name}: session closed")
        elif kind == "camera_disconnected":
            if self._cameras.get(name, {}).get("state") != "disconnected":
                self._add_log_locked(f"{name} disconnected")
            self._camera_locked(name, "disconnected", "Disconnected")
        elif kind == "downloading":
            self._downloads.append({"camera": camera, "filename": filename,
                                    "state": "downloading", "text": "Downloading…"})
            del self._downloads[:-DOWNLOAD_HISTORY]
            self._add_log_locked(f"{camera}: downloading {filename}")
        elif kind in ("downloaded", "download_error"):
            download = self._pending_download_locked(camera, filename)
            if kind == "downloaded":
                path = text("path")
                download.update(state="downloaded", text=f"Saved as {path}", path=path,
                                saved_as=filename)
                self._add_log_locked(f"{camera}: saved {path}")
            else:
                message = text("message", "Download failed")
                download.update(state="failed", text=f"Failed: {message}")
                self._add_log_locked(f"{camera}: {filename} failed: {message}", "error")
        else:
            self._add_log_locked(f"camera-agent: {kind}")

    def _pending_download_locked(self, camera, filename):
        """The download a completion belongs to. The saved name may be the camera's name with a
        number added, so a pending download of that camera whose stem starts the saved name
        counts as well."""
        pending = [d for d in self._downloads
                   if d["state"] == "downloading" and d["camera"] == camera]
        saved_stem = filename.rpartition(".")[0] or filename
        for download in pending:
            if download["filename"] == filename:
                return download
        for download in pending:
            stem = download["filename"].rpartition(".")[0] or download["filename"]
            if stem and saved_stem.startswith(stem):
                return download
        download = {"camera": camera, "filename": filename}
        self._downloads.append(download)
        del self._downloads[:-DOWNLOAD_HISTORY]
        return download


def _parent_death_signal():
    """A preexec function that ends the agent when the thread that started it dies, so that no
    agent outlives a server that was killed outright. None where prctl is unavailable."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        prctl = libc.prctl
    except (OSError, AttributeError):
        return None
    pr_set_pdeathsig = 1

    def set_signal():
        prctl(pr_set_pdeathsig, signal.SIGTERM, 0, 0, 0)

    return set_signal


class AgentSupervisor(threading.Thread):
    """Runs camera-agent and starts it again when it ends on its own or the RAW switch changes.

    Its own thread starts and stops every agent process (the parent-death signal is tied to the
    starting thread); one reader thread per process feeds the event lines into StudioState.
    """

    def __init__(self, state, agent_path, inbox):
        super().__init__(name="agent-supervisor", daemon=True)
        self.state = state
        self.agent_path = agent_path
        self.inbox = inbox
        self._commands = queue.Queue()
        self._process = None
        self._include_raw = False
        self._preexec = _parent_death_signal()
        self.stopped = threading.Event()

    def set_include_raw(self, include_raw):
        self._commands.put(("raw", bool(include_raw)))

    def stop(self, timeout=AGENT_STOP_SECONDS + 2):
        self._commands.put(("stop",))
        self.stopped.wait(timeout)

    def run(self):
        try:
            self._loop()
        finally:
            self._end_process()
            self.stopped.set()

    def _loop(self):
        failures = 0
        retry_at = 0.0
        while True:
            if self._process is None and time.monotonic() >= retry_at:
                if self._start_process():
                    started_at = time.monotonic()
                else:
                    failures += 1
                    retry_at = time.monotonic() + self._delay(failures)
            timeout = None if self._process is not None else max(0.0, retry_at - time.monotonic())
            try:
                command = self._commands.get(timeout=timeout)
            except queue.Empty:
                continue
            if command[0] == "stop":
                return
            if command[0] == "raw":
                if command[1] != self._include_raw:
                    self._include_raw = command[1]
                    self.state.set_include_raw(self._include_raw)
                    self._end_process()
                    self.state.note("RAW files are now " +
                                    ("included; " if self._include_raw else "left on the camera; ")
                                    + "restarting camera-agent")
                    failures = 0
                    retry_at = 0.0
            elif command[0] == "exited" and command[1] is self._process:
                self._process = None
                self.state.agent_ended()
                ran_for = time.monotonic() - started_at
                failures = 1 if ran_for >= STEADY_RUN_SECONDS else failures + 1
                delay = self._delay(failures)
                retry_at = time.monotonic() + delay
                self.state.set_agent(
                    "restarting",
                    f"camera-agent stopped ({self._describe_status(command[2])}); "
                    f"starting it again in {delay:g} s", "error")

    @staticmethod
    def _delay(failures):
        return RESTART_DELAYS_SECONDS[min(failures, len(RESTART_DELAYS_SECONDS)) - 1]

    @staticmethod
    def _describe_status(returncode):
        if returncode is None:
            return "status unknown"
        if returncode < 0:
            try:
                return f"ended by {signal.Signals(-returncode).name}"
            except ValueError:
                return f"ended by signal {-returncode}"
        return f"exit status {returncode}"

    def _start_process(self):
        path = self.agent_path
        if not path or not os.access(path, os.X_OK):
            self.state.set_agent("missing",
                                 f"camera-agent was not found ({path or 'not on PATH'}); "
                                 "build it or set KORVANE_CAMERA_AGENT", "error")
            return False
        arguments = [path, self.inbox, "1" if self._include_raw else "0"]
        try:
            process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, start_new_session=True,
                                       preexec_fn=self._preexec)
        except OSError as error:
            self.state.set_agent("missing", f"camera-agent could not be started: {error}",
                                 "error")
            return False
        self._process = process
        self.state.set_agent("starting", "camera-agent started, waiting for it to be ready…")
        threading.Thread(target=self._read, args=(process,), name="agent-reader",
                         daemon=True).start()
        return True

    def _read(self, process):
        stream = process.stdout
        while True:
            line = stream.readline(MAX_EVENT_LINE_BYTES)
            if not line:
                break
            event = self.state.agent_line(line)
            if event and event["event"] == "downloaded":
                self.state.publish_gallery()
        stream.close()
        self._commands.put(("exited", process, process.wait()))

    def _end_process(self):
        process, self._process = self._process, None
        if process is None:
            return
        self.state.agent_ended()
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(AGENT_STOP_SECONDS)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def find_agent(script_dir):
    configured = os.environ.get("KORVANE_CAMERA_AGENT")
    if configured:
        return configured
    beside_shell = os.path.normpath(os.path.join(script_dir, "..", "bin", "camera-agent"))
    if os.access(beside_shell, os.X_OK):
        return beside_shell
    return shutil.which("camera-agent")


class StudioRequestHandler(BaseHTTPRequestHandler):
    """One request of the page; runs on its own thread of the ThreadingHTTPServer."""

    server_version = "KorvaneStudio/0.1"
    protocol_version = "HTTP/1.1"

    # Helpers.
    def log_message(self, format, *args):  # noqa: A002 (name fixed by the base class)
        pass

    def log_error(self, format, *args):  # noqa: A002
        log(format % args)

    def _send(self, status, body=b"", content_type="text/plain; charset=utf-8", headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _send_json(self, status, value):
        self._send(status, json.dumps(value).encode("utf-8"), "application/json")

    def _fail(self, status, message):
        self.close_connection = True
        self._send_json(status, {"error": message})

    def _host_allowed(self):
        # Only the loopback names: a page elsewhere that rebinds its own name to 127.0.0.1
        # cannot read the studio.
        return self.headers.get("Host", "") in self.server.allowed_hosts

    def _write_allowed(self):
        # A custom header forces a CORS preflight, which is never granted, so other sites
        # cannot make the browser post here.
        origin = self.headers.get("Origin")
        if origin is not None and origin not in self.server.allowed_origins:
            return False
        return self.headers.get("X-Korvane-Studio") == "1"

    # Routing.
    def do_GET(self):
        if not self._host_allowed():
            return self._fail(HTTPStatus.MISDIRECTED_REQUEST, "unknown host")
        path = urlsplit(self.path).path
        if path == "/":
            return self._send(HTTPStatus.OK, PAGE_HTML.encode("utf-8"),
                              "text/html; charset=utf-8",
                              {"Content-Security-Policy": PAGE_POLICY})
        if path == "/studio.css":
            return self._send(HTTPStatus.OK, PAGE_CSS.encode("utf-8"), "text/css; charset=utf-8")
        if path == "/studio.js":
            return self._send(HTTPStatus.OK, PAGE_JS.encode("utf-8"),
                              "text/javascript; charset=utf-8")
        if path == "/events":
            return self._stream_events()
        if path == "/api/state":
            return self._send_json(HTTPStatus.OK, self.server.state.snapshot())
        if path == "/api/gallery":
            return self._send_json(HTTPStatus.OK, self.server.state.gallery())
        if path.startswith("/photo/"):
            return self._send_photo(path[len("/photo/"):])
        return self._fail(HTTPStatus.NOT_FOUND, "not found")

    def do_POST(self):
        if not self._host_allowed():
            return self._fail(HTTPStatus.MISDIRECTED_REQUEST, "unknown host")
        if not self._write_allowed():
            return self._fail(HTTPStatus.FORBIDDEN, "not from the studio page")
        url = urlsplit(self.path)
        if url.path == "/api/upload":
            return self._upload(parse_qs(url.query).get("name", [""])[0])
        if url.path == "/api/raw":
            return self._set_raw()
        return self._fail(HTTPStatus.NOT_FOUND, "not found")

    # Handlers.
    def _stream_events(self):
        self.send_response(HTTPStatus.OK)
        self.send_header("Content-Type", "text/event-stream; charset=utf-8")
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.end_headers()
        self.close_connection = True
        state = self.server.state
        stream = state.subscribe()
        try:
            self.wfile.write(b"retry: 1000\n\n")
            while True:
                try:
                    item = stream.get(timeout=KEEPALIVE_SECONDS)
                except queue.Empty:
                    self.wfile.write(b": keep-alive\n\n")
                    self.wfile.flush()
                    continue
                if item is None:
                    return
                name, value = item
                data = json.dumps(value, ensure_ascii=False)
                self.wfile.write(f"event: {name}\ndata: {data}\n\n".encode("utf-8"))
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            state.unsubscribe(stream)

    def _send_photo(self, rest):
        day, _, quoted_name = rest.partition("/")
        folder = os.path.join(self.server.inbox, day)
        # The name must be one of the folder's own entries: nothing the request says can point
        # anywhere else.
        try:
            name = unquote(quoted_name, errors="strict")
            listed = bool(DAY_PATTERN.match(day)) and bool(name) and \
                not name.startswith(".") and name in os.listdir(folder)
        except (OSError, UnicodeError):
            listed = False
        if not listed:
            return self._fail(HTTPStatus.NOT_FOUND, "no such photo")
        try:
            fd = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NOFOLLOW)
        except OSError:
            return self._fail(HTTPStatus.NOT_FOUND, "no such photo")
        with os.fdopen(fd, "rb") as photo:
            info = os.fstat(photo.fileno())
            if not stat.S_ISREG(info.st_mode):
                return self._fail(HTTPStatus.NOT_FOUND, "no such photo")
            content_type = SHOWN_TYPES.get(extension_of(name))
            self.send_response(HTTPStatus.OK)
            self.send_header("Content-Type", content_type or "application/octet-stream")
            self.send_header("Content-Length", str(info.st_size))
            self.send_header("X-Content-Type-Options", "nosniff")
            self.send_header("Content-Security-Policy", "default-src 'none'; sandbox")
            if not content_type:
                self.send_header("Content-Disposition",
                                 "attachment; filename*=UTF-8''" + quote(name, safe=""))
            self.end_headers()
            if self.command != "HEAD":
                shutil.copyfileobj(photo, self.wfile, 1 << 16)

    def _upload(self, requested_name):
        length_text = self.headers.get("Content-Length")
        if length_text is None or not length_text.isdigit():
            return self._fail(HTTPStatus.LENGTH_REQUIRED, "the file's length is required")
        length = int(length_text)
        if length > self.server.max_upload_bytes:
            return self._fail(HTTPStatus.REQUEST_ENTITY_TOO_LARGE,
                              f"larger than {self.server.max_upload_bytes} bytes")
        name = safe_upload_name(requested_name)
        if extension_of(name) not in IMPORTABLE_EXTENSIONS:
            return self._fail(HTTPStatus.UNSUPPORTED_MEDIA_TYPE, "not a photo: " + name)
        folder = os.path.join(self.server.inbox, today_folder_name())
        try:
            os.makedirs(folder, exist_ok=True)
            # The bytes go to a hidden file first, so the gallery never shows half a photo.
            fd, part_path = tempfile.mkstemp(prefix=".import-", suffix=".part", dir=folder)
        except OSError as error:
            return self._fail(HTTPStatus.INTERNAL_SERVER_ERROR, f"cannot write: {error}")
        try:
            with os.fdopen(fd, "wb") as part:
                remaining = length
                while remaining:
                    chunk = self.rfile.read(min(remaining, 1 << 16))
                    if not chunk:
                        return self._fail(HTTPStatus.BAD_REQUEST, "the upload was cut short")
                    part.write(chunk)
                    remaining -= len(chunk)
            os.chmod(part_path, 0o644)
            stored = store_without_replacing(part_path, folder, name)
        except OSError as error:
            return self._fail(HTTPStatus.INTERNAL_SERVER_ERROR, f"cannot write: {error}")
        finally:
            os.unlink(part_path)
        state = self.server.state
        state.note(f"Imported {name}" + (f" as {stored}" if stored != name else ""))
        state.publish_gallery()
        return self._send_json(HTTPStatus.CREATED, {"name": stored})

    def _set_raw(self):
        length_text = self.headers.get("Content-Length", "0")
        length = int(length_text) if length_text.isdigit() else 0
        if length > 1024:
            return self._fail(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, "too long")
        try:
            include_raw = json.loads(self.rfile.read(length) or b"{}").get("include_raw")
        except (ValueError, AttributeError):
            include_raw = None
        if not isinstance(include_raw, bool):
            return self._fail(HTTPStatus.BAD_REQUEST, 'expected {"include_raw": true|false}')
        self.server.supervisor.set_include_raw(include_raw)
        return self._send_json(HTTPStatus.OK, {"include_raw": include_raw})


class StudioServer(ThreadingHTTPServer):
    """The HTTP server; its own thread runs the accept loop, one thread per request."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, state, supervisor, inbox, max_upload_bytes):
        super().__init__(("127.0.0.1", port), StudioRequestHandler)
        self.state = state
        self.supervisor = supervisor
        self.inbox = inbox
        self.max_upload_bytes = max_upload_bytes
        bound = self.server_address[1]
        self.allowed_hosts = {f"127.0.0.1:{bound}", f"localhost:{bound}"}
        self.allowed_origins = {f"http://{host}" for host in self.allowed_hosts}


def watch_gallery(state, stop):
    """Pushes the gallery again when today's folder changes by other hands (or a new day)."""
    while not stop.wait(GALLERY_POLL_SECONDS):
        if state.gallery_changed():
            state.publish_gallery()


def main():
    port_text = os.environ.get("KORVANE_HTTP_PORT", str(DEFAULT_PORT))
    try:
        port = int(port_text)
        if not 0 <= port <= 65535:
            raise ValueError
    except ValueError:
        log(f"KORVANE_HTTP_PORT is not a port number: {port_text!r}")
        return 2
    inbox = os.path.abspath(os.path.expanduser(
        os.environ.get("KORVANE_INBOX") or os.path.join("~", "Pictures", "Korvane_Inbox")))
    max_upload = int(os.environ.get("KORVANE_MAX_UPLOAD_BYTES", DEFAULT_MAX_UPLOAD_BYTES))
    script_dir = os.path.dirname(os.path.abspath(__file__))
    os.makedirs(inbox, exist_ok=True)

    stop = threading.Event()
    # A Python signal handler runs between two steps of the main thread, even inside another
    # handler or while that thread holds a lock the handler would need (a second SIGTERM comes
    # when the shell exits just after asking the server to stop). So the handlers do nothing;
    # the wake-up pipe carries every signal to the main thread, which waits on it below.
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_write, False)
    signal.set_wakeup_fd(wake_write, warn_on_full_buffer=False)
    signal.signal(signal.SIGTERM, lambda *_: None)
    signal.signal(signal.SIGINT, lambda *_: None)

    state = StudioState(inbox)
    supervisor = AgentSupervisor(state, find_agent(script_dir), inbox)
    try:
        server = StudioServer(port, state, supervisor, inbox, max_upload)
    except OSError as error:
        log(f"cannot listen on 127.0.0.1:{port}: {error}")
        return 1
    supervisor.start()
    threading.Thread(target=server.serve_forever, name="http", daemon=True).start()
    threading.Thread(target=watch_gallery, args=(state, stop), name="gallery",
                     daemon=True).start()
    log(f"listening on http://127.0.0.1:{server.server_address[1]}/ (inbox {inbox})")

    os.read(wake_read, 1)
    stop.set()
    supervisor.stop()
    state.close_streams()
    server.shutdown()
    server.server_close()
    log("stopped")
    return 0


PAGE_POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
               "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'")

PAGE_HTML = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Korvane Studio</title>
<link rel="stylesheet" href="/studio.css">
<script src="/studio.js" defer></script>
</head>
<body>
<header>
  <h1>Korvane Studio</h1>
  <p id="agent" class="agent">Connecting…</p>
  <div class="actions">
    <label class="switch"><input type="checkbox" id="raw"> Include RAW files</label>
    <label class="button">Import photos…<input type="file" id="import" multiple
      accept="image/*,.nef,.nrw,.arw,.cr2,.cr3,.raf,.dng,.orf,.rw2,.pef,.srw,.heic,.heif"></label>
  </div>
</header>
<main>
  <section class="side">
    <h2>Cameras</h2>
    <ul id="cameras" class="cards"><li class="empty">No camera yet: plug one in over USB.</li></ul>
    <h2>Downloads</h2>
    <ul id="downloads" class="list"><li class="empty">Nothing downloaded yet.</li></ul>
    <h2>Activity</h2>
    <ol id="log" class="log"></ol>
  </section>
  <section class="gallery-pane">
    <h2>Today <span id="day"></span> <span id="count" class="muted"></span></h2>
    <p id="folder" class="muted"></p>
    <p id="imports" class="muted"></p>
    <ul id="gallery" class="gallery"></ul>
  </section>
</main>
</body>
</html>
"""

PAGE_CSS = """
:root { color-scheme: dark; --bg: rgb(17, 17, 19); --panel: #1c1c20; --line: #2c2c32;
  --text: #e8e8ec; --muted: #8c8c96; --accent: #4f9dff; --good: #4cc38a; --bad: #ff6b6b; }
* { box-sizing: border-box; }
html, body { margin: 0; height: 100%; background: var(--bg); color: var(--text);
  font: 14px/1.4 system-ui, "Cantarell", "DejaVu Sans", sans-serif; }
header { display: flex; align-items: center; gap: 24px; padding: 14px 24px;
  border-bottom: 1px solid var(--line); }
h1 { font-size: 18px; margin: 0; font-weight: 600; }
h2 { font-size: 13px; text-transform: uppercase; letter-spacing: .06em; color: var(--muted);
  margin: 18px 0 8px; }
.agent { flex: 1; margin: 0; color: var(--muted); }
.agent.running { color: var(--good); } .agent.restarting, .agent.missing { color: var(--bad); }
.actions { display: flex; gap: 16px; align-items: center; }
.button { background: var(--accent); color: #fff; padding: 7px 14px; border-radius: 6px;
  cursor: pointer; font-weight: 600; }
.button input { display: none; }
.switch { color: var(--text); cursor: pointer; }
main { display: grid; grid-template-columns: 360px 1fr; height: calc(100% - 62px); }
.side { padding: 4px 20px 20px 24px; border-right: 1px solid var(--line); overflow: auto; }
.gallery-pane { padding: 4px 24px 24px; overflow: auto; }
ul, ol { list-style: none; margin: 0; padding: 0; }
.cards li { background: var(--panel); border: 1px solid var(--line); border-radius: 8px;
  padding: 10px 12px; margin-bottom: 8px; }
.cards .name { font-weight: 600; display: block; }
.cards .ready { color: var(--good); } .cards .error { color: var(--bad); }
.cards .disconnected, .cards .closed { color: var(--muted); }
.list li { padding: 6px 0; border-bottom: 1px solid var(--line); overflow-wrap: anywhere; }
.list .downloaded { color: var(--good); } .list .failed { color: var(--bad); }
.list .downloading { color: var(--accent); }
.log li { color: var(--muted); font-size: 12px; padding: 2px 0; overflow-wrap: anywhere; }
.log .error { color: var(--bad); }
.empty { color: var(--muted); background: none !important; border: none !important;
  padding-left: 0 !important; }
.muted { color: var(--muted); font-weight: normal; }
.gallery { display: grid; grid-template-columns: repeat(auto-fill, minmax(180px, 1fr));
  gap: 12px; }
.gallery li { background: var(--panel); border: 1px solid var(--line); border-radius: 8px;
  overflow: hidden; }
.gallery .frame { aspect-ratio: 3 / 2; display: flex; align-items: center;
  justify-content: center; background: #0c0c0e; color: var(--muted); font-weight: 600; }
.gallery img { width: 100%; height: 100%; object-fit: cover; display: block; }
.gallery .caption { padding: 6px 8px; font-size: 12px; overflow: hidden; text-overflow: ellipsis;
  white-space: nowrap; }
"""

PAGE_JS = r"""
"use strict";
// Everything from the server is put in with textContent: camera and file names are outside
// input and never become markup.
const $ = (id) => document.getElementById(id);

function item(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function fill(list, nodes, emptyText) {
  list.replaceChildren(...(nodes.length ? nodes : [item("li", "empty", emptyText)]));
}

function showState(state) {
  const agent = $("agent");
  agent.textContent = state.agent.text;
  agent.className = "agent " + state.agent.state;
  $("raw").checked = state.include_raw;
  fill($("cameras"), state.cameras.map((camera) => {
    const li = item("li");
    li.append(item("span", "name", camera.name), item("span", camera.state, camera.text));
    return li;
  }), "No camera yet: plug one in over USB.");
  fill($("downloads"), state.downloads.slice().reverse().map((download) => {
    const li = item("li");
    li.append(item("div", "", download.camera + ": " + download.filename),
              item("div", download.state, download.text));
    return li;
  }), "Nothing downloaded yet.");
  $("log").replaceChildren(...state.log.slice().reverse().map(
      (entry) => item("li", entry.kind, entry.time + "  " + entry.text)));
}

function showGallery(gallery) {
  $("day").textContent = gallery.day;
  $("folder").textContent = gallery.folder;
  $("count").textContent = gallery.files.length === 1 ? "1 file" : gallery.files.length + " files";
  fill($("gallery"), gallery.files.map((file) => {
    const li = item("li");
    li.title = file.name;
    const frame = item("div", "frame");
    if (file.kind === "image") {
      const img = item("img");
      img.loading = "lazy";
      img.alt = file.name;
      img.src = file.url + "?v=" + file.mtime;
      frame.append(img);
    } else {
      const ext = file.name.includes(".") ? file.name.split(".").pop().toUpperCase() : "FILE";
      frame.textContent = ext;
    }
    li.append(frame, item("div", "caption", file.name));
    return li;
  }), "No photos in today's folder yet.");
}

function connect() {
  const events = new EventSource("/events");
  events.addEventListener("state", (e) => showState(JSON.parse(e.data)));
  events.addEventListener("gallery", (e) => showGallery(JSON.parse(e.data)));
  events.onerror = () => { $("agent").textContent = "Reconnecting to the studio server…"; };
}

async function post(url, body, contentType) {
  const response = await fetch(url, {
    method: "POST", body: body,
    headers: {"X-Korvane-Studio": "1", "Content-Type": contentType},
  });
  const reply = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(reply.error || response.statusText);
  return reply;
}

async function importFiles(files) {
  const status = $("imports");
  let done = 0;
  const failures = [];
  for (const file of files) {
    status.textContent = "Importing " + file.name + " (" + (done + 1) + " of " + files.length + ")…";
    try {
      await post("/api/upload?name=" + encodeURIComponent(file.name), file,
                 "application/octet-stream");
    } catch (error) {
      failures.push(file.name + ": " + error.message);
    }
    done += 1;
  }
  status.textContent = "Imported " + (done - failures.length) + " of " + files.length +
      (failures.length ? ". Not imported: " + failures.join("; ") : ".");
}

document.addEventListener("DOMContentLoaded", () => {
  connect();
  $("raw").addEventListener("change", (e) => {
    post("/api/raw", JSON.stringify({include_raw: e.target.checked}), "application/json")
        .catch((error) => { $("imports").textContent = error.message; });
  });
  $("import").addEventListener("change", (e) => {
    const files = Array.from(e.target.files);
    e.target.value = "";
    if (files.length) importFiles(files);
  });
});
"""

if __name__ == "__main__":
    sys.exit(main())
