"""Where FTP uploads are written: unnamed files in the day folder, made durable in batches and
linked under a name that is never already taken.

An upload is written into an unnamed file (O_TMPFILE) in its day folder, or, where the file system
has none, into a hidden ".korvane-ftp-*.part" file there. Nothing in the inbox carries its name
until the transfer completed and its bytes are on disk: the durability thread then links it into
the folder without replacing anything (link, never rename) and syncs the folder before it
announces the photo.
"""

import ctypes
import datetime
import errno
import os
import tempfile
import threading
import time

from .names import numbered_file_name, safe_file_name

MOST_NUMBERED_NAMES = 100000
FREE_SPACE_CHECK_BYTES = 8 << 20

_libc = ctypes.CDLL(None, use_errno=True)


def _syncfs(fd):
    if _libc.syncfs(ctypes.c_int(fd)) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code))


def day_folder_name(now=None):
    return (now or datetime.datetime.now()).strftime("%Y-%m-%d")


class UploadPart:
    """The bytes of one upload, kept in an unnamed file until they are published or dropped.

    Written by the receiver's loop thread while the transfer runs; handed to the durability
    thread once it completed, after which the loop thread no longer touches it.
    """

    def __init__(self, folder, fd, hidden_name, limits):
        self.folder = folder
        self.fd = fd
        self.hidden_name = hidden_name  # None for an unnamed (O_TMPFILE) file
        self.size = 0
        self.position = 0
        self.mtime = time.time()
        self.closed = False
        self.failure = None  # why the part can no longer be resumed
        self._limits = limits
        self._written_since_check = 0
        self.name = ""  # set by the owner: the path the camera used

    # The file-object interface the FTP data channel writes through.
    def write(self, data):
        if self.position + len(data) > self._limits.max_file_bytes:
            self.failure = "the photo is larger than the %d MB allowed" % (
                self._limits.max_file_bytes >> 20
            )
            raise OSError(errno.EFBIG, "File too large")
        self._written_since_check += len(data)
        if self._written_since_check >= FREE_SPACE_CHECK_BYTES:
            self._written_since_check = 0
            if free_bytes(self.folder) < self._limits.min_free_bytes:
                self.failure = "the disk is nearly full"
                raise OSError(errno.ENOSPC, "No space left on device")
        view = memoryview(data)
        while view:
            try:
                written = os.pwrite(self.fd, view, self.position)
            except OSError as error:
                if error.errno == errno.ENOSPC:
                    self.failure = "the disk is full"
                raise
            self.position += written
            view = view[written:]
        self.size = max(self.size, self.position)
        self.mtime = time.time()
        return len(data)

    def seek(self, offset, whence=0):
        if whence != 0 or offset < 0 or offset > self.size:
            raise OSError(errno.EINVAL, "Invalid position")
        # A resume from an earlier offset drops what came after it.
        os.ftruncate(self.fd, offset)
        self.size = self.position = offset
        return offset

    def seek_to_end(self):
        self.position = self.size

    def tell(self):
        return self.position

    def close(self):
        # The data channel closes its file when the transfer ends; the bytes stay until the
        # part is published or dropped.
        self.closed = True

    def drop(self):
        if self.fd is None:
            return
        if self.hidden_name is not None:
            try:
                os.unlink(os.path.join(self.folder, self.hidden_name))
            except OSError:
                pass
        os.close(self.fd)
        self.fd = None

    def link_into(self, folder_fd, camera_file_name):
        """Links the file into the folder under the name the camera gave it, reduced, or a
        numbered one."""
        safe = safe_file_name(camera_file_name)
        for number in range(MOST_NUMBERED_NAMES + 1):
            name = safe if number == 0 else numbered_file_name(safe, number)
            try:
                if self.hidden_name is None:
                    os.link(
                        "/proc/self/fd/%d" % self.fd,
                        name,
                        dst_dir_fd=folder_fd,
                        follow_symlinks=True,
                    )
                else:
                    os.link(
                        self.hidden_name,
                        name,
                        src_dir_fd=folder_fd,
                        dst_dir_fd=folder_fd,
                        follow_symlinks=False,
                    )
            except FileExistsError:
                continue
            if self.hidden_name is not None:
                os.unlink(self.hidden_name, dir_fd=folder_fd)
                self.hidden_name = None
            return name
        raise OSError(errno.EEXIST, "too many files named %s" % safe)


def free_bytes(folder):
    status = os.statvfs(folder)
    return status.f_bavail * status.f_frsize


class Limits:
    def __init__(self, max_file_bytes, min_free_bytes):
        self.max_file_bytes = max_file_bytes
        self.min_free_bytes = min_free_bytes


def open_part(inbox, limits, now=None):
    """A new empty part in today's day folder; raises OSError with a plain-words reason."""
    folder = os.path.join(inbox, day_folder_name(now))
    os.makedirs(folder, exist_ok=True)
    if free_bytes(folder) < limits.min_free_bytes:
        raise OSError(errno.ENOSPC, "the disk is nearly full")
    try:
        fd = os.open(folder, os.O_TMPFILE | os.O_RDWR | os.O_CLOEXEC, 0o644)
        return UploadPart(folder, fd, None, limits)
    except OSError as error:
        if error.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL, errno.ENOENT):
            raise
    # No unnamed files on this file system: a hidden named one in the same folder.
    fd, path = tempfile.mkstemp(prefix=".korvane-ftp-", suffix=".part", dir=folder)
    os.fchmod(fd, 0o644)
    return UploadPart(folder, fd, os.path.basename(path), limits)


class Publication:
    def __init__(self, part, camera_file_name, on_done):
        self.part = part
        self.camera_file_name = camera_file_name
        self.on_done = on_done  # called as on_done(saved_name_or_None, path_or_None, problem)
        self.queued_at = time.monotonic()


class DurableStore(threading.Thread):
    """Makes completed uploads durable, links them into place and reports each.

    Its own thread: the receiver's loop thread queues completed parts (publish) and tells it
    when transfers start and end; this thread alone syncs, links and calls on_done. A batch is
    made durable once no transfer is running, or once it holds batch_files files or batch_bytes
    bytes, or once its oldest file waited batch_wait seconds: one syncfs then covers the batch.
    """

    def __init__(self, batch_files=64, batch_bytes=64 << 20, batch_wait=0.1):
        super().__init__(name="ftp-durable", daemon=True)
        self._batch_files = batch_files
        self._batch_bytes = batch_bytes
        self._batch_wait = batch_wait
        self._lock = threading.Condition()
        self._queue = []
        self._queued_bytes = 0
        self._transferring = 0
        self._stopping = False

    def transfer_started(self):
        with self._lock:
            self._transferring += 1

    def transfer_ended(self):
        with self._lock:
            self._transferring -= 1
            self._lock.notify()

    def publish(self, publication):
        with self._lock:
            self._queue.append(publication)
            self._queued_bytes += publication.part.size
            self._lock.notify()

    def stop(self):
        with self._lock:
            self._stopping = True
            self._lock.notify()
        self.join()

    def _batch_due(self):
        if not self._queue:
            return False
        return (
            self._stopping
            or self._transferring == 0
            or len(self._queue) >= self._batch_files
            or self._queued_bytes >= self._batch_bytes
            or time.monotonic() - self._queue[0].queued_at >= self._batch_wait
        )

    def run(self):
        while True:
            with self._lock:
                while not self._batch_due():
                    if self._stopping and not self._queue:
                        return
                    timeout = None
                    if self._queue:
                        timeout = max(
                            0.0, self._queue[0].queued_at + self._batch_wait - time.monotonic()
                        )
                    self._lock.wait(timeout)
                batch, self._queue, self._queued_bytes = self._queue, [], 0
            self._make_durable(batch)

    @staticmethod
    def _make_durable(batch):
        problems = {}
        # One syncfs per file system makes a whole batch durable for the cost of one fsync; a
        # lone file is cheaper with its own fsync.
        by_device = {}
        for publication in batch:
            by_device.setdefault(os.fstat(publication.part.fd).st_dev, []).append(publication)
        for publications in by_device.values():
            try:
                if len(publications) > 1:
                    _syncfs(publications[0].part.fd)
                else:
                    os.fsync(publications[0].part.fd)
            except OSError as error:
                for publication in publications:
                    problems[id(publication)] = "could not be saved to disk: %s" % error.strerror
        saved = []
        folders = {}
        for publication in batch:
            part = publication.part
            if id(publication) in problems:
                continue
            try:
                folder_fd = folders.get(part.folder)
                if folder_fd is None:
                    folder_fd = os.open(part.folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
                    folders[part.folder] = folder_fd
                name = part.link_into(folder_fd, publication.camera_file_name)
                saved.append((publication, name))
            except OSError as error:
                problems[id(publication)] = "could not be saved in %s: %s" % (
                    part.folder,
                    error.strerror,
                )
        synced = set()
        for folder, folder_fd in folders.items():
            try:
                os.fsync(folder_fd)
                synced.add(folder)
            except OSError as error:
                for publication, _ in saved:
                    if publication.part.folder == folder:
                        problems[id(publication)] = "could not be saved: %s" % error.strerror
            os.close(folder_fd)
        for publication, name in saved:
            if id(publication) not in problems:
                publication.part.drop()
                publication.on_done(name, os.path.join(publication.part.folder, name), None)
        for publication in batch:
            if id(publication) in problems:
                publication.part.drop()
                publication.on_done(None, None, problems[id(publication)])
