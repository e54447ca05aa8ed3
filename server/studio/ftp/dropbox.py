"""Each FTP login's drop box: the folders and files that login sees, none of them real paths,
and the file operations on them.

A camera sees its uploads under the names it used, in the folders it made, while the photos
themselves land flat in the inbox's day folder under reduced, never-clashing names. A drop box
belongs to one login from one address, so a resumed upload continues that camera's own part
and never someone else's. DropBoxFS, pyftpdlib's file-system object of one connection, does
every file operation of an upload (open, remove, rename, and what becomes of the part when the
transfer ends); the protocol handler only tells it when a transfer ended and how. Drop boxes
live in the receiver's loop thread; the durability thread reports finished files back through
DropBox.lock.
"""

import errno
import os
import posixpath
import stat
import threading
import time

from pyftpdlib.filesystems import AbstractedFS, FilesystemError

from .. import photo_types
from .inbox import Publication, open_part
from .names import safe_file_name

MAX_PATH_BYTES = 1024
MAX_FOLDERS = 1000
MAX_ENTRIES = 20000
MAX_PARTS = 32


def refuse(message, code=errno.EPERM):
    raise OSError(code, message)


def _megabytes(size):
    return "%.1f MB" % (size / 1e6)


class Entry:
    """What a login sees at one path: a finished photo, an upload part, or both."""

    def __init__(self):
        self.done_size = None
        self.done_mtime = 0.0
        self.saved_path = None
        self.part = None  # UploadPart being received or kept for a resume
        self.part_idle_since = None
        self.touched = time.monotonic()

    @property
    def empty(self):
        return self.done_size is None and self.part is None


class Upload:
    """One transfer into a drop box: the entry it shows as and the part its bytes go to. Made
    when the camera opens the file, ended when the transfer does; loop thread."""

    __slots__ = ("box", "entry", "part")

    def __init__(self, box, entry, part):
        self.box = box
        self.entry = entry
        self.part = part

    @property
    def camera_file_name(self):
        return posixpath.basename(self.part.name)


class DropBox:
    """One login's view from one address: its folders and its files by the names it used.
    Owned by the loop thread; `lock` guards what the durability thread reports back."""

    def __init__(self, login, address):
        self.login = login
        self.address = address
        self.name = "%s@%s" % (login, address)
        self.folders = {"/"}
        self.entries = {}
        self.connections = 0
        self.lock = threading.Lock()

    # -- folders
    def is_folder(self, path):
        return path in self.folders

    def make_folder(self, path):
        if path in self.folders or path in self.entries:
            refuse("Already exists", errno.EEXIST)
        if posixpath.dirname(path) not in self.folders:
            refuse("No such folder", errno.ENOENT)
        if len(self.folders) >= MAX_FOLDERS:
            refuse("Too many folders", errno.ENOSPC)
        self.folders.add(path)

    # -- files
    def entry(self, path):
        entry = self.entries.get(path)
        if entry is None or entry.empty:
            return None
        return entry

    def entry_for_upload(self, path):
        if posixpath.dirname(path) not in self.folders:
            refuse("No such folder", errno.ENOENT)
        if path in self.folders:
            refuse("Is a folder", errno.EISDIR)
        entry = self.entries.get(path)
        if entry is None:
            if len(self.entries) >= MAX_ENTRIES:
                self._forget_oldest()
            entry = self.entries[path] = Entry()
        entry.touched = time.monotonic()
        return entry

    def remove(self, path):
        """Forgets an upload in the login's view; photos already in the inbox stay there."""
        entry = self.entry(path)
        if entry is None:
            refuse("No such file", errno.ENOENT)
        if entry.part is not None and entry.part_idle_since is None:
            refuse("This file is being received", errno.EBUSY)
        self.drop_part(entry)
        entry.done_size = None

    def rename(self, source, target, is_photo):
        """Moves an upload in the login's view; a part still to be resumed keeps a photo's
        name (is_photo(name))."""
        entry = self.entry(source)
        if entry is None:
            refuse("No such file", errno.ENOENT)
        if entry.part is not None and entry.part_idle_since is None:
            refuse("This file is being received", errno.EBUSY)
        if posixpath.dirname(target) not in self.folders:
            refuse("No such folder", errno.ENOENT)
        if self.is_folder(target) or self.entry(target) is not None:
            refuse("That name is taken", errno.EEXIST)
        if entry.part is not None and not is_photo(posixpath.basename(target)):
            refuse("Only photo files are accepted")
        del self.entries[source]
        self.entries[target] = entry
        if entry.part is not None:
            entry.part.name = target

    def _forget_oldest(self):
        idle = [(e.touched, p) for p, e in self.entries.items() if e.part is None]
        if idle:
            del self.entries[min(idle)[1]]

    def kept_parts(self):
        return [
            (entry.part_idle_since, path)
            for path, entry in self.entries.items()
            if entry.part is not None and entry.part_idle_since is not None
        ]

    def keep_part(self, entry):
        """Keeps an interrupted upload for a resume, dropping the oldest kept part if too many."""
        entry.part_idle_since = time.monotonic()
        parts = sorted(self.kept_parts())
        while len(parts) > MAX_PARTS:
            self.drop_part(self.entries[parts.pop(0)[1]])

    def drop_part(self, entry):
        if entry.part is not None:
            entry.part.drop()
            entry.part = None
            entry.part_idle_since = None

    def expire(self, part_seconds, entry_seconds):
        now = time.monotonic()
        for path, entry in list(self.entries.items()):
            if entry.part is not None and entry.part_idle_since is not None:
                if now - entry.part_idle_since > part_seconds:
                    self.drop_part(entry)
            with self.lock:
                if entry.part is None and now - entry.touched > entry_seconds:
                    entry.done_size = None
                if entry.empty:
                    del self.entries[path]

    def drop_all_parts(self):
        for entry in self.entries.values():
            if entry.part is not None:
                self.drop_part(entry)

    def listing(self, folder):
        names = set()
        prefix = folder.rstrip("/") + "/"
        for path in self.folders:
            if path != "/" and posixpath.dirname(path) == folder:
                names.add(path[len(prefix) :])
        for path, entry in self.entries.items():
            if not entry.empty and posixpath.dirname(path) == folder:
                names.add(path[len(prefix) :])
        return sorted(names)

    def stat(self, path):
        if path in self.folders:
            return os.stat_result((stat.S_IFDIR | 0o755, 0, 0, 2, 0, 0, 0, 0, 0, 0))
        entry = self.entry(path)
        if entry is None:
            refuse("No such file or folder", errno.ENOENT)
        if entry.part is not None:
            size, mtime = entry.part.size, entry.part.mtime
        else:
            size, mtime = entry.done_size, entry.done_mtime
        mtime = int(mtime)
        return os.stat_result((stat.S_IFREG | 0o644, 0, 0, 1, 0, 0, size, mtime, mtime, mtime))


def check_client_path(text):
    """Refuses names that try to reach outside the drop box or that no camera would send."""
    if "\x00" in text or any(ord(c) < 0x20 or ord(c) == 0x7F for c in text):
        return "Control characters are not allowed in names"
    if len(text.encode("utf-8", "surrogatepass")) > MAX_PATH_BYTES:
        return "Name too long"
    if any(part == ".." for part in text.replace("\\", "/").split("/")):
        return 'Names with ".." are not allowed'
    if any(len(part.encode("utf-8", "surrogatepass")) > 255 for part in text.split("/")):
        return "Name too long"
    return None


class DropBoxFS(AbstractedFS):
    """pyftpdlib's file-system interface over a DropBox: paths are the camera's own, and
    nothing here opens, lists or changes a real path except through the upload part. One per
    logged-in connection, on the loop thread; it holds that connection's upload in progress and
    reports through the receiver's events."""

    def __init__(self, root, cmd_channel):
        super().__init__("/", cmd_channel)
        self.box = cmd_channel.dropbox
        self.receiver = cmd_channel.receiver
        self.upload = None  # the Upload in progress on this connection

    # Paths stay virtual: the "file-system path" is the normalised camera path.
    def ftp2fs(self, ftppath):
        return self.ftpnorm(ftppath)

    def fs2ftp(self, fspath):
        return fspath

    def validpath(self, path):
        return True

    def realpath(self, path):
        return path

    # -- what the allowed commands use
    def chdir(self, path):
        if not self.box.is_folder(path):
            refuse("No such folder", errno.ENOENT)
        self.cwd = path

    def mkdir(self, path):
        self.box.make_folder(path)

    def listdir(self, path):
        if not self.box.is_folder(path):
            refuse("No such folder", errno.ENOENT)
        return self.box.listing(path)

    def listdirinfo(self, path):
        return self.listdir(path)

    def rmdir(self, path):
        refuse("Not allowed")

    def remove(self, path):
        self.box.remove(path)

    def rename(self, src, dst):
        self.box.rename(src, dst, self._takes)

    def chmod(self, path, mode):
        refuse("Not allowed")

    def stat(self, path):
        return self.box.stat(path)

    lstat = stat

    def utime(self, path, timeval):
        refuse("Not allowed")

    def readlink(self, path):
        refuse("Not allowed")

    def isfile(self, path):
        return self.box.entry(path) is not None

    def islink(self, path):
        return False

    def isdir(self, path):
        return self.box.is_folder(path)

    def getsize(self, path):
        return self.box.stat(path).st_size

    def getmtime(self, path):
        return self.box.stat(path).st_mtime

    def lexists(self, path):
        return self.isdir(path) or self.isfile(path)

    # -- uploads
    def _takes(self, name):
        return photo_types.is_photo(safe_file_name(name), self.receiver.config["include_raw"])

    def _refused(self, name, message):
        events = self.receiver.events
        events.emit("downloading", camera=self.box.name, filename=name)
        events.emit("download_error", camera=self.box.name, filename=name, message=message)

    def open(self, filename, mode):
        """The part an upload (STOR, APPE, or a REST resume) writes into."""
        box = self.box
        name = posixpath.basename(filename)
        if not self._takes(name):
            include_raw = self.receiver.config["include_raw"]
            self._refused(name, "Not taken: only photos (%s) are received"
                          % photo_types.described(include_raw))
            refuse("Only photo files are accepted")
        entry = box.entry_for_upload(filename)
        if entry.part is not None and entry.part_idle_since is None:
            refuse("This file is being received on another connection", errno.EBUSY)
        if "a" in mode:
            if entry.part is None and entry.done_size is not None:
                refuse("This file was already received whole", errno.EEXIST)
        elif "+" in mode:
            if entry.part is None:
                refuse("Nothing to resume under this name", errno.ENOENT)
        elif entry.part is not None:
            box.drop_part(entry)
        if entry.part is None:
            try:
                entry.part = open_part(self.receiver.inbox, self.receiver.limits)
            except OSError as error:
                self._refused(name, "Cannot receive it: %s" % (error.strerror or error))
                raise
        part = entry.part
        part.closed = False
        part.name = filename
        if "a" in mode:
            part.seek_to_end()
        else:
            part.position = 0
        entry.part_idle_since = None
        self.upload = Upload(box, entry, part)
        self.receiver.store.transfer_started()
        self.receiver.events.emit("downloading", camera=box.name, filename=name)
        return part

    def upload_dangles(self, data_channel):
        """Whether the upload in progress was closed without a data connection that carries
        it (one that never came, or that a failed REST closed)."""
        upload = self.upload
        return upload is not None and upload.part.closed and (
            data_channel is None or data_channel.file_obj is not upload.part)

    def end_upload(self, received, hung_up=False):
        """The transfer in progress ended: received whole (its "226" sent), the photo is
        published; else its part is kept for a resume, or dropped when nothing can resume it."""
        upload, self.upload = self.upload, None
        if upload is None:
            return
        self.receiver.store.transfer_ended()
        if received:
            upload.entry.done_size = upload.part.size
            upload.entry.done_mtime = upload.part.mtime
            upload.entry.part_idle_since = None
            self._publish(upload)
        else:
            self._keep_or_drop(upload, hung_up)

    def _publish(self, upload):
        box, entry, part = upload.box, upload.entry, upload.part
        if entry.part is part:
            entry.part = None
            entry.part_idle_since = None
        camera_file_name = upload.camera_file_name
        events = self.receiver.events

        def on_done(saved_name, path, problem):
            # On the durability thread.
            if problem is None:
                with box.lock:
                    entry.saved_path = path
                events.emit("downloaded", camera=box.name, filename=saved_name, path=path)
            else:
                with box.lock:
                    if entry.saved_path is None:
                        entry.done_size = None
                events.emit("download_error", camera=box.name, filename=camera_file_name,
                            message="The photo %s" % problem)

        self.receiver.store.publish(Publication(part, camera_file_name, on_done))

    def _keep_or_drop(self, upload, hung_up):
        box, entry, part = upload.box, upload.entry, upload.part
        if part.failure or part.size == 0:
            box.drop_part(entry)
            message = "Not received: %s" % (part.failure or "the camera sent nothing")
        else:
            box.keep_part(entry)
            how = "The camera hung up" if hung_up else "The transfer stopped"
            minutes = self.receiver.config["resume_keep_s"] // 60
            message = "%s after %s; the part is kept for %d minutes so that the camera can " \
                "resume it" % (how, _megabytes(part.size), minutes)
        self.receiver.events.emit("download_error", camera=box.name,
                                  filename=upload.camera_file_name, message=message)

    def mkstemp(self, *args, **kwargs):
        raise FilesystemError("Not allowed")

    def get_user_by_uid(self, uid):
        return "camera"

    def get_group_by_gid(self, gid):
        return "camera"
