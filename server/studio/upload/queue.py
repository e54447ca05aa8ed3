"""The uploader's durable queue: destinations, photos and one row per photo and destination.

SQLite in write-ahead-log mode with synchronous=NORMAL: every commit holds across a crash or a
kill of the studio. Recording a photo's landing hash is committed with synchronous=FULL, which
also makes every earlier commit survive a power cut; a power cut may undo only the last steps of
progress (a name chosen, a copy finished), and the photo is then sent again, never skipped.
"""

import json
import threading
import time
from ..database import open_database
from dataclasses import dataclass

SCHEMA = """
CREATE TABLE IF NOT EXISTS destinations (
    id INTEGER PRIMARY KEY,
    spec TEXT NOT NULL,
    removed INTEGER NOT NULL DEFAULT 0  -- kept: the copies it verified still count
);
CREATE TABLE IF NOT EXISTS photos (
    id INTEGER PRIMARY KEY,
    day TEXT NOT NULL,
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    source_kind TEXT NOT NULL,
    source_name TEXT NOT NULL,
    kind TEXT NOT NULL,
    size INTEGER NOT NULL,
    sha256 TEXT NOT NULL,             -- '' until the landing hash is taken
    landed REAL NOT NULL,
    fingerprint TEXT NOT NULL DEFAULT '',  -- the file's stamp when that hash was taken
    UNIQUE (day, name)
);
CREATE TABLE IF NOT EXISTS jobs (
    photo_id INTEGER NOT NULL REFERENCES photos (id),
    dest_id INTEGER NOT NULL,
    state TEXT NOT NULL,              -- waiting, done, failed
    target_name TEXT,                 -- the name chosen at the destination, set before sending
    attempts INTEGER NOT NULL DEFAULT 0,
    next_try REAL NOT NULL DEFAULT 0,
    reason TEXT NOT NULL DEFAULT '',
    verified_by TEXT NOT NULL DEFAULT '',
    finished REAL,
    PRIMARY KEY (photo_id, dest_id)
);
CREATE INDEX IF NOT EXISTS jobs_by_destination ON jobs (dest_id, state, next_try, photo_id);
"""

WAITING, DONE, FAILED = "waiting", "done", "failed"
# The source of a photo found in the inbox that the studio never saw land (put there by hand, or
# before the uploader kept a queue): every destination's rules on sources take it.
FOUND_IN_INBOX = "inbox"


@dataclass
class Photo:
    id: int
    day: str
    name: str
    path: str
    source_kind: str
    source_name: str
    kind: str
    size: int
    sha256: str
    landed: float
    fingerprint: str = ""  # targets.read_hashes's, when the landing hash was taken


@dataclass
class Job:
    photo: Photo
    dest_id: int
    state: str
    target_name: str | None
    attempts: int
    reason: str
    verified_by: str


class UploadQueue:
    """The queue's database. Thread-safe: one connection, every statement under one lock."""

    def __init__(self, db_path):
        self._lock = threading.Lock()
        self._db = open_database(db_path, SCHEMA)
        columns = {row[1] for row in self._db.execute("PRAGMA table_info(destinations)")}
        if "removed" not in columns:  # a queue made before destinations were kept on removal
            self._db.execute("ALTER TABLE destinations ADD COLUMN removed INTEGER NOT NULL"
                             " DEFAULT 0")
        columns = {row[1] for row in self._db.execute("PRAGMA table_info(photos)")}
        if "fingerprint" not in columns:  # a queue made before stamps were kept
            self._db.execute("ALTER TABLE photos ADD COLUMN fingerprint TEXT NOT NULL DEFAULT ''")

    def close(self):
        with self._lock:
            self._db.close()

    # Destinations

    def destinations(self, removed=False):
        """(id, settings) of the destinations in use, or of the removed ones."""
        with self._lock:
            rows = self._db.execute("SELECT id, spec FROM destinations WHERE removed = ?"
                                    " ORDER BY id", (int(removed),)).fetchall()
        return [(row[0], json.loads(row[1])) for row in rows]

    def add_destination(self, spec):
        with self._lock:
            cursor = self._db.execute("INSERT INTO destinations (spec) VALUES (?)",
                                      (json.dumps(spec),))
            return cursor.lastrowid

    def update_destination(self, dest_id, spec):
        with self._lock:
            self._db.execute("UPDATE destinations SET spec = ? WHERE id = ?",
                             (json.dumps(spec), dest_id))

    def remove_destination(self, dest_id):
        """Drops what still waited for the destination; its verified copies stay on record.
        Returns (day, name) of every photo that had a row for it."""
        with self._lock:
            self._db.execute("BEGIN IMMEDIATE")
            photos = self._db.execute(
                "SELECT p.day, p.name FROM jobs j JOIN photos p ON p.id = j.photo_id"
                " WHERE j.dest_id = ?", (dest_id,)).fetchall()
            self._db.execute("DELETE FROM jobs WHERE dest_id = ? AND state != 'done'",
                             (dest_id,))
            self._db.execute("UPDATE destinations SET removed = 1 WHERE id = ?", (dest_id,))
            self._db.execute("COMMIT")
        return photos

    # Photos

    def add_photo(self, photo, dest_ids):
        """Records a photo and its rows for dest_ids in one transaction; returns its id, or None
        when a photo of that day and name is already known (it is not queued twice)."""
        with self._lock:
            return self._add_photo_locked(photo, dest_ids)

    def _add_photo_locked(self, photo, dest_ids):
        self._db.execute("BEGIN IMMEDIATE")
        try:
            cursor = self._db.execute(
                "INSERT OR IGNORE INTO photos (day, name, path, source_kind, source_name, kind,"
                " size, sha256, landed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (photo.day, photo.name, photo.path, photo.source_kind, photo.source_name,
                 photo.kind, photo.size, photo.sha256, photo.landed))
            if cursor.rowcount == 0:
                self._db.execute("COMMIT")
                return None
            photo_id = cursor.lastrowid
            self._db.executemany(
                "INSERT INTO jobs (photo_id, dest_id, state) VALUES (?, ?, ?)",
                [(photo_id, dest_id, WAITING) for dest_id in dest_ids])
            self._db.execute("COMMIT")
            return photo_id
        except BaseException:
            self._db.execute("ROLLBACK")
            raise

    def queue_existing(self, photos, dest_id, sources):
        """Queues for dest_id each of photos (Photo records of files in the inbox) that has no
        row for it yet, in one transaction: a photo the queue knows is queued when its source is
        among sources, one it does not know is recorded first. Returns (number queued, (id, day,
        name) of the photos recorded now, whose landing hash is yet to be taken)."""
        queued, recorded = 0, []
        with self._lock:
            self._db.execute("BEGIN IMMEDIATE")
            try:
                for photo in photos:
                    row = self._db.execute(
                        "SELECT id, source_kind FROM photos WHERE day = ? AND name = ?",
                        (photo.day, photo.name)).fetchone()
                    if row is None:
                        photo_id = self._db.execute(
                            "INSERT INTO photos (day, name, path, source_kind, source_name, kind,"
                            " size, sha256, landed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            (photo.day, photo.name, photo.path, photo.source_kind,
                             photo.source_name, photo.kind, photo.size, photo.sha256,
                             photo.landed)).lastrowid
                        recorded.append((photo_id, photo.day, photo.name))
                    elif row[1] in sources or row[1] == FOUND_IN_INBOX:
                        photo_id = row[0]
                    else:
                        continue
                    queued += self._db.execute(
                        "INSERT OR IGNORE INTO jobs (photo_id, dest_id, state) VALUES (?, ?, ?)",
                        (photo_id, dest_id, WAITING)).rowcount
                self._db.execute("COMMIT")
            except BaseException:
                self._db.execute("ROLLBACK")
                raise
        return queued, recorded

    def unhashed(self):
        """(id, day, name) of the photos whose landing hash is not taken yet, oldest first."""
        with self._lock:
            return self._db.execute(
                "SELECT id, day, name FROM photos WHERE sha256 = '' ORDER BY id").fetchall()

    def set_hash(self, photo_id, size, sha256, fingerprint=""):
        with self._lock:
            # FULL for this commit only: it also makes every earlier one durable.
            self._db.execute("PRAGMA synchronous=FULL")
            try:
                self._db.execute("UPDATE photos SET size = ?, sha256 = ?, fingerprint = ?"
                                 " WHERE id = ?", (size, sha256, fingerprint, photo_id))
            finally:
                self._db.execute("PRAGMA synchronous=NORMAL")

    def fail_photo(self, photo_id, reason):
        """Every row of the photo that still waits fails with reason."""
        with self._lock:
            self._db.execute(
                "UPDATE jobs SET state = 'failed', reason = ?, finished = ?"
                " WHERE photo_id = ? AND state = 'waiting'", (reason, time.time(), photo_id))

    def photo_id(self, day, name):
        with self._lock:
            row = self._db.execute("SELECT id FROM photos WHERE day = ? AND name = ?",
                                   (day, name)).fetchone()
        return row[0] if row else None

    def photo_and_jobs(self, day, name):
        """(photo id or None, whether its landing hash is taken, its rows as jobs_of_photo)."""
        with self._lock:
            row = self._db.execute("SELECT id, sha256 != '' FROM photos WHERE day = ? AND"
                                   " name = ?", (day, name)).fetchone()
            if row is None:
                return None, False, []
            jobs = self._db.execute(
                "SELECT dest_id, state, target_name, reason, verified_by FROM jobs"
                " WHERE photo_id = ? ORDER BY dest_id", (row[0],)).fetchall()
        return row[0], bool(row[1]), jobs

    def jobs_of_photo(self, photo_id):
        with self._lock:
            return self._db.execute(
                "SELECT dest_id, state, target_name, reason, verified_by FROM jobs"
                " WHERE photo_id = ? ORDER BY dest_id", (photo_id,)).fetchall()

    def photo_rows(self):
        """(photo id, day, name, whether its landing hash is taken) of every photo, oldest
        first."""
        with self._lock:
            return self._db.execute("SELECT id, day, name, sha256 != '' FROM photos"
                                    " ORDER BY id").fetchall()

    def all_jobs(self):
        """(photo id, dest id, state, target name, reason, verified_by) of every row."""
        with self._lock:
            return self._db.execute(
                "SELECT photo_id, dest_id, state, target_name, reason, verified_by FROM jobs"
            ).fetchall()

    def source_photos(self, source_kind, source_name, since, until=None):
        """Per photo of that source landed at or after since (and before until, when given):
        (photo id, number of verified copies)."""
        with self._lock:
            return self._db.execute(
                "SELECT p.id, COUNT(CASE WHEN j.state = 'done' THEN 1 END) FROM photos p"
                " LEFT JOIN jobs j ON j.photo_id = p.id"
                " WHERE p.source_kind = ? AND p.source_name = ? AND p.landed >= ?"
                " AND p.landed < ? GROUP BY p.id",
                (source_kind, source_name, since,
                 float("inf") if until is None else until)).fetchall()

    def count_source_photos(self, source_kind, source_name, start, end):
        """How many photos of that source landed at or after start and before end."""
        with self._lock:
            return self._db.execute(
                "SELECT COUNT(*) FROM photos WHERE source_kind = ? AND source_name = ?"
                " AND landed >= ? AND landed < ?",
                (source_kind, source_name, start, end)).fetchone()[0]

    # Rows

    def next_job(self, dest_id, busy, now=None):
        """The oldest waiting row of dest_id that is due and not among busy photo ids."""
        now = time.time() if now is None else now
        excluded = ",".join(str(int(photo_id)) for photo_id in busy) or "-1"
        with self._lock:
            row = self._db.execute(
                "SELECT p.id, p.day, p.name, p.path, p.source_kind, p.source_name, p.kind,"
                " p.size, p.sha256, p.landed, p.fingerprint, j.state, j.target_name,"
                " j.attempts, j.reason, j.verified_by FROM jobs j JOIN photos p"
                " ON p.id = j.photo_id"
                f" WHERE j.dest_id = ? AND j.state = 'waiting' AND j.next_try <= ?"
                " AND p.sha256 != ''"
                f" AND j.photo_id NOT IN ({excluded})"
                " ORDER BY j.next_try, j.photo_id LIMIT 1", (dest_id, now)).fetchone()
        if row is None:
            return None
        return Job(Photo(*row[:11]), dest_id, *row[11:])

    def next_due_time(self, dest_id):
        with self._lock:
            row = self._db.execute(
                "SELECT MIN(j.next_try) FROM jobs j JOIN photos p ON p.id = j.photo_id"
                " WHERE j.dest_id = ? AND j.state = 'waiting' AND p.sha256 != ''",
                (dest_id,)).fetchone()
        return row[0]

    def counts(self, dest_id):
        """{state: number of rows} of one destination."""
        with self._lock:
            rows = self._db.execute(
                "SELECT state, COUNT(*) FROM jobs WHERE dest_id = ? GROUP BY state",
                (dest_id,)).fetchall()
        return dict(rows)

    def set_target(self, photo_id, dest_id, target_name):
        with self._lock:
            self._db.execute("UPDATE jobs SET target_name = ? WHERE photo_id = ? AND dest_id = ?",
                             (target_name, photo_id, dest_id))

    def finish(self, photo_id, dest_id, verified_by):
        with self._lock:
            self._db.execute(
                "UPDATE jobs SET state = 'done', reason = '', verified_by = ?, finished = ?"
                " WHERE photo_id = ? AND dest_id = ?",
                (verified_by, time.time(), photo_id, dest_id))

    def postpone(self, photo_id, dest_id, reason, next_try):
        with self._lock:
            self._db.execute(
                "UPDATE jobs SET reason = ?, attempts = attempts + 1, next_try = ?"
                " WHERE photo_id = ? AND dest_id = ?", (reason, next_try, photo_id, dest_id))

    def fail(self, photo_id, dest_id, reason):
        with self._lock:
            self._db.execute(
                "UPDATE jobs SET state = 'failed', reason = ?, attempts = attempts + 1,"
                " finished = ? WHERE photo_id = ? AND dest_id = ?",
                (reason, time.time(), photo_id, dest_id))

    def retry_now(self, dest_id):
        """Makes every waiting row of dest_id due at once (after a resume, an edit, or once the
        destination can take photos again); what held them up is forgotten."""
        with self._lock:
            self._db.execute("UPDATE jobs SET next_try = 0, reason = '' WHERE dest_id = ?"
                             " AND state = 'waiting'", (dest_id,))

    def waiting_photos(self, dest_id):
        """(day, name) of every photo waiting for dest_id, oldest first."""
        with self._lock:
            return self._db.execute(
                "SELECT p.day, p.name FROM jobs j JOIN photos p ON p.id = j.photo_id"
                " WHERE j.dest_id = ? AND j.state = 'waiting' ORDER BY p.id",
                (dest_id,)).fetchall()

    # Rows added, dropped and sent again one photo at a time (the picture desk's picks)

    def add_job(self, day, name, dest_id, kinds, sources):
        """Queues the known photo day/name for dest_id when its kind is among kinds and its
        source among sources (or found in the inbox) and it has no row there yet; returns its
        id when a row was added, else None."""
        with self._lock:
            row = self._db.execute(
                "SELECT id, kind, source_kind FROM photos WHERE day = ? AND name = ?",
                (day, name)).fetchone()
            if row is None or row[1] not in kinds or \
                    (row[2] not in sources and row[2] != FOUND_IN_INBOX):
                return None
            added = self._db.execute(
                "INSERT OR IGNORE INTO jobs (photo_id, dest_id, state) VALUES (?, ?, ?)",
                (row[0], dest_id, WAITING)).rowcount
        return row[0] if added else None

    def drop_unsent(self, photo_id, dest_id):
        """Removes the photo's row for dest_id unless its copy is done; True when removed."""
        with self._lock:
            return self._db.execute(
                "DELETE FROM jobs WHERE photo_id = ? AND dest_id = ? AND state != 'done'",
                (photo_id, dest_id)).rowcount > 0

    def send_again(self, photo_id, dest_id):
        """Puts a finished (or failed) row back in the queue under no name yet: the new copy
        takes a free name beside the old one. True when there was such a row."""
        with self._lock:
            return self._db.execute(
                "UPDATE jobs SET state = 'waiting', target_name = NULL, next_try = 0,"
                " reason = '', verified_by = '', finished = NULL"
                " WHERE photo_id = ? AND dest_id = ? AND state != 'waiting'",
                (photo_id, dest_id)).rowcount > 0

    def day_rows(self, dest_id, day):
        """Every row of dest_id for photos of one day, as dicts: the photo's name, size,
        landing hash and time, and the row's state, name there, attempts, reason, check and
        when it finished."""
        with self._lock:
            rows = self._db.execute(
                "SELECT p.name, p.size, p.sha256, p.landed, j.state, j.target_name,"
                " j.attempts, j.reason, j.verified_by, j.finished FROM jobs j JOIN photos p"
                " ON p.id = j.photo_id WHERE j.dest_id = ? AND p.day = ? ORDER BY p.id",
                (dest_id, day)).fetchall()
        keys = ("name", "size", "sha256", "landed", "state", "target_name", "attempts",
                "reason", "verified_by", "finished")
        return [dict(zip(keys, row)) for row in rows]

    def clear_targets(self, dest_id):
        """Forgets the names chosen for waiting rows (the destination now points elsewhere)."""
        with self._lock:
            self._db.execute(
                "UPDATE jobs SET target_name = NULL WHERE dest_id = ? AND state = 'waiting'",
                (dest_id,))
