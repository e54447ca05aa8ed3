"""The desk's part in sending: what each destination embeds, what it names the copies, which
photos it takes, and the record of what was delivered.

A destination's settings gain four keys (check_spec):
  caption_template  a template's id, or None (the default): the photo travels as it landed
  path_template     "" (the default: <day>/<name>, as always) or a path template
  takes             "all" (the default), "picks" (flagged pick) or "stars" (at least min_stars)
  min_stars         1 to 5, for "stars"

Delivery.send stands in for the target's own send when a destination embeds a template or
names copies by a template: the captioned copy is built (once, in the staging area) from the
original, which must still be what landed, and that copy is what the target sends, checks
against the SHA-256 of the bytes built and names without replacing anything; a RAW file's
sidecar follows under the same stem. Each delivery is recorded with the state of the caption it
carried, so that a caption, template or rating changed after it was sent shows on the photo.

Marks drive picks-only destinations: a photo picked (or rated up) after it landed is queued
for them then, one unpicked before it was sent is taken off, one already sent stays sent.

Thread-safe: send runs on the uploader's workers, the marks listener on the thread that made
the mark, routes on request threads; the record is SQLite under one lock.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import logging
import os
import threading
import time

from ..database import open_database
from ..upload.targets import Refused, TryAgain
from .embed import BuildError, OriginalChanged, sidecar_name
from .paths import compile_path_template
from .template import TemplateError

LOG = logging.getLogger(__name__)

TAKES = ("all", "picks", "stars")
DATABASE_NAME = "deliveries.sqlite3"
STALE_TEXT = "sent before the caption changed"

SCHEMA = """
CREATE TABLE IF NOT EXISTS deliveries (
    dest_id INTEGER NOT NULL,
    day TEXT NOT NULL,
    name TEXT NOT NULL,               -- the photo's name in the inbox
    folder TEXT NOT NULL DEFAULT '',  -- where it went inside the destination
    delivered TEXT,                   -- its name there once sent
    sidecar TEXT,                     -- its sidecar's name there, chosen before it is sent
    size INTEGER,                     -- of the bytes sent (the captioned copy's)
    sha256 TEXT,
    sidecar_size INTEGER,
    sidecar_sha256 TEXT,
    template TEXT NOT NULL DEFAULT '', -- the caption template's name and version, '' for none
    caption_state TEXT NOT NULL DEFAULT '',
    sent REAL,                        -- when its sending began
    PRIMARY KEY (dest_id, day, name)
);
"""


def check_spec(spec: dict, template_exists) -> dict:
    """The desk's keys of a destination's settings, checked; ValueError says what is wrong.
    template_exists(id) tells whether a caption template of that id is kept."""
    template = spec.get("caption_template")
    if template is not None:
        if isinstance(template, bool) or not isinstance(template, int) or \
                not template_exists(template):
            raise ValueError("caption_template: no such caption template (choose one of the "
                             "desk's, or none)")
    path_template = spec.get("path_template") or ""
    if path_template:
        try:
            path_template = compile_path_template(path_template).text
        except TemplateError as error:
            raise ValueError(str(error)) from None
    takes = spec.get("takes", "all")
    if takes not in TAKES:
        raise ValueError('takes is "all", "picks" (picks only) or "stars" (at least N stars)')
    min_stars = spec.get("min_stars", 0)
    if takes == "stars":
        if isinstance(min_stars, bool) or not isinstance(min_stars, int) or \
                not 1 <= min_stars <= 5:
            raise ValueError("min_stars: at least 1 to 5 stars")
    else:
        min_stars = 0
    return {"caption_template": template, "path_template": path_template, "takes": takes,
            "min_stars": min_stars}


def takes_marks(spec: dict, marks) -> bool:
    """Whether a destination's rule on marks takes a photo with these marks (marks.Marks)."""
    takes = spec.get("takes", "all")
    if takes == "picks":
        return marks.flag == "pick"
    if takes == "stars":
        return marks.flag != "reject" and marks.rating >= spec.get("min_stars", 1)
    return True


def overrides_of(marks) -> dict:
    """The gallery's marks as CaptionTemplate.fill takes them: the photo's own caption and
    headline, and a rating only for a photo that was rated or flagged (reject: -1)."""
    overrides = {"caption": marks.caption, "headline": marks.headline}
    if marks.rating or marks.flag != "none":
        overrides.update(rating=marks.rating, flag=marks.flag)
    return overrides


@dataclasses.dataclass(frozen=True)
class Delivered:
    folder: str
    delivered: str | None
    sidecar: str | None
    size: int | None
    sha256: str | None
    template: str
    caption_state: str
    sent: float | None

    @property
    def path(self) -> str | None:
        if self.delivered is None:
            return None
        return f"{self.folder}/{self.delivered}" if self.folder else self.delivered


class DeliveryStore:
    """The record of deliveries. Thread-safe: one connection, every statement under one lock."""

    def __init__(self, db_path: str):
        self._lock = threading.Lock()
        self._db = open_database(db_path, SCHEMA)

    def close(self):
        with self._lock:
            self._db.close()

    def get(self, dest_id, day, name) -> Delivered | None:
        with self._lock:
            row = self._db.execute(
                "SELECT folder, delivered, sidecar, size, sha256, template, caption_state, sent"
                " FROM deliveries WHERE dest_id = ? AND day = ? AND name = ?",
                (dest_id, day, name)).fetchone()
        return Delivered(*row) if row else None

    def day(self, dest_id, day) -> dict:
        """{name: Delivered} of one destination's photos of one day."""
        with self._lock:
            rows = self._db.execute(
                "SELECT name, folder, delivered, sidecar, size, sha256, template,"
                " caption_state, sent FROM deliveries WHERE dest_id = ? AND day = ?",
                (dest_id, day)).fetchall()
        return {row[0]: Delivered(*row[1:]) for row in rows}

    def delivered(self, dest_id) -> list:
        """(day, name) of every photo sent to the destination."""
        with self._lock:
            return self._db.execute(
                "SELECT day, name FROM deliveries WHERE dest_id = ? AND delivered IS NOT NULL",
                (dest_id,)).fetchall()

    def begin(self, dest_id, day, name, fresh):
        """Starts a send; fresh: the photo has no name there yet, so neither has its sidecar."""
        with self._lock:
            self._db.execute("INSERT OR IGNORE INTO deliveries (dest_id, day, name) VALUES"
                             " (?, ?, ?)", (dest_id, day, name))
            if fresh:
                self._db.execute("UPDATE deliveries SET sidecar = NULL WHERE dest_id = ? AND"
                                 " day = ? AND name = ?", (dest_id, day, name))

    def set_sidecar(self, dest_id, day, name, sidecar):
        with self._lock:
            self._db.execute("UPDATE deliveries SET sidecar = ? WHERE dest_id = ? AND day = ?"
                             " AND name = ?", (sidecar, dest_id, day, name))

    def finish(self, dest_id, day, name, **values):
        columns = ("folder", "delivered", "size", "sha256", "sidecar_size", "sidecar_sha256",
                   "template", "caption_state", "sent")
        with self._lock:
            self._db.execute(
                f"UPDATE deliveries SET {', '.join(c + ' = ?' for c in columns)}"
                " WHERE dest_id = ? AND day = ? AND name = ?",
                tuple(values[c] for c in columns) + (dest_id, day, name))


class Delivery:
    """The desk between the uploader, the marks and the desk's templates, for one studio."""

    def __init__(self, studio, desk, uploader, data_dir: str):
        self.studio = studio
        self.desk = desk
        self.uploader = uploader
        self.store = DeliveryStore(os.path.join(data_dir, DATABASE_NAME))

    def stop(self):
        self.store.close()

    # What the uploader asks.
    def check_spec(self, spec: dict) -> dict:
        def exists(template_id):
            try:
                self.desk.store.template(template_id)
                return True
            except KeyError:
                return False
        return check_spec(spec, exists)

    def takes(self, spec, day, name) -> bool:
        return takes_marks(spec, self._marks(day, name))

    def _marks(self, day, name):
        from ..marks import Marks
        store = getattr(self.studio, "marks", None)
        if store is None:
            return Marks()
        return store.get(day, name)[0]

    def caption_state(self, spec, day, name) -> str:
        """What decides the caption a photo's copy carries, as a digest: the template's id and
        version, the shortcut table and the photo's own marks. "" without a template."""
        template_id = spec.get("caption_template")
        if template_id is None:
            return ""
        try:
            version = self.desk.store.template(template_id)["version"]
        except KeyError:
            version = None
        described = json.dumps([template_id, version, self.desk.store.shortcuts(),
                                overrides_of(self._marks(day, name))], sort_keys=True,
                               ensure_ascii=False)
        return hashlib.sha256(described.encode("utf-8", "surrogateescape")).hexdigest()

    def send(self, spec, dest_id, target, job, record_target):
        """Sends the photo of job as the destination wants it; (its name there, the check
        made), or TryAgain / Refused as a target's send."""
        photo = job.photo
        try:
            facts = self.desk.facts(photo.day, photo.name)
        except KeyError:
            raise Refused("the photo is no longer in the inbox") from None
        main_path, size, sha256, fingerprint = photo.path, photo.size, photo.sha256, \
            photo.fingerprint
        sidecar, values, template_label, state = None, {}, "", ""
        if spec.get("caption_template") is not None:
            state = self.caption_state(spec, photo.day, photo.name)
            try:
                template = self.desk.caption_template(spec["caption_template"])
            except KeyError:
                raise Refused("its caption template was removed: choose another for this "
                              "destination, then send it again") from None
            try:
                caption = template.fill(facts, overrides_of(self._marks(photo.day, photo.name)))
                # The original is checked against its landing hash as it is copied; a RAW
                # file travels as it is and the target checks it.
                built = self.desk.staging.build(photo.path, caption, photo.sha256)
            except OriginalChanged:
                raise Refused("the file changed after it landed; not copied") from None
            except (TemplateError, BuildError) as error:
                raise Refused(f"its caption cannot be written: {error}") from None
            except OSError as error:
                raise TryAgain(f"the photo could not be read: {error.strerror}") from None
            values, template_label = caption.values, caption.template
            main = built.files[0]
            sidecar = built.files[1] if len(built.files) > 1 else None
            if main.path != photo.path:
                main_path, size, sha256, fingerprint = main.path, main.size, main.sha256, ""
        if spec.get("path_template"):
            try:
                relative = compile_path_template(spec["path_template"]).fill(facts, values)
            except TemplateError as error:
                raise Refused(f"its name cannot be made: {error}") from None
        else:
            relative = f"{photo.day}/{photo.name}"
        folder, _, name = relative.rpartition("/")
        sent = time.time()
        self.store.begin(dest_id, photo.day, photo.name, fresh=job.target_name is None)
        copy = dataclasses.replace(photo, day=folder, name=name, path=main_path, size=size,
                                   sha256=sha256, fingerprint=fingerprint)
        delivered, verified_by = target.send(dataclasses.replace(job, photo=copy),
                                             record_target)
        sidecar_values = (None, None)
        if sidecar is not None:
            self._send_sidecar(dest_id, target, job, copy, delivered, sidecar)
            sidecar_values = (sidecar.size, sidecar.sha256)
        self.store.finish(dest_id, photo.day, photo.name, folder=folder, delivered=delivered,
                          size=size, sha256=sha256, sidecar_size=sidecar_values[0],
                          sidecar_sha256=sidecar_values[1], template=template_label,
                          caption_state=state, sent=sent)
        if spec.get("caption_template") is not None:
            self._drop_unneeded(spec["caption_template"], dest_id, photo, built.key)
        return delivered, verified_by

    def _drop_unneeded(self, template_id, dest_id, photo, key):
        """Removes a staged copy once it is sent, unless another destination that embeds the
        same template still waits for the photo (it takes the same copy). A copy removed under
        a send that had just begun fails that send, which is tried again with a copy built
        anew: a day's photos are never kept twice in the staging folder."""
        specs = {dest["id"]: dest for dest in self.uploader.destinations()}
        for copy in self.uploader.photo_state(photo.day, photo.name)["copies"]:
            other = specs.get(copy["destination"])
            if copy["destination"] != dest_id and copy["state"] in ("waiting", "sending") and \
                    other is not None and other.get("caption_template") == template_id:
                return
        self.desk.staging.remove(key)

    def _send_sidecar(self, dest_id, target, job, copy, delivered, sidecar):
        """The sidecar beside the delivered photo under its stem (numbered too if another file
        holds that name: nothing is ever replaced), its name recorded before it is taken."""
        photo = job.photo
        recorded = self.store.get(dest_id, photo.day, photo.name)
        side = dataclasses.replace(copy, name=sidecar_name(delivered), path=sidecar.path,
                                   size=sidecar.size, sha256=sidecar.sha256, fingerprint="")
        side_job = dataclasses.replace(job, photo=side,
                                       target_name=recorded.sidecar if recorded else None)
        target.send(side_job, lambda chosen: self.store.set_sidecar(dest_id, photo.day,
                                                                    photo.name, chosen))

    def describe_copy(self, spec, dest_id, day, name, copy):
        """Adds to a sent copy's state (Uploader.photo_state) where it went and whether its
        caption has changed since."""
        record = self.store.get(dest_id, day, name)
        if record is None or record.delivered is None:
            return
        copy["name"] = record.path
        if record.template and record.caption_state != self.caption_state(spec, day, name):
            copy["stale"] = True
            copy["text"] += f"; {STALE_TEXT}"

    # What changes elsewhere.
    def marks_changed(self, day, name, marks):
        """The marks listener: picks-only destinations take or drop the photo; a destination
        that embeds a template hears that what it sent may be out of date."""
        told = False
        for dest in self.uploader.destinations():
            try:
                if dest.get("takes", "all") != "all":
                    if takes_marks(dest, marks):
                        told |= self.uploader.queue_photo(dest["id"], day, name)
                    else:
                        told |= self.uploader.unqueue_photo(dest["id"], day, name)
            except KeyError:  # removed meanwhile
                continue
        if not told:
            self.uploader.report_photo(day, name)

    def desk_changed(self):
        """A template or the shortcut table changed: photos sent with a template say again
        whether their caption is still the one they carried."""
        for dest in self.uploader.destinations():
            if dest.get("caption_template") is not None:
                for day, name in self.store.delivered(dest["id"]):
                    self.uploader.report_photo(day, name)

    def send_again(self, dest_id, day, name) -> bool:
        return self.uploader.send_again(dest_id, day, name)
