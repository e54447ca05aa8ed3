"""Where the uploader sends photos: a folder (a second drive, a mounted NAS) or an rclone remote.

Each target copies one photo at a time per call, verifies the copy and names it without replacing
anything that holds the name already. Failures are raised as TryAgain (the photo stays queued: the
destination is unreachable, full, refusing) or Refused (this photo can never be sent as it is).
"""

import ctypes
import errno
import hashlib
import logging
import os
import re
import stat
import threading
import time

LOG = logging.getLogger(__name__)

CHUNK_BYTES = 1 << 20
MAX_FILE_NAME_BYTES = 255
DAY_PATTERN = re.compile(r"^\d{4}-\d{2}-\d{2}$")
PART_PREFIX = ".korvane-upload-"


# The system's own folders: a copy there could damage the system or fill its disk, and is no
# second copy of anything. Anything below them counts too; /run/media/<user>/<drive> is where
# desktops mount drives and stays allowed. /lib, /lib64 and the like are matched by their first
# letters, /var and /home themselves (not what they hold) below.
SYSTEM_FOLDERS = ("/bin", "/boot", "/dev", "/etc", "/lost+found", "/opt", "/proc", "/run",
                  "/sbin", "/snap", "/sys", "/usr", "/var/backups", "/var/cache", "/var/lib",
                  "/var/local", "/var/lock", "/var/log", "/var/mail", "/var/opt", "/var/run",
                  "/var/spool")
# Folders that only hold mount points: a copy there lands beside the drives, on the system disk
# (or in memory, under /run), unless a drive is mounted right there.
MOUNT_PARENTS = ("/media", "/mnt", "/run/media")


def system_folder_reason(path, given=None):
    """Why the resolved absolute path may not take copies, in plain words, or None. given: the
    path as it was typed, named too when links led elsewhere."""
    named = path if given in (None, path) else f"{given} leads to {path}, which"
    parts = [part for part in path.split("/") if part]
    if parts[:2] == ["run", "media"] and len(parts) >= 4:
        return None  # a drive a desktop mounted
    parent = "/" + "/".join(parts[:-1])
    if (path in MOUNT_PARENTS or (parent in MOUNT_PARENTS and parent != "/mnt")) \
            and not os.path.ismount(path):
        return (f"{named} is where drives are mounted, not a drive: choose the drive's own "
                "folder inside it")
    system = (not parts or path in ("/var", "/home") or parts[0].startswith("lib")
              or any(path == folder or path.startswith(folder + "/") for folder in SYSTEM_FOLDERS))
    if system:
        return (f"{named} is one of the system's own folders: choose a folder on a drive (under "
                "/media, /mnt or /run/media) or in your home")
    return None


# Why a destination cannot take photos now, as TryAgain.hold names it: while one holds, the
# destination is looked at with a cheap probe (a statfs, a listing) instead of copies.
UNREACHABLE, FULL, MISSING, REFUSED, CONFIGURATION = (
    "unreachable", "full", "missing", "refused", "configuration")
# What a probe finds: the cause is still there, it is gone, or the configuration changed (which
# is worth a try whatever the cause).
DOWN, UP, CHANGED = "down", "up", "changed"


class TryAgain(Exception):
    """The copy failed for a reason that may pass; str(error) says why in plain words. hold is
    one of the causes above when the destination as a whole cannot take photos now, None when
    it was this copy that failed."""

    def __init__(self, message, hold=None):
        super().__init__(message)
        self.hold = hold


class Refused(Exception):
    """The photo cannot be sent as it is (changed after it landed, gone from the inbox)."""


def _trim_utf8(text, limit):
    encoded = text.encode("utf-8")
    if len(encoded) <= limit:
        return text
    return encoded[:limit].decode("utf-8", errors="ignore")


def numbered_name(name, number):
    """"NAME.EXT" as "NAME-N.EXT" (number 0 is the name itself), as the inbox numbers a clash."""
    if number == 0:
        return name
    stem, dot, ext = name.rpartition(".")
    if not dot or not stem:
        stem, ext = name, ""
    suffix = f"-{number}" + ("." + ext if ext else "")
    return _trim_utf8(stem, MAX_FILE_NAME_BYTES - len(suffix.encode("utf-8"))) + suffix


def check_photo_name(day, name):
    """Raises ValueError unless day is "YYYY-MM-DD" and name is one plain file name."""
    if not DAY_PATTERN.match(day or ""):
        raise ValueError(f"not a day folder: {day!r}")
    if (not name or name in (".", "..") or "/" in name or "\0" in name or name.startswith(".")
            or len(name.encode("utf-8")) > MAX_FILE_NAME_BYTES):
        raise ValueError(f"not a photo name: {name!r}")


class RateLimiter:
    """A token bucket of bytes per second shared by the threads of one destination (0: no cap)."""

    def __init__(self, bytes_per_second=0):
        self._lock = threading.Lock()
        self._rate = bytes_per_second
        self._allowance_until = time.monotonic()

    def set_rate(self, bytes_per_second):
        with self._lock:
            self._rate = bytes_per_second

    def take(self, count, interrupt=None):
        """Waits until count more bytes fit under the cap, or until the event interrupt is set."""
        with self._lock:
            if self._rate <= 0:
                return
            now = time.monotonic()
            start = max(now, self._allowance_until)
            self._allowance_until = start + count / self._rate
            delay = self._allowance_until - now - 1.0  # up to a second of burst
        if delay > 0:
            if interrupt is not None:
                interrupt.wait(delay)
            else:
                time.sleep(delay)


# A write within the same timestamp tick as the file's last change leaves its stamp as it was:
# a stamp proves the content unchanged only when that change came at least a tick before the
# read. Where the file system keeps stamps finer than a millisecond (ext4, XFS, Btrfs, tmpfs) the
# tick is the kernel's clock tick, 10 ms at most; elsewhere it may be up to 2 s (a FAT mtime).
STAMP_SETTLED_NS = 2_000_000_000
FINE_STAMP_SETTLED_NS = 50_000_000
SAME, UNSETTLED, CHANGED_STAMP = "same", "unsettled", "changed"


def _stamp(info):
    return (info.st_size, info.st_mtime_ns, info.st_ctime_ns, info.st_ino, info.st_dev)


def settle_ns(changed_ns):
    """How long after a change stamped changed_ns (an inode change time, which the kernel always
    sets from its clock) a read must begin for the stamp to prove that read's content later: the
    short wait where the stamp has digits below the millisecond, the long one where it has none
    (a coarse file system, or one stamp in a million of a fine one: then only a wait too long)."""
    if changed_ns % 1_000_000:
        return min(FINE_STAMP_SETTLED_NS, STAMP_SETTLED_NS)
    return STAMP_SETTLED_NS


def settled_at_ns(info):
    """The time (ns since the epoch) from which a read of the file os.stat gave info for is
    one its stamp can prove unchanged later."""
    return max(info.st_mtime_ns, info.st_ctime_ns) + settle_ns(info.st_ctime_ns)


def stamp_state(path, fingerprint):
    """How the file at path stands against a fingerprint taken by read_hashes: SAME (provably
    the content that was read then), UNSETTLED (same stamp, but the read came too soon after the
    last change for the stamp to prove anything) or CHANGED_STAMP (changed, replaced or gone;
    also for no fingerprint)."""
    try:
        *stamp, read_at = (int(part) for part in fingerprint.split(":"))
        info = os.stat(path)
    except (ValueError, OSError):
        return CHANGED_STAMP
    if _stamp(info) != tuple(stamp):
        return CHANGED_STAMP
    settled = read_at - max(stamp[1], stamp[2]) >= settle_ns(stamp[2])
    return SAME if settled else UNSETTLED


def read_hashes(path, names, expect_sha256=None, on_chunk=None, fingerprint=False):
    """Reads the file once; returns (size, {hash name: hex digest}) for names plus "sha256", and
    with fingerprint a third value: the file's stamp (size, mtime, ctime, inode, device) and when
    the read began, for stamp_state, or "" when the stamp changed during the read.

    Raises Refused when it is gone or its content no longer has the hash taken when it landed.
    """
    hashers = {name: hashlib.new(name) for name in set(names) | {"sha256"}}
    size = 0
    read_at = time.time_ns()
    try:
        source = open(path, "rb", buffering=0)
        before = os.fstat(source.fileno())
    except FileNotFoundError:
        raise Refused("the photo is no longer in the inbox") from None
    except OSError as error:
        raise TryAgain(f"the photo could not be read: {error.strerror}") from None
    with source:
        while True:
            try:
                chunk = source.read(CHUNK_BYTES)
            except OSError as error:
                raise TryAgain(f"the photo could not be read: {error.strerror}") from None
            if not chunk:
                break
            size += len(chunk)
            for hasher in hashers.values():
                hasher.update(chunk)
            if on_chunk is not None:
                on_chunk(chunk)  # its errors are its own
    digests = {name: hasher.hexdigest() for name, hasher in hashers.items()}
    if expect_sha256 is not None and digests["sha256"] != expect_sha256:
        raise Refused("the file changed after it landed; not copied")
    if not fingerprint:
        return size, digests
    try:
        after = os.stat(path)  # by its name: a file put in its place shows too
    except OSError:
        return size, digests, ""
    if _stamp(after) != _stamp(before):
        return size, digests, ""
    return size, digests, ":".join(str(part) for part in _stamp(after) + (read_at,))


FOLDER_MISSING = "destination folder not found (is the drive connected?)"


def _destination_error(error):
    """TryAgain for an OSError met writing to a folder destination."""
    if error.errno in (errno.ENOSPC, errno.EDQUOT):
        return TryAgain("destination full", FULL)
    if error.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
        return TryAgain("destination refuses writing (permissions or read-only)", REFUSED)
    if error.errno in (errno.ENOENT, errno.ENOTDIR):
        return TryAgain(FOLDER_MISSING, MISSING)
    if error.errno in (errno.EIO, errno.ENODEV, errno.ENXIO, errno.ESTALE):
        return TryAgain("destination unreachable (input/output error)", UNREACHABLE)
    return TryAgain(f"could not write to the destination: {error.strerror or error}")


_RENAME_NOREPLACE = 1
_libc = ctypes.CDLL(None, use_errno=True)
_renameat2 = getattr(_libc, "renameat2", None)
_AT_FDCWD = -100


def rename_noreplace(source, target):
    """renameat2(RENAME_NOREPLACE); FileExistsError when target exists, OSError(EINVAL/ENOSYS)
    where the file system or the C library cannot do it."""
    if _renameat2 is None:
        raise OSError(errno.ENOSYS, "renameat2 is not available")
    result = _renameat2(_AT_FDCWD, os.fsencode(source), _AT_FDCWD, os.fsencode(target),
                        _RENAME_NOREPLACE)
    if result != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), target)


class FolderTarget:
    """A folder destination: <root>/<day>/<name>. Used from the destination's worker threads;
    holds no state of its own besides the rate limiter and the stop event."""

    kind = "folder"

    def __init__(self, root, bytes_per_second=0):
        self.root = root
        self.limiter = RateLimiter(bytes_per_second)
        self._stopped = threading.Event()

    def describe(self):
        return self.root

    def set_rate(self, bytes_per_second):
        self.limiter.set_rate(bytes_per_second)

    def stop(self):
        """Ends a copy in progress at its next chunk (its part file is removed)."""
        self._stopped.set()

    def warm_up(self):
        """A folder has nothing to start before its first photo."""

    def probes(self, hold):
        """Whether probe() can tell when the cause `hold` is gone."""
        return hold in (MISSING, FULL, UNREACHABLE)

    def probe(self, hold, need_bytes):
        """A cheap look at the drive: DOWN while the cause is still there, UP once it is gone,
        None when a look cannot tell."""
        if hold not in (MISSING, FULL, UNREACHABLE):
            return None
        try:
            if not os.path.isdir(self.root):
                return DOWN
            if hold == FULL:
                stats = os.statvfs(self.root)
                # Room for the photo that did not fit and its part file's blocks, with a margin.
                return UP if stats.f_bavail * stats.f_frsize >= need_bytes + (64 << 10) else DOWN
            os.listdir(self.root)
            return UP
        except OSError:
            return DOWN

    def released(self, idle):
        """The destination can take photos again: nothing to do for a folder."""

    def _day_folder(self, day):
        # The root is never created: a missing root is an unplugged drive, and writing onto the
        # empty mount point would fill the system disk instead.
        if not os.path.isdir(self.root):
            raise TryAgain(FOLDER_MISSING, MISSING)
        # Checked again at every copy: the folder may have become a link since it was chosen.
        refusal = system_folder_reason(os.path.realpath(self.root))
        if refusal is not None:
            raise TryAgain(refusal)
        # A path template's folders ("2026-12-17/Canon EOS R5") are made one by one, each
        # refused when it is a link: no copy ever lands outside the root.
        folder = self.root
        for part in [part for part in day.split("/") if part]:
            folder = os.path.join(folder, part)
            try:
                os.mkdir(folder, 0o755)
            except FileExistsError:
                pass
            except OSError as error:
                raise _destination_error(error) from None
            if os.path.islink(folder) or not os.path.isdir(folder):
                raise TryAgain(f"{folder} is not a folder")
        return folder

    def _same_content(self, path, photo):
        try:
            info = os.stat(path, follow_symlinks=False)
        except OSError:
            return False
        if not stat.S_ISREG(info.st_mode) or info.st_size != photo.size:
            return False
        try:
            size, digests = read_hashes(path, ())
        except (Refused, TryAgain):
            return False
        return size == photo.size and digests["sha256"] == photo.sha256

    def send(self, job, record_target):
        """Copies job.photo; returns (name it holds, how it was verified). record_target(name) is
        called, and must have made the name durable, before the copy takes that name."""
        photo = job.photo
        folder = self._day_folder(photo.day)
        part = os.path.join(folder, f"{PART_PREFIX}{photo.id}.part")
        try:
            if job.target_name and self._same_content(os.path.join(folder, job.target_name),
                                                      photo):
                return job.target_name, "sha256"  # named before a stop; nothing left to do
            if not job.target_name and self._same_content(os.path.join(folder, photo.name),
                                                          photo):
                # A copy made before (for a destination since removed and added again, say):
                # the same bytes under the photo's own name count, and are not doubled.
                record_target(photo.name)
                return photo.name, "sha256"
            self._write_part(photo, part)
            return self._name(part, folder, photo, job.target_name, record_target), "sha256"
        finally:
            try:
                os.unlink(part)
            except FileNotFoundError:
                pass
            except OSError as error:
                LOG.warning("could not remove %s: %s", part, error)

    def _write_part(self, photo, part):
        try:
            fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o644)
        except OSError as error:
            raise _destination_error(error) from None
        try:
            def write_chunk(chunk):
                if self._stopped.is_set():
                    raise TryAgain("stopping")
                self.limiter.take(len(chunk), self._stopped)
                if self._stopped.is_set():
                    raise TryAgain("stopping")
                view = memoryview(chunk)
                while view:
                    view = view[os.write(fd, view):]

            read_hashes(photo.path, (), expect_sha256=photo.sha256, on_chunk=write_chunk)
            os.fsync(fd)
        except OSError as error:
            raise _destination_error(error) from None
        finally:
            os.close(fd)
        # Read back what the drive holds now: a copy is only counted once it matches.
        size, digests = read_hashes(part, ())
        if size != photo.size or digests["sha256"] != photo.sha256:
            raise TryAgain("the copy on the destination did not match; trying again")

    def _name(self, part, folder, photo, recorded, record_target):
        names = ([recorded] if recorded else []) + [
            numbered_name(photo.name, number) for number in range(0, 10000)]
        for candidate in names:
            target = os.path.join(folder, candidate)
            if os.path.lexists(target):
                continue
            if candidate != recorded:
                record_target(candidate)
            try:
                self._place(part, target)
            except FileExistsError:
                continue
            except OSError as error:
                raise _destination_error(error) from None
            try:
                dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
                try:
                    os.fsync(dir_fd)
                finally:
                    os.close(dir_fd)
            except OSError as error:
                raise _destination_error(error) from None
            return candidate
        raise TryAgain(f"no free name for {photo.name} in the destination")

    @staticmethod
    def _place(part, target):
        # A hard link fails when the name exists, so nothing there is ever replaced; drives
        # without links (FAT, exFAT) take a rename that refuses to replace instead.
        try:
            os.link(part, target, follow_symlinks=False)
            return
        except OSError as error:
            if error.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EMLINK):
                raise
        try:
            rename_noreplace(part, target)
            return
        except OSError as error:
            if error.errno not in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
                raise
        # Last resort (some FUSE and network file systems): claim the name exclusively, then
        # fill it from the verified part.
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                     0o644)
        try:
            with open(part, "rb") as source:
                while chunk := source.read(CHUNK_BYTES):
                    view = memoryview(chunk)
                    while view:
                        view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
