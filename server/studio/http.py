"""The studio's HTTP side: the page's static files, the API, photos and their previews, and the
server-sent events of /events.

Every connection is checked first: the other end must belong to the user who runs the studio
(loopback_peers.py asks the kernel), since 127.0.0.1 is open to every user of the machine; any
other user's requests are all refused, and the connection closed. Then every request: a loopback
Host (a page elsewhere that rebinds its own name to 127.0.0.1 cannot read the studio), a
Sec-Fetch-Site of the studio itself when the browser sends one, and for writes the
X-Korvane-Studio header (it forces a CORS preflight that is never granted). Every answer carries
Cross-Origin-Resource-Policy: same-origin.

Connections come in through a ConnectionGate (connection_gate.py): a connection gets a thread
only once its request line and headers have arrived, and the connections held are capped.
"""

import hashlib
import io
import json
import logging
import os
import re
import shutil
import socket
import threading
import traceback
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, HTTPServer
from urllib.parse import parse_qs, quote, unquote_to_bytes, urlsplit

from . import inbox as inbox_names
from . import photo_types
from .connection_gate import ConnectionGate
from .loopback_peers import LoopbackPeers
from .state import GALLERY_PAGE, encode_event

LOG = logging.getLogger(__name__)

KEEPALIVE_SECONDS = 15.0
# Every socket read and write gives up after this long: a page that stops reading costs a
# thread for at most this long, never memory.
SOCKET_TIMEOUT_SECONDS = 30.0
# A refused import's body is read and thrown away up to this size, so the browser sees the
# answer; a larger one is answered at once and the connection closed.
DRAIN_LIMIT_BYTES = 64 << 20
LARGEST_GALLERY_PAGE = 2000
# Connections the kernel may hold for the server before it takes them (it caps this at
# net.core.somaxconn): a burst of connections must not push the page's out.
LISTEN_BACKLOG = 1024
CONTENT_LENGTH = re.compile(r"[0-9]{1,19}")
NOT_THE_OWNER = b"This studio serves only the user who runs it.\n"

PAGE_POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
               "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'")
STATIC_TYPES = {".html": "text/html; charset=utf-8", ".css": "text/css; charset=utf-8",
                ".js": "text/javascript; charset=utf-8", ".svg": "image/svg+xml",
                ".png": "image/png", ".json": "application/json"}


class Routes:
    """Method and path to handler(request), one table per server. Filled at start (the core's
    routes by the server, a service's by its install), then only read; a path ending in "/"
    takes every path below it."""

    def __init__(self):
        self._exact = {}
        self._prefixes = []

    def add(self, method, path, handler):
        if path.endswith("/"):
            self._prefixes.append((method, path, handler))
            self._prefixes.sort(key=lambda item: -len(item[1]))
        else:
            self._exact[(method, path)] = handler

    def find(self, method, path):
        handler = self._exact.get((method, path))
        if handler is not None:
            return handler
        for route_method, prefix, handler in self._prefixes:
            if route_method == method and path.startswith(prefix):
                return handler
        return None


class RequestRejected(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class _HeadThenSocket(io.RawIOBase):
    """A connection's bytes as the request handler reads them: first those the gate read while
    it waited for the request line and headers, then the socket's."""

    def __init__(self, head, sock):
        super().__init__()
        self._head = memoryview(head)
        self._socket_io = sock.makefile("rb", buffering=0)

    def readable(self):
        return True

    def readinto(self, buffer):
        if self._head:
            count = min(len(buffer), len(self._head))
            buffer[:count] = self._head[:count]
            self._head = self._head[count:]
            return count
        return self._socket_io.readinto(buffer)

    def close(self):
        self._socket_io.close()
        super().close()


class StudioRequestHandler(BaseHTTPRequestHandler):
    """One connection of the page, from its first request on; runs on the connection's own
    thread, started by the ConnectionGate once that request's line and headers arrived."""

    server_version = "KorvaneStudio/0.2"
    protocol_version = "HTTP/1.1"
    timeout = SOCKET_TIMEOUT_SECONDS
    # Headers and body go out as two writes: with Nagle's algorithm the body would wait for the
    # page's acknowledgement of the headers (about 40 ms on a reused connection).
    disable_nagle_algorithm = True

    def __init__(self, request, client_address, server, head=b""):
        self._head = head
        super().__init__(request, client_address, server)

    def setup(self):
        super().setup()
        self.rfile.close()
        self.rfile = io.BufferedReader(_HeadThenSocket(self._head, self.connection))

    def handle(self):
        self.close_connection = True
        # Once per connection: every request on it comes from the same socket.
        self._from_owner = self.server.from_owner(self.connection)
        try:
            self.handle_one_request()
            while not self.close_connection and self._next_request_arrives():
                self.handle_one_request()
        except (ConnectionError, TimeoutError):
            pass  # the other end went away or stopped reading: nothing to tell anyone

    def parse_request(self):
        if not super().parse_request():
            return False
        if not self._from_owner:
            self.close_connection = True
            self.send_body(HTTPStatus.FORBIDDEN, NOT_THE_OWNER, headers={"Connection": "close"})
            return False
        return True

    def _next_request_arrives(self):
        """Waits, up to the socket's timeout, for the next request on a kept-alive connection;
        a page that closes it or leaves it idle is no news."""
        try:
            return bool(self.rfile.peek(1))
        except (ConnectionError, TimeoutError):
            return False

    # Helpers for routes.
    def log_message(self, format, *args):  # noqa: A002 (name fixed by the base class)
        pass

    def log_error(self, format, *args):  # noqa: A002
        if format.startswith("Request timed out"):
            return  # a client that stalled mid-request: not news either
        self.server.gate.log("request", format % args)

    @property
    def studio(self):
        return self.server.studio

    @property
    def url(self):
        return urlsplit(self.path)

    def query(self, key, default=None):
        return parse_qs(self.url.query).get(key, [default])[0]

    def send_body(self, status, body=b"", content_type="text/plain; charset=utf-8",
                  headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status, value):
        self.send_body(status, json.dumps(value, ensure_ascii=True).encode("ascii"),
                       "application/json")

    def fail(self, status, message, close=False):
        if close:
            self.close_connection = True
            self.send_body(status, json.dumps({"error": message}).encode("ascii"),
                           "application/json", {"Connection": "close"})
        else:
            self.send_json(status, {"error": message})

    def content_length(self, required=True):
        """The request's body length; raises RequestRejected when missing or not a number."""
        text = self.headers.get("Content-Length")
        if text is None:
            if required:
                raise RequestRejected(HTTPStatus.LENGTH_REQUIRED, "the body's length is required")
            return 0
        text = text.strip()
        if not CONTENT_LENGTH.fullmatch(text):
            raise RequestRejected(HTTPStatus.BAD_REQUEST, "Content-Length is not a number")
        return int(text)

    def read_json(self, limit=4096):
        length = self.content_length(required=False)
        if length > limit:
            raise RequestRejected(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, "too long")
        try:
            return json.loads(self.rfile.read(length) or b"{}")
        except (ValueError, RecursionError) as error:
            raise RequestRejected(HTTPStatus.BAD_REQUEST, "not JSON") from error

    def end_headers(self):
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Cross-Origin-Resource-Policy", "same-origin")
        super().end_headers()

    # Checks.
    def _check(self, write):
        if self.headers.get("Host", "") not in self.server.allowed_hosts:
            raise RequestRejected(HTTPStatus.MISDIRECTED_REQUEST, "unknown host")
        # Other sites may not even learn whether a photo exists. No header: a script, or a
        # browser too old to say, which the Host check already confines to this machine.
        site = self.headers.get("Sec-Fetch-Site")
        if site is not None and site not in ("same-origin", "none"):
            raise RequestRejected(HTTPStatus.FORBIDDEN, "not from the studio page")
        if write:
            origin = self.headers.get("Origin")
            if origin is not None and origin not in self.server.allowed_origins:
                raise RequestRejected(HTTPStatus.FORBIDDEN, "not from the studio page")
            if self.headers.get("X-Korvane-Studio") != "1":
                raise RequestRejected(HTTPStatus.FORBIDDEN, "not from the studio page")

    def _dispatch(self, write):
        handler = None
        try:
            self._check(write)
            path = self.url.path
            method = "GET" if self.command == "HEAD" else self.command
            handler = self.server.routes.find(method, path)
            if handler is None and method == "GET":
                handler = self.server.static_route(path)
            if handler is None:
                # The body (if any) is not read: the connection cannot be reused.
                return self.fail(HTTPStatus.NOT_FOUND, "not found", close=write)
            return handler(self)
        except RequestRejected as rejected:
            return self.fail(rejected.status, str(rejected), close=True)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            self.close_connection = True
        except Exception as error:  # noqa: BLE001 - one bad request must not cost the others
            # Once a minute at most for each route and kind of fault (descriptors that ran
            # out would otherwise fail every request alike).
            route = getattr(handler, "__qualname__", None)
            self.server.gate.log((self.command, route, type(error)),
                                 f"{self.command} {self.path!r} failed:\n" +
                                 traceback.format_exc())
            self.close_connection = True
            try:
                self.fail(HTTPStatus.INTERNAL_SERVER_ERROR, "the server failed; see its log",
                          close=True)
            except OSError:
                pass
        return None

    def do_GET(self):
        self._dispatch(write=False)

    def do_HEAD(self):
        self._dispatch(write=False)

    def do_POST(self):
        self._dispatch(write=True)


def _serve_file(request, file, info, content_type, headers=None):
    request.send_response(HTTPStatus.OK)
    request.send_header("Content-Type", content_type)
    request.send_header("Content-Length", str(info.st_size))
    for key, value in (headers or {}).items():
        request.send_header(key, value)
    request.end_headers()
    if request.command != "HEAD":
        shutil.copyfileobj(file, request.wfile, 1 << 16)


def _photo_target(request, prefix):
    """(day, raw name) of /<prefix>/<day>/<name>; raises RequestRejected."""
    rest = request.url.path[len(prefix):]
    day, _, quoted = rest.partition("/")
    raw_name = unquote_to_bytes(quoted)
    if not inbox_names.DAY_PATTERN.match(day) or not inbox_names.valid_component(raw_name):
        raise RequestRejected(HTTPStatus.NOT_FOUND, "no such photo")
    return day, raw_name


def _open_photo(request, day, raw_name):
    try:
        return request.studio.inbox.open_photo(day, raw_name)
    except OSError as error:
        raise RequestRejected(HTTPStatus.NOT_FOUND, "no such photo") from error


def serve_photo(request):
    day, raw_name = _photo_target(request, "/photo/")
    file, info = _open_photo(request, day, raw_name)
    with file:
        content_type = photo_types.browser_mime_type(inbox_names.display_name(raw_name))
        headers = {"Content-Security-Policy": "default-src 'none'; sandbox",
                   "Cache-Control": "private, max-age=3600"}
        if not content_type:
            headers["Content-Disposition"] = ("attachment; filename*=UTF-8''" +
                                              quote(raw_name, safe=""))
        _serve_file(request, file, info, content_type or "application/octet-stream", headers)


def _serve_cached_jpeg(request, path, day, raw_name):
    if path is None:
        # Nothing to draw: not an error, and every page learns not to ask again.
        request.studio.state.no_preview(day, raw_name)
        return request.send_body(HTTPStatus.NO_CONTENT)
    try:
        file = open(path, "rb")  # noqa: SIM115 - closed below
    except OSError as error:
        raise RequestRejected(HTTPStatus.NOT_FOUND, "no preview") from error
    with file:
        # Keyed by the photo's size and time in the address: never stale.
        _serve_file(request, file, os.fstat(file.fileno()), "image/jpeg",
                    {"Cache-Control": "private, max-age=31536000, immutable"})


def serve_thumbnail(request):
    day, raw_name = _photo_target(request, "/thumbnail/")
    file, _ = _open_photo(request, day, raw_name)
    file.close()
    previews = request.studio.previews
    path = request.studio.inbox.photo_path(day, raw_name)
    _serve_cached_jpeg(request, previews and _preview(previews.thumbnail, path), day, raw_name)


def serve_view(request):
    """The large view: the photo itself where the browser draws it, else its embedded
    preview."""
    day, raw_name = _photo_target(request, "/view/")
    content_type = photo_types.browser_mime_type(inbox_names.display_name(raw_name))
    if content_type is not None:
        file, info = _open_photo(request, day, raw_name)
        with file:
            return _serve_file(request, file, info, content_type,
                               {"Content-Security-Policy": "default-src 'none'; sandbox",
                                "Cache-Control": "private, max-age=3600"})
    file, _ = _open_photo(request, day, raw_name)
    file.close()
    previews = request.studio.previews
    path = request.studio.inbox.photo_path(day, raw_name)
    return _serve_cached_jpeg(request, previews and _preview(previews.large_view, path), day,
                              raw_name)


def _preview(make, path):
    try:
        return make(path)
    except Exception:  # noqa: BLE001 - a photo that cannot be read is a named tile
        LOG.exception(f"no preview of {path!r}")
        return None


def serve_state(request):
    request.send_json(HTTPStatus.OK, request.studio.state.snapshot())


def serve_gallery(request):
    """A day's photos, newest first, a page at a time: ?limit=N&before=<id of the last one>
    [&day=YYYY-MM-DD, an earlier day's folder; today's by default]."""
    try:
        limit = int(request.query("limit", str(GALLERY_PAGE)))
        before = request.query("before")
        before = int(before) if before is not None else None
    except ValueError as error:
        raise RequestRejected(HTTPStatus.BAD_REQUEST, "limit and before are numbers") from error
    limit = max(1, min(limit, LARGEST_GALLERY_PAGE))
    day = request.query("day")
    state = request.studio.state
    if day is not None and day != state.current_day():
        if not inbox_names.DAY_PATTERN.match(day):
            raise RequestRejected(HTTPStatus.BAD_REQUEST, "day is YYYY-MM-DD")
        gallery = state.other_day_gallery(day, before, limit)
        if gallery is None:
            raise RequestRejected(HTTPStatus.NOT_FOUND, "no such day folder")
        return request.send_json(HTTPStatus.OK, gallery)
    if before is None:
        request.studio.sync_day()
    request.send_json(HTTPStatus.OK, state.gallery(before, limit))


def serve_days(request):
    """The inbox's day folders, newest first, and which one is today's."""
    state = request.studio.state
    today = state.current_day()
    try:
        names = os.listdir(request.studio.inbox.root)
    except OSError:
        names = []
    days = sorted({name for name in names if inbox_names.DAY_PATTERN.match(name) and
                   os.path.isdir(os.path.join(request.studio.inbox.root, name))} | {today},
                  reverse=True)
    request.send_json(HTTPStatus.OK, {"today": today, "days": [{"day": day} for day in days]})


SOURCE_NAMES = {"usb": "USB", "ftp": "FTP", "import": "imported from disk"}


def serve_photo_info(request):
    """What the large view tells of one photo: ?day=YYYY-MM-DD&name=<shown name>. Its EXIF
    (camera, lens, exposure, capture time, size) and how it came (camera and path)."""
    day = request.query("day", "")
    name = request.query("name", "")
    if not inbox_names.DAY_PATTERN.match(day) or not name:
        raise RequestRejected(HTTPStatus.BAD_REQUEST, "expected ?day=YYYY-MM-DD&name=...")
    raw_name = os.fsencode(name)
    file, info = _open_photo(request, day, raw_name)
    file.close()
    studio = request.studio
    path = studio.inbox.photo_path(day, raw_name)
    details = {}
    if studio.previews is not None:
        details = studio.previews.details(path)
    entry = studio.state.photo_entry(day, raw_name) or {}
    source = entry.get("source")
    if source:
        who = entry.get("camera") or ""
        how = SOURCE_NAMES.get(source, source)
        details["came_from"] = f"{who} ({how})" if who and source != "import" else how.capitalize()
    details["file"] = inbox_names.displayable(path) + f" ({_describe_size(info.st_size)})"
    request.send_json(HTTPStatus.OK, details)


def _describe_size(count):
    for unit, size in (("GB", 10 ** 9), ("MB", 10 ** 6), ("KB", 10 ** 3)):
        if count >= size:
            return f"{count / size:.1f} {unit}"
    return f"{count} bytes"


def serve_events(request):
    """The page's live view: one snapshot, then the changes; a fresh snapshot when the page
    fell too far behind."""
    request.send_response(HTTPStatus.OK)
    request.send_header("Content-Type", "text/event-stream; charset=utf-8")
    request.send_header("Cache-Control", "no-store")
    request.end_headers()
    request.close_connection = True
    state = request.studio.state
    page = state.open_page()
    try:
        request.wfile.write(b"retry: 1000\n\n")
        request.wfile.flush()
        while True:
            needs_snapshot, changes, closed = page.take(KEEPALIVE_SECONDS)
            if closed:
                return
            if needs_snapshot:
                # Everything taken is older than the snapshot made now.
                out = encode_event("snapshot", state.page_snapshot())
            else:
                out = b"".join(encode_event(name, value) for name, value in changes)
            request.wfile.write(out or b": keep-alive\n\n")
            request.wfile.flush()
    except (BrokenPipeError, ConnectionResetError, socket.timeout, OSError):
        pass
    finally:
        state.close_page(page)


def check_import(request):
    """Whether an import would be taken, asked before its body is sent, so a refusal's reason
    always reaches the page: ?name=<file name>&size=<bytes>[&sha256=<hex>]. With the photo's
    SHA-256, "duplicate" names the photo of today's folder that already holds the same bytes
    (None when none does)."""
    name, problem = import_problem(request.query("name", ""), request.query("size", "0"),
                                   request.studio.settings.max_import_bytes)
    if problem is not None:
        return request.send_json(problem[0], {"error": problem[1]})
    digest = (request.query("sha256") or "").lower()
    duplicate = None
    if re.fullmatch(r"[0-9a-f]{64}", digest):
        request.studio.sync_day()  # photos put in the folder by other hands count too
        duplicate = _same_content(request.studio, int(request.query("size")), digest)
    return request.send_json(HTTPStatus.OK, {"name": name, "duplicate": duplicate})


_content_hashes = {}  # (day, raw name, version) -> SHA-256 hex, of photos asked about
_content_hashes_lock = threading.Lock()


def _same_content(studio, size, digest):
    """The shown name of today's photo whose bytes hash to `digest`, else None. Only photos of
    the same size are read, each once for a given version."""
    day, candidates = studio.state.names_of_size(size)
    for raw_name, version in candidates:
        key = (day, raw_name, version)
        with _content_hashes_lock:
            known = _content_hashes.get(key)
        if known is None:
            try:
                file, _ = studio.inbox.open_photo(day, raw_name)
            except OSError:
                continue
            with file:
                known = hashlib.file_digest(file, "sha256").hexdigest()
            with _content_hashes_lock:
                if len(_content_hashes) > 4096:
                    _content_hashes.clear()
                _content_hashes[key] = known
        if known == digest:
            return inbox_names.display_name(raw_name)
    return None


def import_problem(requested, size_text, limit):
    """(the name an import is stored under, None) when a file of that name and size is taken,
    else (that name, (HTTP status, why not))."""
    name = inbox_names.safe_import_name(requested)
    if not photo_types.is_photo(name):
        return name, (HTTPStatus.UNSUPPORTED_MEDIA_TYPE, f"not a photo: {name}")
    if not CONTENT_LENGTH.fullmatch(size_text or ""):
        return name, (HTTPStatus.BAD_REQUEST, "the size is not a number")
    if int(size_text) > limit:
        return name, (HTTPStatus.REQUEST_ENTITY_TOO_LARGE,
                      f"{name} is larger than the import limit of {limit} bytes "
                      "(KORVANE_MAX_IMPORT_BYTES)")
    return name, None


def import_photo(request):
    """A photo from disk (the page's Import photos…) into today's folder: ?name=<file name>, the
    file as the body."""
    length = request.content_length()
    name, problem = import_problem(request.query("name", ""), str(length),
                                   request.studio.settings.max_import_bytes)
    if problem is not None:
        if length <= DRAIN_LIMIT_BYTES:
            # Read the body first: a browser that is still sending it would otherwise see the
            # connection reset instead of the reason.
            remaining = length
            while remaining:
                chunk = request.rfile.read(min(remaining, 1 << 16))
                if not chunk:
                    break
                remaining -= len(chunk)
            return request.send_json(problem[0], {"error": problem[1]})
        return request.fail(problem[0], problem[1], close=True)
    studio = request.studio
    day = inbox_names.today_folder_name()
    try:
        stored = studio.inbox.store_import(day, name, request.rfile.read, length)
    except inbox_names.ImportRejected as rejected:
        return request.fail(rejected.status, str(rejected), close=True)
    except OSError as error:
        return request.fail(HTTPStatus.INTERNAL_SERVER_ERROR,
                            f"cannot write {name}: {error.strerror or error}", close=True)
    studio.state.note(f"Imported {name}" + (f" as {stored}" if stored != name else ""))
    studio.state.announce_photo(day, stored, "import")
    return request.send_json(HTTPStatus.CREATED, {"name": stored})


def set_raw(request):
    body = request.read_json()
    if not isinstance(body, dict):
        raise RequestRejected(HTTPStatus.BAD_REQUEST, 'expected {"include_raw": true|false}')
    include_raw = body.get("include_raw")
    if not isinstance(include_raw, bool):
        raise RequestRejected(HTTPStatus.BAD_REQUEST, 'expected {"include_raw": true|false}')
    request.studio.set_include_raw(include_raw)
    return request.send_json(HTTPStatus.OK, {"include_raw": include_raw})


def dismiss_notice(request):
    """Takes a notice (not a problem, which stays until it is solved) off every page."""
    body = request.read_json()
    key = body.get("key") if isinstance(body, dict) else None
    if not isinstance(key, str):
        raise RequestRejected(HTTPStatus.BAD_REQUEST, 'expected {"key": "..."}')
    request.studio.state.dismiss_notice(key)
    return request.send_json(HTTPStatus.OK, {"key": key})


def add_core_routes(routes):
    """The gallery's own routes: the live view, photos and their previews, imports."""
    routes.add("GET", "/events", serve_events)
    routes.add("GET", "/api/state", serve_state)
    routes.add("GET", "/api/gallery", serve_gallery)
    routes.add("GET", "/api/days", serve_days)
    routes.add("GET", "/api/photo-info", serve_photo_info)
    routes.add("GET", "/api/import-check", check_import)
    routes.add("GET", "/photo/", serve_photo)
    routes.add("GET", "/thumbnail/", serve_thumbnail)
    routes.add("GET", "/view/", serve_view)
    routes.add("POST", "/api/import", import_photo)
    # The names imports had when the page called them uploads; the page still uses them.
    routes.add("GET", "/api/upload-check", check_import)
    routes.add("POST", "/api/upload", import_photo)
    routes.add("POST", "/api/raw", set_raw)
    routes.add("POST", "/api/dismiss", dismiss_notice)


class StudioHTTPServer(HTTPServer):
    """The HTTP server; its own thread runs the gate's accept loop (serve_forever), and each
    connection with a request gets a thread of its own."""

    allow_reuse_address = True
    request_queue_size = LISTEN_BACKLOG

    def __init__(self, port, studio, static_dir):
        super().__init__(("127.0.0.1", port), StudioRequestHandler)
        self.gate = ConnectionGate(self.socket, self._serve_connection)
        self.peers = LoopbackPeers()
        self.owner_uid = os.geteuid()
        self.studio = studio
        self.routes = Routes()
        add_core_routes(self.routes)
        bound = self.server_address[1]
        self.allowed_hosts = {f"127.0.0.1:{bound}", f"localhost:{bound}"}
        self.allowed_origins = {f"http://{host}" for host in self.allowed_hosts}
        self._static = {}
        for name in sorted(os.listdir(static_dir)):
            path = os.path.join(static_dir, name)
            suffix = os.path.splitext(name)[1]
            if os.path.isfile(path) and not name.startswith(".") and suffix in STATIC_TYPES:
                self._static["/" + name] = (path, STATIC_TYPES[suffix])
        self._static["/"] = self._static.get("/index.html")

    def serve_forever(self, poll_interval=None):
        self.gate.run()

    def shutdown(self):
        self.gate.stop()

    def server_close(self):
        super().server_close()
        self.gate.close()
        self.peers.close()

    def from_owner(self, connection):
        """Whether the other end of `connection` belongs to the user who runs the studio."""
        try:
            peer, own = connection.getpeername(), connection.getsockname()
        except OSError:
            return False
        uid = self.peers.owner(peer, own)
        if uid == self.owner_uid:
            return True
        if uid is None:
            self.gate.log("no owner", f"refused a connection from port {peer[1]}: its owner "
                          "cannot be found")
        else:
            self.gate.log("other user", f"refused a connection of user {uid}: the studio "
                          f"serves only its own user ({self.owner_uid})")
        return False

    def _serve_connection(self, sock, address, head):
        try:
            self.RequestHandlerClass(sock, address, self, head)
        finally:
            self.shutdown_request(sock)

    def static_route(self, path):
        found = self._static.get(path)
        if found is None:
            return None
        file_path, content_type = found

        def serve(request):
            # Read from disk each time: the page can be changed without a restart.
            try:
                with open(file_path, "rb") as file:
                    body = file.read()
            except OSError as error:
                raise RequestRejected(HTTPStatus.NOT_FOUND, "not found") from error
            headers = {"Content-Security-Policy": PAGE_POLICY} \
                if content_type.startswith("text/html") else {}
            request.send_body(HTTPStatus.OK, body, content_type, headers)

        return serve

