"""What a photo is, for the whole studio: one table from a file name's extension to the kind of
photo it holds, whether a browser draws it, and how its picture is made for the page.

Imports, the FTP receiver, the gallery, previews and the uploader's routing all ask here, so a
type is a photo everywhere or nowhere. camera-agent keeps a shorter list of its own for USB
cameras; tests/fixtures/photo_types.json holds one case per type and path, and tests on both
sides check it against this table and the agent's, so neither drifts unnoticed. Pure data and
functions, usable from any thread.
"""

from __future__ import annotations

from dataclasses import dataclass

# Kinds of photo, as the uploader's rules name them.
JPEG = "jpeg"
RAW = "raw"
OTHER = "other"  # another image format: PNG, HEIF, TIFF, ...

# How a photo becomes a picture on the page.
BROWSER = "browser"  # the browser draws the file itself; Pillow scales it down for thumbnails
PILLOW = "pillow"  # Pillow decodes the file into a JPEG, for the thumbnail and the large view
EXIV2 = "exiv2"  # the preview the camera embedded, which exiv2 finds (through gexiv2)
NONE = "none"  # no picture: a tile with the photo's name


@dataclass(frozen=True)
class PhotoType:
    extension: str  # lower case, without the dot
    kind: str  # JPEG, RAW or OTHER
    preview: str  # BROWSER, PILLOW, EXIV2 or NONE
    mime_type: str | None = None  # as served to the browser, for the types it draws

    @property
    def browser_draws(self) -> bool:
        return self.preview == BROWSER


def _types(kind, preview, extensions, mime_type=None):
    return [PhotoType(extension, kind, preview, mime_type) for extension in extensions.split()]


# exiv2 reads the embedded previews of every RAW format below but X3F, which it does not know:
# an X3F is taken and sent like any RAW file, and shown as a named tile. exiv2 tells TIFF-based
# RAW files apart by their content, so a format of that family it has no name for reads as well.
_TABLE = (
    _types(JPEG, BROWSER, "jpg jpeg jpe", "image/jpeg")
    + _types(OTHER, BROWSER, "png", "image/png")
    + _types(OTHER, BROWSER, "webp", "image/webp")
    + _types(OTHER, BROWSER, "gif", "image/gif")
    + _types(OTHER, BROWSER, "bmp", "image/bmp")
    + _types(OTHER, PILLOW, "tif tiff")
    + _types(OTHER, EXIV2, "heic heif hif avif")
    + _types(RAW, EXIV2, "3fr arw cr2 cr3 crw dcr dng erf fff iiq kdc mef mos mrw nef nrw orf "
                         "pef raf rw2 rwl sr2 srf srw")
    + _types(RAW, NONE, "x3f")
)
TYPES = {photo_type.extension: photo_type for photo_type in _TABLE}

# The photo types by the names a photographer knows them, for messages.
FORMAT_NAMES = "JPEG, HEIF, AVIF, TIFF, PNG, WebP, GIF, BMP"


def extension_of(name: str) -> str:
    """The lower-cased text after the last "." of a name that has something before it; "" for
    "IMG_0001", ".jpg" or "IMG_0001."."""
    stem, dot, extension = name.rpartition(".")
    return extension.lower() if dot and stem else ""


def photo_type(name: str) -> PhotoType | None:
    """The type of photo a file of this name holds, or None when it is not a photo."""
    return TYPES.get(extension_of(name))


def is_photo(name: str, include_raw: bool = True) -> bool:
    """Whether a file of this name is taken as a photo: every type of the table, RAW files only
    when `include_raw`."""
    found = photo_type(name)
    return found is not None and (include_raw or found.kind != RAW)


def routing_kind(name: str) -> str:
    """JPEG, RAW or OTHER: the kind an upload destination's rules choose by. A file that is not a
    photo never lands in the inbox; it would count as OTHER."""
    found = photo_type(name)
    return found.kind if found is not None else OTHER


def preview_of(name: str) -> str:
    """How the photo becomes a picture on the page: BROWSER, PILLOW, EXIV2 or NONE."""
    found = photo_type(name)
    return found.preview if found is not None else NONE


def browser_mime_type(name: str) -> str | None:
    """The MIME type to serve the file under when the browser draws it, else None."""
    found = photo_type(name)
    return found.mime_type if found is not None and found.browser_draws else None


def described(include_raw: bool = True) -> str:
    """The photo types in words: "JPEG, HEIF, ..., BMP and RAW"."""
    return FORMAT_NAMES + " and RAW" if include_raw else FORMAT_NAMES.replace(", BMP", " and BMP")
