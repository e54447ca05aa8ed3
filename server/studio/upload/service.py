"""The uploader inside the studio server: every announced photo is queued, the page's uploads
panel is served and told of every change, and each camera's session is followed for "safe to
clear the card".

Routes:
  GET  /api/uploads                    destinations, today's photo states, cameras' copies
  GET  /api/uploads/remotes            the remotes of the user's rclone configuration
  POST /api/uploads/destinations       add one: {"type": "folder", "path": ...} or
                                       {"type": "rclone", "remote": ..., "folder": ...}, with
                                       "label", "kinds", "sources", "bwlimit_kbps", "paused",
                                       and "send_day": "YYYY-MM-DD" to queue that day's photos
  POST /api/uploads/destinations/<id>  {"action": "pause" | "resume" | "remove"},
                                       {"action": "send_day", "day": "YYYY-MM-DD"} or
                                       {"changes": {...any of the keys above}}
Pushed to the page as the event "upload": {"kind": "photo" | "destination" |
"destination_removed" | "camera", ...}.
"""

import logging
import os
import sqlite3
import threading
import time
from http import HTTPStatus

from .. import http
from ..settings import inbox_data_dir
from .uploader import Uploader

LOG = logging.getLogger(__name__)

# The page hears of a camera's progress at most this often (each look counts the session's
# photos in the queue); a burst of copies is told once.
PROGRESS_SECONDS = 1.0
LIVE_CAMERA_STATES = ("connected", "session_open", "ready")


def data_dir_for(inbox_root, environ=os.environ):
    """The queue's folder: one per inbox in the XDG data folder."""
    return inbox_data_dir(inbox_root, "uploads", environ)


class UploadService:
    """The studio's uploader and what the page sees of it. Made and stopped by the main thread;
    the photo listener runs on the announcing thread, the camera listener on the thread that
    changed the state, routes on request threads, and the camera thread on its own. _lock guards
    the camera sessions, the live cameras and their cards; _work (on the same lock) wakes the
    camera thread."""

    def __init__(self, studio, data_dir=None):
        self.studio = studio
        self.started = time.time()
        self._lock = threading.Lock()
        self._sessions = {}  # (source, camera) -> session start, seconds since the epoch
        self._progress = {}  # (source, camera) -> last pushed (session, sent, copied, card_only)
        self._live = set()  # cameras in a session now
        self._cards = {}  # (source, camera) -> (files on its card when ready, when that was)
        self._work = threading.Condition(self._lock)
        self._returns = []  # (camera, when it came back) for the camera thread
        self._progress_due = False
        self._stopping = False
        self._stop = threading.Event()
        self.uploader = Uploader(studio.inbox.root, data_dir or data_dir_for(studio.inbox.root),
                                 self._changed)
        self._watcher = threading.Thread(target=self._watch_cameras, name="upload-cameras",
                                         daemon=True)

    def start(self):
        self.studio.state.add_photo_listener(self._photo_announced)
        # Cameras the state knows already (none when the studio plugs the service in first).
        for camera in self.studio.state.add_camera_listener(self._camera_changed):
            self._camera_changed(camera)
        self._watcher.start()

    def stop(self):
        """Stops listening and sending; what was not sent stays queued for the next start."""
        self.studio.state.remove_photo_listener(self._photo_announced)
        self.studio.state.remove_camera_listener(self._camera_changed)
        with self._work:
            self._stopping = True
            self._work.notify()
        self._stop.set()
        self._watcher.join(5)
        self.uploader.stop()

    # Photos.
    def _photo_announced(self, photo):
        key = (photo.source, photo.camera)
        with self._lock:
            # A source that is no camera of the state (imports) is in one session from the
            # start. Whether a camera is live only its camera changes say: an FTP camera's
            # photo may be told after its logout.
            self._sessions.setdefault(key, self.started)
        try:
            self.uploader.photo_landed(photo.day, photo.name, photo.source, photo.camera,
                                       report=False)
        except (ValueError, UnicodeError) as error:
            LOG.warning(f"{photo.day}/{photo.name!r} is not queued for upload: {error}")

    def _changed(self, change):
        kind = change.get("kind")
        if kind == "photo":
            key = f"p:{change['day']}/{change['name']}"
            with self._work:  # its copies count towards its camera's progress
                self._progress_due = True
                self._work.notify()
        elif kind in ("destination", "destination_removed"):
            key = f"d:{change['id']}"
        else:
            key = None
        self.studio.state.push("upload", change, key=key)

    # Cameras.
    def _camera_changed(self, camera):
        """The state's camera listener, under the state's lock: notes the change for the camera
        thread. A camera that comes back (connected again, or an FTP camera's next login) is
        noted with the moment it came back, so that a photo it sends at once already belongs
        to whatever session the camera thread then decides on."""
        key = (camera.get("source", "usb"), camera["name"])
        live = camera.get("state") in LIVE_CAMERA_STATES
        with self._work:
            if live and key not in self._live:
                self._live.add(key)
                self._returns.append((key, time.time()))
            elif not live:
                self._live.discard(key)
            if isinstance(camera.get("existing_count"), int):
                self._cards[key] = (camera["existing_count"], camera.get("ready_at", time.time()))
            self._progress_due = True
            self._work.notify()

    def _watch_cameras(self):
        """The camera thread: starts sessions and tells the page of each camera's progress when
        something changed (a camera, or a photo's copies), at most every PROGRESS_SECONDS."""
        while True:
            with self._work:
                while not (self._stopping or self._returns or self._progress_due):
                    self._work.wait()
                if self._stopping:
                    return
                returns, self._returns = self._returns, []
                self._progress_due = False
            try:
                self._start_sessions(returns)
                self._push_progress()
            except Exception:  # noqa: BLE001 - the camera thread goes on with the next change
                LOG.exception("the upload camera thread failed")
            if self._stop.wait(PROGRESS_SECONDS):
                return

    def _start_sessions(self, returns):
        # A camera that comes back starts a new session: only what it sends from then on decides
        # whether its card may be cleared. Unless a photo of its last session still has no second
        # copy: that one is still on the card, and the session goes on. (An FTP camera comes
        # back with every login, and many log in once for each photo.)
        for key, back_at in returns:
            with self._lock:
                since = self._sessions.get(key)
            if since is None or self._settled(self.uploader.camera_progress(*key, since,
                                                                            until=back_at)):
                with self._lock:
                    self._sessions[key] = back_at

    def _push_progress(self):
        with self._lock:
            sessions = dict(self._sessions)
        for (source, camera), since in sessions.items():
            change = self._camera_view(source, camera, since)
            # A new session is news even when its counts are the last one's.
            progress = (since, change["sent"], change["copied"], change["card_only"])
            if self._progress.get((source, camera)) != progress:
                self._progress[(source, camera)] = progress
                self.studio.state.push("upload", change, key=f"c:{source}/{camera}")

    @staticmethod
    def _settled(progress):
        sent, copied = progress
        return copied == sent

    def _card_only(self, source, camera):
        """How many photos the camera's card held when it became ready that the studio never
        took from it: the files it reported then, less the photos it sent before then while the
        studio ran (a card plugged in again holds those). A card cleared in between is not
        known; after a restart of the studio its earlier photos count as not taken, which keeps
        the card."""
        with self._lock:
            card = self._cards.get((source, camera))
        if card is None:
            return 0
        existing, ready_at = card
        taken = self.uploader.photos_taken_between(source, camera, self.started, ready_at)
        return max(0, existing - taken)

    def _camera_view(self, source, camera, since):
        sent, copied = self.uploader.camera_progress(source, camera, since)
        card_only = self._card_only(source, camera)
        return self._camera_change(source, camera, sent, copied, card_only)

    @staticmethod
    def _camera_change(source, camera, sent, copied, card_only):
        photos = _plural(sent, "photo")
        if source == "import":  # no card to clear
            safe = False
            if sent == 0:
                text = "no imported photos yet"
            elif copied == sent:
                text = (f"all {sent} imported photos have a verified second copy" if sent > 1
                        else "the imported photo has a verified second copy")
            elif sent == 1:
                text = "the imported photo has no verified second copy yet"
            else:
                text = f"{copied} of {sent} imported photos have a verified second copy"
        else:
            safe = sent > 0 and copied == sent and card_only == 0
            if sent == 0:
                text = "no photos this session yet"
            elif safe:
                text = (f"Safe to clear the card: all {photos} of this session have a "
                        "verified second copy" if sent > 1 else
                        "Safe to clear the card: its photo has a verified second copy")
            elif copied == sent:
                text = (f"all {photos} of this session have a verified second copy"
                        if sent > 1 else "the photo of this session has a verified second copy")
            elif sent == 1:
                text = "its photo has no verified second copy yet; keep the card"
            else:
                text = f"{copied} of {photos} have a verified second copy; keep the card"
            if card_only:
                held = _plural(card_only, "photo")
                text += (f"; the card also holds {held} that "
                         f"{'are' if card_only > 1 else 'is'} not in the studio (taken before "
                         "it was plugged in): bring them in with Import photos… before clearing "
                         "the card")
        return {"kind": "camera", "source": source, "camera": camera, "sent": sent,
                "copied": copied, "card_only": card_only, "safe": safe, "text": text}

    def cameras(self):
        with self._lock:
            sessions = dict(self._sessions)
        return [self._camera_view(source, camera, since)
                for (source, camera), since in sessions.items()]


    # Routes.
    def serve_uploads(self, request):
        snapshot = self.uploader.snapshot(day=self.studio.state.current_day())
        snapshot["cameras"] = self.cameras()
        request.send_json(HTTPStatus.OK, snapshot)

    def serve_remotes(self, request):
        try:
            remotes = self.uploader.remotes()
        except (RuntimeError, OSError) as error:
            return request.fail(HTTPStatus.SERVICE_UNAVAILABLE, str(error))
        return request.send_json(HTTPStatus.OK, {"remotes": remotes})

    def add_destination(self, request):
        spec = request.read_json()
        try:
            snapshot = self.uploader.add_destination(spec)
        except ValueError as error:
            return request.fail(HTTPStatus.BAD_REQUEST, str(error))
        self.studio.state.note(f"Uploads: added {snapshot['label']}")
        return request.send_json(HTTPStatus.CREATED, snapshot)

    def change_destination(self, request):
        text = request.url.path[len("/api/uploads/destinations/"):]
        if not text.isdigit() or len(text) > 12:
            raise http.RequestRejected(HTTPStatus.NOT_FOUND, "no such destination")
        dest_id = int(text)
        body = request.read_json()
        if not isinstance(body, dict):
            raise http.RequestRejected(HTTPStatus.BAD_REQUEST, "expected a JSON object")
        action = body.get("action")
        uploader = self.uploader
        try:
            if action == "pause":
                result = uploader.pause(dest_id)
            elif action == "resume":
                result = uploader.resume(dest_id)
            elif action == "remove":
                label = next((d["label"] for d in uploader.destinations()
                              if d["id"] == dest_id), f"destination {dest_id}")
                uploader.remove_destination(dest_id)
                self.studio.state.note(f"Uploads: removed {label}")
                return request.send_json(HTTPStatus.OK, {"id": dest_id, "removed": True})
            elif action == "send_day":
                queued = uploader.send_day(dest_id, body.get("day"))
                result = dict(uploader.destination(dest_id), queued=queued)
            elif action is None and isinstance(body.get("changes"), dict):
                result = uploader.update_destination(dest_id, body["changes"])
            else:
                raise http.RequestRejected(
                    HTTPStatus.BAD_REQUEST,
                    'expected {"action": "pause"|"resume"|"remove"}, {"action": "send_day", '
                    '"day": "YYYY-MM-DD"} or {"changes": {...}}')
        except KeyError:
            raise http.RequestRejected(HTTPStatus.NOT_FOUND, "no such destination") from None
        except ValueError as error:
            return request.fail(HTTPStatus.BAD_REQUEST, str(error))
        return request.send_json(HTTPStatus.OK, result)


def _plural(count, word):
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


def install(studio, data_dir=None):
    """Plugs the uploader into a studio: its listeners, its threads and its routes. Returns the
    service, which the studio stops with the others; None when the queue cannot be opened,
    and then the routes say that the uploader is not running and photos are only kept here."""
    try:
        service = UploadService(studio, data_dir)
        service.start()
    except (OSError, sqlite3.Error) as error:
        studio.state.set_problem("uploads", f"The auto uploader cannot start: {error}. Photos "
                                 "are still imported; none is uploaded.")
        service = None
    studio.uploads = service
    routes = studio.http.routes
    for method, path, name in ROUTES:
        routes.add(method, path, getattr(service, name) if service else _not_running)
    return service


# The service's routes: (method, path, its handler's name).
ROUTES = (
    ("GET", "/api/uploads", "serve_uploads"),
    ("GET", "/api/uploads/remotes", "serve_remotes"),
    ("POST", "/api/uploads/destinations", "add_destination"),
    ("POST", "/api/uploads/destinations/", "change_destination"),
)


def _not_running(request):
    raise http.RequestRejected(HTTPStatus.SERVICE_UNAVAILABLE, "the uploader is not running")
