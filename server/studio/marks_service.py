"""Marks (stars, pick or reject, a photo's own caption and headline) inside the studio server:
the store, its routes, and every change pushed to every page.

Routes (<day>/<name> as in the photo's address, /photo/<day>/<name>):
  GET  /api/marks?day=YYYY-MM-DD[&min_rating=N][&flag=pick|reject|none]
                                the day's marked photos: {"day", "marks": [...]}
  GET  /api/marks/<day>/<name>  one photo's marks
  POST /api/marks/<day>/<name>  changes any of {"rating": 0-5, "flag": "pick"|"reject"|"none",
                                "caption": text, "headline": text}; answers with the photo's
                                marks once they are on disk
A photo's marks are {"day", "name", "url", "rating", "flag", "caption", "headline", "seq"}:
"url" is the gallery's address of the photo, and "seq" grows with every change (of two views
of the same photo, the one with the larger seq is the newer). Pushed to the pages as the event
"marks".
"""

import os
import sqlite3
from http import HTTPStatus
from urllib.parse import unquote_to_bytes

from . import http, photo_types
from . import inbox as inbox_names
from .marks import DATABASE_NAME, FLAGS, MAX_RATING, MarkRejected, MarkStore, as_json, \
    parse_change
from .settings import inbox_data_dir

# A change's body: the caption and headline at their limit, even written as JSON escapes.
MAX_BODY_BYTES = 1 << 20
# A longer body is read and thrown away up to this size, so that the page sees why it was
# refused rather than a connection reset.
DRAIN_LIMIT_BYTES = 64 << 20
TOO_LONG = "the caption and the headline are kept up to 64 KB each: shorten them"


def install(studio, data_dir=None):
    """Adds marks to a studio: studio.marks is the MarkStore (None when it cannot be opened:
    the page then says so, and everything else works)."""
    studio.marks = None
    folder = data_dir or inbox_data_dir(studio.inbox.root, "marks")
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)
        studio.marks = MarkStore(os.path.join(folder, DATABASE_NAME),
                                 on_change=lambda *change: _push(studio, *change))
    except (OSError, sqlite3.Error) as error:
        studio.state.set_problem("marks", f"Stars, picks and captions cannot be kept: {error} "
                                 f"({folder}).")
    for method, path, handler in ROUTES:
        studio.http.routes.add(method, path, handler)
    return studio.marks


def _push(studio, day, raw_name, marks, seq):
    value = as_json(day, raw_name, marks, seq)
    studio.state.push("marks", value, key=value["url"])


def _store(request):
    store = getattr(request.studio, "marks", None)
    if store is None:
        raise http.RequestRejected(HTTPStatus.SERVICE_UNAVAILABLE,
                                   "stars, picks and captions are not kept: see the problems")
    return store


def _photo(request):
    """(day, raw name) of the photo a /api/marks/<day>/<name> request is about; it must be a
    photo in that day's folder."""
    rest = request.url.path[len("/api/marks/"):]
    day, _, quoted = rest.partition("/")
    raw_name = unquote_to_bytes(quoted)
    if not inbox_names.DAY_PATTERN.match(day) or not inbox_names.valid_component(raw_name) or \
            not photo_types.is_photo(inbox_names.display_name(raw_name)) or \
            request.studio.inbox.stat_in_day(day, raw_name) is None:
        raise http.RequestRejected(HTTPStatus.NOT_FOUND, "no such photo")
    return day, raw_name


def serve_day(request):
    store = _store(request)
    day = request.query("day", "")
    if not inbox_names.DAY_PATTERN.match(day):
        raise http.RequestRejected(HTTPStatus.BAD_REQUEST, "expected ?day=YYYY-MM-DD")
    min_rating = request.query("min_rating", "0")
    flag = request.query("flag")
    if min_rating not in [str(n) for n in range(MAX_RATING + 1)] or \
            (flag is not None and flag not in FLAGS):
        raise http.RequestRejected(
            HTTPStatus.BAD_REQUEST, f"min_rating is 0 to {MAX_RATING}; flag is pick, reject or none")
    found = [as_json(day, raw_name, marks, seq) for raw_name, marks, seq in store.day_marks(day)
             if marks.rating >= int(min_rating) and flag in (None, marks.flag)]
    request.send_json(HTTPStatus.OK, {"day": day, "marks": found})


def serve_photo(request):
    store = _store(request)
    day, raw_name = _photo(request)
    request.send_json(HTTPStatus.OK, as_json(day, raw_name, *store.get(day, raw_name)))


def change_photo(request):
    store = _store(request)
    day, raw_name = _photo(request)
    length = request.content_length(required=False)
    if length > MAX_BODY_BYTES:
        if length > DRAIN_LIMIT_BYTES:
            raise http.RequestRejected(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, TOO_LONG)
        while length:
            chunk = request.rfile.read(min(length, 1 << 16))
            if not chunk:
                break
            length -= len(chunk)
        return request.fail(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, TOO_LONG)
    body = request.read_json(limit=MAX_BODY_BYTES)
    try:
        change = parse_change(body)
    except MarkRejected as rejected:
        return request.fail(HTTPStatus.BAD_REQUEST, str(rejected))
    marks, seq = store.change(day, raw_name, change)
    return request.send_json(HTTPStatus.OK, as_json(day, raw_name, marks, seq))


# The service's routes: (method, path, handler).
ROUTES = (
    ("GET", "/api/marks", serve_day),
    ("GET", "/api/marks/", serve_photo),
    ("POST", "/api/marks/", change_photo),
)
