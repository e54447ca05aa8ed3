"""The studio's SQLite stores (the upload queue, the marks, the desk's templates and deliveries)
open their database one way: one connection shared by the store's threads under the store's own
lock, autocommit, a write-ahead log."""

import sqlite3


def open_database(path, schema, durable=False):
    """A connection to the database at `path` with `schema` (CREATE … IF NOT EXISTS) applied.
    durable: every commit is on the disk before it returns (synchronous=FULL); otherwise a
    commit may be lost to a power cut but never corrupts the database (NORMAL)."""
    db = sqlite3.connect(path, check_same_thread=False, isolation_level=None, timeout=30)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute(f"PRAGMA synchronous={'FULL' if durable else 'NORMAL'}")
    db.executescript(schema)
    return db
