"""What the pages show, kept as changes: cameras, download rows, the day's photos (indexed, so a
new photo costs the same however many the day holds), problems and a short activity log.

A page gets one snapshot when it connects and then only what changed. Each page's buffer holds
the latest value per thing (a camera, a row, a photo), not a queue of every change, and is
bounded: a page that falls too far behind is sent a fresh snapshot instead.
"""

import bisect
import collections
import json
import logging
import os
import threading
import time
from dataclasses import dataclass

from . import inbox as inbox_names

LOG = logging.getLogger(__name__)

LOG_LENGTH = 200
DOWNLOAD_HISTORY = 100
GALLERY_PAGE = 200
# Changes one page may have waiting before it is sent a snapshot instead.
PAGE_BUFFER_ENTRIES = 512


@dataclass(frozen=True)
class PhotoInfo:
    """One new photo, as announced to listeners: (day, name) is all that names it."""
    day: str  # its day folder, "YYYY-MM-DD"
    name: str  # its file's name in that folder as os.fsdecode gives it (bytes that are not
    # UTF-8 are lone surrogates, so the name still opens the file)
    source: str  # "usb", "ftp", "import"
    camera: str  # the camera's name, or the FTP login's; "" for imports


def encode_event(name, value):
    """One server-sent event. ASCII JSON: a lone surrogate (a byte that was not UTF-8) becomes
    an escape, never an encoding error."""
    data = json.dumps(value, ensure_ascii=True, separators=(",", ":"))
    return f"event: {name}\ndata: {data}\n\n".encode("ascii")


class PageBuffer:
    """The changes waiting for one page. Written by any thread that changes the state, read by
    that page's request thread; its own lock guards it."""

    def __init__(self):
        self._ready = threading.Condition(threading.Lock())
        self._pending = collections.OrderedDict()
        self._needs_snapshot = True
        self._closed = False

    def put(self, name, key, value):
        with self._ready:
            if self._needs_snapshot or self._closed:
                return
            slot = (name, key)
            if key is not None and slot in self._pending:
                self._pending.move_to_end(slot)
            self._pending[slot] = value
            if len(self._pending) > PAGE_BUFFER_ENTRIES:
                self._pending.clear()
                self._needs_snapshot = True
            self._ready.notify()

    def close(self):
        with self._ready:
            self._closed = True
            self._ready.notify()

    def take(self, timeout):
        """(needs snapshot, [(event name, value)], closed) after waiting up to timeout."""
        with self._ready:
            if not (self._pending or self._needs_snapshot or self._closed):
                self._ready.wait(timeout)
            changes = [(slot[0], value) for slot, value in self._pending.items()]
            self._pending.clear()
            needs_snapshot, self._needs_snapshot = self._needs_snapshot, False
            return needs_snapshot, changes, self._closed


class DayIndex:
    """The photos of one day folder by id, oldest first; owned by StudioState under its lock."""

    def __init__(self, day):
        self.day = day
        self.by_name = {}  # raw name -> entry
        self.by_id = {}
        self.ids = []  # ascending; ids grow with the order photos arrive
        self._next_id = 1

    def add(self, raw_name, info, origin=None):
        """The entry for raw_name, new or updated; (entry, is_new). origin: (source, camera)
        of a photo that has just arrived."""
        entry = self.by_name.get(raw_name)
        version = f"{info.st_mtime_ns:x}-{info.st_size:x}"
        if entry is not None and entry["v"] == version:
            if origin is not None and (entry.get("source"), entry.get("camera")) != origin:
                # Indexed by a look at the folder before its arrival was told.
                entry["source"], entry["camera"] = origin
                return entry, True
            return entry, False
        name = inbox_names.display_name(raw_name)
        fields = {
            "day": self.day,
            "name": name,
            "kind": inbox_names.kind_of(name),
            "size": info.st_size,
            "mtime": info.st_mtime,
            "v": version,
            "url": inbox_names.photo_url("photo", self.day, raw_name),
            "thumbnail": inbox_names.photo_url("thumbnail", self.day, raw_name) + "?v=" + version,
            "view": inbox_names.photo_url("view", self.day, raw_name) + "?v=" + version,
            # False once the server found nothing to draw for it: the page asks no more.
            "preview": None,
        }
        if origin is not None:
            fields["source"], fields["camera"] = origin
        if entry is not None:
            # Changed in place: same id, so a page replaces the tile where it stands.
            entry.update(fields)
            return entry, True
        entry = dict(fields, id=self._next_id)
        self._next_id += 1
        self.by_name[raw_name] = entry
        self.by_id[entry["id"]] = entry
        self.ids.append(entry["id"])
        return entry, True

    def remove(self, raw_name):
        entry = self.by_name.pop(raw_name, None)
        if entry is not None:
            del self.by_id[entry["id"]]
            at = bisect.bisect_left(self.ids, entry["id"])
            if at < len(self.ids) and self.ids[at] == entry["id"]:
                del self.ids[at]
        return entry

    def page(self, before=None, limit=GALLERY_PAGE):
        """Up to limit entries, newest first, older than the id `before` when given."""
        end = len(self.ids) if before is None else bisect.bisect_left(self.ids, before)
        start = max(0, end - limit)
        return [self.by_id[i] for i in reversed(self.ids[start:end])], start > 0


def _plural(count, word):
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


def _split_stem(name):
    stem, dot, ext = name.rpartition(".")
    return (stem, dot + ext) if dot and stem else (name, "")


def saved_name_base(saved):
    """The camera's own name a saved name was numbered from: "IMG_12-1.JPG" -> "IMG_12.JPG";
    None when the name carries no number."""
    stem, ext = _split_stem(saved)
    base, dash, number = stem.rpartition("-")
    if not dash or not base or not number.isdigit() or number.startswith("0"):
        return None
    return base + ext


class StudioState:
    """The studio's state and the pages that watch it. Changed by the event-line readers, the
    supervisors, the watcher and request threads; one lock guards it. Page buffers are filled
    under that lock, so every page sees changes in the order they were made."""

    def __init__(self, inbox, problems=()):
        self.inbox = inbox  # an Inbox
        self._lock = threading.RLock()
        self._pages = set()
        self._cameras = {}
        self._downloads = collections.OrderedDict()  # row id -> row
        self._pending = {}  # (source, camera, camera file name) -> [row ids], oldest first
        self._pending_listeners = []
        self._next_row = 1
        self._log = collections.deque(maxlen=LOG_LENGTH)
        self._log_seq = 0
        self._agents = {"usb": {"state": "starting", "text": "Starting the USB camera import…"}}
        self._include_raw = False
        self._problems = {}  # key -> {"key", "text", "kind"}
        for number, text in enumerate(problems):
            self._problems[f"setting-{number}"] = {"key": f"setting-{number}", "text": text,
                                                   "kind": "setting"}
        self._photo_listeners = []
        self._camera_listeners = []
        self._day = DayIndex(inbox_names.today_folder_name())
        self._day_scanned = False
        self._other_day = None  # ((day, folder mtime), DayIndex) of the earlier day last shown

    # Pages.
    def open_page(self):
        page = PageBuffer()
        with self._lock:
            self._pages.add(page)
        return page

    def close_page(self, page):
        with self._lock:
            self._pages.discard(page)

    def close_pages(self):
        with self._lock:
            pages, self._pages = self._pages, set()
        for page in pages:
            page.close()

    def page_count(self):
        with self._lock:
            return len(self._pages)

    def push(self, name, value, key=None):
        """Sends one change to every page as the event `name`; of changes with the same name
        and key that a page has not read yet, it gets only the newest."""
        with self._lock:
            for page in self._pages:
                page.put(name, key, value)

    def page_snapshot(self):
        """All a new page needs: the state and the newest page of today's photos."""
        with self._lock:
            return {"state": self._snapshot_locked(), "gallery": self._gallery_locked()}

    # Reading.
    def snapshot(self):
        with self._lock:
            return self._snapshot_locked()

    def _snapshot_locked(self):
        return {
            "agent": dict(self._agents["usb"]),
            "agents": {source: dict(agent) for source, agent in self._agents.items()},
            "include_raw": self._include_raw,
            "inbox": self.inbox.root,
            "cameras": [dict(camera) for camera in self._cameras.values()],
            "downloads": [dict(row) for row in self._downloads.values()],
            "log": list(self._log),
            "problems": list(self._problems.values()),
        }

    def gallery(self, before=None, limit=GALLERY_PAGE):
        with self._lock:
            return self._gallery_locked(before, limit)

    def _gallery_locked(self, before=None, limit=GALLERY_PAGE):
        files, more = self._day.page(before, limit)
        return {"day": self._day.day, "folder": self.inbox.day_path(self._day.day),
                "count": len(self._day.ids), "files": [dict(f) for f in files], "more": more,
                "live": True}

    def other_day_gallery(self, day, before=None, limit=GALLERY_PAGE):
        """A page of an earlier day's photos, read from its folder (kept while the folder is
        unchanged); None when there is no such folder. Earlier days are not watched."""
        try:
            mtime = os.stat(self.inbox.day_path(day), follow_symlinks=False).st_mtime_ns
        except OSError:
            return None
        with self._lock:
            cached = self._other_day
        if cached is None or cached[0] != (day, mtime):
            index = DayIndex(day)
            for raw_name, info in self.inbox.scan_day(day):
                index.add(raw_name, info)
            cached = ((day, mtime), index)
            with self._lock:
                self._other_day = cached
        index = cached[1]
        files, more = index.page(before, limit)
        return {"day": day, "folder": self.inbox.day_path(day), "count": len(index.ids),
                "files": [dict(f) for f in files], "more": more, "live": False}

    def photo_entry(self, day, raw_name):
        """Today's entry of a photo (a copy), or None."""
        with self._lock:
            if day != self._day.day:
                return None
            entry = self._day.by_name.get(raw_name)
            return dict(entry) if entry is not None else None

    def pending_downloads(self):
        with self._lock:
            return sum(len(rows) for rows in self._pending.values())

    # Problems and the log.
    def set_problem(self, key, text, kind="error"):
        """Shows (text) or clears (None) one problem the page lists until it is solved."""
        with self._lock:
            if text is None:
                if self._problems.pop(key, None) is None:
                    return
                self._push_locked("problem", {"key": key, "text": None}, key)
                return
            problem = {"key": key, "text": text, "kind": kind}
            if self._problems.get(key) == problem:
                return
            self._problems[key] = problem
            self._add_log_locked(text, "error")
            self._push_locked("problem", problem, key)

    def dismiss_notice(self, key):
        with self._lock:
            problem = self._problems.get(key)
            if problem is not None and problem["kind"] == "notice":
                del self._problems[key]
                self._push_locked("problem", {"key": key, "text": None}, key)

    def note(self, text, kind="info"):
        with self._lock:
            self._add_log_locked(text, kind)

    def _add_log_locked(self, text, kind="info"):
        self._log_seq += 1
        entry = {"seq": self._log_seq, "time": time.strftime("%H:%M:%S"),
                 "text": inbox_names.displayable(text), "kind": kind}
        self._log.append(entry)
        self._push_locked("log", entry, entry["seq"])

    def _push_locked(self, name, value, key):
        for page in self._pages:
            page.put(name, key, value)

    # The agents.
    def set_agent(self, source, state, text, kind="info", logged=True):
        with self._lock:
            self._agents[source] = {"state": state, "text": text}
            if logged:
                self._add_log_locked(text, kind)
            self._push_locked("agent", {"source": source, "state": state, "text": text}, source)

    def agent_ended(self, source):
        """A camera's session ends with the agent that held it; the next agent reports it
        anew. Downloads still in flight failed."""
        with self._lock:
            for camera in self._cameras.values():
                if camera["source"] == source and camera["state"] != "disconnected":
                    camera.update(state="closed", text="Session closed; it opens again in a moment"
                                  if source == "usb" else "Session closed")
                    self._camera_changed_locked(camera)
            for key in [k for k in self._pending if k[0] == source]:
                for row_id in self._pending.pop(key):
                    row = self._downloads.get(row_id)
                    if row is not None:
                        row.update(state="failed", text=f"Failed: {source_label(source)} "
                                   "stopped")
                        self._push_locked("download", dict(row), row_id)
            self._pending_changed_locked()

    def set_include_raw(self, include_raw):
        with self._lock:
            self._include_raw = include_raw
            self._push_locked("raw", {"include_raw": include_raw}, None)

    def add_pending_listener(self, fn):
        """fn() is called (under the state's lock) whenever the number of downloads in flight
        changes."""
        with self._lock:
            self._pending_listeners.append(fn)

    def _pending_changed_locked(self):
        for fn in self._pending_listeners:
            fn()

    def apply_event(self, event, source="usb"):
        """Applies one event line (a dict with a str "event") from the agent of `source`."""
        with self._lock:
            saved = self._apply_locked(event, source)
        if saved is not None:
            path, camera = saved
            # The one place a saved photo's path is read: from here on it is (day, name).
            where = self.inbox.locate(path)
            if where is None:
                LOG.warning(f"a photo outside the inbox's day folders is not shown: {path!r}")
                return
            self.announce_photo(where[0], where[1], source, camera)

    def _camera_locked(self, source, name, state, text):
        camera = self._cameras.pop(name, None) or {}
        camera.update(name=name, state=state, text=text, source=source)
        # The newest camera to change comes first on the page.
        self._cameras[name] = camera
        self._camera_changed_locked(camera)
        return camera

    def _camera_changed_locked(self, camera):
        self._push_locked("camera", dict(camera), camera["name"])
        for fn in self._camera_listeners:
            try:
                fn(dict(camera))
            except Exception:  # noqa: BLE001 - one listener's fault must not stop the state
                LOG.exception("a camera listener failed")

    # Cameras.
    def add_camera_listener(self, fn):
        """fn(camera) hears of every change of a camera, in the order they are made: a copy of
        its row (name, source, state, text; existing_count and ready_at once it was ready).
        Called under the state's lock, so it must only note the change and hand it on. Returns
        the cameras known now, as copies, which fn has not heard of."""
        with self._lock:
            self._camera_listeners.append(fn)
            return [dict(camera) for camera in self._cameras.values()]

    def remove_camera_listener(self, fn):
        with self._lock:
            if fn in self._camera_listeners:
                self._camera_listeners.remove(fn)

    def _apply_locked(self, event, source):
        kind = event["event"]

        def text(key, fallback=""):
            value = event.get(key)
            return inbox_names.displayable(value) if isinstance(value, str) else fallback

        fallback_camera = "USB Camera" if source == "usb" else source.upper()
        name = text("name", fallback_camera)
        camera = text("camera", fallback_camera)
        filename = text("filename")
        if kind == "ready":
            self._agents[source] = {"state": "running",
                                    "text": "Watching for cameras; photos go to "
                                    f"{text('output_dir')}"
                                    if source == "usb" else
                                    f"{source_label(source)[:1].upper()}"
                                    f"{source_label(source)[1:]} ready; photos go to "
                                    f"{text('output_dir')}"}
            self._add_log_locked(self._agents[source]["text"])
            self._push_locked("agent", dict(self._agents[source], source=source), source)
        elif kind == "camera_connected":
            self._camera_locked(source, name, "connected", "Connected, opening a session…")
            self._add_log_locked(f"{name} connected")
        elif kind == "session_opened":
            self._camera_locked(source, name, "session_open", "Session open, reading the card…")
            self._add_log_locked(f"{name}: session open")
        elif kind == "error":
            message = text("message", "Failed to open session")
            self._camera_locked(source, name, "error", f"Could not open a session: {message}")
            self._add_log_locked(f"{name}: could not open a session: {message}", "error")
        elif kind == "camera_ready":
            count = event.get("existing_count")
            count = count if isinstance(count, int) and not isinstance(count, bool) and \
                count >= 0 else 0
            camera_row = self._cameras.get(name, {})
            camera_row["existing_count"] = count
            camera_row["ready_at"] = time.time()  # the card held existing_count files then
            self._cameras[name] = camera_row
            self._camera_locked(source, name, "ready",
                                f"Ready, {_plural(count, 'file')} on the camera; new shots "
                                "are imported")
            self._add_log_locked(f"{name} ready with {_plural(count, 'file')} on it")
        elif kind == "session_closed":
            self._camera_locked(source, name, "closed", "Session closed")
            self._add_log_locked(f"{name}: session closed")
        elif kind == "camera_disconnected":
            if self._cameras.get(name, {}).get("state") != "disconnected":
                self._add_log_locked(f"{name} disconnected")
            self._camera_locked(source, name, "disconnected", "Disconnected")
        elif kind == "downloading":
            row = self._new_row_locked(source, camera, filename)
            self._pending.setdefault((source, camera, filename), []).append(row["id"])
            self._push_locked("download", dict(row), row["id"])
            self._add_log_locked(f"{camera}: downloading {filename}")
            self._pending_changed_locked()
        elif kind in ("downloaded", "download_error"):
            row = self._take_pending_locked(source, camera, filename)
            saved = None
            if kind == "downloaded":
                path = event.get("path") if isinstance(event.get("path"), str) else ""
                shown_path = inbox_names.displayable(path)
                row.update(state="downloaded", text=f"Saved as {shown_path}", path=shown_path,
                           saved_as=filename)
                self._add_log_locked(f"{camera}: saved {shown_path}")
                saved = (path, camera)
            else:
                message = text("message", "Download failed")
                row.update(state="failed", text=f"Failed: {message}")
                self._add_log_locked(f"{camera}: {filename} failed: {message}", "error")
            self._push_locked("download", dict(row), row["id"])
            self._pending_changed_locked()
            return saved
        else:
            self._add_log_locked(f"{source_label(source)}: {text('event')}")
        return None

    def _new_row_locked(self, source, camera, filename):
        row = {"id": self._next_row, "source": source, "camera": camera, "filename": filename,
               "state": "downloading", "text": "Downloading…"}
        self._next_row += 1
        self._downloads[row["id"]] = row
        if len(self._downloads) > DOWNLOAD_HISTORY:
            # The oldest finished row goes; rows still pending keep their place.
            for old_id, old in self._downloads.items():
                if old["state"] != "downloading":
                    del self._downloads[old_id]
                    break
        return row

    def _take_pending_locked(self, source, camera, filename):
        """The row an outcome belongs to: the oldest pending "downloading" line of the same
        camera whose camera file name is the outcome's name, else the name that a numbered
        saved name was made from ("IMG_12-1.JPG" belongs to "IMG_12.JPG", never to "IMG_1").
        A new row when none matches."""
        candidates = [filename]
        base = saved_name_base(filename)
        if base is not None:
            candidates.append(base)
        for candidate in candidates:
            key = (source, camera, candidate)
            rows = self._pending.get(key)
            if rows:
                row_id = rows.pop(0)
                if not rows:
                    del self._pending[key]
                row = self._downloads.get(row_id)
                if row is not None:
                    return row
        return self._new_row_locked(source, camera, filename)

    # Photos.
    def add_photo_listener(self, fn):
        """fn(PhotoInfo) hears of every new photo the moment it is announced, on the
        announcing thread."""
        with self._lock:
            self._photo_listeners.append(fn)

    def remove_photo_listener(self, fn):
        with self._lock:
            if fn in self._photo_listeners:
                self._photo_listeners.remove(fn)

    def announce_photo(self, day, name, source, camera=""):
        """The one way a new photo enters the studio (a download, an FTP upload, an import):
        the file `name` (bytes or str) of the day folder `day` is indexed when that is today's,
        shown on every page and passed to every listener as a PhotoInfo. Costs the same
        whatever the day's photo count."""
        raw_name = os.fsencode(name)
        if not inbox_names.DAY_PATTERN.match(day) or not inbox_names.valid_component(raw_name):
            LOG.warning(f"not a photo of a day folder: {day!r}/{raw_name!r}")
            return None
        if day != self.current_day():
            self.roll_day()
        with self._lock:
            if day == self._day.day:
                info = self.inbox.stat_in_day(day, raw_name)
                if info is None:
                    LOG.warning(f"announced photo is not a regular file in {day}: {raw_name!r}")
                    return None
                entry, is_new = self._day.add(raw_name, info, origin=(source, camera))
                if is_new:
                    self._push_locked("photo", dict(entry), entry["id"])
            listeners = list(self._photo_listeners)
        photo = PhotoInfo(day=day, name=os.fsdecode(raw_name), source=source, camera=camera)
        for listener in listeners:
            try:
                listener(photo)
            except Exception:  # noqa: BLE001 - one listener's fault must not stop the others
                LOG.exception("a photo listener failed")
        return photo

    def current_day(self):
        with self._lock:
            return self._day.day

    def roll_day(self):
        """Starts today's index afresh when the date has changed since it was made."""
        today = inbox_names.today_folder_name()
        with self._lock:
            if today == self._day.day and self._day_scanned:
                return
        self.rescan()

    def rescan(self):
        """Reads today's folder again in full: at start, on a new day, and when the watcher
        sees names it did not index. Pages are told of each added or removed photo, or get
        the whole gallery again on a new day."""
        today = inbox_names.today_folder_name()

        def skipped(raw_name, why):
            LOG.warning(f"{today}/{raw_name!r} is {why}; not shown")

        found = self.inbox.scan_day(today, skipped)
        with self._lock:
            new_day = today != self._day.day
            if new_day:
                self._day = DayIndex(today)
            present = set()
            for raw_name, info in found:
                present.add(raw_name)
                entry, is_new = self._day.add(raw_name, info)
                if is_new and not new_day and self._day_scanned:
                    self._push_locked("photo", dict(entry), entry["id"])
            for raw_name in [n for n in self._day.by_name if n not in present]:
                entry = self._day.remove(raw_name)
                self._push_locked("photo_removed", {"id": entry["id"]}, entry["id"])
            if new_day:
                self._push_locked("gallery", self._gallery_locked(), None)
            self._day_scanned = True

    def set_taken(self, day, name, taken):
        """The capture time (seconds since the epoch) of the photo `name` of `day`, once read:
        pages sort by it."""
        if taken is None:
            return
        raw_name = os.fsencode(name)
        with self._lock:
            entry = self._day.by_name.get(raw_name) if day == self._day.day else None
            if entry is not None and entry.get("taken") != taken:
                entry["taken"] = taken
                self._push_locked("photo", dict(entry), entry["id"])

    def no_preview(self, day, name):
        """The photo `name` of `day` has nothing to draw (a RAW file without an embedded
        preview): every page is told, so that none asks for its thumbnail or large view
        again."""
        raw_name = os.fsencode(name)
        with self._lock:
            entry = self._day.by_name.get(raw_name) if day == self._day.day else None
            if entry is not None and entry.get("preview") is not False:
                entry["preview"] = False
                self._push_locked("photo", dict(entry), entry["id"])

    def names_of_size(self, size):
        """Today's day and the (raw name, version) of its photos of `size` bytes."""
        with self._lock:
            return self._day.day, [(raw, entry["v"]) for raw, entry in self._day.by_name.items()
                                   if entry["size"] == size]

    def sync_names(self, day, names):
        """Brings today's index up to date with the raw names its folder `day` holds now (the
        watcher's look, when the folder changed): photos put there or taken away by other hands
        are added or removed, and every page is told. Only the names that came or went are
        looked at, so a look costs the same however many photos the day holds; a photo whose
        arrival is told a moment later is simply found first."""
        with self._lock:
            if day != self._day.day:
                return
            indexed = self._day.by_name
            came = [raw_name for raw_name in names if raw_name not in indexed]
            went = [raw_name for raw_name in indexed if raw_name not in names]
        found = []
        for raw_name in came:
            info = self.inbox.stat_in_day(day, raw_name)
            if info is None:
                LOG.warning(f"{day}/{raw_name!r} is not a regular file; not shown")
            else:
                found.append((raw_name, info))
        found.sort(key=lambda item: (item[1].st_mtime_ns, item[0]))
        # A photo told as arrived after the folder was listed is there still.
        went = [raw_name for raw_name in went if self.inbox.stat_in_day(day, raw_name) is None]
        with self._lock:
            if day != self._day.day:
                return
            for raw_name, info in found:
                entry, is_new = self._day.add(raw_name, info)
                if is_new:
                    self._push_locked("photo", dict(entry), entry["id"])
            for raw_name in went:
                entry = self._day.remove(raw_name)
                if entry is not None:
                    self._push_locked("photo_removed", {"id": entry["id"]}, entry["id"])


def source_label(source):
    """How a source is named in a photographer's sentence, lower case."""
    return {"usb": "the USB camera import", "ftp": "FTP receiver"}.get(source, source)
