"""Caption templates: text with variables and shortcuts, checked when saved, filled per photo.

The syntax, as the page explains it:

  {date} {time}          the capture date (2026-12-17) and time (14:03:22) from the photo's own
                         EXIF, in the camera's clock; the landing time where it has none
  {year} {month} {day} {hour} {minute} {second}   the same, one part each
  {camera} {serial}      the camera's name (EXIF make and model, else the name the studio knows
                         it by) and its body serial number ("" when the EXIF has none)
  {filename} {stem} {ext}   the photo's name in the inbox (DSC_0001.JPG), without its extension
                         (DSC_0001), and its extension with the dot (.JPG)
  {seq} {seq:4}          the photo's number of the day, bare or with zeros to 4 digits (1-12)
  {source}               USB, FTP or import
  {{ and }}              a literal brace
  =code                  a shortcut: the text the shortcut table gives for "code", taken as it
                         is (no variables inside); it starts at the beginning or after a
                         character that is not a letter, digit, "_" or "="; ==code is the literal
                         text =code. Any other "=" is kept as it is.

An unknown variable or shortcut, a brace left open and a width on anything but {seq} are refused
when the template is saved, with the field and the name in the message. Text that XMP cannot
carry (NUL and the other control characters but tab and line breaks, DEL, broken UTF-16) is refused
too; everything else (quotes, right-to-left text, emoji, $(...), %s) is kept byte for byte.
Pure functions and immutable values, usable from any thread.
"""

from __future__ import annotations

import datetime
import re
from dataclasses import dataclass

from . import fields as caption_fields

MAX_TEXT_BYTES = 256 * 1024  # one field's template text, or one shortcut's text
MAX_SHORTCUTS = 1000
MAX_SEQ_WIDTH = 12
SHORTCUT_CODE = re.compile(r"[A-Za-z0-9_]{1,32}")
# XML 1.0 forbids these (and so XMP); tab, line feed and carriage return it keeps. DEL it
# allows, but the XMP toolkit inside exiv2 writes a space for it.
FORBIDDEN_CHARACTERS = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f\ufffe\uffff]")
_TOKENS = re.compile(r"\{\{|\}\}|\{[^{}]*\}|[{}]|(?<![A-Za-z0-9_=])==?[A-Za-z0-9_]+")
_VARIABLE = re.compile(r"([a-z_]+)(?::([0-9]+))?")
SOURCE_NAMES = {"usb": "USB", "ftp": "FTP", "import": "import"}
# exiv2 reads an XMP text value that begins with "type=" as a type marker, not as the text.
XMP_TYPE_MARKER = "type="

CAPTION_VARIABLES = ("date", "time", "year", "month", "day", "hour", "minute", "second",
                     "camera", "serial", "filename", "stem", "ext", "seq", "source")


class TemplateError(ValueError):
    """A template, shortcut table or caption that cannot be used; the message names the field."""


def _shown(text, limit=40):
    """Outside text quoted in a message, cut short and with its control characters visible."""
    text = text if len(text) <= limit else text[:limit] + "…"
    return "“" + "".join(ch if ch.isprintable() else f"\\u{ord(ch):04x}" for ch in text) + "”"


def check_text(label: str, text, limit_bytes: int = MAX_TEXT_BYTES) -> str:
    """text when XMP and IIM can carry it; raises TemplateError naming label otherwise."""
    if not isinstance(text, str):
        raise TemplateError(f"{label}: expected text")
    try:
        size = len(text.encode("utf-8"))
    except UnicodeEncodeError:
        raise TemplateError(f"{label}: holds a broken character (half of a UTF-16 pair); "
                            "type it again") from None
    if size > limit_bytes:
        raise TemplateError(f"{label}: {size} bytes is more than the {limit_bytes} a field "
                            "may hold")
    bad = FORBIDDEN_CHARACTERS.search(text)
    if bad:
        raise TemplateError(
            f"{label}: holds the control character U+{ord(bad.group()):04X} at character "
            f"{bad.start() + 1}, which XMP cannot carry (tabs and line breaks it can)")
    return text


def clean_camera_text(text) -> str:
    """A string from a camera's EXIF (outside input) as text to fill in: what is not printable
    (control characters, the NUL padding cameras leave, direction overrides that would turn the
    text around it) becomes a space, runs of spaces one, at most 128 characters."""
    if not isinstance(text, str):
        return ""
    text = text.encode("utf-8", "replace").decode("utf-8")
    text = "".join(" " if not ch.isprintable() else ch for ch in text)
    return " ".join(text.split())[:128]


@dataclass(frozen=True)
class PhotoFacts:
    """What the variables are filled from. captured: the camera's clock, without a zone, or
    None when the photo's EXIF has no capture time."""

    day: str
    name: str
    source: str  # "usb", "ftp" or "import"
    camera: str  # the name the studio knows the sender by ("" for imports)
    landed: float  # seconds since the epoch
    sequence: int  # the photo's number of the day, from 1
    captured: datetime.datetime | None = None
    exif_camera: str = ""
    serial: str = ""

    def when(self) -> datetime.datetime:
        if self.captured is not None:
            return self.captured
        return datetime.datetime.fromtimestamp(self.landed)

    def variable(self, name: str, width: int | None = None) -> str:
        when = self.when()
        if name == "seq":
            return str(self.sequence).zfill(width or 0)
        stem, dot, ext = self.name.rpartition(".")
        if not dot or not stem:
            stem, ext = self.name, ""
        values = {
            "date": when.strftime("%Y-%m-%d"), "time": when.strftime("%H:%M:%S"),
            "year": f"{when.year:04d}", "month": f"{when.month:02d}", "day": f"{when.day:02d}",
            "hour": f"{when.hour:02d}", "minute": f"{when.minute:02d}",
            "second": f"{when.second:02d}",
            "camera": clean_camera_text(self.exif_camera) or clean_camera_text(self.camera),
            "serial": clean_camera_text(self.serial),
            "filename": self.name, "stem": stem, "ext": "." + ext if ext else "",
            "source": SOURCE_NAMES.get(self.source, clean_camera_text(self.source)),
        }
        return values[name]


@dataclass(frozen=True)
class ParsedText:
    """One template text as literal pieces, variables and shortcut texts, in order."""

    parts: tuple  # ("text", str) | ("var", name, width)

    def fill(self, facts: PhotoFacts, extra: dict | None = None) -> str:
        out = []
        for part in self.parts:
            if part[0] == "text":
                out.append(part[1])
            elif extra is not None and part[1] in extra:
                out.append(extra[part[1]])
            else:
                out.append(facts.variable(part[1], part[2]))
        return "".join(out)

    def variables(self) -> set[str]:
        return {part[1] for part in self.parts if part[0] == "var"}


def parse_text(label: str, text: str, variables=CAPTION_VARIABLES,
               shortcuts: dict | None = None) -> ParsedText:
    """Parses one field's text; shortcuts None: "=" is always literal (path templates)."""
    check_text(label, text)
    parts = []
    literal = []
    position = 0
    for match in _TOKENS.finditer(text):
        token = match.group()
        literal.append(text[position:match.start()])
        position = match.end()
        if token in ("{{", "}}"):
            literal.append(token[0])
        elif token in ("{", "}"):
            raise TemplateError(
                f"{label}: the “{token}” at character {match.start() + 1} is not part of a "
                f"variable; write {token}{token} for the brace itself")
        elif token.startswith("{"):
            name, width = _variable(label, token, variables)
            parts.append(("text", "".join(literal)))
            literal = []
            parts.append(("var", name, width))
        elif shortcuts is None:
            literal.append(token)
        elif token.startswith("=="):
            literal.append(token[1:])
        else:
            code = token[1:]
            if code not in shortcuts:
                raise TemplateError(
                    f"{label}: unknown shortcut ={code}; add it to the shortcut table, or write "
                    f"={token} for the text {token}")
            literal.append(shortcuts[code])
    literal.append(text[position:])
    parts.append(("text", "".join(literal)))
    return ParsedText(tuple(part for part in parts if part != ("text", "")))


def _variable(label, token, variables):
    inside = token[1:-1]
    match = _VARIABLE.fullmatch(inside)
    name = match.group(1) if match else inside
    if not match or name not in variables:
        raise TemplateError(f"{label}: unknown variable {{{_shown(name)[1:-1]}}}; the "
                            f"variables are {', '.join('{' + v + '}' for v in variables)}")
    width = match.group(2)
    if width is None:
        return name, None
    if name != "seq":
        raise TemplateError(f"{label}: {{{inside}}} takes no width; only {{seq}} does, as in "
                            "{seq:4}")
    if not 1 <= int(width) <= MAX_SEQ_WIDTH:
        raise TemplateError(f"{label}: {{{inside}}}: the width is 1 to {MAX_SEQ_WIDTH} digits")
    return name, int(width)


def check_shortcuts(table) -> dict:
    """The shortcut table as the page sent it, checked: {"jd": "Jane Doe / Agency", ...}."""
    if not isinstance(table, dict):
        raise TemplateError("Shortcuts: expected a table of codes and texts")
    if len(table) > MAX_SHORTCUTS:
        raise TemplateError(f"Shortcuts: at most {MAX_SHORTCUTS}")
    checked = {}
    for code, text in table.items():
        if not isinstance(code, str) or not SHORTCUT_CODE.fullmatch(code):
            raise TemplateError(f"Shortcuts: {_shown(str(code))} is not a code: 1 to 32 letters "
                                "A-Z, digits and _")
        checked[code] = check_text(f"Shortcut ={code}", text)
    return checked


@dataclass(frozen=True)
class Caption:
    """What is written into one photo's copy. values: field key -> text, or a tuple of texts for
    keywords, only the fields that are not empty; iim: the same cut to IIM's limits, only the
    fields IIM has; cut: a sentence for each IIM value that was cut; rating: xmp:Rating or
    None."""

    values: dict
    iim: dict
    cut: tuple = ()
    rating: int | None = None
    template: str = ""  # the template's name and version, for the report


class CaptionTemplate:
    """A template's fields, parsed against a shortcut table. Raises TemplateError on the first
    field that cannot be used. Immutable once made; fill() may run on any thread."""

    def __init__(self, field_texts: dict, shortcuts: dict | None = None, name: str = "",
                 version: int = 0):
        if not isinstance(field_texts, dict):
            raise TemplateError("expected a table of fields and texts")
        shortcuts = shortcuts or {}
        self.name = name
        self.version = version
        self.texts = {}
        self._parsed = {}
        for key, text in field_texts.items():
            field = caption_fields.BY_KEY.get(key) if isinstance(key, str) else None
            if field is None:
                raise TemplateError(f"there is no field {_shown(str(key))}; the fields are "
                                    + ", ".join(f.key for f in caption_fields.FIELDS))
            if text == "":
                continue
            self._parsed[key] = parse_text(field.label, text, shortcuts=shortcuts)
            self.texts[key] = text

    def fill(self, facts: PhotoFacts, overrides: dict | None = None) -> Caption:
        """The photo's caption: the template filled, a per-photo caption or headline put in place
        of the template's (taken as written, no variables), the rating from the gallery.
        Raises TemplateError when a value cannot be written (the message names the field)."""
        values = {key: parsed.fill(facts) for key, parsed in self._parsed.items()}
        overrides = overrides or {}
        for name, key in caption_fields.OVERRIDDEN_BY.items():
            text = overrides.get(name)
            if text:
                label = caption_fields.BY_KEY[key].label
                values[key] = check_text(f"{label} (this photo's own)", text)
        return finish_caption(values, _rating(overrides),
                              f"{self.name} (version {self.version})" if self.name else "")


def _rating(overrides):
    if overrides.get("flag") == "reject":
        return -1
    rating = overrides.get("rating")
    if rating is None and overrides.get("flag") is None:
        return None
    if rating is None:
        rating = 0
    if isinstance(rating, bool) or not isinstance(rating, int) or not 0 <= rating <= 5:
        raise TemplateError(f"Rating: expected 0 to 5 stars, not {_shown(str(rating))}")
    return rating


def finish_caption(values: dict, rating: int | None = None, template: str = "") -> Caption:
    """Applies each field's rules to filled values: keywords split, IIM limits, the values XMP
    or exiv2 cannot take refused."""
    written, iim, cut = {}, {}, []
    for field in caption_fields.FIELDS:
        text = values.get(field.key, "")
        if not text:
            continue
        if field.multiple:
            items = tuple(item.strip() for item in re.split(r"[,;\n]", text))
            value = tuple(dict.fromkeys(item for item in items if item))
            if not value:
                continue
        else:
            value = text
            if field.xmp_kind == caption_fields.TEXT and text.startswith(XMP_TYPE_MARKER):
                raise TemplateError(
                    f"{field.label}: cannot begin with “{XMP_TYPE_MARKER}”: the metadata library "
                    "reads that as a type marker; put a character before it")
        if field.key == "country_code" and not re.fullmatch(r"[A-Z]{3}", text):
            # IIM's dataset is ISO 3166's three letters; XMP takes the same, so both agree.
            raise TemplateError(f"{field.label}: expected three capital letters (ISO 3166, as "
                                f"FRA or GBR), not {_shown(text)}")
        written[field.key] = value
        if field.iim is not None:
            iim[field.key] = _iim_value(field, value, cut)
    return Caption(written, iim, tuple(cut), rating, template)


def _iim_value(field, value, cut):
    if field.multiple:
        for item in value:
            size = len(item.encode("utf-8"))
            if size > field.iim_bytes:
                raise TemplateError(
                    f"{field.label}: {_shown(item)} is {size} bytes; IIM holds {field.iim_bytes} "
                    "per keyword: shorten it or split it in two")
        return value
    encoded = value.encode("utf-8")
    if len(encoded) <= field.iim_bytes:
        return value
    if field.over_limit == caption_fields.REFUSE:
        raise TemplateError(f"{field.label}: {len(encoded)} bytes; IIM holds "
                            f"{field.iim_bytes} at most")
    short = encoded[:field.iim_bytes].decode("utf-8", "ignore")
    cut.append(f"{field.label}: IIM holds {field.iim_bytes} bytes, so its IIM copy was cut "
               f"to {len(short.encode('utf-8'))} (the XMP holds all {len(encoded)})")
    return short
