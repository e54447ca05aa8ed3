"""Path templates: where a photo goes inside a destination, as "{date}/{camera}/{filename}" or
"{job}_{seq:4}{ext}".

The text takes the caption variables (see template.py) and two of the caption's own fields,
{job} (Job ID) and {event}; a "/" written in the template, and only there, makes a folder.
Every folder and name, once filled, is reduced as the inbox reduces a camera's file names
(ftp.names.safe_file_name): a value's "/", control characters and a leading "." or "-" become
"_", at most 255 bytes. So no filled path is absolute, holds ".." or leads outside the
destination. A folder that fills to nothing is left out; a name that fills to nothing is the
photo's own; a name that does not end in the photo's extension gets it. Names are never made
unique here: the destination numbers a clash as it always does. Pure functions and immutable
values, usable from any thread.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

from ..ftp.names import safe_file_name
from .template import CAPTION_VARIABLES, PhotoFacts, TemplateError, parse_text

PATH_VARIABLES = CAPTION_VARIABLES + ("job", "event")
MAX_PATH_TEMPLATE_BYTES = 1024
MAX_FOLDERS = 8
LABEL = "Path template"


@dataclass(frozen=True)
class PathTemplate:
    """A checked path template; fill() gives the relative path a photo is sent to."""

    text: str
    parts: tuple  # a ParsedText per folder, then the name's

    def fill(self, facts: PhotoFacts, caption_values: dict | None = None) -> str:
        caption_values = caption_values or {}
        extra = {"job": _one_line(caption_values.get("job_id", "")),
                 "event": _one_line(caption_values.get("event", ""))}
        folders = [part.fill(facts, extra) for part in self.parts[:-1]]
        name = self.parts[-1].fill(facts, extra).strip() or facts.name
        ext = facts.variable("ext")
        if ext and not name.lower().endswith(ext.lower()):
            name += ext
        reduced = [safe_file_name(folder.strip()) for folder in folders if folder.strip()]
        return "/".join(reduced + [safe_file_name(name)])


def _one_line(text):
    return " ".join(str(text).split())


def compile_path_template(text) -> PathTemplate:
    """Raises TemplateError unless text is a relative path template of known variables."""
    if not isinstance(text, str) or not text.strip():
        raise TemplateError(f"{LABEL}: expected a path such as {{date}}/{{filename}}")
    if len(text.encode("utf-8", "surrogatepass")) > MAX_PATH_TEMPLATE_BYTES:
        raise TemplateError(f"{LABEL}: at most {MAX_PATH_TEMPLATE_BYTES} bytes")
    if text.startswith("/"):
        raise TemplateError(f"{LABEL}: starts with “/”; it is a path inside the destination, "
                            "as {date}/{filename}")
    components = text.split("/")
    if len(components) > MAX_FOLDERS + 1:
        raise TemplateError(f"{LABEL}: at most {MAX_FOLDERS} folders")
    parts = []
    for number, component in enumerate(components, 1):
        if component.strip() in ("", ".", ".."):
            which = f"folder {number}" if number < len(components) else "the file name"
            raise TemplateError(f"{LABEL}: {which} is “{component}”; each name between “/” "
                                "must be a folder's (and the last, the file's)")
        parts.append(parse_text(LABEL, component, PATH_VARIABLES))
    return PathTemplate(text, tuple(parts))


def preview_path(text: str, facts: PhotoFacts, caption_values: dict | None = None) -> str:
    """What the template makes of one photo (raises TemplateError)."""
    return compile_path_template(text).fill(facts, caption_values)


def inside(root: str, relative: str) -> str:
    """root joined with a filled relative path, checked to stay below root."""
    joined = os.path.normpath(os.path.join(root, relative))
    if (os.path.isabs(relative) or ".." in relative.split("/")
            or os.path.commonpath([os.path.normpath(root), joined]) != os.path.normpath(root)):
        raise ValueError(f"{relative!r} is not a path inside the destination")
    return joined
