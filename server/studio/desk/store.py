"""The desk's durable settings: caption templates (several, by name, one active) and the
photographer's shortcut table.

SQLite in write-ahead-log mode, as the uploader keeps its destinations: a change is committed
before it is answered and survives a crash or a kill of the studio. What goes in is checked by
the caller (DeskService); the store only keeps it. Thread-safe: one connection, every statement
under one lock.
"""

from __future__ import annotations

import json
import sqlite3
import threading
import time
from ..database import open_database

SCHEMA = """
CREATE TABLE IF NOT EXISTS templates (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    fields TEXT NOT NULL,             -- JSON: field key -> template text
    version INTEGER NOT NULL DEFAULT 1,
    changed REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,             -- 'active' (a template id), 'shortcuts' (JSON)
    value TEXT NOT NULL
);
"""


class NameTaken(ValueError):
    pass


class DeskStore:
    def __init__(self, db_path: str):
        self._lock = threading.Lock()
        self._db = open_database(db_path, SCHEMA)

    def close(self):
        with self._lock:
            self._db.close()

    def templates(self) -> list[dict]:
        with self._lock:
            rows = self._db.execute("SELECT id, name, fields, version, changed FROM templates"
                                    " ORDER BY name COLLATE NOCASE, id").fetchall()
        return [_template(row) for row in rows]

    def template(self, template_id: int) -> dict:
        """Raises KeyError when there is none."""
        with self._lock:
            row = self._db.execute("SELECT id, name, fields, version, changed FROM templates"
                                   " WHERE id = ?", (template_id,)).fetchone()
        if row is None:
            raise KeyError(template_id)
        return _template(row)

    def add_template(self, name: str, fields: dict) -> int:
        try:
            with self._lock:
                cursor = self._db.execute(
                    "INSERT INTO templates (name, fields, changed) VALUES (?, ?, ?)",
                    (name, json.dumps(fields), time.time()))
                return cursor.lastrowid
        except sqlite3.IntegrityError:
            raise NameTaken(f"a template named “{name}” exists already") from None

    def update_template(self, template_id: int, name: str, fields: dict) -> None:
        """Raises KeyError when there is none; a change of fields is a new version."""
        try:
            with self._lock:
                cursor = self._db.execute(
                    "UPDATE templates SET name = ?, version = version +"
                    " (CASE WHEN fields = ? THEN 0 ELSE 1 END), fields = ?, changed = ?"
                    " WHERE id = ?",
                    (name, json.dumps(fields), json.dumps(fields), time.time(), template_id))
        except sqlite3.IntegrityError:
            raise NameTaken(f"a template named “{name}” exists already") from None
        if cursor.rowcount == 0:
            raise KeyError(template_id)

    def remove_template(self, template_id: int) -> None:
        with self._lock:
            self._db.execute("BEGIN IMMEDIATE")
            cursor = self._db.execute("DELETE FROM templates WHERE id = ?", (template_id,))
            self._db.execute("DELETE FROM settings WHERE key = 'active' AND value = ?",
                             (str(template_id),))
            self._db.execute("COMMIT")
        if cursor.rowcount == 0:
            raise KeyError(template_id)

    def active(self) -> int | None:
        value = self._setting("active")
        return int(value) if value is not None else None

    def set_active(self, template_id: int | None) -> None:
        with self._lock:
            if template_id is None:
                self._db.execute("DELETE FROM settings WHERE key = 'active'")
                return
            self._db.execute("BEGIN IMMEDIATE")
            found = self._db.execute("SELECT 1 FROM templates WHERE id = ?",
                                     (template_id,)).fetchone()
            if found:
                self._db.execute("INSERT OR REPLACE INTO settings VALUES ('active', ?)",
                                 (str(template_id),))
            self._db.execute("COMMIT")
        if not found:
            raise KeyError(template_id)

    def shortcuts(self) -> dict:
        value = self._setting("shortcuts")
        return json.loads(value) if value is not None else {}

    def set_shortcuts(self, table: dict) -> None:
        with self._lock:
            self._db.execute("INSERT OR REPLACE INTO settings VALUES ('shortcuts', ?)",
                             (json.dumps(table),))

    def _setting(self, key):
        with self._lock:
            row = self._db.execute("SELECT value FROM settings WHERE key = ?",
                                   (key,)).fetchone()
        return row[0] if row is not None else None


def _template(row):
    return {"id": row[0], "name": row[1], "fields": json.loads(row[2]), "version": row[3],
            "changed": row[4]}
