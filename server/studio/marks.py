"""What the photographer marks on each photo: a rating of 0 to 5 stars, a flag (pick, reject or
none) and a caption and headline written for that photo alone (they take the place of a
template's for it). Kept per (day, name) of the inbox in SQLite.

The database is in write-ahead-log mode with synchronous=FULL: a mark is on disk before the
page is told it was taken, and holds across a crash of the studio or of the machine. Marks are
set by hand, a few a second at most, so the sync each costs is not felt.

A name is kept as the bytes of the file's name, so that one that is not UTF-8 is marked like
any other; listeners and queries give it as os.fsdecode gives a path's name (the uploader's
names).
"""

import logging
import os
import threading
import time
from dataclasses import asdict, dataclass

from . import inbox as inbox_names
from .database import open_database

LOG = logging.getLogger(__name__)

DATABASE_NAME = "marks.sqlite3"
FLAGS = ("none", "pick", "reject")
MAX_RATING = 5
# A caption or headline is kept up to this many bytes of UTF-8.
MAX_TEXT_BYTES = 64 << 10
TEXT_FIELDS = ("caption", "headline")

SCHEMA = """
CREATE TABLE IF NOT EXISTS marks (
    day TEXT NOT NULL,
    name BLOB NOT NULL,               -- the file's name as the file system holds it
    rating INTEGER NOT NULL DEFAULT 0,
    flag TEXT NOT NULL DEFAULT 'none',
    caption TEXT NOT NULL DEFAULT '',  -- '' where none was written: the template's applies
    headline TEXT NOT NULL DEFAULT '',
    seq INTEGER NOT NULL,             -- grows with every change, across restarts
    changed REAL NOT NULL,            -- when the marks last changed, seconds since the epoch
    PRIMARY KEY (day, name)
);
"""


@dataclass(frozen=True)
class Marks:
    """One photo's marks; a photo never marked has these defaults."""
    rating: int = 0
    flag: str = "none"
    caption: str = ""
    headline: str = ""


class MarkRejected(ValueError):
    """A change that is not taken; its message says why, for the photographer."""


def parse_change(body):
    """The fields of a change from the page ({"rating": 0-5, "flag": "pick"|"reject"|"none",
    "caption": text, "headline": text}, any of them); raises MarkRejected."""
    if not isinstance(body, dict) or not body:
        raise MarkRejected('expected any of {"rating": 0-5, "flag": "pick"|"reject"|"none", '
                           '"caption": "...", "headline": "..."}')
    unknown = sorted(set(body) - {"rating", "flag", *TEXT_FIELDS})
    if unknown:
        raise MarkRejected(f"unknown mark: {unknown[0]!r} (a photo has a rating, a flag, a "
                           "caption and a headline)")
    change = {}
    if "rating" in body:
        rating = body["rating"]
        if type(rating) is not int or not 0 <= rating <= MAX_RATING:
            raise MarkRejected(f"the rating is a whole number of stars from 0 to {MAX_RATING}")
        change["rating"] = rating
    if "flag" in body:
        if body["flag"] not in FLAGS:
            raise MarkRejected('the flag is "pick", "reject" or "none"')
        change["flag"] = body["flag"]
    for field in TEXT_FIELDS:
        if field in body:
            change[field] = _checked_text(field, body[field])
    return change


def _checked_text(field, text):
    if not isinstance(text, str):
        raise MarkRejected(f"the {field} is text")
    if "\x00" in text:
        raise MarkRejected(f"the {field} holds a NUL character, which no caption can carry; "
                           "remove it")
    try:
        size = len(text.encode("utf-8"))
    except UnicodeEncodeError as error:
        raise MarkRejected(f"the {field} is not valid Unicode text (a lone surrogate at "
                           f"character {error.start + 1})") from None
    if size > MAX_TEXT_BYTES:
        raise MarkRejected(f"the {field} is {size:,} bytes long; at most {MAX_TEXT_BYTES:,} "
                           "bytes (64 KB) are kept: shorten it")
    return text


class MarkStore:
    """The marks database. Thread-safe: one connection, every statement under one lock, and
    listeners told under it too, so each hears the changes in the order they were made."""

    def __init__(self, db_path, on_change=None):
        """on_change(day, raw name, marks, seq), if given, hears of every change before the
        listeners do (the studio tells its pages)."""
        self._lock = threading.RLock()
        self._listeners = []
        self._on_change = on_change
        self._db = open_database(db_path, SCHEMA, durable=True)
        self._seq = self._db.execute("SELECT coalesce(max(seq), 0) FROM marks").fetchone()[0]

    def stop(self):
        """The studio stops its services: the store is closed."""
        self.close()

    def close(self):
        with self._lock:
            self._db.close()

    def add_marks_listener(self, fn):
        """fn(day, name, marks) is called after each change of a photo's marks is committed,
        on the thread that made it, in the order of the changes. It must return quickly; one
        that raises is logged and the others still run."""
        with self._lock:
            self._listeners.append(fn)

    def get(self, day, raw_name):
        """The marks of one photo (the defaults when it has none) and their seq (0 then)."""
        with self._lock:
            row = self._db.execute(
                "SELECT rating, flag, caption, headline, seq FROM marks WHERE day = ? AND"
                " name = ?", (day, _raw(raw_name))).fetchone()
        if row is None:
            return Marks(), 0
        return Marks(*row[:4]), row[4]

    def change(self, day, raw_name, change):
        """Applies a parsed change (parse_change) to one photo; returns (marks, seq) once the
        change is committed. A change that changes nothing is not written and tells nobody."""
        raw_name = _raw(raw_name)
        with self._lock:
            before, seq = self.get(day, raw_name)
            after = Marks(**dict(asdict(before), **change))
            if after == before:
                return after, seq
            self._seq += 1
            self._db.execute(
                "INSERT INTO marks (day, name, rating, flag, caption, headline, seq, changed)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (day, name) DO UPDATE SET"
                " rating = excluded.rating, flag = excluded.flag, caption = excluded.caption,"
                " headline = excluded.headline, seq = excluded.seq, changed = excluded.changed",
                (day, raw_name, after.rating, after.flag, after.caption, after.headline,
                 self._seq, time.time()))
            if self._on_change is not None:
                self._on_change(day, raw_name, after, self._seq)
            name = os.fsdecode(raw_name)
            for listener in self._listeners:
                try:
                    listener(day, name, after)
                except Exception:  # noqa: BLE001 - one listener's fault must not stop the others
                    LOG.exception("a marks listener failed")
            return after, self._seq

    def day_marks(self, day):
        """[(raw name, marks, seq)] of the day's photos that were ever marked."""
        with self._lock:
            rows = self._db.execute(
                "SELECT name, rating, flag, caption, headline, seq FROM marks WHERE day = ?"
                " ORDER BY name", (day,)).fetchall()
        return [(bytes(row[0]), Marks(*row[1:5]), row[5]) for row in rows]

    def photos(self, day, *, min_rating=0, flag=None):
        """The names of the day's photos with at least min_rating stars and, when flag is
        given, that flag (flag="pick": the picks), in name order. Only photos that were ever
        marked are listed: ask for at least 1 star or for a flag."""
        if flag is not None and flag not in FLAGS:
            raise ValueError(f"no such flag: {flag!r}")
        query = "SELECT name FROM marks WHERE day = ? AND rating >= ?"
        arguments = [day, min_rating]
        if flag is not None:
            query += " AND flag = ?"
            arguments.append(flag)
        with self._lock:
            rows = self._db.execute(query + " ORDER BY name", arguments).fetchall()
        return [os.fsdecode(bytes(row[0])) for row in rows]


def _raw(name):
    return name if isinstance(name, bytes) else os.fsencode(name)


def as_json(day, raw_name, marks, seq):
    """A photo's marks as the page reads them: its address (the gallery's "url" of the photo),
    its shown name, the marks and their seq."""
    return dict(asdict(marks), day=day, name=inbox_names.display_name(raw_name),
                url=inbox_names.photo_url("photo", day, raw_name), seq=seq)
