"""Captioned copies: what a destination is sent when it embeds a template, built beside the
inbox and never in it.

A JPEG's copy is the original's bytes with its XMP and IIM rewritten by exiv2 (through gexiv2):
exiv2 replaces the metadata segments and copies the image data as it is, so nothing is
re-encoded. Any other photo (RAW above all) is sent unchanged with an XMP sidecar of the same
stem (DSC_0001.NEF and DSC_0001.xmp), also written by exiv2, as photographers' tools expect.

Each copy is built once for a photo and what is written into it: its folder in the staging
area is named by a digest of the original's stamp (device, inode, size, modification time) and
of the caption, so a caption, template or rating that changes builds a new copy and one that
does not is found again. A copy is built in a hidden folder and renamed into place whole, with a
manifest that names each file and the SHA-256 of its bytes, which is what a delivered copy is
checked against. The staging area is private to the user (0700). Thread-safe: two threads
building the same copy both end up with the one that was renamed first.
"""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import stat
import tempfile
from dataclasses import dataclass

from .. import photo_types
from . import fields as caption_fields
from .exiv2 import GExiv2, GLib
from .template import Caption

MANIFEST = "manifest.json"
CHUNK_BYTES = 1 << 20
# An empty XMP packet for exiv2 to fill: it opens an .xmp file only when it holds one.
EMPTY_XMP_PACKET = (
    '<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>\n'
    '<x:xmpmeta xmlns:x="adobe:ns:meta/">\n'
    '<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"/>\n'
    '</x:xmpmeta>\n'
    '<?xpacket end="w"?>')
# exiv2 writes XMP into one APP1 segment: 65,535 bytes less its header.
JPEG_XMP_BYTES = 65502
LANG_PREFIX = 'lang="x-default" '


class BuildError(Exception):
    """The copy could not be built; the message says why in a photographer's words."""


class OriginalChanged(BuildError):
    """The original no longer has the SHA-256 it was expected to have (it landed with)."""


@dataclass(frozen=True)
class BuiltFile:
    role: str  # "photo" (the JPEG's copy, or the original when it travels unchanged), "sidecar"
    path: str
    name: str  # as staged: the original's name, or its stem + ".xmp"
    size: int
    sha256: str


@dataclass(frozen=True)
class BuiltCopy:
    key: str
    files: tuple  # of BuiltFile, the photo first
    cut: tuple  # IIM values cut to fit, in words
    template: str


def sidecar_name(photo_name: str) -> str:
    """The sidecar's name for a photo delivered as photo_name: same stem, ".xmp"."""
    stem, dot, _ = photo_name.rpartition(".")
    return (stem if dot and stem else photo_name) + ".xmp"


def sha256_of(path: str) -> tuple[int, str]:
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as file:
        while chunk := file.read(CHUNK_BYTES):
            digest.update(chunk)
            size += len(chunk)
    return size, digest.hexdigest()


class Staging:
    """The staging area, a private folder of built copies."""

    def __init__(self, folder: str):
        os.makedirs(folder, mode=0o700, exist_ok=True)
        os.chmod(folder, 0o700)  # a folder that was there before is made private too
        self.folder = folder

    def build(self, photo_path: str, caption: Caption,
              expect_sha256: str | None = None) -> BuiltCopy:
        """The photo's captioned copy, built now or found built. With expect_sha256, a JPEG's
        original is hashed as it is copied and must have that SHA-256 (OriginalChanged
        otherwise); a copy found built was checked so when it was built. Raises BuildError, and
        OSError when the photo cannot be read."""
        if GExiv2 is None:
            raise BuildError("captioned copies need exiv2's bindings: install gir1.2-gexiv2-0.10 "
                             "and python3-gi")
        info = os.stat(photo_path)
        if not stat.S_ISREG(info.st_mode):
            raise BuildError(f"{os.path.basename(photo_path)} is not a file")
        key = self._key(photo_path, info, caption, expect_sha256)
        final = os.path.join(self.folder, key)
        found = self._load(final)
        if found is not None:
            return found
        building = tempfile.mkdtemp(prefix=".build-", dir=self.folder)
        try:
            name = os.path.basename(photo_path)
            if photo_types.routing_kind(name) == photo_types.JPEG:
                staged = os.path.join(building, name)
                _copy(photo_path, staged, expect_sha256)
                _write(staged, caption, iim=True)
                files = [("photo", staged, name)]
            else:
                sidecar = os.path.join(building, sidecar_name(name))
                with open(sidecar, "w", encoding="utf-8") as file:
                    file.write(EMPTY_XMP_PACKET)
                _write(sidecar, caption, iim=False)
                files = [("photo", photo_path, name), ("sidecar", sidecar, sidecar_name(name))]
            after = os.stat(photo_path)
            if (after.st_size, after.st_mtime_ns) != (info.st_size, info.st_mtime_ns):
                raise BuildError(f"{name} changed while its copy was built")
            built = []
            for role, path, staged_name in files:
                size, digest = sha256_of(path)
                final_path = path if path == photo_path else os.path.join(final, staged_name)
                built.append(BuiltFile(role, final_path, staged_name, size, digest))
            copy = BuiltCopy(key, tuple(built), caption.cut, caption.template)
            with open(os.path.join(building, MANIFEST), "w", encoding="utf-8") as file:
                json.dump({"files": [f.__dict__ for f in built], "cut": list(caption.cut),
                           "template": caption.template}, file)
            try:
                os.rename(building, final)
            except OSError:  # another thread put the same copy in place first
                found = self._load(final)
                if found is None:
                    raise
                return found
            building = None
            return copy
        finally:
            if building is not None:
                shutil.rmtree(building, ignore_errors=True)

    def remove(self, key: str) -> None:
        """Drops a built copy that no destination needs any more."""
        if len(key) == 64 and all(ch in "0123456789abcdef" for ch in key):
            shutil.rmtree(os.path.join(self.folder, key), ignore_errors=True)

    @staticmethod
    def _key(photo_path, info, caption, expect_sha256=None):
        described = [os.path.realpath(photo_path), info.st_dev, info.st_ino, info.st_size,
                     info.st_mtime_ns, caption.values, caption.rating]
        if expect_sha256 is not None:
            described.append(expect_sha256)
        described = json.dumps(described, ensure_ascii=False, sort_keys=True)
        return hashlib.sha256(described.encode("utf-8", "surrogateescape")).hexdigest()

    @staticmethod
    def _load(folder):
        try:
            with open(os.path.join(folder, MANIFEST), encoding="utf-8") as file:
                manifest = json.load(file)
        except FileNotFoundError:
            return None
        files = tuple(BuiltFile(**entry) for entry in manifest["files"])
        for built in files:
            try:
                present = os.stat(built.path).st_size == built.size
            except OSError:
                present = False
            if not present:  # removed or cut short by other hands: built again
                shutil.rmtree(folder, ignore_errors=True)
                return None
        return BuiltCopy(os.path.basename(folder), files, tuple(manifest["cut"]),
                         manifest["template"])


def _copy(source, target, expect_sha256):
    """Copies source to a new private file, hashing it on the way when expect_sha256 is given:
    one read checks the original and makes the copy."""
    digest = hashlib.sha256() if expect_sha256 is not None else None
    with open(source, "rb") as reading, \
            open(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as writing:
        while chunk := reading.read(CHUNK_BYTES):
            if digest is not None:
                digest.update(chunk)
            writing.write(chunk)
    if digest is not None and digest.hexdigest() != expect_sha256:
        raise OriginalChanged(f"{os.path.basename(source)} changed after it landed; not sent")


def _write(path, caption, iim):
    """Writes the caption into the file at path with exiv2, then reads it back: exiv2 reports
    some failures only on its log (an XMP it could not encode is left out), so a value that is
    not read back as written fails the build."""
    metadata = GExiv2.Metadata()
    try:
        metadata.open_path(path)
    except GLib.Error as error:
        raise BuildError(f"exiv2 cannot read {os.path.basename(path)}: {error.message}") from None
    for field in caption_fields.FIELDS:
        metadata.clear_tag(field.xmp)
        if iim and field.iim:
            metadata.clear_tag(field.iim)
    wanted = _xmp_entries(caption)
    if iim:
        wanted += _iim_entries(caption)
    try:
        for tag, value in wanted:
            if isinstance(value, list):
                metadata.try_set_tag_multiple(tag, value)
            else:
                metadata.try_set_tag_string(tag, value)
        metadata.save_file(path)
    except GLib.Error as error:
        raise BuildError(_explain(error.message, caption)) from None
    _check_written(path, wanted)


def _xmp_entries(caption):
    entries = []
    for field in caption_fields.FIELDS:
        value = caption.values.get(field.key)
        if value is None:
            continue
        if field.xmp_kind in (caption_fields.BAG, caption_fields.SEQ):
            entries.append((field.xmp, list(value) if field.multiple else [value]))
        elif field.xmp_kind == caption_fields.LANG_ALT:
            # Always with the language: text that starts with lang="..." stays text.
            entries.append((field.xmp, LANG_PREFIX + value))
        else:
            entries.append((field.xmp, value))
    if caption.rating is not None:
        entries.append((caption_fields.RATING_TAG, str(caption.rating)))
    return entries


def _iim_entries(caption):
    entries = [(caption_fields.IIM_CHARSET_TAG, caption_fields.IIM_UTF8)] if caption.iim else []
    for field in caption_fields.FIELDS:
        value = caption.iim.get(field.key)
        if value is not None:
            entries.append((field.iim, list(value) if field.multiple else value))
    return entries


def _check_written(path, wanted):
    metadata = GExiv2.Metadata()
    metadata.open_path(path)
    for tag, value in wanted:
        try:
            if isinstance(value, list):
                found = list(metadata.try_get_tag_multiple(tag) or [])
            else:
                found = metadata.try_get_tag_string(tag)
        except GLib.Error:
            found = None
        if found != value:
            label = next((f.label for f in caption_fields.FIELDS if tag in (f.xmp, f.iim)), tag)
            raise BuildError(f"{label}: exiv2 did not write the value as given "
                             f"({'IIM' if tag.startswith('Iptc.') else 'XMP'})")


def _explain(message, caption):
    if "XMP" in message and "larger than" in message:
        longest = max(caption.values, key=lambda key: len(str(caption.values[key])))
        label = caption_fields.BY_KEY[longest].label
        return (f"the caption is too long for a JPEG: its XMP must fit in {JPEG_XMP_BYTES} "
                f"bytes; shorten {label}, the longest field (a RAW file's sidecar has no such "
                "limit)")
    return f"exiv2 could not write the caption: {message}"
