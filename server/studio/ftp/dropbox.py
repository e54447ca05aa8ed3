"""Each FTP login's drop box: the folders and files that login sees, none of them real paths.

A camera sees its uploads under the names it used, in the folders it made, while the photos
themselves land flat in the inbox's day folder under reduced, never-clashing names. A drop box
belongs to one login from one address, so a resumed upload continues that camera's own part
and never someone else's. Drop boxes live in the receiver's loop thread; the durability thread
reports finished files back through DropBox.lock.
"""

import errno
import os
import posixpath
import stat
import threading
import time

from pyftpdlib.filesystems import AbstractedFS, FilesystemError

MAX_PATH_BYTES = 1024
MAX_FOLDERS = 1000
MAX_ENTRIES = 20000
MAX_PARTS = 32


def refuse(message, code=errno.EPERM):
    raise OSError(code, message)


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
    nothing here opens, lists or changes a real path except through the upload part."""

    def __init__(self, root, cmd_channel):
        super().__init__("/", cmd_channel)
        self.box = cmd_channel.dropbox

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
        self.cmd_channel.remove_upload(path)

    def rename(self, src, dst):
        self.cmd_channel.rename_upload(src, dst)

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

    def open(self, filename, mode):
        return self.cmd_channel.open_upload(filename, mode)

    def mkstemp(self, *args, **kwargs):
        raise FilesystemError("Not allowed")

    def get_user_by_uid(self, uid):
        return "camera"

    def get_group_by_gid(self, gid):
        return "camera"
