"""The FTP receiver's logins, the slow-down and lock-out of addresses that guess, and its TLS
certificate.

Passwords are generated, never chosen, shown once to whoever asked for them, and stored only as
scrypt hashes in a file that only the user can read. Used from the receiver's loop thread, but
for check_password, which the receiver runs on a worker thread (a check takes tens of
milliseconds); the credentials file may be rewritten by another process at any time (it is
re-read when it changes).
"""

import base64
import collections
import hashlib
import hmac
import json
import os
import secrets
import time

SCRYPT_N = 1 << 14
SCRYPT_R = 8
SCRYPT_P = 1
PASSWORD_ALPHABET = "abcdefghijkmnpqrstuvwxyz23456789"  # no 0/o, 1/l: typed on a camera
PASSWORD_GROUPS = 4
PASSWORD_GROUP_LENGTH = 4


def generate_password():
    groups = (
        "".join(secrets.choice(PASSWORD_ALPHABET) for _ in range(PASSWORD_GROUP_LENGTH))
        for _ in range(PASSWORD_GROUPS)
    )
    return "-".join(groups)


def hash_password(password, salt=None):
    salt = salt or secrets.token_bytes(16)
    digest = hashlib.scrypt(
        password.encode("utf-8"), salt=salt, n=SCRYPT_N, r=SCRYPT_R, p=SCRYPT_P, dklen=32
    )
    return "scrypt$%d$%d$%d$%s$%s" % (
        SCRYPT_N,
        SCRYPT_R,
        SCRYPT_P,
        base64.b64encode(salt).decode(),
        base64.b64encode(digest).decode(),
    )


def check_password(password, stored):
    try:
        kind, n, r, p, salt, expected = stored.split("$")
        if kind != "scrypt":
            return False
        digest = hashlib.scrypt(
            password.encode("utf-8", "surrogatepass"),
            salt=base64.b64decode(salt),
            n=int(n),
            r=int(r),
            p=int(p),
            dklen=len(base64.b64decode(expected)),
            maxmem=128 << 20,
        )
    except (ValueError, TypeError):
        return False
    return hmac.compare_digest(digest, base64.b64decode(expected))


def write_private_file(path, text):
    """Writes text to path, readable by the user alone, replacing it in one step."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, mode=0o700, exist_ok=True)
    temporary = "%s.%s.tmp" % (path, secrets.token_hex(4))
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    try:
        os.fchmod(fd, 0o600)
        os.write(fd, text.encode("utf-8"))
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(temporary, path)


def set_new_password(path, user):
    """Makes a new password for user, stores its hash and returns the password itself."""
    users = read_users(path)
    password = generate_password()
    users[user] = hash_password(password)
    write_private_file(path, json.dumps({"users": users}, indent=1) + "\n")
    return password


def read_users(path):
    try:
        with open(path, encoding="utf-8") as file:
            data = json.load(file)
    except FileNotFoundError:
        return {}
    users = data.get("users", {}) if isinstance(data, dict) else {}
    return {str(name): str(value) for name, value in users.items()}


class Credentials:
    """Checks logins against the credentials file, re-reading it when it changes."""

    def __init__(self, path):
        self.path = path
        self._stamp = None
        self._users = {}
        # Logins that passed once are remembered by a keyed digest, so that clients that open
        # many connections do not pay for scrypt each time.
        self._key = secrets.token_bytes(32)
        self._passed = set()
        self._dummy = hash_password(generate_password())

    def _refresh(self):
        try:
            status = os.stat(self.path)
            stamp = (status.st_mtime_ns, status.st_size, status.st_ino)
        except FileNotFoundError:
            stamp = None
        if stamp != self._stamp:
            self._stamp = stamp
            self._users = read_users(self.path) if stamp else {}
            self._passed.clear()
            if stamp and status.st_mode & 0o077:
                os.chmod(self.path, 0o600)

    def users(self):
        self._refresh()
        return sorted(self._users)

    def begin_check(self, user, password):
        """Starts checking a login: returns (True, None) for a login that passed before, else
        (None, check) where check.run() is the slow part, safe on any thread, and
        end_check(check, result) takes its result back on the loop thread."""
        self._refresh()
        stored = self._users.get(user)
        token = hmac.new(
            self._key, ("%s\0%s" % (user, password)).encode("utf-8", "surrogatepass"), "sha256"
        ).digest()
        if stored is not None and token in self._passed:
            return True, None
        # An unknown user costs the same time as a wrong password.
        return None, PasswordCheck(password, stored, self._dummy, token, self._stamp)

    def end_check(self, check, ok):
        if not ok or check.stored is None:
            return False
        if check.stamp == self._stamp:  # not a password replaced meanwhile
            self._passed.add(check.token)
        return True


class PasswordCheck:
    """One password against one stored hash; run() touches nothing shared."""

    def __init__(self, password, stored, dummy, token, stamp):
        self.password = password
        self.stored = stored
        self._against = stored if stored is not None else dummy
        self.token = token
        self.stamp = stamp

    def run(self):
        return check_password(self.password, self._against)


class LoginGuard:
    """Slows down, then locks out, addresses whose logins fail. Owned by the loop thread."""

    def __init__(self, failures_before_lockout=5, failure_window=600.0, lockout_seconds=900.0,
                 first_delay=1.0, longest_delay=8.0, failures_per_minute=60,
                 clock=time.monotonic):
        self.failures_before_lockout = failures_before_lockout
        # Besides each address's own count: failures from everywhere, so that guesses spread
        # over many addresses cannot keep the receiver checking passwords.
        self.failures_per_minute = failures_per_minute
        self._recent_everywhere = collections.deque()
        self.failure_window = failure_window
        self.lockout_seconds = lockout_seconds
        self.first_delay = first_delay
        self.longest_delay = longest_delay
        self._clock = clock
        self._failures = {}
        self._locked_until = {}

    def locked_for(self, address):
        """Seconds the address stays locked out, or 0."""
        until = self._locked_until.get(address)
        if until is None:
            return 0.0
        left = until - self._clock()
        if left <= 0:
            del self._locked_until[address]
            return 0.0
        return left

    def busy_for(self, pending=0):
        """Seconds until passwords are checked again after too many failures from everywhere
        (pending: checks running now, counted as failures to come), or 0."""
        now = self._clock()
        recent = self._recent_everywhere
        while recent and now - recent[0] >= 60.0:
            recent.popleft()
        if len(recent) + pending < self.failures_per_minute:
            return 0.0
        if len(recent) < self.failures_per_minute:
            return 1.0  # the checks running now decide
        return 60.0 - (now - recent[-self.failures_per_minute])

    def failed(self, address):
        """Records a failed login; returns (delay before answering, locked out now)."""
        now = self._clock()
        self._recent_everywhere.append(now)
        if len(self._recent_everywhere) > 4 * self.failures_per_minute:
            self._recent_everywhere.popleft()
        recent = [t for t in self._failures.get(address, []) if now - t < self.failure_window]
        recent.append(now)
        delay = min(self.first_delay * (2 ** (len(recent) - 1)), self.longest_delay)
        if len(recent) >= self.failures_before_lockout:
            self._failures.pop(address, None)
            self._locked_until[address] = now + self.lockout_seconds
            return delay, True
        self._failures[address] = recent
        return delay, False

    def succeeded(self, address):
        self._failures.pop(address, None)

    def forget_old(self):
        now = self._clock()
        for address in list(self._failures):
            if all(now - t >= self.failure_window for t in self._failures[address]):
                del self._failures[address]
        for address in list(self._locked_until):
            self.locked_for(address)


def ensure_certificate(path, host_name):
    """Makes a self-signed certificate and key at path (mode 0600) unless one is there.

    Returns the certificate's SHA-256 fingerprint, for checking what a camera shows.
    """
    from OpenSSL import crypto

    if not os.path.exists(path):
        key = crypto.PKey()
        key.generate_key(crypto.TYPE_RSA, 2048)
        certificate = crypto.X509()
        certificate.set_version(2)
        certificate.get_subject().CN = ("Korvane Studio FTP " + host_name)[:64]
        certificate.set_serial_number(secrets.randbits(63))
        certificate.gmtime_adj_notBefore(-3600)
        certificate.gmtime_adj_notAfter(10 * 365 * 24 * 3600)
        certificate.set_issuer(certificate.get_subject())
        certificate.set_pubkey(key)
        certificate.sign(key, "sha256")
        write_private_file(
            path,
            crypto.dump_privatekey(crypto.FILETYPE_PEM, key).decode()
            + crypto.dump_certificate(crypto.FILETYPE_PEM, certificate).decode(),
        )
    with open(path, "rb") as file:
        certificate = crypto.load_certificate(crypto.FILETYPE_PEM, file.read())
    return certificate.digest("sha256").decode()
