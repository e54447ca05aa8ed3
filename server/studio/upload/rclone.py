"""Remote destinations through Debian's rclone: the remotes of the user's rclone configuration.

Each remote destination runs one `rclone rcd` (rclone's remote-control daemon) on a loopback port
with a random password passed in its environment, and sends each photo with the daemon's
operations/copyfile. One long-lived rclone per destination instead of one process per photo:
starting rclone costs about as much CPU as sending a small photo.

The copy is verified by rclone itself: after every upload it reads back the size the remote holds
and, when the remote offers a hash that rclone also computes for local files, that hash, and
fails the copy ("corrupted on transfer", and removes what it wrote) when either differs. The
daemon is told --ignore-size=false and --ignore-checksum=false, so these checks are never skipped;
the page names the check made. Asking the remote again afterwards would
repeat rclone's answer at the cost of one more request per photo.
"""

import base64
import hashlib
import json
import logging
import os
import re
import secrets
import shutil
import signal
import subprocess
import threading
import time
import http.client
import urllib.parse

from .targets import (CHANGED, CHANGED_STAMP, CONFIGURATION, DOWN, FULL, REFUSED, SAME,
                      UNREACHABLE, UNSETTLED, UP, Refused, TryAgain, numbered_name, read_hashes,
                      stamp_state)

LOG = logging.getLogger(__name__)

RCLONE = "rclone"
REMOTE_NAME = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_. @+-]*$")
START_SECONDS = 15.0
NAME_LIST_SECONDS = 2.0
# Copies in flight to one remote at most, as `rclone copy` sends by default (--transfers 4).
TRANSFERS = 4


def rclone_path():
    return shutil.which(RCLONE)


def remote_types(env=None):
    """{name: type} of the remotes in the user's rclone configuration (names without the ":")."""
    path = rclone_path()
    if path is None:
        raise RuntimeError("rclone is not installed (sudo apt install rclone)")
    result = subprocess.run([path, "listremotes", "--long"], capture_output=True, text=True,
                            timeout=30, env=env, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        raise RuntimeError("rclone could not read its configuration: "
                           + (result.stderr.strip().splitlines() or ["unknown error"])[-1])
    types = {}
    for line in result.stdout.splitlines():
        name, _, kind = line.strip().partition(":")
        if REMOTE_NAME.match(name):
            types[name] = kind.strip()
    return types


def list_remotes(env=None):
    """Names of the remotes in the user's rclone configuration (without the ":")."""
    return list(remote_types(env))


def check_remote_path(path):
    """The folder on a remote, normalised ("" for its top); ValueError when it could escape the
    prefix or carries characters that are no part of a path. A leading "/" is kept: on a local,
    SFTP or FTP remote "remote:/srv/archive" is that full path, and "remote:srv/archive" one
    relative to the server's working folder or the login's home."""
    if not isinstance(path, str):
        raise ValueError("the folder must be text")
    if any(ord(ch) < 32 or ch in "\\\x7f" for ch in path):
        raise ValueError("the folder holds a control character or a backslash")
    parts = [part for part in path.split("/") if part not in ("", ".")]
    if any(part == ".." for part in parts):
        raise ValueError("the folder may not contain \"..\"")
    if parts and parts[0].startswith("-"):
        raise ValueError("the folder may not start with \"-\"")
    return ("/" if path.startswith("/") else "") + "/".join(parts)


def check_remote_name(name, known):
    if not name and not known:
        raise ValueError("No remotes in your rclone configuration yet: run `rclone config` in a "
                         "terminal to add one (SFTP, FTP, WebDAV, S3, …), then try again.")
    if not name:
        raise ValueError("Choose a remote: the list shows those of your rclone configuration.")
    if not isinstance(name, str) or not REMOTE_NAME.match(name):
        raise ValueError(f"not a remote name: {name!r}")
    if name not in known:
        raise ValueError(f"no remote called {name!r} in the rclone configuration")
    return name


def _parent_death_signal():
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        pr_set_pdeathsig = 1
        return lambda: libc.prctl(pr_set_pdeathsig, signal.SIGTERM)
    except (OSError, AttributeError):
        return None


def config_path(env=None):
    """The file rclone reads its configuration from (it need not exist)."""
    path = rclone_path()
    if path is None:
        return None
    try:
        result = subprocess.run([path, "config", "file"], capture_output=True, text=True,
                                timeout=30, env=env, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError):
        return None
    lines = [line.strip() for line in result.stdout.splitlines() if line.strip()]
    return lines[-1] if result.returncode == 0 and lines else None


def config_stamp(path):
    """What tells a changed configuration file: (mtime in ns, size, inode), None when absent."""
    try:
        info = os.stat(path) if path else None
    except OSError:
        return None
    return info and (info.st_mtime_ns, info.st_size, info.st_ino)


# What rclone's messages name besides the error: addresses, host:port pairs and paths, whose
# digits and letters ("http://10.0.0.2:50403/", "DSC_0401.JPG") must never read as a status code
# or a word of the error.
_NAMED_PLACE = re.compile(r"\S+://\S+|\[[0-9a-f:.]+\](?::\d+)?|\S+:\d+\b|\S*/\S*\.\w+",
                          re.IGNORECASE)


def _says(text, words):
    return any(re.search(r"\b" + re.escape(word) + r"\b", text) for word in words)


def describe_rclone_error(message, remote):
    """TryAgain with rclone's error text in the plain words the page shows."""
    text = _NAMED_PLACE.sub(" ", message.lower())
    if _says(text, ("didn't find section in config file", "config file not found")):
        return TryAgain(f"{remote} was removed from the rclone configuration: add it again with "
                        "rclone config, or edit or remove this destination", CONFIGURATION)
    # Before "unreachable": a refused SSH login reads "couldn't connect SSH: ... unable to
    # authenticate".
    if _says(text, ("401", "403", "permission denied", "forbidden", "unauthorized",
                    "authentication", "access denied", "unable to authenticate")):
        return TryAgain("destination refused access (check the login in rclone config)", REFUSED)
    if _says(text, ("connection refused", "no such host", "i/o timeout", "network is unreachable",
                    "connection reset", "eof", "deadline exceeded", "no route to host",
                    "timeout", "couldn't connect", "failed to connect", "dial tcp")):
        return TryAgain("destination unreachable", UNREACHABLE)
    if _says(text, ("no space", "insufficient storage", "507", "quota", "storage full",
                    "disk full")):
        return TryAgain("destination full", FULL)
    first = message.strip().splitlines()[0] if message.strip() else "unknown error"
    return TryAgain("upload failed: " + first[:200])


class RcloneDaemon:
    """One `rclone rcd` child on 127.0.0.1 and the calls made to it.

    Thread-safe: calls come from the destination's worker threads (and, without starting it,
    from request threads); start and stop are under a lock, and a worker's call that finds the
    daemon gone starts it again. The daemon ends with the thread that started it, so only the
    destination's own long-lived workers start it.
    """

    def __init__(self, bytes_per_second=0):
        self._lock = threading.Lock()
        self._process = None
        self._url = None
        self._auth = None
        self._rate = bytes_per_second
        self._stopped = False
        self._connections = threading.local()  # .kept: (process, HTTPConnection) per thread
        self.config_path = None  # the configuration file, found at the first start
        self.config_stamp = None  # that file's stamp when the running daemon started

    @property
    def rate(self):
        return self._rate

    def set_rate(self, bytes_per_second):
        with self._lock:
            self._rate = bytes_per_second
            running = self._process is not None
        if running:
            # Never started from here: this is a request thread, and the daemon ends with the
            # thread that started it (its parent-death signal).
            try:
                self.call("core/bwlimit", {"rate": self._bwlimit_text(bytes_per_second)},
                          start=False)
            except TryAgain as error:
                LOG.warning("could not change rclone's bandwidth cap: %s", error)

    @staticmethod
    def _bwlimit_text(bytes_per_second):
        return f"{max(1, bytes_per_second // 1024)}k" if bytes_per_second > 0 else "off"

    def _start_locked(self):
        if self._stopped:
            raise TryAgain("stopping")
        if self._process is not None and self._process.poll() is None:
            return
        path = rclone_path()
        if path is None:
            raise TryAgain("rclone is not installed (sudo apt install rclone)")
        if self.config_path is None:
            self.config_path = config_path()
        # Taken before rclone reads it: a change after this is never missed.
        self.config_stamp = config_stamp(self.config_path)
        user = "korvane"
        password = secrets.token_urlsafe(24)
        # The password goes through the environment, which only this user can read; a command
        # line is visible to everyone on the machine.
        env = dict(os.environ, RCLONE_RC_USER=user, RCLONE_RC_PASS=password)
        command = [path, "rcd", "--rc-addr", "127.0.0.1:0", "--contimeout", "5s",
                   "--timeout", "30s", "--low-level-retries", "1", "--no-check-dest",
                   # rclone's check of every copy is the verification: never skipped, whatever
                   # RCLONE_IGNORE_* the environment holds.
                   "--ignore-size=false", "--ignore-checksum=false",
                   "--bwlimit", self._bwlimit_text(self._rate), "--log-level", "NOTICE"]
        # A process group of its own: a ^C at the studio's terminal (sent to the foreground
        # group) never reaches it, and a signal to the group ends it with anything it starts.
        # Not a session of its own: where the kernel shares the cores out by sessions
        # (sched_autogroup), the daemon would get a share apart from the studio's. Measured so
        # (bench/upload_bench.py), the daemon used 30-45 % more CPU time for the same copies,
        # and SFTP copies took 1.9 times a plain `rclone copy`'s time instead of 1.1.
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True, env=env,
                                   preexec_fn=_parent_death_signal(), process_group=0)
        found = threading.Event()
        address = []

        def read_log():
            with process.stderr:
                for line in process.stderr:
                    match = re.search(r"Serving remote control on (http://127\.0\.0\.1:\d+/)",
                                      line)
                    if match and not found.is_set():
                        address.append(match.group(1))
                        found.set()
                    else:
                        LOG.info("rclone: %s", line.rstrip())
            found.set()

        threading.Thread(target=read_log, name="rclone-log", daemon=True).start()
        found.wait(START_SECONDS)
        if not address:
            process.kill()
            process.wait()
            raise TryAgain("rclone did not start")
        self._process = process
        self._url = address[0]
        self._auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()

    def call(self, command, params, timeout_seconds=60.0, start=True):
        """The JSON answer of one remote-control command; TryAgain with rclone's words on error.
        Starts the daemon first when it does not run, unless start is False."""
        with self._lock:
            if start:
                self._start_locked()
            elif self._process is None or self._process.poll() is not None:
                raise TryAgain("rclone is not running")
            url, auth, process = self._url, self._auth, self._process
        body = json.dumps(params).encode()
        headers = {"Content-Type": "application/json", "Authorization": auth}
        try:
            status, data = self._post(process, url, command, body, headers, timeout_seconds)
            if status != 200:
                try:
                    message = json.loads(data).get("error", "")
                except (ValueError, AttributeError):
                    message = f"rclone answered {status}"
                raise RemoteError(message)
            return json.loads(data or b"{}")
        except (OSError, ValueError, http.client.HTTPException) as error:
            if process.poll() is not None:
                with self._lock:
                    if self._process is process:
                        self._process = None
                raise TryAgain("rclone stopped; starting it again") from None
            raise TryAgain(f"no answer from rclone: {error}") from None

    def _post(self, process, url, command, body, headers, timeout_seconds):
        """(status, body) of one request, on a connection that each thread keeps to this daemon:
        a new connection per call cost as much as the call. A kept connection the daemon has
        closed meanwhile is replaced once (every command the uploader sends may be repeated)."""
        kept = getattr(self._connections, "kept", None)
        for attempt in (0, 1):
            if kept is None or kept[0] is not process:
                if kept is not None:
                    kept[1].close()
                address = urllib.parse.urlsplit(url)
                kept = (process, http.client.HTTPConnection(address.hostname, address.port,
                                                            timeout=timeout_seconds))
                self._connections.kept = kept
                fresh = True
            else:
                fresh = False
            connection = kept[1]
            connection.timeout = timeout_seconds
            if connection.sock is not None:
                connection.sock.settimeout(timeout_seconds)
            try:
                connection.request("POST", "/" + command, body, headers)
                answer = connection.getresponse()
                return answer.status, answer.read()
            except (OSError, http.client.HTTPException):
                connection.close()
                self._connections.kept = kept = None
                if fresh or attempt:
                    raise
        raise AssertionError("not reached")

    def config_changed(self):
        """Whether the configuration file changed since the running daemon read it."""
        with self._lock:
            if self.config_path is None:
                return False  # never started: the next start reads it anyway
            return config_stamp(self.config_path) != self.config_stamp

    def restart(self):
        """Ends the daemon; the next call starts one that reads the configuration afresh."""
        with self._lock:
            process, self._process = self._process, None
        self._end(process)

    def stop(self):
        with self._lock:
            self._stopped = True
            process, self._process = self._process, None
        self._end(process)

    @staticmethod
    def _end(process):
        if process is not None and process.poll() is None:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


class RemoteError(TryAgain):
    """rclone answered with an error; str() is rclone's own message."""


class _ChangedWhileSent(Exception):
    """The photo's stamp moved while rclone read it, though its content is what landed."""


class RcloneTarget:
    """A remote destination: <remote>:<folder>/<day>/<name>. Used from the destination's worker
    threads; the daemon is thread-safe, and _shared and _hash_given are each set once, by
    whichever worker asks first, under _hash_lock."""

    kind = "rclone"

    def __init__(self, remote, folder, bytes_per_second=0):
        self.remote = remote
        self.folder = folder
        self.daemon = RcloneDaemon(bytes_per_second)
        # The destination has more workers than transfers: the checks before and after a copy
        # (and the queue's bookkeeping) of some photos overlap the copies of the others.
        self._transfers = threading.BoundedSemaphore(TRANSFERS)
        # Asked of the remote once, by the first worker that needs it; the others wait for its
        # answer under _hash_lock rather than ask again.
        self._hash_lock = threading.Lock()
        self._shared = None  # the hash rclone checks copies with, "" for none; None: not asked
        self._hash_given = None  # whether the remote gives that hash for a copy; None: not known
        # Guarded by _names_lock: the day folders' latest listings and the names taken.
        self._names_lock = threading.Lock()
        self._listed = threading.Condition(self._names_lock)
        self._listings = {}  # day -> (monotonic time the listing started, {name: size})
        self._listing_now = set()  # days being listed
        self._chosen = {}  # day -> names our workers took
        self._free_known = None  # whether the remote tells its free space; None: not asked

    def describe(self):
        return f"{self.remote}:{self.folder}"

    def set_rate(self, bytes_per_second):
        self.daemon.set_rate(bytes_per_second)

    def stop(self):
        self.daemon.stop()

    def warm_up(self):
        """Starts rclone and asks which hash copies are checked by, before the first photo: the
        first photo of a shoot then waits for neither (rclone's start and the remote's login
        take a few hundred milliseconds). Called from a worker thread, which the daemon ends
        with. A remote that cannot be reached now is left to the copies, which say why."""
        try:
            self._shared_hash()
        except TryAgain as error:
            LOG.info("%s is not ready yet: %s", self.describe(), error)

    def _fs(self):
        return f"{self.remote}:{self.folder}"

    def _call(self, command, params, timeout_seconds=60.0):
        try:
            return self.daemon.call(command, params, timeout_seconds)
        except RemoteError as error:
            raise describe_rclone_error(str(error), self.remote) from None

    def probes(self, hold):
        """Whether probe() can tell when the cause `hold` is gone."""
        return hold in (UNREACHABLE, REFUSED, CONFIGURATION) or (
            hold == FULL and self._free_known is not False)

    def probe(self, hold, need_bytes):
        """A cheap look at the remote: CHANGED when the rclone configuration changed since the
        daemon read it (the daemon is then started afresh), else DOWN while the cause is still
        there, UP once it is gone, None when a look cannot tell. One listing of the top folder,
        or the remote's free space when it was full."""
        if self.daemon.config_changed():
            self.daemon.restart()
            return CHANGED
        if hold not in (UNREACHABLE, REFUSED, FULL):
            return None
        try:
            if hold == FULL:
                if self._free_known is False:
                    return None
                free = self._call("operations/about", {"fs": self._fs()}, 30.0).get("free")
                self._free_known = isinstance(free, int)
                if not self._free_known:
                    return None
                return UP if free >= need_bytes else DOWN
            try:
                self.daemon.call("operations/list", {
                    "fs": self._fs(), "remote": "",
                    "opt": {"noModTime": True, "noMimeType": True, "dirsOnly": True}}, 30.0)
            except RemoteError as error:
                if "directory not found" not in str(error).lower():
                    raise
            return UP
        except TryAgain as error:
            if hold == FULL and error.hold is None:
                self._free_known = False  # the remote does not tell its free space
                return None
            return DOWN

    def released(self, idle):
        """The destination can take photos again. rclone's own pacer has slowed every request to
        the remote by up to seconds during the outage, and would go on doing so for the first
        copies after it: a fresh daemon (when no copy is in flight) starts without that."""
        if idle:
            self.daemon.restart()

    def _choose_name(self, day, name):
        """The photo's name, numbered past any name the day's remote folder holds or one of our
        workers has taken. Names come from a listing at most NAME_LIST_SECONDS old: asking about
        one missing name makes rclone list the whole folder anyway."""
        held = self._listing(day, time.monotonic() - NAME_LIST_SECONDS)
        with self._names_lock:
            chosen = self._chosen.setdefault(day, set())
            for number in range(0, 10000):
                candidate = numbered_name(name, number)
                if candidate not in held and candidate not in chosen:
                    chosen.add(candidate)
                    return candidate
        raise TryAgain(f"no free name for {name} on the remote")

    def _listing(self, day, not_before):
        """{name: size} of the day's remote folder, from a listing started at or after the
        monotonic time not_before. Workers that need one at the same time share it."""
        with self._names_lock:
            while True:
                started, items = self._listings.get(day, (None, None))
                if started is not None and started >= not_before:
                    return items
                if day not in self._listing_now:
                    self._listing_now.add(day)
                    break
                self._listed.wait()
        started = time.monotonic()
        items = None
        try:
            items = self._list(day)
        finally:
            with self._names_lock:
                self._listing_now.discard(day)
                if items is not None:
                    self._listings[day] = (started, items)
                self._listed.notify_all()
        return items

    def _list(self, day):
        try:
            answer = self.daemon.call("operations/list", {
                "fs": self._fs(), "remote": day,
                "opt": {"noModTime": True, "noMimeType": True, "filesOnly": True}})
        except RemoteError as error:
            if "directory not found" in str(error).lower():
                return {}
            raise describe_rclone_error(str(error), self.remote) from None
        return {item.get("Name", ""): item.get("Size") for item in answer.get("list") or []}

    def _shared_hash(self):
        """The hash rclone checks copies here with ("" for none): the first the remote offers
        that rclone also computes for local files, in rclone's own order (that of
        operations/fsinfo)."""
        with self._hash_lock:
            if self._shared is None:
                local = {name.lower() for name in
                         self._call("operations/fsinfo", {"fs": ":local:"}).get("Hashes") or []}
                offered = [name.lower() for name in
                           self._call("operations/fsinfo", {"fs": self._fs()}).get("Hashes")
                           or []]
                self._shared = next((name for name in offered if name in local), "")
            return self._shared

    def _confirm_hash(self, photo, remote_path, hash_name):
        """Whether the remote really gives hash_name for a copy. Some list a hash and then give
        none (a WebDAV server named "owncloud" that is not one), and rclone skips a blank hash
        silently: asked once per destination, on its first copy, so that the page never claims
        a check that was not made. A hash that differs is a bad copy."""
        answer = self._call("operations/stat", {"fs": self._fs(), "remote": remote_path,
                                                "opt": {"showHash": True}})
        given = ((answer.get("item") or {}).get("Hashes") or {}).get(hash_name, "")
        if given and hash_name in hashlib.algorithms_available:
            _, digests = read_hashes(photo.path, [hash_name], expect_sha256=photo.sha256)
            if given.lower() != digests[hash_name]:
                raise TryAgain(f"the copy on the remote has another {hash_name}; sending it again")
        self._hash_given = bool(given)
        if not given:
            LOG.warning("%s lists %s but gives none for a copy: its copies are checked by size "
                        "only", self.describe(), hash_name)

    def send(self, job, record_target):
        photo = job.photo
        hash_name = self._shared_hash()
        # Refused before anything is sent when the photo is no longer what landed. Its stamp
        # tells that at the cost of a stat; a photo whose stamp moved, or that was hashed too
        # soon after its last change for the stamp to prove anything, is read again.
        fingerprint = photo.fingerprint
        if stamp_state(photo.path, fingerprint) != SAME:
            _, _, fingerprint = read_hashes(photo.path, (), expect_sha256=photo.sha256,
                                            fingerprint=True)
        target = job.target_name
        if target is None:
            target = self._choose_name(photo.day, photo.name)
            record_target(target)
        # A recorded name is ours from an earlier try (a stop or a crash came before the copy was
        # counted): whatever holds it is sent again, under the same name.
        remote_path = f"{photo.day}/{target}" if photo.day else target
        timeout = 120.0 + photo.size / max(self.daemon.rate, 256 * 1024)
        directory, _, file_name = photo.path.rpartition("/")
        # rclone fails the call unless the remote then holds the size (and the hash) it read.
        with self._transfers:
            self._call("operations/copyfile", {
                "srcFs": ":local:" + directory, "srcRemote": file_name,
                "dstFs": self._fs(), "dstRemote": remote_path}, timeout)
        # rclone read the file after we did: make sure it was still the photo that landed, and
        # take back a copy of anything else. An unchanged, settled stamp proves that no write
        # came after our read; one that moved means rclone may have read something else, even
        # if the content is back as it was: that copy is taken back and sent again.
        try:
            after = stamp_state(photo.path, fingerprint)
            if after == UNSETTLED:
                read_hashes(photo.path, (), expect_sha256=photo.sha256)
            elif after == CHANGED_STAMP:
                read_hashes(photo.path, (), expect_sha256=photo.sha256)
                raise _ChangedWhileSent()
            if hash_name and self._hash_given is None:
                with self._hash_lock:
                    if self._hash_given is None:
                        self._confirm_hash(photo, remote_path, hash_name)
        except (Refused, _ChangedWhileSent) as error:
            try:
                self._call("operations/deletefile", {"fs": self._fs(), "remote": remote_path})
            except TryAgain as delete_error:
                LOG.warning("could not remove a changed copy of %s: %s", photo.name,
                            delete_error)
                if isinstance(error, _ChangedWhileSent):
                    raise delete_error from None  # the copy stays ours: sent again over it
            if isinstance(error, _ChangedWhileSent):
                raise TryAgain("the photo was touched while it was sent; sending it again") \
                    from None
            raise
        return target, f"size and {hash_name}" if hash_name and self._hash_given else "size only"
