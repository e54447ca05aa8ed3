"""The studio's auto uploader: every photo that lands goes to each destination whose rules take it.

Uploader is the library the server wires in; it serves no HTTP of its own. A photo is recorded in
the durable queue (queue.py) in the call that announces it, each destination's worker threads
send what waits for them (targets, rclone), and every change is reported through
on_change(dict) for the page.
"""

import collections
import datetime
import heapq
import itertools
import logging
import math
import os
import random
import stat
import threading
import time

from .. import inbox as inbox_names
from .. import photo_types
from . import queue as upload_queue
from .queue import DONE, FAILED, FOUND_IN_INBOX, Photo, UploadQueue
from .rclone import (RcloneTarget, check_remote_name, check_remote_path, list_remotes,
                     remote_types)
from .targets import (CHANGED, CONFIGURATION, DOWN, UP, FolderTarget, Refused, TryAgain,
                      DAY_PATTERN, FINE_STAMP_SETTLED_NS, check_photo_name, read_hashes,
                      settled_at_ns, system_folder_reason)

LOG = logging.getLogger(__name__)

KINDS = ("jpeg", "raw", "other")
SOURCES = ("usb", "ftp", "import")
DATABASE_NAME = "upload-queue.sqlite3"
SPEED_WINDOW_SECONDS = 10.0
STOP_SECONDS = 10.0
# While photos stream through a destination, its counts reach the page at most this often.
REPORT_SECONDS = 0.25
# A photo is reported as being sent once its copy has taken this long: most copies are over
# sooner, and then only their end is reported.
SENDING_REPORT_SECONDS = 0.5
# How often a held-up destination is looked at (a listing, a statfs): a destination that is back
# takes photos again within about this long, while copies wait out their own, longer back-off.
PROBE_SECONDS = 2.0


def photo_kind(name):
    """"jpeg", "raw" or "other" by the name's extension."""
    return photo_types.routing_kind(name)


def needs_delivery(spec):
    """Whether a destination is sent something other than the photo under its own name in its
    day's folder: a captioned copy, or a name made by a path template."""
    return spec.get("caption_template") is not None or bool(spec.get("path_template"))


def plain_delivery(spec):
    """A destination's picture-desk settings while the desk does not run: only the defaults."""
    if spec.get("caption_template") is not None or spec.get("path_template") or \
            spec.get("takes", "all") != "all":
        raise ValueError("the picture desk is not running: captions, path templates and picks "
                         "cannot be set")
    return {"caption_template": None, "path_template": "", "takes": "all", "min_stars": 0}


def _backoff_seconds(failures, cap_seconds):
    """Doubling from one second up to the cap, each wait drawn from its upper half so that many
    studios behind one desk do not knock in step."""
    base = min(cap_seconds, 2.0 ** min(failures - 1, 30))
    return base * random.uniform(0.5, 1.0)


class _Destination:
    """One destination at run time: its target, its worker threads and what they share.

    Fields below `cond` are guarded by it; the threads are this destination's own.
    """

    def __init__(self, dest_id, spec, target):
        self.id = dest_id
        self.spec = spec
        self.target = target
        self.cond = threading.Condition()
        self.threads = []
        self.busy = set()  # photo ids being sent now
        self.closed = False
        self.failures = 0
        self.retry_at = 0.0  # no copy before this time (seconds since the epoch)
        self.reason = ""
        # What holds the whole destination up (targets.UNREACHABLE, ...) or None. While
        # one holds, a worker probes the destination every probe interval; a probe that saw the
        # cause and then sees it gone lets the copies go at once, whatever retry_at says.
        self.hold = None
        self.probe_at = 0.0
        self.probing = False
        self.saw_down = False
        # A probe may find the cause gone without having seen it (a look that began during the
        # outage and ended after it): that lets the copies go once, and until a copy succeeds
        # again only a probe that saw the cause does, so that a cause no look can see is left to
        # the copies' back-off rather than tried at every look.
        self.released_unseen = False
        self.need_bytes = 0  # the size of the photo that did not fit, for a full destination
        self.sent = collections.deque()  # (monotonic time, bytes) of recent verified copies
        self.reported_at = -math.inf  # monotonic time of the last report of its counts
        self.report_due = False  # a report is set for REPORT_SECONDS after the last


class Uploader:
    """Queues every landed photo for its destinations and sends it there, verified.

    One per server. Its entry points may be called from any thread; one thread of its own takes
    each new photo's landing hash, another makes the reports put off until their time, each
    destination has its own worker threads (one for a folder, `remote_workers` for a remote, of
    which rclone.TRANSFERS copy at once), and on_change is called from whichever thread made the
    change, never under a lock of the uploader.
    """

    def __init__(self, inbox, data_dir, on_change, *, remote_workers=6, max_backoff_seconds=60.0,
                 probe_seconds=PROBE_SECONDS):
        self.inbox = os.path.abspath(inbox)
        self._on_change = on_change
        self._remote_workers = remote_workers
        self._max_backoff = max_backoff_seconds
        self._probe_seconds = probe_seconds
        # The picture desk's part in sending (desk.delivery.Delivery), set once it runs; see
        # set_delivery.
        self._delivery = None
        # Guards _destinations, _removed, _stopping, _to_hash and _due_reports.
        self._lock = threading.Lock()
        self._stopping = False
        self._destinations = {}
        os.makedirs(data_dir, mode=0o700, exist_ok=True)
        self._queue = UploadQueue(os.path.join(data_dir, DATABASE_NAME))
        # Removed destinations by id: only to name the copies they verified.
        self._removed = dict(self._queue.destinations(removed=True))
        # Photos whose landing hash the hashing thread has yet to take (guarded by _hash_ready).
        self._hash_ready = threading.Condition(self._lock)
        self._to_hash = collections.deque(self._queue.unhashed())
        self._hasher = threading.Thread(target=self._hash_photos, name="upload-hash",
                                        daemon=True)
        self._hasher.start()
        # Reports put off by _report_destination_soon and _report_if_still_sending: (monotonic
        # time, tie, function that makes the report), for the reporting thread (guarded by
        # _reports_due).
        self._reports_due = threading.Condition(self._lock)
        self._due_reports = []
        self._report_tie = itertools.count()
        self._reporter = threading.Thread(target=self._report_later, name="upload-report",
                                          daemon=True)
        self._reporter.start()
        for dest_id, spec in self._queue.destinations():
            try:
                self._start_destination(dest_id, spec)
            except (ValueError, RuntimeError) as error:
                LOG.warning("destination %s cannot start: %s", dest_id, error)

    # Photos

    def photo_landed(self, day, name, source_kind, source_name, report=True):
        """Queues the photo `name` of the inbox's day folder `day` for every destination whose
        rules take it, in one transaction, and returns its state; its landing hash is taken
        next, on the hashing thread, before any copy is made. Costs the announcing thread one
        small commit (and the reading of its state unless report is False). A photo already
        known is not queued again. ValueError for a day or name that is not one."""
        check_photo_name(day, name)
        if source_kind not in SOURCES:
            raise ValueError(f"unknown source {source_kind!r}")
        kind = photo_kind(name)
        with self._lock:
            takers = [(dest.id, dest.spec) for dest in self._destinations.values()
                      if kind in dest.spec["kinds"] and source_kind in dest.spec["sources"]]
        # Marks are asked outside the lock: the marks listener calls in here holding theirs.
        takers = [dest_id for dest_id, spec in takers if self._takes(spec, day, name)]
        photo = Photo(0, day, name, os.path.join(self.inbox, day, name), source_kind,
                      source_name or "", kind, 0, "", time.time())
        photo_id = self._queue.add_photo(photo, takers)
        if photo_id is not None:
            with self._hash_ready:
                self._to_hash.append((photo_id, day, name))
                self._hash_ready.notify()
        return self.photo_state(day, name) if report else None

    def _wait_until_settled(self, path):
        """Waits, when that is a matter of milliseconds, until a read of the photo at path is one
        its stamp can prove unchanged later: the checks before and after each copy are then a
        stat each rather than a read of the photo. (Where stamps are coarse the wait would be
        seconds: the photo is hashed at once and read again when it is sent.)"""
        try:
            until = settled_at_ns(os.stat(path))
        except OSError:
            return  # the read tells why
        while True:
            left = until - time.time_ns()
            if left <= 0 or left > FINE_STAMP_SETTLED_NS:
                return
            with self._hash_ready:
                if self._stopping:
                    return
                self._hash_ready.wait(left / 1e9)

    def _hash_photos(self):
        """The hashing thread: takes each queued photo's landing hash, then lets its
        destinations send it."""
        while True:
            with self._hash_ready:
                while not self._to_hash and not self._stopping:
                    self._hash_ready.wait()
                if self._stopping:
                    return
                photo_id, day, name = self._to_hash.popleft()
            path = os.path.join(self.inbox, day, name)
            self._wait_until_settled(path)
            try:
                size, digests, fingerprint = read_hashes(path, (), fingerprint=True)
                self._queue.set_hash(photo_id, size, digests["sha256"], fingerprint)
            except Refused as error:
                self._queue.fail_photo(photo_id, str(error))
            except TryAgain as error:
                self._queue.fail_photo(photo_id, f"{error}; not sent")
            except Exception:  # noqa: BLE001 (one photo must never end the thread)
                LOG.exception("hashing %s", path)
                continue
            with self._lock:
                destinations = list(self._destinations.values())
            for dest in destinations:
                with dest.cond:
                    dest.cond.notify_all()
            self._emit(dict(self.photo_state(day, name), kind="photo"))
            for dest in destinations:
                self._report_destination_soon(dest)

    def photo_state(self, day, name):
        """{"day", "name", "state", "text", "copies": [...]}; state is saved (kept here only),
        waiting, copied, uploaded or failed."""
        photo_id, hashed, jobs = self._queue.photo_and_jobs(day, name)
        return self._photo_state(day, name, photo_id, jobs, hashed)

    def _photo_state(self, day, name, photo_id, jobs, hashed):
        with self._lock:
            destinations = dict(self._destinations)
            removed = dict(self._removed)
        copies = []
        now = time.time()
        for dest_id, state, target_name, reason, verified_by in jobs:
            dest = destinations.get(dest_id)
            held = None
            if dest is not None:
                with dest.cond:
                    sending = photo_id in dest.busy
                    spec = dest.spec
                    held = self._held_text(dest, now)
            elif dest_id in removed and state == DONE:
                sending, spec = False, dict(removed[dest_id])
                spec["label"] += " (removed)"
            else:
                continue
            is_folder = spec["type"] == "folder"
            if state == DONE:
                shown = "copied" if is_folder else "uploaded"
                text = f"{shown} as {target_name}, verified by {verified_by}"
            elif state == FAILED:
                shown, text = "failed", reason
            elif sending:
                shown, text = "sending", "sending now"
            else:
                # Every photo waiting for a held-up destination says why, not only those tried.
                shown = "waiting"
                text = held or reason or "in the queue"
            copy = {"destination": dest_id, "label": spec["label"], "state": shown,
                    "text": text, "name": target_name, "verified_by": verified_by}
            if state == DONE and self._delivery is not None and needs_delivery(spec):
                self._delivery.describe_copy(spec, dest_id, day, name, copy)
            copies.append(copy)
        states = {copy["state"] for copy in copies}
        if not copies:
            state, text = "saved", "kept here only"
        elif "failed" in states:
            state = "failed"
            text = "; ".join(f"{c['label']}: {c['text']}" for c in copies if c["state"] == "failed")
        elif states & {"waiting", "sending"}:
            state = "waiting"
            text = "; ".join(f"{c['label']}: {c['text']}" for c in copies
                             if c["state"] in ("waiting", "sending"))
        else:
            state = "uploaded" if "uploaded" in states else "copied"
            text = "; ".join(f"{c['state']} to {c['label']}" for c in copies)
        return {"day": day, "name": name, "state": state, "text": text, "copies": copies,
                "hashed": hashed}

    def camera_progress(self, source_kind, source_name, since, until=None):
        """(photos the source sent that landed at or after `since`, seconds since the epoch, and
        before `until` when given; how many of them have at least one verified copy at a
        destination)."""
        photos = self._queue.source_photos(source_kind, source_name or "", since, until)
        return len(photos), sum(1 for _, copies in photos if copies > 0)

    def photos_taken_between(self, source_kind, source_name, start, end):
        """How many photos the source sent that landed at or after start and before end."""
        return self._queue.count_source_photos(source_kind, source_name or "", start, end)

    def camera_safe(self, source_kind, source_name, since):
        """True when the source sent photos since `since` and every one of them has a verified
        second copy: its card may be cleared."""
        sent, copied = self.camera_progress(source_kind, source_name, since)
        return sent > 0 and copied == sent

    def send_day(self, dest_id, day):
        """Queues for a destination the photos of one day that are in the inbox and that its
        rules take, as if they had landed now; returns how many were queued. A photo that
        already has a row for it (sent, waiting or failed) is not queued again. A photo the
        queue does not know (put in the inbox by hand, or before the uploader kept a queue) is
        taken whatever its source. ValueError says what is wrong with the day."""
        try:
            valid = datetime.date.fromisoformat(day).isoformat() == day
        except (TypeError, ValueError):
            valid = False
        if not valid or not DAY_PATTERN.match(day):
            raise ValueError(f"not a day (YYYY-MM-DD): {day!r}")
        with self._lock:
            dest = self._destinations.get(dest_id)
        if dest is None:
            raise KeyError(dest_id)
        with dest.cond:
            spec = dict(dest.spec)
        folder = os.path.join(self.inbox, day)
        try:
            entries = list(os.scandir(folder))
        except FileNotFoundError:
            raise ValueError(f"no photos of {day} in the inbox") from None
        except OSError as error:
            raise ValueError(f"the inbox's {day} folder cannot be read: {error.strerror}") \
                from None
        photos = []
        for entry in sorted(entries, key=lambda entry: entry.name):
            name = entry.name
            try:
                check_photo_name(day, name)
                info = entry.stat(follow_symlinks=False)
            except (ValueError, OSError):
                continue
            if (not stat.S_ISREG(info.st_mode) or inbox_names.kind_of(name) == "file"
                    or photo_kind(name) not in spec["kinds"]):
                continue
            if not self._takes(spec, day, name):
                continue
            photos.append(Photo(0, day, name, os.path.join(folder, name), FOUND_IN_INBOX, "",
                                photo_kind(name), info.st_size, "", info.st_mtime))
        queued, recorded = self._queue.queue_existing(photos, dest_id, spec["sources"])
        if recorded:
            with self._hash_ready:
                self._to_hash.extend(recorded)
                self._hash_ready.notify()
        with dest.cond:
            dest.cond.notify_all()
        if queued:
            LOG.info("%d photos of %s queued for %s", queued, day, spec["label"])
            self._emit_destination(dest)
            self._emit_waiting(dest)
        return queued

    # The picture desk: picks that queue themselves, copies sent again

    def set_delivery(self, delivery):
        """Lets delivery (desk.delivery.Delivery) say which photos picks-only destinations take,
        check their settings and send captioned copies. What waited for it is tried at once."""
        self._delivery = delivery
        with self._lock:
            destinations = list(self._destinations.values())
        for dest in destinations:
            if needs_delivery(dest.spec) or dest.spec.get("takes", "all") != "all":
                self._queue.retry_now(dest.id)
                with dest.cond:
                    dest.retry_at = 0.0
                    dest.reason = ""
                    dest.cond.notify_all()

    def _takes(self, spec, day, name):
        """Whether a destination's marks rule (all, picks only, at least N stars) takes the
        photo now; one that takes only marked photos takes none while the desk is not there."""
        if spec.get("takes", "all") == "all":
            return True
        return self._delivery is not None and self._delivery.takes(spec, day, name)

    def _running(self, dest_id):
        with self._lock:
            dest = self._destinations.get(dest_id)
        if dest is None:
            raise KeyError(dest_id)
        return dest

    def queue_photo(self, dest_id, day, name):
        """Queues a photo the queue knows for one destination, when its kinds and sources take
        it and it has no row there yet (sent, waiting or failed); True when queued."""
        dest = self._running(dest_id)
        with dest.cond:
            spec = dest.spec
        photo_id = self._queue.add_job(day, name, dest_id, spec["kinds"], spec["sources"])
        if photo_id is None:
            return False
        with dest.cond:
            dest.cond.notify_all()  # a worker takes it now, not at its next look
        self._emit(dict(self.photo_state(day, name), kind="photo"))
        self._emit_destination(dest)
        return True

    def unqueue_photo(self, dest_id, day, name):
        """Takes a photo off one destination's queue unless its copy is done or being sent;
        True when taken off."""
        dest = self._running(dest_id)
        photo_id = self._queue.photo_id(day, name)
        if photo_id is None:
            return False
        with dest.cond:  # a worker takes its next photo under this lock: none takes this one
            if photo_id in dest.busy:
                return False
            removed = self._queue.drop_unsent(photo_id, dest_id)
        if removed:
            self._emit(dict(self.photo_state(day, name), kind="photo"))
            self._emit_destination(dest)
        return removed

    def send_again(self, dest_id, day, name):
        """Sends a photo's copy to one destination again, beside the one sent before (which
        is never replaced). KeyError when the destination or the photo is unknown; False when
        the photo is waiting for it already."""
        dest = self._running(dest_id)
        photo_id = self._queue.photo_id(day, name)
        if photo_id is None:
            raise KeyError(name)
        with dest.cond:
            if photo_id in dest.busy:
                return False
            again = self._queue.send_again(photo_id, dest_id)
            dest.cond.notify_all()
        if again:
            self._emit(dict(self.photo_state(day, name), kind="photo"))
            self._emit_destination(dest)
        return again

    def day_rows(self, dest_id, day):
        """The destination's rows of one day's photos (upload_queue.UploadQueue.day_rows)."""
        self._running(dest_id)
        return self._queue.day_rows(dest_id, day)

    def report_photo(self, day, name):
        """Tells the page the photo's state again (what its copies say has changed)."""
        if self._queue.photo_id(day, name) is not None:
            self._emit(dict(self.photo_state(day, name), kind="photo"))

    # Destinations

    def destinations(self):
        with self._lock:
            destinations = list(self._destinations.values())
        return [self._destination_snapshot(dest) for dest in destinations]

    def destination(self, dest_id):
        """One destination's snapshot; KeyError when there is none of that id."""
        with self._lock:
            dest = self._destinations[dest_id]
        return self._destination_snapshot(dest)

    def remotes(self):
        """The remotes of the user's rclone configuration, for the page's choice."""
        return list_remotes()

    def add_destination(self, spec):
        """Checks and stores a new destination; returns its snapshot. ValueError says what is
        wrong with its settings."""
        send_day = spec.get("send_day") if isinstance(spec, dict) else None
        spec = self._checked_spec(spec)
        if send_day is not None and (not isinstance(send_day, str)
                                     or not DAY_PATTERN.match(send_day)):
            raise ValueError(f"not a day (YYYY-MM-DD): {send_day!r}")
        dest_id = self._queue.add_destination(spec)
        dest = self._start_destination(dest_id, spec)
        snapshot = self._destination_snapshot(dest)
        self._emit(dict(snapshot, kind="destination"))
        if send_day is not None:
            try:
                snapshot = dict(snapshot, queued=self.send_day(dest_id, send_day))
            except ValueError as error:
                # The destination stands; only the day's photos could not be queued.
                snapshot = dict(snapshot, queued=0, queue_error=str(error))
        return snapshot

    def update_destination(self, dest_id, changes):
        """Applies changes to any of a destination's settings; where it points may change too,
        and its waiting photos are then sent to the new place."""
        with self._lock:
            old = self._destinations.get(dest_id)
        if old is None:
            raise KeyError(dest_id)
        spec = self._checked_spec(dict(old.spec, **changes))
        moved = self._location(spec) != self._location(old.spec)
        if not moved:
            with old.cond:
                old.spec = spec
                old.retry_at = 0.0
                old.hold = None
                old.reason = ""
                old.cond.notify_all()
            old.target.set_rate(spec["bwlimit_kbps"] * 1024)
            self._queue.update_destination(dest_id, spec)
            self._queue.retry_now(dest_id)
            dest = old
        else:
            self._close_destination(old)
            self._queue.update_destination(dest_id, spec)
            self._queue.clear_targets(dest_id)
            self._queue.retry_now(dest_id)
            dest = self._start_destination(dest_id, spec)
        if spec.get("takes", "all") != "all":
            # Made picks-only (or "at least N stars"): what waits unpicked is no longer sent.
            for day, name in self._queue.waiting_photos(dest_id):
                if not self._takes(spec, day, name):
                    self.unqueue_photo(dest_id, day, name)
        snapshot = self._destination_snapshot(dest)
        self._emit(dict(snapshot, kind="destination"))
        self._emit_waiting(dest)  # paused, resumed or no longer held up: their tiles say so
        return snapshot

    def remove_destination(self, dest_id):
        """Stops sending to a destination. Photos that still waited for it no longer do; the
        copies it verified still count."""
        with self._lock:
            dest = self._destinations.pop(dest_id, None)
            if dest is not None:
                self._removed[dest_id] = dest.spec
        if dest is None:
            raise KeyError(dest_id)
        self._close_destination(dest)
        photos = self._queue.remove_destination(dest_id)
        self._emit({"kind": "destination_removed", "id": dest_id})
        for day, name in photos:
            self._emit(dict(self.photo_state(day, name), kind="photo"))

    def pause(self, dest_id):
        return self.update_destination(dest_id, {"paused": True})

    def resume(self, dest_id):
        with self._lock:
            dest = self._destinations.get(dest_id)
        if dest is not None:
            with dest.cond:
                dest.failures = 0
        return self.update_destination(dest_id, {"paused": False})

    def _checked_spec(self, spec):
        if not isinstance(spec, dict):
            raise ValueError("a destination is a JSON object")
        kind = spec.get("type")
        checked = {"type": kind}
        if kind == "folder":
            path = spec.get("path")
            if not isinstance(path, str) or not os.path.isabs(path) or "\0" in path:
                raise ValueError("a folder destination needs an absolute path")
            # Links resolved first: /proc/self or a link into /etc is the folder it leads to.
            given, path = os.path.normpath(path), os.path.realpath(path)
            refusal = system_folder_reason(path, given)
            if refusal is not None:
                raise ValueError(refusal)
            if not os.path.isdir(path):
                raise ValueError(f"{path} is not a folder (is the drive connected?)")
            inbox = os.path.realpath(self.inbox)
            if path == inbox or path.startswith(inbox + os.sep):
                raise ValueError("the destination may not be the inbox or a folder inside it")
            checked["path"] = path
            default_label = path
        elif kind == "rclone":
            types = self._known_remotes()
            checked["remote"] = check_remote_name(spec.get("remote"), types)
            checked["folder"] = check_remote_path(spec.get("folder", ""))
            if types[checked["remote"]] == "local":
                # rclone takes a folder without a leading "/" relative to its own working
                # folder, which is the studio's: the copies would land where nobody looks.
                folder = checked["folder"]
                if not folder.startswith("/"):
                    raise ValueError(f"{checked['remote']} is a folder on this computer: give the "
                                     "folder's full path there, starting with / "
                                     "(for example /srv/archive)")
                refusal = system_folder_reason(os.path.realpath(folder), folder)
                if refusal is not None:
                    raise ValueError(refusal)
            default_label = f"{checked['remote']}:{checked['folder']}"
        else:
            raise ValueError("type must be \"folder\" or \"rclone\"")
        label = spec.get("label") or default_label
        if not isinstance(label, str):
            raise ValueError("label must be text")
        checked["label"] = "".join(ch for ch in label if ch.isprintable())[:100] or default_label
        for key, allowed in (("kinds", KINDS), ("sources", SOURCES)):
            values = spec.get(key, list(allowed))
            if not isinstance(values, list) or any(value not in allowed for value in values):
                raise ValueError(f"{key} takes only {', '.join(allowed)}")
            checked[key] = [value for value in allowed if value in values]
        limit = spec.get("bwlimit_kbps", 0)
        if not isinstance(limit, int) or isinstance(limit, bool) or not 0 <= limit <= 10**7:
            raise ValueError("bwlimit_kbps is a whole number of KiB per second (0: no cap)")
        checked["bwlimit_kbps"] = limit
        checked["paused"] = bool(spec.get("paused", False))
        checked.update(self._delivery.check_spec(spec) if self._delivery is not None
                       else plain_delivery(spec))
        return checked

    def _known_remotes(self):
        try:
            return remote_types()
        except (RuntimeError, OSError) as error:
            raise ValueError(str(error)) from None

    @staticmethod
    def _location(spec):
        return (spec["type"], spec.get("path"), spec.get("remote"), spec.get("folder"))

    def _start_destination(self, dest_id, spec):
        rate = spec["bwlimit_kbps"] * 1024
        if spec["type"] == "folder":
            target, workers = FolderTarget(spec["path"], rate), 1
        elif spec["type"] == "rclone":
            target, workers = RcloneTarget(spec["remote"], spec["folder"], rate), \
                self._remote_workers
        else:
            raise ValueError(f"unknown destination type {spec['type']!r}")
        dest = _Destination(dest_id, spec, target)
        with self._lock:
            if self._stopping:
                raise RuntimeError("the uploader is stopping")
            self._destinations[dest_id] = dest
        for number in range(workers):
            thread = threading.Thread(target=self._work, args=(dest, number == 0), daemon=True,
                                      name=f"upload-{dest_id}-{number}")
            dest.threads.append(thread)
            thread.start()
        return dest

    def _close_destination(self, dest):
        with dest.cond:
            dest.closed = True
            dest.cond.notify_all()
        dest.target.stop()
        for thread in dest.threads:
            if thread is not threading.current_thread():
                thread.join(STOP_SECONDS)

    # Workers

    def _work(self, dest, first=False):
        if first:
            with dest.cond:
                ready = not dest.closed and not dest.spec.get("paused")
            if ready:
                try:
                    dest.target.warm_up()
                except Exception:  # noqa: BLE001 (the copies start it again and say why)
                    LOG.exception("starting %s", dest.spec["label"])
        while True:
            with dest.cond:
                job = None
                probe = False
                while job is None and not probe:
                    if dest.closed:
                        return
                    now = time.time()
                    if dest.spec.get("paused"):
                        dest.cond.wait()
                        continue
                    if dest.hold is not None and not dest.probing and now >= dest.probe_at:
                        dest.probing = probe = True
                        continue
                    if dest.probing:
                        dest.cond.wait()  # no copy starts while the destination is looked at
                        continue
                    if dest.retry_at > now:
                        wake = dest.retry_at
                        if dest.hold is not None and not dest.probing:
                            wake = min(wake, dest.probe_at)
                        dest.cond.wait(max(0.01, min(wake - now, 3600.0)))
                        continue
                    job = self._queue.next_job(dest.id, dest.busy, now)
                    if job is None:
                        due = self._queue.next_due_time(dest.id)
                        dest.cond.wait(None if due is None else max(0.05, min(due - now, 5.0)))
                if job is not None:
                    dest.busy.add(job.photo.id)
            if probe:
                self._probe(dest)
                continue
            self._report_if_still_sending(dest, job.photo)
            try:
                self._send(dest, job)
            finally:
                with dest.cond:
                    dest.busy.discard(job.photo.id)
                self._emit_photo(job.photo)
                self._report_destination_soon(dest)

    def _probe(self, dest):
        """One look at a held-up destination; lets its copies go once the cause is gone."""
        with dest.cond:
            hold, need_bytes = dest.hold, dest.need_bytes
        try:
            found = dest.target.probe(hold, need_bytes)
        except Exception:  # noqa: BLE001 (a failed look is no reason to end the worker)
            LOG.exception("probing %s", dest.spec["label"])
            found = None
        with dest.cond:
            if dest.closed or dest.hold != hold:
                dest.probing = False
                dest.cond.notify_all()
                return
            now = time.time()
            before = self._held_text(dest, now)
            if found == DOWN:
                dest.saw_down = True
            elif found is None and not dest.target.probes(hold):
                dest.hold = None  # no look can tell (a remote that does not say its free space)
            unseen = found == UP and not dest.saw_down
            released = found == CHANGED or (found == UP and dest.saw_down) or (
                unseen and not dest.released_unseen)
            if unseen:
                dest.released_unseen = True
            idle = not dest.busy
        if released:
            # Still probing: no copy starts meanwhile.
            LOG.info("%s can take photos again (was: %s)", dest.spec["label"], before)
            dest.target.released(idle)
            self._queue.retry_now(dest.id)
        with dest.cond:
            dest.probing = False
            if released:
                dest.hold = None
                dest.reason = ""
                dest.retry_at = 0.0
            else:
                dest.probe_at = now + self._probe_seconds * random.uniform(0.75, 1.0)
            after = self._held_text(dest, time.time())
            dest.cond.notify_all()
        if after != before:
            self._emit_destination(dest)
            self._emit_waiting(dest)

    def _send(self, dest, job):
        photo = job.photo

        def record_target(name):
            self._queue.set_target(photo.id, dest.id, name)

        try:
            if needs_delivery(dest.spec):
                if self._delivery is None:
                    raise TryAgain("waiting for the picture desk to start")
                name, verified_by = self._delivery.send(dest.spec, dest.id, dest.target, job,
                                                        record_target)
            else:
                name, verified_by = dest.target.send(job, record_target)
        except Refused as error:
            LOG.warning("%s/%s refused for %s: %s", photo.day, photo.name, dest.spec["label"],
                        error)
            self._queue.fail(photo.id, dest.id, str(error))
            return
        except TryAgain as error:
            self._postpone(dest, job, str(error), error.hold)
            return
        except Exception as error:  # noqa: BLE001 (a bad photo must never end the worker)
            LOG.exception("sending %s/%s to %s", photo.day, photo.name, dest.spec["label"])
            self._postpone(dest, job, f"unexpected error: {error}")
            return
        self._queue.finish(photo.id, dest.id, verified_by)
        with dest.cond:
            dest.failures = 0
            dest.reason = ""
            dest.hold = None
            dest.released_unseen = False
            now = time.monotonic()
            dest.sent.append((now, photo.size))
            while dest.sent and dest.sent[0][0] < now - SPEED_WINDOW_SECONDS:
                dest.sent.popleft()
        LOG.info("%s/%s sent to %s as %s (%s)", photo.day, photo.name, dest.spec["label"], name,
                 verified_by)

    def _postpone(self, dest, job, reason, hold=None):
        now = time.time()
        with dest.cond:
            if dest.closed:
                return  # stopped under its feet: it simply stays queued
            before = self._held_text(dest, now)
            dest.failures += 1
            dest.reason = reason
            backoff = _backoff_seconds(dest.failures, self._max_backoff)
            if hold == CONFIGURATION:
                # Nothing to gain by trying again before the configuration changes.
                dest.retry_at = math.inf
            else:
                dest.retry_at = max(dest.retry_at, now + backoff)
            if hold is not None and (dest.hold != hold or not dest.target.probes(hold)):
                dest.saw_down = False
            if hold is not None and dest.hold != hold:
                dest.probe_at = now + self._probe_seconds * random.uniform(0.75, 1.0)
            dest.hold = hold if hold is not None and dest.target.probes(hold) else None
            dest.need_bytes = job.photo.size
            job_retry = now + backoff if math.isinf(dest.retry_at) else dest.retry_at
            after = self._held_text(dest, now)
        LOG.info("%s/%s to %s: %s", job.photo.day, job.photo.name, dest.spec["label"], reason)
        self._queue.postpone(job.photo.id, dest.id, reason, job_retry)
        if after != before:
            self._emit_waiting(dest)

    def _held_text(self, dest, now):
        """Why every photo waiting for dest waits, and when it is tried next; None when the
        destination is not held up. Called under dest.cond."""
        if dest.spec.get("paused"):
            return "destination paused; sent once it is resumed"
        if not dest.reason:
            return None
        if dest.hold == CONFIGURATION:
            return f"{dest.reason}; tried again once the rclone configuration changes"
        if dest.hold is not None:
            return (f"{dest.reason}; looked at again every {self._probe_seconds:g} s, and sent as "
                    "soon as it can take photos")
        if dest.retry_at > now:
            # A time of day, not a countdown: the page shows it until the next change.
            when = time.strftime("%H:%M:%S", time.localtime(dest.retry_at))
            return f"{dest.reason}; next try at {when}"
        return None

    def _emit_waiting(self, dest):
        """Reports again every photo waiting for dest (what holds it up has changed)."""
        for day, name in self._queue.waiting_photos(dest.id):
            self._emit(dict(self.photo_state(day, name), kind="photo"))

    # Reports

    def _destination_snapshot(self, dest):
        counts = self._queue.counts(dest.id)
        with dest.cond:
            now = time.monotonic()
            recent = [size for when, size in dest.sent if when >= now - SPEED_WINDOW_SECONDS]
            sending = len(dest.busy)
            reason = dest.reason
            held = self._held_text(dest, time.time())
            spec = dict(dest.spec)
        waiting = counts.get(upload_queue.WAITING, 0)
        if spec["paused"]:
            status = "paused"
        elif held:
            status = held
        elif sending:
            status = "sending"
        elif waiting:
            status = "waiting"
        else:
            status = "all sent"
        return dict(spec, id=dest.id, where=dest.target.describe(), waiting=waiting,
                    sending=sending, done=counts.get(DONE, 0), failed=counts.get(FAILED, 0),
                    bytes_per_second=int(sum(recent) / SPEED_WINDOW_SECONDS), status=status,
                    reason=reason)

    def snapshot(self, day=None):
        """Every destination and the state of every queued photo (of one day when given), keyed
        "day/name"."""
        jobs = collections.defaultdict(list)
        for photo_id, dest_id, state, target_name, reason, verified_by in self._queue.all_jobs():
            jobs[photo_id].append((dest_id, state, target_name, reason, verified_by))
        photos = {}
        for photo_id, photo_day, name, hashed in self._queue.photo_rows():
            if day is None or photo_day == day:
                photos[f"{photo_day}/{name}"] = self._photo_state(photo_day, name, photo_id,
                                                                  jobs[photo_id], bool(hashed))
        return {"destinations": self.destinations(), "photos": photos}

    def _emit(self, change):
        try:
            self._on_change(change)
        except Exception:  # noqa: BLE001 (the page's trouble must not stop an upload)
            LOG.exception("on_change failed")

    def _emit_photo(self, photo):
        self._emit(dict(self.photo_state(photo.day, photo.name), kind="photo"))

    def _emit_destination(self, dest):
        snapshot = self._destination_snapshot(dest)
        with dest.cond:
            dest.reported_at = time.monotonic()
        self._emit(dict(snapshot, kind="destination"))

    def _report_destination_soon(self, dest):
        """Reports dest's counts now, or, when they were reported less than REPORT_SECONDS ago,
        that long after the last report: a stream of photos costs the page a few reports a
        second rather than two a photo, and the last report follows the last change."""
        now = time.monotonic()
        with dest.cond:
            if dest.report_due:
                return  # the report set for later will show this change too
            at = dest.reported_at + REPORT_SECONDS
            dest.report_due = at > now
        if at <= now:
            self._emit_destination(dest)
            return
        self._report_at(at, lambda: self._report_put_off(dest))

    def _report_put_off(self, dest):
        with dest.cond:
            dest.report_due = False
        self._emit_destination(dest)

    def _report_if_still_sending(self, dest, photo):
        """Reports the photo as being sent if its copy to dest is still going on after
        SENDING_REPORT_SECONDS."""
        def report():
            with dest.cond:
                sending = photo.id in dest.busy
            if sending:
                self._emit_photo(photo)
        self._report_at(time.monotonic() + SENDING_REPORT_SECONDS, report)

    def _report_at(self, at, report):
        with self._reports_due:
            entry = (at, next(self._report_tie), report)
            heapq.heappush(self._due_reports, entry)
            if self._due_reports[0] is entry:  # else the thread wakes sooner anyway
                self._reports_due.notify()

    def _report_later(self):
        """The reporting thread: makes the reports put off until their time."""
        while True:
            with self._reports_due:
                while not self._stopping:
                    now = time.monotonic()
                    if self._due_reports and self._due_reports[0][0] <= now:
                        break
                    self._reports_due.wait(
                        self._due_reports[0][0] - now if self._due_reports else None)
                if self._stopping:
                    return
                _, _, report = heapq.heappop(self._due_reports)
            try:
                report()
            except Exception:  # noqa: BLE001 (one failed report must not end the others)
                LOG.exception("reporting an upload's progress")

    def stop(self):
        """Stops every worker; what was not sent stays queued for the next start."""
        with self._lock:
            self._stopping = True
            destinations = list(self._destinations.values())
            self._hash_ready.notify_all()
            self._reports_due.notify_all()
        self._hasher.join(STOP_SECONDS)
        self._reporter.join(STOP_SECONDS)
        for dest in destinations:
            with dest.cond:
                dest.closed = True
                dest.cond.notify_all()
            dest.target.stop()
        for dest in destinations:
            for thread in dest.threads:
                thread.join(STOP_SECONDS)
        self._queue.close()
