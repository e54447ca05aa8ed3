"""The studio server put together: settings, inbox, state, camera-agent, previews and HTTP, and
the order in which they stop (the listening socket first, so a quick relaunch never finds a
server that is going away; then the pages; then the agents)."""

import concurrent.futures
import logging
import os
import signal
import threading

from . import configure_logging, http, marks_service
from .agent import EventLineSupervisor, name_native_thread
from .desk import report as desk_report
from .desk import service as desk_service
from .inbox import Inbox
from .settings import PortError, read_settings
from .state import StudioState
from .ftp import service as ftp_service
from .upload import service as upload_service

try:
    from .previews import Previews
except ImportError:  # a build without the preview maker: named tiles only
    Previews = None

LOG = logging.getLogger(__name__)

WATCH_SECONDS = 2.0
THUMBNAIL_WORKERS = 2
CACHE_FOLDER = ".korvane-cache"
RAW_SWITCH_MAX_WAIT_SECONDS = 120.0
# The services a studio plugs in, in this order: the marks and the desk before the uploader,
# which sends what they say, and the desk's part in the uploader once both run; the uploader
# before the FTP receiver, so that it hears of every photo the receiver brings.
SERVICES = (marks_service, desk_service, upload_service, desk_report, ftp_service)


class Studio:
    """Everything one server runs. Made and stopped by the main thread; the parts it holds
    each say which threads use them."""

    def __init__(self, settings, static_dir):
        self.settings = settings
        self.server_dir = os.path.dirname(os.path.abspath(static_dir))
        self.inbox = Inbox(settings.inbox)
        self.state = StudioState(self.inbox, settings.problems)
        self.previews = None
        self._supervisors = []
        self._stop = threading.Event()
        self._sync_lock = threading.Lock()
        self._synced = None
        self._thumbnailer = concurrent.futures.ThreadPoolExecutor(
            THUMBNAIL_WORKERS, thread_name_prefix="thumbnail")
        self._check_inbox()
        self._start_previews()
        self.state.rescan()
        self.state.add_photo_listener(self._make_thumbnail_soon)
        self._services = []
        self.camera_agent = EventLineSupervisor(
            "usb", "The USB camera import", self._camera_agent_command,
            lambda event: self.state.apply_event(event, "usb"), self.state)
        self._include_raw = False
        self._raw_lock = threading.Lock()
        self.http = http.StudioHTTPServer(settings.port, self, static_dir)

    # Parts that plug in.
    def add_supervisor(self, supervisor):
        self._supervisors.append(supervisor)
        supervisor.start()

    # Start and stop.
    def start(self):
        for service in SERVICES:
            installed = service.install(self)
            if installed is not None:
                self._services.append(installed)
        self.add_supervisor(self.camera_agent)
        threading.Thread(target=self.http.serve_forever, name="http", daemon=True).start()
        threading.Thread(target=self._watch, name="watcher", daemon=True).start()

    def stop(self):
        self._stop.set()
        self.http.shutdown()
        self.http.server_close()
        self.state.close_pages()
        for supervisor in reversed(self._supervisors):
            supervisor.stop()
        for service in reversed(self._services):
            service.stop()
        self.inbox.remove_leftovers()
        self._thumbnailer.shutdown(wait=False, cancel_futures=True)

    # The RAW switch.
    def set_include_raw(self, include_raw):
        with self._raw_lock:
            if include_raw == self._include_raw:
                return
            self._include_raw = include_raw
        self.state.set_include_raw(include_raw)
        pending = self.state.pending_downloads()
        what = "included" if include_raw else "left on the camera"
        if pending:
            self.state.note(f"RAW files will be {what} once the {pending} download(s) in "
                            "flight are done; the USB camera import restarts then")
        self.camera_agent.restart(
            f"RAW files are now {what}; restarting the USB camera import",
            when_idle=lambda: self.state.pending_downloads() == 0,
            max_wait_seconds=RAW_SWITCH_MAX_WAIT_SECONDS)
        self.state.set_problem(
            "raw-switch",
            "The USB camera import restarts to take the RAW setting. Shots taken while it "
            "restarts stay on the camera's card: bring them in with Import photos…",
            kind="notice")

    def _camera_agent_command(self):
        path = self.settings.agent
        if not path or not os.access(path, os.X_OK):
            return (f"camera-agent was not found ({path or 'not on PATH'}); build it or set "
                    "KORVANE_CAMERA_AGENT")
        return [path, self.inbox.root, "1" if self._include_raw else "0"]

    # Previews.
    def _start_previews(self):
        if Previews is None:
            self.state.set_problem("previews", "This server has no preview maker: photos are "
                                   "shown as named tiles.", kind="library")
            return
        missing = Previews.libraries()
        if missing and not missing[0]["debian"]:
            names = " and ".join(entry["library"] for entry in missing)
            interpreter = missing[0]["interpreter"]
            self.state.set_problem(
                "library-0",
                f"{interpreter} is not Debian's Python: it does not load the photo libraries "
                f"Debian installs, so {names} cannot be used and some photos show as named "
                "tiles. Run the studio with Debian's own: /usr/bin/python3 "
                f"{os.path.join(self.server_dir, 'server.py')} (for studio-shell, put /usr/bin "
                "before other Pythons on PATH).", kind="library")
        else:
            for number, entry in enumerate(missing):
                self.state.set_problem(
                    f"library-{number}",
                    f"{entry['library']} is missing for {entry['interpreter']}, so some photos "
                    f"show as named tiles. Install it with: {entry['install']}", kind="library")
        cache = os.path.join(self.inbox.root, CACHE_FOLDER)
        try:
            os.makedirs(cache, exist_ok=True)
        except OSError:
            cache = os.path.join(os.environ.get("XDG_CACHE_HOME") or
                                 os.path.expanduser("~/.cache"), "korvane-studio", "previews")
        self.previews = Previews(cache)

    def _make_thumbnail_soon(self, photo):
        if self.previews is not None and not self._stop.is_set():
            try:
                self._thumbnailer.submit(self._make_thumbnail, photo.day, photo.name)
            except RuntimeError:  # stopping
                pass

    def _make_thumbnail(self, day, name):
        path = self.inbox.photo_path(day, name)
        try:
            if self.previews.thumbnail(path) is None:
                self.state.no_preview(day, name)
            self.state.set_taken(day, name, self.previews.capture_time(path))
        except Exception:  # noqa: BLE001 - a photo that cannot be read stays a named tile
            LOG.exception(f"no thumbnail for {path!r}")

    # The watcher: the inbox's health, a new day, and changes by other hands.
    def _check_inbox(self):
        self.state.set_problem("inbox", self.inbox.check())

    def sync_day(self):
        """Brings today's index up to date with the folder when the folder changed since the
        last look (a stat when it did not), and starts a new day's index after midnight."""
        with self._sync_lock:
            self.state.roll_day()
            day = self.state.current_day()
            try:
                mtime = os.stat(self.inbox.day_path(day), follow_symlinks=False).st_mtime_ns
            except OSError:
                mtime = None
            if (day, mtime) == self._synced:
                return
            self._synced = (day, mtime)
            names = self.inbox.list_names(day)
            if names is not None:
                self.state.sync_names(day, names)

    def _watch(self):
        name_native_thread("watcher")
        while not self._stop.wait(WATCH_SECONDS):
            try:
                self._check_inbox()
                self.sync_day()
            except Exception:  # noqa: BLE001 - the watcher keeps watching
                LOG.exception("the inbox watcher failed")


def main(script_dir):
    configure_logging()
    try:
        settings = read_settings(os.environ, script_dir)
    except PortError as error:
        LOG.error("%s", error)
        return 2
    for problem in settings.problems:
        LOG.warning("%s", problem)

    # A Python signal handler runs between two steps of the main thread, even inside another
    # handler or while that thread holds a lock the handler would need (a second SIGTERM comes
    # when the shell exits just after asking the server to stop). So the handlers do nothing;
    # the wake-up pipe carries every signal to the main thread, which waits on it below.
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_write, False)
    signal.set_wakeup_fd(wake_write, warn_on_full_buffer=False)
    signal.signal(signal.SIGTERM, lambda *_: None)
    signal.signal(signal.SIGINT, lambda *_: None)

    try:
        studio = Studio(settings, os.path.join(script_dir, "static"))
    except OSError as error:
        LOG.error("cannot listen on 127.0.0.1:%s: %s", settings.port, error)
        return 1
    studio.start()
    LOG.info("listening on http://127.0.0.1:%s/ (inbox %s)", studio.http.server_address[1],
             settings.inbox)
    os.read(wake_read, 1)
    studio.stop()
    LOG.info("stopped")
    return 0
