"""The picture desk inside the studio server: caption templates and the shortcut table kept
durably, and what the page asks of them.

Routes (install() adds them):
  GET  /api/desk                   the fields, the variables, the templates, the active one,
                                   the shortcut table
  POST /api/desk/templates         add one: {"name": ..., "fields": {"headline": "...", ...}}
  POST /api/desk/templates/<id>    {"changes": {"name": ..., "fields": {...}}} or
                                   {"action": "activate" | "deactivate" | "remove"}
  POST /api/desk/shortcuts         {"shortcuts": {"jd": "Jane Doe / Korvane Agency", ...}}
  POST /api/desk/preview           {"day": ..., "name": ..., and "template": <id> or
                                   {"fields": {...}} (unsaved, for a live preview), "overrides":
                                   {"caption", "headline", "rating", "flag"}, "path_template"}:
                                   the photo's caption as it would be written, and its path;
                                   {"error": ...} when the template cannot be filled
Pushed to the page as the event "desk": the same as GET /api/desk, after every change.
"""

from __future__ import annotations

import logging
import os
import sqlite3
import threading
from http import HTTPStatus

from .. import http, inbox as inbox_names
from ..settings import inbox_data_dir
from . import fields as caption_fields
from .embed import Staging
from .exiv2 import read_facts
from .paths import PATH_VARIABLES, compile_path_template
from .store import DeskStore
from .template import CAPTION_VARIABLES, CaptionTemplate, TemplateError, check_shortcuts, \
    check_text

LOG = logging.getLogger(__name__)
DATABASE_NAME = "desk.sqlite3"
STAGING_FOLDER = "staging"
MAX_BODY_BYTES = 4 << 20  # a template of 18 fields of 64 KB each, in JSON's escapes
MAX_NAME_BYTES = 200


def data_dir_for(inbox_root, environ=os.environ):
    """The desk's folder: one per inbox in the XDG data folder."""
    return inbox_data_dir(inbox_root, "desk", environ)


class DeskService:
    """The desk's templates and staging area. Made and stopped by the main thread; its routes
    run on request threads. _lock makes each check-and-save one step, so a template is never
    saved against a shortcut table that changed under it."""

    def __init__(self, studio, data_dir=None):
        self.studio = studio
        data_dir = data_dir or data_dir_for(studio.inbox.root)
        os.makedirs(data_dir, mode=0o700, exist_ok=True)
        self.data_dir = data_dir
        self.store = DeskStore(os.path.join(data_dir, DATABASE_NAME))
        self.staging = Staging(os.path.join(data_dir, STAGING_FOLDER))
        self._lock = threading.Lock()
        self.listeners = []  # fn() after every change of the templates or shortcuts

    def stop(self):
        self.store.close()

    def overview(self) -> dict:
        return {"fields": caption_fields.describe(), "variables": list(CAPTION_VARIABLES),
                "path_variables": list(PATH_VARIABLES), "templates": self.store.templates(),
                "active": self.store.active(), "shortcuts": self.store.shortcuts()}

    # Templates.
    def add_template(self, body) -> dict:
        name, fields = _template_body(body, {})
        with self._lock:
            CaptionTemplate(fields, self.store.shortcuts())
            template_id = self.store.add_template(name, fields)
        self._changed()
        return self.store.template(template_id)

    def update_template(self, template_id, changes) -> dict:
        with self._lock:
            current = self.store.template(template_id)
            name, fields = _template_body(changes, current)
            CaptionTemplate(fields, self.store.shortcuts())
            self.store.update_template(template_id, name, fields)
        self._changed()
        return self.store.template(template_id)

    def remove_template(self, template_id) -> None:
        self.store.remove_template(template_id)
        self._changed()

    def activate(self, template_id) -> None:
        self.store.set_active(template_id)
        self._changed()

    def set_shortcuts(self, table) -> dict:
        table = check_shortcuts(table)
        with self._lock:
            for template in self.store.templates():
                try:
                    CaptionTemplate(template["fields"], table)
                except TemplateError as error:
                    raise TemplateError(f"template “{template['name']}”, {error}") from None
            self.store.set_shortcuts(table)
        self._changed()
        return table

    def caption_template(self, template_id) -> CaptionTemplate:
        """The saved template, ready to fill. Raises KeyError when there is none."""
        template = self.store.template(template_id)
        return CaptionTemplate(template["fields"], self.store.shortcuts(), template["name"],
                               template["version"])

    # One photo.
    def preview(self, body) -> dict:
        if not isinstance(body, dict):
            raise TemplateError("expected a JSON object")
        template = body.get("template")
        if isinstance(template, dict):
            caption_template = CaptionTemplate(template.get("fields") or {},
                                               self.store.shortcuts())
        elif isinstance(template, int) and not isinstance(template, bool):
            caption_template = self.caption_template(template)
        elif template is None:
            caption_template = None
        else:
            raise TemplateError("template: expected a template's id or {\"fields\": {...}}")
        path_template = body.get("path_template")
        path_template = compile_path_template(path_template) if path_template else None
        facts = self.facts(body.get("day"), body.get("name"))
        answer = {"day": facts.day, "name": facts.name}
        values = {}
        if caption_template is not None:
            overrides = body.get("overrides") or {}
            if not isinstance(overrides, dict):
                raise TemplateError("overrides: expected {\"caption\": ..., \"rating\": ...}")
            caption = caption_template.fill(facts, overrides)
            values = caption.values
            answer.update(values={key: list(value) if isinstance(value, tuple) else value
                                  for key, value in values.items()},
                          iim={key: list(value) if isinstance(value, tuple) else value
                               for key, value in caption.iim.items()},
                          cut=list(caption.cut), rating=caption.rating)
        if path_template is not None:
            answer["path"] = path_template.fill(facts, values)
        return answer

    def facts(self, day, name):
        """The facts of a photo of the inbox, read through a descriptor so that no link leads
        elsewhere. Raises KeyError when there is no such photo."""
        if not isinstance(day, str) or not isinstance(name, str) or \
                not inbox_names.DAY_PATTERN.match(day):
            raise KeyError(name)
        raw_name = os.fsencode(name)
        inbox = self.studio.inbox
        try:
            file, info = inbox.open_photo(day, raw_name)
        except (OSError, ValueError):
            raise KeyError(name) from None
        with file:
            names = [raw for raw, _ in inbox.scan_day(day)]
            sequence = names.index(raw_name) + 1 if raw_name in names else len(names) + 1
            entry = self.studio.state.photo_entry(day, raw_name) or {}
            return read_facts(f"/proc/self/fd/{file.fileno()}", day, name,
                              entry.get("source", ""), entry.get("camera", ""), info.st_mtime,
                              sequence)

    def _changed(self):
        self.studio.state.push("desk", self.overview(), key="desk")
        for listener in self.listeners:
            try:
                listener()
            except Exception:  # noqa: BLE001 (a listener's fault must not fail the change)
                LOG.exception("a desk listener failed")


def _template_body(body, current):
    if not isinstance(body, dict):
        raise TemplateError("expected {\"name\": ..., \"fields\": {...}}")
    name = body.get("name", current.get("name"))
    if not isinstance(name, str) or not name.strip():
        raise TemplateError("Template name: expected a name")
    check_text("Template name", name, MAX_NAME_BYTES)
    if "\n" in name or "\r" in name:
        raise TemplateError("Template name: one line")
    fields = body.get("fields", current.get("fields", {}))
    if not isinstance(fields, dict):
        raise TemplateError("fields: expected {\"headline\": \"...\", ...}")
    return name.strip(), fields


# Routes.
def _service(request) -> DeskService:
    service = getattr(request.studio, "desk", None)
    if service is None:
        raise http.RequestRejected(HTTPStatus.SERVICE_UNAVAILABLE, "the desk is not running")
    return service


def _answer(request, status, work):
    try:
        return request.send_json(status, work())
    except TemplateError as error:
        return request.fail(HTTPStatus.BAD_REQUEST, str(error))
    except KeyError:
        return request.fail(HTTPStatus.NOT_FOUND, "no such template or photo")


def serve_desk(request):
    service = _service(request)
    request.send_json(HTTPStatus.OK, service.overview())


def add_template(request):
    service = _service(request)
    body = request.read_json(MAX_BODY_BYTES)
    return _answer(request, HTTPStatus.CREATED, lambda: service.add_template(body))


def change_template(request):
    service = _service(request)
    text = request.url.path[len("/api/desk/templates/"):]
    if not text.isdigit() or len(text) > 12:
        raise http.RequestRejected(HTTPStatus.NOT_FOUND, "no such template")
    template_id = int(text)
    body = request.read_json(MAX_BODY_BYTES)
    if not isinstance(body, dict):
        raise http.RequestRejected(HTTPStatus.BAD_REQUEST, "expected a JSON object")
    action = body.get("action")

    def work():
        if action == "activate":
            service.activate(template_id)
        elif action == "deactivate":
            service.store.template(template_id)
            service.activate(None)
        elif action == "remove":
            service.remove_template(template_id)
            return {"id": template_id, "removed": True}
        elif action is None and isinstance(body.get("changes"), dict):
            return service.update_template(template_id, body["changes"])
        else:
            raise TemplateError('expected {"action": "activate"|"deactivate"|"remove"} or '
                                '{"changes": {...}}')
        return service.overview()

    return _answer(request, HTTPStatus.OK, work)


def set_shortcuts(request):
    service = _service(request)
    body = request.read_json(MAX_BODY_BYTES)
    if not isinstance(body, dict):
        raise http.RequestRejected(HTTPStatus.BAD_REQUEST, "expected a JSON object")
    return _answer(request, HTTPStatus.OK,
                   lambda: {"shortcuts": service.set_shortcuts(body.get("shortcuts"))})


def preview(request):
    """A template that cannot be filled is an answer here, not a failed request: the page asks
    at every keystroke and shows the message in place of the preview."""
    service = _service(request)
    body = request.read_json(MAX_BODY_BYTES)
    try:
        answer = service.preview(body)
    except TemplateError as error:
        answer = {"error": str(error)}
    except KeyError:
        return request.fail(HTTPStatus.NOT_FOUND, "no such template or photo")
    return request.send_json(HTTPStatus.OK, answer)


_ROUTES = (("GET", "/api/desk", serve_desk), ("POST", "/api/desk/templates", add_template),
           ("POST", "/api/desk/templates/", change_template),
           ("POST", "/api/desk/shortcuts", set_shortcuts),
           ("POST", "/api/desk/preview", preview))


def install(studio, data_dir=None):
    """Adds the desk to a studio: its service (studio.desk) and its routes."""
    studio.desk = None
    try:
        studio.desk = DeskService(studio, data_dir)
    except (OSError, sqlite3.Error) as error:
        studio.state.set_problem("desk", f"The picture desk cannot start: {error}. Photos are "
                                 "imported and uploaded without captions.")
    for method, path, handler in _ROUTES:
        studio.http.routes.add(method, path, handler)
    return studio.desk
