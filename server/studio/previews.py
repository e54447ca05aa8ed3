"""Thumbnails, large views and capture dates of the inbox's photos.

How a photo becomes a picture is photo_types' to say. Photos the browser draws (JPEG, PNG, WebP,
GIF, BMP) and TIFF photos are decoded with Pillow, JPEGs at a reduced scale (the decoder's own
1/2, 1/4 or 1/8 scaling), so a 24-megapixel photo costs a 750 x 500 decode; a TIFF's large view is
Pillow's too. RAW, HEIF and AVIF photos are shown through the preview their camera embedded, which
gexiv2 (exiv2 through GObject introspection) finds; it also reads capture dates. Both libraries come from Debian (python3-pil, python3-gi,
gir1.2-gexiv2-0.10). Without one of them the module still imports and does what the other allows;
`Previews.libraries()` says what is missing, for which interpreter, and how to install it.

Made files live in the cache folder under a name derived from the photo's device, inode, size,
modification time and path, so a changed photo gets a new file and an unchanged one is made once.
Files are written to a temporary name and renamed, so a reader never sees half a file.
"""

from __future__ import annotations

import datetime
import hashlib
import io
import logging
import os
import stat
import sys
import tempfile
import threading
from dataclasses import dataclass, field
from typing import Callable

from . import photo_types

log = logging.getLogger(__name__)

try:
    from PIL import Image, ImageOps
except ImportError:  # The studio still runs: photos show as named tiles.
    Image = None
    ImageOps = None

try:
    import gi

    gi.require_version("GExiv2", "0.10")
    from gi.repository import GExiv2, GLib

    GExiv2.initialize()
    # exiv2 prints a line for every odd tag of a damaged file, even of one it then reads; what
    # matters reaches us as an error and is logged once per photo below.
    GExiv2.log_set_level(GExiv2.LogLevel.MUTE)
    _GEXIV2_MISSING = None
except ImportError:
    GExiv2 = None
    _GEXIV2_MISSING = "python3-gi"
except ValueError:  # gi is there, the GExiv2 typelib is not
    GExiv2 = None
    _GEXIV2_MISSING = "gir1.2-gexiv2-0.10"

THUMBNAIL_PIXELS = 512
JPEG_QUALITY = 85

# What Pillow may open: the photo formats a browser also draws, TIFF, and nothing else; and
# only in photos whose type says Pillow draws them, so that a RAW file (a TIFF inside) is never
# decoded as its small first image or its sensor data.
_BROWSER_FORMATS = ("JPEG", "PNG", "WEBP", "GIF", "BMP")
_PREVIEW_FORMATS = ("JPEG", "TIFF", "PNG")
_PILLOW_FORMATS = {photo_types.BROWSER: _BROWSER_FORMATS,
                   photo_types.PILLOW: _BROWSER_FORMATS + ("TIFF",)}

_DEBIAN_DIST_PACKAGES = "/usr/lib/python3/dist-packages"


def running_interpreter() -> str:
    """The Python that runs this process: sys.executable, unless that was found again on PATH
    from a bare "python3" (as studio-shell starts it) and names another program (a pyenv
    shim); then the binary the kernel runs. A virtual environment keeps its own name."""
    if sys.prefix != sys.base_prefix:
        return sys.executable
    try:
        return os.readlink("/proc/self/exe")
    except OSError:
        return sys.executable


class _Unreadable(Exception):
    """The photo is not a regular file that can be opened without side effects."""


@dataclass
class _Photo:
    """An opened photo: its descriptor (regular file, checked) and the key of its cached files."""

    fd: int
    key: str
    preview: str  # how photo_types says it is drawn: BROWSER, PILLOW, EXIV2 or NONE
    name: str  # as given, for log lines

    @property
    def proc_path(self) -> str:
        # exiv2 opens files by name; this name reaches the very file already opened and checked,
        # whatever happens to the photo's own name meanwhile.
        return f"/proc/self/fd/{self.fd}"


@dataclass
class _Job:
    done: threading.Event = field(default_factory=threading.Event)
    result: str | None = None


class Previews:
    """Makes and caches thumbnails and large views of photos.

    Thread-safe: any thread may call any method, and several may ask for the same photo at once;
    the first makes the file, the others wait for it. The calls block for the length of one
    decode (tens of milliseconds for a 24-megapixel JPEG), so callers run them off any thread
    that must stay responsive.
    """

    def __init__(self, cache_dir: str):
        self._cache_dir = os.path.abspath(cache_dir)
        self._lock = threading.Lock()
        self._running: dict[str, _Job] = {}
        # Keys of photos found to have nothing to show: asked again, they answer at once.
        self._nothing: set[str] = set()
        for missing in self.libraries():
            log.warning("%s is missing for %s, photos it would draw show as named tiles; "
                        "install: %s", missing["library"], missing["interpreter"],
                        missing["install"])

    # ----- public interface

    def thumbnail(self, photo_path: str) -> str | None:
        """A JPEG of at most 512 px on its long side, or None when the photo has nothing to draw."""
        return self._cached(photo_path, "thumb", self._make_thumbnail)

    def large_view(self, photo_path: str) -> str | None:
        """A JPEG the browser can draw, for a photo it cannot: the largest embedded preview of a
        RAW or HEIF photo, turned upright, or a TIFF decoded whole. None when there is none, and
        for the photos the browser draws itself from the original."""
        return self._cached(photo_path, "large", self._make_large_view)

    def capture_time(self, photo_path: str) -> float | None:
        """When the photo was taken (EXIF DateTimeOriginal) in seconds since the epoch, or None.

        Read with the offset the camera wrote (OffsetTimeOriginal) when there is one, else as
        local time, as cameras without a time zone setting keep it."""
        try:
            photo = self._open(photo_path, with_key=False)
        except _Unreadable:
            return None
        try:
            return _parse_exif_time(*self._read_time_tags(photo))
        except Exception as error:  # a damaged file must not end the caller's thread
            log.warning("no capture time for %r: %s", photo_path, error)
            return None
        finally:
            os.close(photo.fd)

    def details(self, photo_path: str) -> dict:
        """What the large view tells of a photo from its EXIF: camera model, lens, exposure,
        capture time (as the camera wrote it) and pixel size; each key only when known."""
        try:
            photo = self._open(photo_path, with_key=False)
        except _Unreadable:
            return {}
        try:
            return self._read_details(photo)
        except Exception as error:  # a damaged file must not end the caller's thread
            log.warning("no details for %r: %s", photo_path, error)
            return {}
        finally:
            os.close(photo.fd)

    def _read_details(self, photo: _Photo) -> dict:
        if GExiv2 is None:
            return {}
        metadata = GExiv2.Metadata()
        try:
            metadata.open_path(photo.proc_path)
        except GLib.Error:
            return {}

        def tag(*names):
            for name in names:
                try:
                    if metadata.try_has_tag(name):
                        value = metadata.try_get_tag_interpreted_string(name)
                        if value and value.strip().strip("\x00"):
                            return value.strip().strip("\x00")
                except GLib.Error:
                    pass
            return None

        info = {}
        make, model = tag("Exif.Image.Make"), tag("Exif.Image.Model")
        if model:
            # "NIKON Z 6" by "NIKON CORPORATION": the model alone says it.
            brand = make.split()[0].lower() if make and make.split() else ""
            info["camera_model"] = model if not brand or model.lower().startswith(brand) \
                else f"{make} {model}"
        lens = tag("Exif.Photo.LensModel", "Exif.NikonLd3.LensIDNumber", "Exif.CanonCs.LensType")
        if lens:
            info["lens"] = lens
        iso = tag("Exif.Photo.ISOSpeedRatings")
        exposure = [value for value in (
            tag("Exif.Photo.ExposureTime"), tag("Exif.Photo.FNumber"),
            "ISO " + iso if iso else None, tag("Exif.Photo.FocalLength")) if value]
        if exposure:
            info["exposure"] = ", ".join(exposure)
        taken = tag("Exif.Photo.DateTimeOriginal")
        if taken:
            parsed = _parse_exif_time(taken, None, None)
            info["taken"] = (datetime.datetime.fromtimestamp(parsed).strftime("%Y-%m-%d %H:%M:%S")
                             if parsed is not None else taken)
        width, height = metadata.get_pixel_width(), metadata.get_pixel_height()
        if width > 0 and height > 0:
            info["dimensions"] = f"{width} × {height}"
        return info

    @staticmethod
    def libraries() -> list[dict]:
        """One entry per missing library: which, for which interpreter, and the command that
        installs it. Empty when all are importable."""
        missing = []
        if Image is None:
            missing.append(("Pillow", "python3-pil"))
        if GExiv2 is None:
            packages = "gir1.2-gexiv2-0.10"
            if _GEXIV2_MISSING == "python3-gi":
                packages = "python3-gi gir1.2-gexiv2-0.10"
            missing.append(("GExiv2", packages))
        interpreter = running_interpreter()
        debian = _DEBIAN_DIST_PACKAGES in sys.path
        entries = []
        for library, packages in missing:
            # A Python of its own (pyenv, a venv, a build from source) never loads what apt
            # installs: "apt install" alone would send the photographer round in circles.
            entries.append({"library": library, "interpreter": interpreter,
                            "install": f"sudo apt install {packages}", "debian": debian})
        return entries

    # ----- making files once

    def _cached(self, photo_path: str, kind: str,
                make: Callable[[_Photo, str], bool]) -> str | None:
        try:
            photo = self._open(photo_path, with_key=True)
        except _Unreadable:
            return None
        try:
            key = f"{photo.key}.{kind}"
            target = os.path.join(self._cache_dir, key[:2], key + ".jpg")
            found = self._lookup(key, target)
            if found is not _MISSING:
                return found
            with self._lock:
                job = self._running.get(key)
                owner = job is None
                if owner:
                    job = self._running[key] = _Job()
            if not owner:
                job.done.wait()
                return job.result
            try:
                # Another thread may have finished between the lookup and taking the job.
                found = self._lookup(key, target)
                job.result = (found if found is not _MISSING
                              else self._make(photo, photo_path, key, target, make))
            finally:
                with self._lock:
                    del self._running[key]
                job.done.set()
            return job.result
        finally:
            os.close(photo.fd)

    def _lookup(self, key: str, target: str):
        with self._lock:
            if key in self._nothing:
                return None
        try:
            # An empty file is what a crash between writing and flushing can leave: make it anew.
            if os.stat(target).st_size > 0:
                return target
        except OSError:
            pass
        return _MISSING

    def _make(self, photo: _Photo, photo_path: str, key: str, target: str,
              make: Callable[[_Photo, str], bool]) -> str | None:
        folder = os.path.dirname(target)
        temporary = None
        try:
            os.makedirs(folder, mode=0o700, exist_ok=True)
            descriptor, temporary = tempfile.mkstemp(prefix=".", suffix=".part", dir=folder)
            os.close(descriptor)
            if not make(photo, temporary):
                with self._lock:
                    self._nothing.add(key)
                return None
            os.rename(temporary, target)
            temporary = None
            return target
        except Exception as error:  # anything a hostile file can raise ends here, logged once
            log.warning("nothing to show for %r: %s: %s", photo_path, type(error).__name__, error)
            if not isinstance(error, OSError) or _is_decode_error(error):
                with self._lock:
                    self._nothing.add(key)
            return None
        finally:
            if temporary is not None:
                try:
                    os.unlink(temporary)
                except OSError:
                    pass

    def _open(self, photo_path: str, with_key: bool) -> _Photo:
        # Never follow a link and never block: a FIFO opened for reading waits for a writer,
        # so the open is non-blocking and anything but a regular file is refused before reading.
        flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
        try:
            fd = os.open(photo_path, flags)
        except (OSError, ValueError, TypeError) as error:
            log.info("cannot open %r: %s", photo_path, error)
            raise _Unreadable() from error
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode) or info.st_size == 0:
                log.info("not a photo (not a regular file, or empty): %r", photo_path)
                raise _Unreadable()
            os.set_blocking(fd, True)
            key = ""
            if with_key:
                identity = f"{info.st_dev}:{info.st_ino}:{info.st_size}:{info.st_mtime_ns}:"
                spelling = os.fsencode(os.path.abspath(photo_path))
                key = hashlib.sha256(identity.encode() + spelling).hexdigest()
            preview = photo_types.preview_of(os.path.basename(os.fsdecode(photo_path)))
            return _Photo(fd, key, preview, photo_path)
        except BaseException:
            os.close(fd)
            raise

    # ----- thumbnails

    def _make_thumbnail(self, photo: _Photo, destination: str) -> bool:
        if Image is None or photo.preview == photo_types.NONE:
            return False
        embedded = photo.preview == photo_types.EXIV2
        preview = self._largest_preview(photo) if GExiv2 is not None else None
        # A camera's JPEG usually carries only a 160 x 120 EXIF thumbnail: decode the photo
        # itself then. A RAW's preview is used whatever its size: it is all there is.
        if preview is not None and (embedded or max(preview.size) >= THUMBNAIL_PIXELS):
            image = _decode(io.BytesIO(preview.data), _PREVIEW_FORMATS)
            if image is not None:
                image = _turn_upright(image, preview.orientation)
        elif embedded:
            return False
        else:
            image = self._decode_photo(photo, thumbnail=True)
        if image is None:
            return False
        _save_jpeg(image, destination)
        return True

    def _decode_photo(self, photo: _Photo, thumbnail: bool):
        """The photo itself, decoded by Pillow and turned upright; None when it is not a whole
        image of a format its type lets Pillow open."""
        with open(photo.fd, "rb", closefd=False) as file:
            image = _decode(file, _PILLOW_FORMATS[photo.preview], thumbnail=thumbnail)
        return ImageOps.exif_transpose(image) if image is not None else None

    # ----- large views

    def _make_large_view(self, photo: _Photo, destination: str) -> bool:
        if photo.preview == photo_types.PILLOW:
            image = self._decode_photo(photo, thumbnail=False) if Image is not None else None
            if image is None:
                return False
            _save_jpeg(image, destination, limit=None)
            return True
        if GExiv2 is None or photo.preview != photo_types.EXIV2:
            return False
        preview = self._largest_preview(photo)
        if preview is None:
            return False
        if preview.mime_type == "image/jpeg":
            with open(destination, "wb") as file:
                file.write(preview.data)
            if preview.orientation > 1:
                # The browser turns a JPEG by its EXIF orientation, so the preview keeps its
                # pixels and quality and only gains the tag its RAW file held.
                metadata = GExiv2.Metadata()
                metadata.open_path(destination)
                metadata.try_set_orientation(GExiv2.Orientation(preview.orientation))
                metadata.save_file(destination)
            return True
        if Image is None:
            return False
        image = _decode(io.BytesIO(preview.data), _PREVIEW_FORMATS, thumbnail=False)
        if image is None:
            return False
        _save_jpeg(_turn_upright(image, preview.orientation), destination, limit=None)
        return True

    # ----- embedded previews and dates through exiv2

    def _largest_preview(self, photo: _Photo) -> _Preview | None:
        metadata = GExiv2.Metadata()
        try:
            metadata.open_path(photo.proc_path)
        except GLib.Error as error:
            log.info("exiv2 cannot read %r: %s", photo.name, error.message)
            return None
        candidates = [p for p in metadata.get_preview_properties()
                      if p.get_mime_type() in ("image/jpeg", "image/tiff")]
        if not candidates:
            return None
        best = max(candidates, key=lambda p: (p.get_width() * p.get_height(), p.get_size()))
        data = metadata.try_get_preview_image(best).get_data()
        try:
            orientation = int(metadata.try_get_orientation())
        except GLib.Error:
            orientation = 1
        return _Preview(bytes(data), best.get_mime_type(), (best.get_width(), best.get_height()),
                        orientation if 1 <= orientation <= 8 else 1)

    def _read_time_tags(self, photo: _Photo) -> tuple[str | None, str | None, str | None]:
        if GExiv2 is not None:
            metadata = GExiv2.Metadata()
            try:
                metadata.open_path(photo.proc_path)
            except GLib.Error:
                return None, None, None

            def tag(name):
                try:
                    if metadata.try_has_tag(name):
                        return metadata.try_get_tag_string(name)
                except GLib.Error:
                    pass
                return None

            return (tag("Exif.Photo.DateTimeOriginal"), tag("Exif.Photo.OffsetTimeOriginal"),
                    tag("Exif.Photo.SubSecTimeOriginal"))
        if Image is not None and photo.preview in _PILLOW_FORMATS:
            with open(photo.fd, "rb", closefd=False) as file:
                with Image.open(file, formats=_PILLOW_FORMATS[photo.preview]) as image:
                    exif = image.getexif().get_ifd(0x8769)  # the Exif IFD
                    return exif.get(0x9003), exif.get(0x9011), exif.get(0x9291)
        return None, None, None


@dataclass
class _Preview:
    data: bytes
    mime_type: str
    size: tuple[int, int]
    orientation: int  # EXIF orientation of the photo it belongs to, 1..8


_MISSING = object()


def _is_decode_error(error: OSError) -> bool:
    # Pillow reports undecodable data as OSError without errno; a full disk or a missing cache
    # folder has one, and is worth trying again later.
    return error.errno is None


def _decode(file, formats, thumbnail=True):
    """Opens and decodes an image, at reduced scale when the format allows; None for anything
    that is not a whole image of a size worth decoding."""
    try:
        image = Image.open(file, formats=formats)
    except Image.DecompressionBombError as error:
        log.warning("refused: %s", error)
        return None
    except (OSError, ValueError, SyntaxError) as error:  # Pillow's "not an image" errors
        log.info("not a decodable image: %s", error)
        return None
    width, height = image.size
    if width < 1 or height < 1:
        return None
    if image.format == "JPEG":
        if thumbnail:
            # The smallest DCT scale that still covers the thumbnail: 1/8 for 24 megapixels.
            scale = THUMBNAIL_PIXELS / max(width, height)
            image.draft("RGB", (max(1, int(width * scale)), max(1, int(height * scale))))
    elif width * height > Image.MAX_IMAGE_PIXELS:
        # A JPEG is decoded at 1/8 of its size at most; other formats whole, so they obey
        # Pillow's own limit (up to twice of which Pillow only warns).
        log.warning("refused: %d x %d pixels is more than %d", width, height,
                    Image.MAX_IMAGE_PIXELS)
        return None
    image.load()
    return image


_TRANSPOSITIONS = {
    2: ("FLIP_LEFT_RIGHT",),
    3: ("ROTATE_180",),
    4: ("FLIP_TOP_BOTTOM",),
    5: ("TRANSPOSE",),
    6: ("ROTATE_270",),
    7: ("TRANSVERSE",),
    8: ("ROTATE_90",),
}


def _turn_upright(image, orientation: int):
    for name in _TRANSPOSITIONS.get(orientation, ()):
        image = image.transpose(getattr(Image.Transpose, name))
    return image


def _save_jpeg(image, destination: str, limit: int | None = THUMBNAIL_PIXELS) -> None:
    if image.mode in ("RGBA", "LA", "PA") or (image.mode == "P" and
                                              "transparency" in image.info):
        # JPEG has no transparency: put the image on the light tile colour instead of black.
        image = image.convert("RGBA")
        background = Image.new("RGB", image.size, (240, 240, 240))
        background.paste(image, mask=image.getchannel("A"))
        image = background
    elif image.mode.startswith("I"):
        # 16-bit greyscale (PNG, TIFF): the upper byte of each value, not values clipped at 255.
        image = image.convert("I").point(lambda value: value * (1 / 256)).convert("L")
    elif image.mode not in ("RGB", "L"):
        image = image.convert("RGB")
    if limit is not None:
        image.thumbnail((limit, limit), Image.Resampling.LANCZOS)
    image.save(destination, "JPEG", quality=JPEG_QUALITY)


def _parse_exif_time(original: str | None, offset: str | None,
                     subseconds: str | None) -> float | None:
    if not original:
        return None
    try:
        taken = datetime.datetime.strptime(original.strip().rstrip("\x00"), "%Y:%m:%d %H:%M:%S")
    except ValueError:  # blank dates ("0000:00:00 00:00:00", spaces) and damaged ones
        return None
    if subseconds and subseconds.strip().isdigit():
        digits = subseconds.strip()
        taken = taken.replace(microsecond=int(digits[:6].ljust(6, "0")))
    zone = _parse_offset(offset)
    if zone is not None:
        taken = taken.replace(tzinfo=zone)
    try:
        return taken.timestamp()  # local time when the camera wrote no offset
    except (OverflowError, OSError, ValueError):
        return None


def _parse_offset(offset: str | None) -> datetime.timezone | None:
    if not offset:
        return None
    text = offset.strip().rstrip("\x00")
    if len(text) != 6 or text[0] not in "+-" or text[3] != ":":
        return None
    try:
        hours, minutes = int(text[1:3]), int(text[4:6])
    except ValueError:
        return None
    if hours > 14 or minutes > 59:
        return None
    delta = datetime.timedelta(hours=hours, minutes=minutes)
    return datetime.timezone(-delta if text[0] == "-" else delta)
