"""The inbox folder: day folders, names that are safe to show, photos opened without following
links, and imports written through an unnamed temporary file.

File names in the inbox are bytes: a name copied off a card need not be UTF-8. Everything here
opens relative to a folder's descriptor with O_NOFOLLOW, so no name and no link can lead out of
the inbox's own day folders.
"""

import datetime
import errno
import os
import re
import stat
import threading
import unicodedata
from urllib.parse import quote

from . import photo_types

MAX_FILE_NAME_BYTES = 255
DAY_PATTERN = re.compile(r"^\d{4}-\d{2}-\d{2}$")
# Below this much free space the page warns that downloads will soon fail.
LOW_SPACE_BYTES = 200 << 20


def today_folder_name():
    return datetime.date.today().strftime("%Y-%m-%d")


def kind_of(name):
    """A gallery tile's kind: "image" (the browser draws it), "raw", "other" (another photo) or
    "file" (not a photo)."""
    found = photo_types.photo_type(name)
    if found is None:
        return "file"
    if found.browser_draws:
        return "image"
    return "raw" if found.kind == photo_types.RAW else "other"


def display_name(raw_name):
    """A name from the file system (bytes) as text to show: bytes that are not UTF-8 become
    U+FFFD, so the name can always be sent to a page."""
    if isinstance(raw_name, str):
        raw_name = os.fsencode(raw_name)
    return raw_name.decode("utf-8", errors="replace")


def displayable(text):
    """A str that may hold lone surrogates (bytes that were not UTF-8) as text to show."""
    return text.encode("utf-8", errors="surrogateescape").decode("utf-8", errors="replace")


def photo_url(prefix, day, raw_name):
    return f"/{prefix}/{day}/{quote(raw_name, safe='')}"


def _trim_utf8(text, limit):
    encoded = text.encode("utf-8")
    if len(encoded) <= limit:
        return text
    return encoded[:limit].decode("utf-8", errors="ignore")


def safe_import_name(name):
    """Reduces a name the page sent to one path component that stays inside the day folder.

    Only the last component of any path survives; control and separator characters become "_";
    leading dots and dashes go (never ".", "..", hidden or an option); never empty; at most
    MAX_FILE_NAME_BYTES bytes of UTF-8 with the extension kept.
    """
    name = displayable(name)
    name = unicodedata.normalize("NFC", name)
    name = name.replace("\\", "/").rsplit("/", 1)[-1]
    name = "".join(ch if ch.isprintable() and ch not in '<>:"|?*' else "_" for ch in name)
    name = name.strip().lstrip(".-").rstrip(". ")
    stem, dot, ext = name.rpartition(".")
    if not dot or not stem:
        stem, ext = name, ""
    ext = _trim_utf8(ext, 16)
    suffix = "." + ext if ext else ""
    stem = _trim_utf8(stem, MAX_FILE_NAME_BYTES - len(suffix.encode("utf-8"))) or "photo"
    return stem + suffix


def numbered_name(safe_name, number):
    """"NAME.EXT" as "NAME-N.EXT", the stem shortened so the result still fits a file name."""
    stem, dot, ext = safe_name.rpartition(".")
    if not dot or not stem:
        stem, ext = safe_name, ""
    suffix = f"-{number}" + ("." + ext if ext else "")
    return _trim_utf8(stem, MAX_FILE_NAME_BYTES - len(suffix.encode("utf-8"))) + suffix


def valid_component(raw_name):
    """True for one plain, visible entry name (bytes): no separator, not hidden, not . or .."""
    return bool(raw_name) and b"/" not in raw_name and b"\0" not in raw_name and \
        not raw_name.startswith(b".") and len(raw_name) <= MAX_FILE_NAME_BYTES


class InboxProblem(Exception):
    """The inbox cannot be used; the message says what is wrong and what to do."""


class ImportRejected(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Inbox:
    """The inbox folder. Thread-safe: request threads, the agent's reader and the watcher all
    use it; it keeps no state beyond the imports in progress."""

    def __init__(self, root):
        self.root = root
        self._lock = threading.Lock()
        self._parts = set()  # named temporary files of imports in progress (fallback only)

    # Health.
    def check(self):
        """Makes the inbox when missing; returns None when it can take photos, else a sentence
        saying what is wrong and what to do."""
        try:
            os.makedirs(self.root, exist_ok=True)
        except FileExistsError:
            return (f"The inbox {self.root} is not a folder (or is a link to nowhere). Remove or "
                    "fix it, or set KORVANE_INBOX to another folder, then restart Korvane "
                    "Studio.")
        except OSError as error:
            return (f"The inbox {self.root} cannot be made: {error.strerror}. Check that the "
                    "disk is there and has room, or set KORVANE_INBOX to another folder, then "
                    "restart Korvane Studio.")
        if not os.path.isdir(self.root):
            return (f"The inbox {self.root} is not a folder. Remove or rename it, or set "
                    "KORVANE_INBOX to another folder, then restart Korvane Studio.")
        if not os.access(self.root, os.W_OK | os.X_OK):
            return (f"The inbox {self.root} cannot be written to. Give yourself write "
                    "permission on it (chmod u+w), or set KORVANE_INBOX to another folder.")
        try:
            info = os.statvfs(self.root)
        except OSError:
            return None
        free = info.f_bavail * info.f_frsize
        if free < LOW_SPACE_BYTES:
            return (f"The disk holding the inbox {self.root} is almost full "
                    f"({free >> 20} MiB free): new photos will fail to download. Free some "
                    "space.")
        return None

    # Folders.
    def day_path(self, day):
        return os.path.join(self.root, day)

    def photo_path(self, day, name):
        """The path of the file `name` (str or bytes) of a day folder, as str, for what needs a
        path (the preview maker, the uploader's copies)."""
        return os.fsdecode(os.path.join(os.fsencode(self.root), day.encode(), os.fsencode(name)))

    def open_day(self, day, create=False):
        """A descriptor of the day folder, never through a link; raises OSError."""
        if not DAY_PATTERN.match(day):
            raise FileNotFoundError(errno.ENOENT, "not a day folder", day)
        root_fd = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            if create:
                try:
                    os.mkdir(day, 0o755, dir_fd=root_fd)
                except FileExistsError:
                    pass
            return os.open(day, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                           dir_fd=root_fd)
        finally:
            os.close(root_fd)

    def open_photo(self, day, raw_name):
        """An open file of day/raw_name when it is a regular file right in the day folder:
        returns (file object, os.stat_result); raises OSError otherwise."""
        if not valid_component(raw_name):
            raise FileNotFoundError(errno.ENOENT, "not a photo name")
        day_fd = self.open_day(day)
        try:
            # O_NONBLOCK: a FIFO put there opens at once instead of waiting for a writer.
            fd = os.open(raw_name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                         dir_fd=day_fd)
        finally:
            os.close(day_fd)
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            os.close(fd)
            raise FileNotFoundError(errno.ENOENT, "not a regular file")
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb"), info

    def scan_day(self, day, on_skip=None):
        """The regular files of a day folder as (raw name, stat) pairs, oldest first. Hidden
        entries, links, folders and special files are skipped; on_skip(raw name, why) hears of
        each of those that is not hidden."""
        try:
            day_fd = self.open_day(day)
        except OSError:
            return []
        found = []
        try:
            with os.scandir(day_fd) as entries:
                for entry in entries:
                    raw = os.fsencode(entry.name)
                    if raw.startswith(b"."):
                        continue
                    try:
                        info = entry.stat(follow_symlinks=False)
                    except OSError:
                        continue
                    if stat.S_ISREG(info.st_mode):
                        found.append((raw, info))
                    elif on_skip is not None:
                        why = "a link" if stat.S_ISLNK(info.st_mode) else \
                            "a folder" if stat.S_ISDIR(info.st_mode) else "not a regular file"
                        on_skip(raw, why)
        except OSError:
            pass
        finally:
            os.close(day_fd)
        found.sort(key=lambda item: (item[1].st_mtime_ns, item[0]))
        return found

    def list_names(self, day):
        """The raw names of a day folder (no stat): how the watcher notices others' changes."""
        try:
            day_fd = self.open_day(day)
        except OSError:
            return None
        try:
            return {os.fsencode(name) for name in os.listdir(day_fd)
                    if not name.startswith(".")}
        except OSError:
            return None
        finally:
            os.close(day_fd)

    def stat_in_day(self, day, raw_name):
        """lstat of one entry of a day folder, relative to it; None when it is not a regular
        file there."""
        if not valid_component(raw_name):
            return None
        try:
            day_fd = self.open_day(day)
        except OSError:
            return None
        try:
            info = os.stat(raw_name, dir_fd=day_fd, follow_symlinks=False)
        except OSError:
            return None
        finally:
            os.close(day_fd)
        return info if stat.S_ISREG(info.st_mode) else None

    def locate(self, path):
        """(day, raw name) when path (str or bytes) names an entry right in one of the inbox's
        day folders; None otherwise."""
        raw = os.fsencode(path)
        folder, _, name = raw.rpartition(b"/")
        parent, _, day = folder.rpartition(b"/")
        try:
            day_text = day.decode("ascii")
        except UnicodeDecodeError:
            return None
        if not DAY_PATTERN.match(day_text) or not valid_component(name):
            return None
        if os.path.normpath(parent) != os.path.normpath(os.fsencode(self.root)):
            return None
        return day_text, name

    # Imports.
    def store_import(self, day, name, read_chunk, length):
        """Writes length bytes, read by read_chunk(size), as a new file of the day folder under
        name (numbered on a clash, never replacing); returns the stored name.

        The bytes go to an unnamed temporary file that is linked into place once complete, so
        the folder never holds half a photo and nothing is left when the server stops midway.
        Where the file system has no unnamed files, a hidden named one is used and removed on
        every way out (remove_leftovers on stop).
        """
        day_fd = self.open_day(day, create=True)
        try:
            try:
                fd = os.open(".", os.O_TMPFILE | os.O_RDWR | os.O_CLOEXEC, 0o644,
                             dir_fd=day_fd)
            except OSError as error:
                if error.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                    raise
                return self._store_through_named_part(day_fd, name, read_chunk, length)
            with os.fdopen(fd, "wb") as part:
                _copy_body(part, read_chunk, length)
                part.flush()
                os.fsync(part.fileno())
                for candidate in _candidates(name):
                    try:
                        os.link(f"/proc/self/fd/{part.fileno()}", candidate,
                                dst_dir_fd=day_fd, follow_symlinks=True)
                    except FileExistsError:
                        continue
                    except OSError as error:
                        if error.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOENT):
                            raise
                        return self._store_by_copy(day_fd, name, part.fileno())
                    os.fsync(day_fd)
                    return candidate
            raise FileExistsError(errno.EEXIST, f"no free name for {name}")
        finally:
            os.close(day_fd)

    def _store_by_copy(self, day_fd, name, fd):
        # Linking is refused (no /proc): copy from the unnamed file into a name made
        # exclusively.
        os.lseek(fd, 0, os.SEEK_SET)
        with os.fdopen(os.dup(fd), "rb") as source:
            return _copy_into_new_name(day_fd, name, source)

    def _store_through_named_part(self, day_fd, name, read_chunk, length):
        for number in range(1000):
            part_name = f".import-{os.getpid()}-{threading.get_ident()}-{number}.part"
            try:
                fd = os.open(part_name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW |
                             os.O_CLOEXEC, 0o644, dir_fd=day_fd)
                break
            except FileExistsError:
                continue
        else:
            raise FileExistsError(errno.EEXIST, "no free temporary name")
        part_path = os.path.join(os.readlink(f"/proc/self/fd/{day_fd}"), part_name)
        with self._lock:
            self._parts.add(part_path)
        try:
            with os.fdopen(fd, "wb") as part:
                _copy_body(part, read_chunk, length)
            for candidate in _candidates(name):
                try:
                    os.link(part_name, candidate, src_dir_fd=day_fd, dst_dir_fd=day_fd,
                            follow_symlinks=False)
                    return candidate
                except FileExistsError:
                    continue
                except OSError as error:
                    if error.errno not in (errno.EPERM, errno.EOPNOTSUPP):
                        raise
                    source_fd = os.open(part_name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=day_fd)
                    with os.fdopen(source_fd, "rb") as source:
                        return _copy_into_new_name(day_fd, name, source)
            raise FileExistsError(errno.EEXIST, f"no free name for {name}")
        finally:
            try:
                os.unlink(part_name, dir_fd=day_fd)
            except OSError:
                pass
            with self._lock:
                self._parts.discard(part_path)

    def remove_leftovers(self):
        """Removes the named temporary files of imports still running; called on stop."""
        with self._lock:
            parts, self._parts = self._parts, set()
        for path in parts:
            try:
                os.unlink(path)
            except OSError:
                pass


def _copy_body(out, read_chunk, length):
    remaining = length
    while remaining:
        chunk = read_chunk(min(remaining, 1 << 16))
        if not chunk:
            raise ImportRejected(400, "the import was cut short")
        out.write(chunk)
        remaining -= len(chunk)


def _candidates(name):
    yield name
    for number in range(1, 100000):
        yield numbered_name(name, number)


def _copy_into_new_name(day_fd, name, source):
    for candidate in _candidates(name):
        try:
            fd = os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW |
                         os.O_CLOEXEC, 0o644, dir_fd=day_fd)
        except FileExistsError:
            continue
        with os.fdopen(fd, "wb") as out:
            while chunk := source.read(1 << 16):
                out.write(chunk)
        return candidate
    raise FileExistsError(errno.EEXIST, f"no free name for {name}")
