"""The delivery report of one destination and one day, and the desk's delivery routes.

Routes (install() adds them):
  GET  /api/desk/report?destination=<id>&day=YYYY-MM-DD[&format=json|csv]
                                   each photo the destination took that day: its name in the
                                   inbox and as delivered, size and SHA-256 of what was sent,
                                   the template, when it landed, was sent and verified, the
                                   check made, attempts and state; failed and waiting first
  POST /api/desk/send-again        {"destination": <id>, "day": ..., "name": ...}: the photo's
                                   copy is sent again beside the one sent before

A CSV cell that a spreadsheet would read as a formula (starting with =, +, -, @, a tab or a
carriage return) is written with a ' before it: names come from cameras and the page.
"""

from __future__ import annotations

import csv
import datetime
import io
import json
import re
from http import HTTPStatus

from .. import http
from .. import inbox as inbox_names
from .delivery import Delivery

COLUMNS = ("inbox_name", "delivered_name", "size", "sha256", "template", "landed", "sent",
           "verified", "check", "attempts", "state", "reason")
ORDER = {"failed": 0, "waiting": 1, "done": 2}
FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


def check_text(verified_by: str) -> str:
    """The check a copy passed, in words."""
    if verified_by == "sha256":
        return "read back and hashed (SHA-256)"
    match = re.fullmatch(r"size and (\w+)", verified_by or "")
    if match:
        return f"rclone's size and {match.group(1)} check"
    if verified_by == "size only":
        return "size only"
    return ""


def _when(seconds):
    if not seconds:
        return ""
    return datetime.datetime.fromtimestamp(seconds).astimezone().isoformat(timespec="seconds")


def report_rows(delivery: Delivery, dest_id: int, day: str) -> list[dict]:
    """The report's rows, failed first, then waiting, then sent, each in landing order.
    KeyError when there is no such destination."""
    rows = delivery.uploader.day_rows(dest_id, day)
    records = delivery.store.day(dest_id, day)
    report = []
    for row in rows:
        record = records.get(row["name"])
        sent = record is not None and record.delivered is not None and row["state"] == "done"
        if sent:
            delivered, size, sha256 = record.path, record.size, record.sha256
        elif row["state"] == "done":  # sent as it landed, under its day and name
            delivered, size, sha256 = f"{day}/{row['target_name']}", row["size"], row["sha256"]
        else:
            delivered, size, sha256 = "", None, ""
        report.append({
            "inbox_name": row["name"], "delivered_name": delivered, "size": size,
            "sha256": sha256, "template": record.template if sent else "",
            "landed": _when(row["landed"]), "sent": _when(record.sent) if sent else "",
            "verified": _when(row["finished"]) if row["state"] == "done" else "",
            "check": check_text(row["verified_by"]) if row["state"] == "done" else "",
            "attempts": row["attempts"] + (1 if row["state"] == "done" else 0),
            "state": {"done": "sent"}.get(row["state"], row["state"]), "reason": row["reason"],
            "_order": ORDER.get(row["state"], 1)})
    report.sort(key=lambda item: item.pop("_order"))
    return report


def safe_cell(value) -> str:
    text = "" if value is None else str(value)
    return "'" + text if text.startswith(FORMULA_START) else text


def as_csv(rows: list[dict]) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\r\n")
    writer.writerow(COLUMNS)
    for row in rows:
        writer.writerow([safe_cell(row[column]) for column in COLUMNS])
    return out.getvalue()


# Routes.
def _delivery(request) -> Delivery:
    delivery = getattr(request.studio, "delivery", None)
    if delivery is None:
        raise http.RequestRejected(HTTPStatus.SERVICE_UNAVAILABLE,
                                   "the picture desk or the uploader is not running")
    return delivery


def _destination_id(value):
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    if isinstance(value, str) and value.isdigit() and len(value) <= 12:
        return int(value)
    raise http.RequestRejected(HTTPStatus.BAD_REQUEST, "destination: expected its id")


def _day(value):
    if not isinstance(value, str) or not inbox_names.DAY_PATTERN.match(value):
        raise http.RequestRejected(HTTPStatus.BAD_REQUEST, "day: expected YYYY-MM-DD")
    return value


def serve_report(request):
    delivery = _delivery(request)
    dest_id = _destination_id(request.query("destination", ""))
    day = _day(request.query("day", ""))
    form = request.query("format", "json")
    if form not in ("json", "csv"):
        raise http.RequestRejected(HTTPStatus.BAD_REQUEST, "format: json or csv")
    try:
        label = delivery.uploader.destination(dest_id)["label"]
        rows = report_rows(delivery, dest_id, day)
    except KeyError:
        raise http.RequestRejected(HTTPStatus.NOT_FOUND, "no such destination") from None
    # The file's name is ours alone: the label is outside input and stays out of headers.
    filename = f"delivery-{dest_id}-{day}.{form}"
    headers = {"Content-Disposition": f'attachment; filename="{filename}"'}
    if form == "csv":
        return request.send_body(HTTPStatus.OK, as_csv(rows).encode("utf-8"),
                                 "text/csv; charset=utf-8", headers)
    if request.query("download") is None:
        headers = None
    return request.send_body(
        HTTPStatus.OK, json.dumps({"destination": dest_id, "label": label, "day": day,
                                        "photos": rows}, ensure_ascii=True).encode("ascii"),
        "application/json", headers)


def send_again(request):
    delivery = _delivery(request)
    body = request.read_json()
    if not isinstance(body, dict) or not isinstance(body.get("name"), str):
        raise http.RequestRejected(HTTPStatus.BAD_REQUEST,
                                   'expected {"destination": id, "day": ..., "name": ...}')
    dest_id = _destination_id(body.get("destination"))
    day = _day(body.get("day"))
    try:
        again = delivery.send_again(dest_id, day, body["name"])
    except KeyError:
        raise http.RequestRejected(HTTPStatus.NOT_FOUND, "no such destination or photo") \
            from None
    if not again:
        return request.fail(HTTPStatus.CONFLICT, "it is waiting to be sent already")
    return request.send_json(HTTPStatus.OK, delivery.uploader.photo_state(day, body["name"]))


_ROUTES = (("GET", "/api/desk/report", serve_report),
           ("POST", "/api/desk/send-again", send_again))


def install(studio, data_dir=None):
    """Puts the desk into the uploader (studio.delivery): destinations' captions, names and
    picks, the marks listener, the report's routes. Needs the uploader and the desk running;
    does nothing otherwise."""
    studio.delivery = None
    uploads, desk = getattr(studio, "uploads", None), getattr(studio, "desk", None)
    if uploads is None or desk is None:
        return None
    delivery = Delivery(studio, desk, uploads.uploader, data_dir or desk.data_dir)
    studio.delivery = delivery
    uploads.uploader.set_delivery(delivery)
    desk.listeners.append(delivery.desk_changed)
    if getattr(studio, "marks", None) is not None:
        studio.marks.add_marks_listener(delivery.marks_changed)
    for method, path, handler in _ROUTES:
        studio.http.routes.add(method, path, handler)
    return delivery
