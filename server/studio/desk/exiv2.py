"""exiv2, through the gexiv2 bindings (python3-gi, gir1.2-gexiv2-0.10), for the desk: the one
place it is loaded, and the capture facts it reads from a photo's EXIF.

GExiv2 is None when the bindings are missing; callers then refuse to build captioned copies and
fill variables from what the studio knows (landing time, the sender's name).
"""

from __future__ import annotations

import datetime
import logging

from .template import PhotoFacts

LOG = logging.getLogger(__name__)

try:
    import gi

    gi.require_version("GExiv2", "0.10")
    from gi.repository import GExiv2, GLib

    GExiv2.initialize()
    GExiv2.log_set_level(GExiv2.LogLevel.MUTE)
except (ImportError, ValueError):  # no gi, or no GExiv2 typelib
    GExiv2 = None
    GLib = None

# Where cameras keep their body serial number: the EXIF 2.3 tag first, then the makers' own.
SERIAL_TAGS = ("Exif.Photo.BodySerialNumber", "Exif.Canon.SerialNumber",
               "Exif.Nikon3.SerialNumber", "Exif.Fujifilm.SerialNumber",
               "Exif.Olympus.SerialNumber", "Exif.Pentax.SerialNumber",
               "Exif.Image.CameraSerialNumber")


def tag_text(metadata, name: str) -> str:
    """A tag's value as text, "" when absent or unreadable (a camera's bytes need not be
    UTF-8)."""
    try:
        if metadata.try_has_tag(name):
            return metadata.try_get_tag_string(name) or ""
    except (GLib.Error, UnicodeDecodeError, TypeError):
        pass
    return ""


def camera_name(make: str, model: str) -> str:
    """"Canon EOS R5" from ("Canon", "Canon EOS R5"), "SONY ILCE-7M4" from ("SONY", "ILCE-7M4"):
    the model, with the make before it when the model does not start with the make's first
    word."""
    make, model = make.strip(), model.strip()
    if not model:
        return make
    first = make.split()[0].lower() if make.split() else ""
    if not first or model.lower().startswith(first):
        return model
    return f"{make} {model}"


def capture_time(text: str) -> datetime.datetime | None:
    try:
        return datetime.datetime.strptime(text.strip().rstrip("\x00"), "%Y:%m:%d %H:%M:%S")
    except ValueError:  # blank ("0000:00:00 00:00:00", spaces) or damaged
        return None


def read_facts(path: str, day: str, name: str, source: str, camera: str, landed: float,
               sequence: int) -> PhotoFacts:
    """The photo's facts: what the studio knows of it, and its EXIF's capture time (the
    camera's clock), camera name and serial number where exiv2 can read them."""
    captured, exif_camera, serial = None, "", ""
    if GExiv2 is not None:
        metadata = GExiv2.Metadata()
        try:
            metadata.open_path(path)
        except GLib.Error as error:
            LOG.info("no EXIF read from %r: %s", path, error.message)
        else:
            captured = capture_time(tag_text(metadata, "Exif.Photo.DateTimeOriginal"))
            exif_camera = camera_name(tag_text(metadata, "Exif.Image.Make"),
                                      tag_text(metadata, "Exif.Image.Model"))
            serial = next((text for text in map(lambda tag: tag_text(metadata, tag),
                                                SERIAL_TAGS) if text.strip()), "")
    return PhotoFacts(day, name, source, camera, landed, sequence, captured, exif_camera,
                      serial)
