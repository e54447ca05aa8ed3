"""The FTP receiver run as its own process and driven by real FTP clients: curl, lftp and Python's
ftplib. Run with Debian's python3 (it has pyftpdlib and OpenSSL):

    cd server/tests && /usr/bin/python3 -m unittest -v test_ftp_receiver
"""

import datetime
import ftplib
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_DIR = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, SERVER_DIR)

from studio.ftp import names as ftp_names  # noqa: E402
from studio.ftp.security import LoginGuard, check_password, set_new_password  # noqa: E402
import waiting  # noqa: E402

DEADLINE_SECONDS = 20
CLIENT_SECONDS = 60


def today():
    return datetime.date.today().strftime("%Y-%m-%d")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def wait_until(predicate, seconds=DEADLINE_SECONDS):
    return waiting.wait_until(predicate, seconds)


def photo(size, seed):
    return random.Random(seed).randbytes(size)


class Receiver:
    """One receiver process with its own inbox, configuration and logins."""

    def __init__(self, folder, users=("cam1",), **config):
        self.folder = folder
        self.inbox = os.path.join(folder, "inbox")
        self.config_path = os.path.join(folder, "config", "ftp.json")
        os.makedirs(os.path.dirname(self.config_path))
        settings = {"port": 0, "listen": "127.0.0.1", "passive_ports": None, "tls": "off"}
        settings.update(config)
        with open(self.config_path, "w") as file:
            json.dump(settings, file)
        credentials = os.path.join(folder, "config", "ftp-credentials.json")
        self.passwords = {user: set_new_password(credentials, user) for user in users}
        self.lines = []
        self.events = []
        self._stderr = open(os.path.join(folder, "receiver.err"), "wb")
        self.process = subprocess.Popen(
            [sys.executable, "-m", "studio.ftp.receiver", self.inbox, "--config", self.config_path],
            cwd=SERVER_DIR,
            stdout=subprocess.PIPE,
            stderr=self._stderr,
            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"),
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        ready = self.wait_event(lambda e: e["event"] == "ready")
        if not ready:
            raise AssertionError("receiver did not start: %s" % self.stderr())
        self.port = ready["port"]

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)
            self.events.append(json.loads(line))

    def stderr(self):
        with open(os.path.join(self.folder, "receiver.err"), "rb") as file:
            return file.read().decode("utf-8", "replace")

    def wait_event(self, predicate, seconds=DEADLINE_SECONDS):
        return wait_until(lambda: next((e for e in self.events if predicate(e)), None), seconds)

    def named(self, event):
        return [e for e in self.events if e["event"] == event]

    def day_folder(self):
        return os.path.join(self.inbox, today())

    def day_files(self):
        folder = self.day_folder()
        if not os.path.isdir(folder):
            return {}
        result = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as file:
                result[name] = file.read()
        return result

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(5)
        self.process.stdout.close()
        self._stderr.close()


class ReceiverTest(unittest.TestCase):
    config = {}
    users = ("cam1",)

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="ftp-receiver-test-")
        self.receiver = Receiver(self.folder, users=self.users, **self.config)
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.addCleanup(self.receiver.stop)

    def ftp(self, user="cam1", tls=False):
        client = ftplib.FTP_TLS() if tls else ftplib.FTP()
        if tls:
            client.context = ssl._create_unverified_context()
        client.connect("127.0.0.1", self.receiver.port, timeout=CLIENT_SECONDS)
        client.login(user, self.receiver.passwords[user])
        if tls:
            client.prot_p()
        self.addCleanup(client.close)
        return client

    def url(self, path="/"):
        return "ftp://127.0.0.1:%d%s" % (self.receiver.port, path)

    def curl(self, *args, user="cam1"):
        return subprocess.run(
            ["curl", "-sS", "--max-time", str(CLIENT_SECONDS), "-u",
             "%s:%s" % (user, self.receiver.passwords[user]), *args],
            capture_output=True, text=True, timeout=CLIENT_SECONDS + 10,
        )  # fmt: skip

    def lftp(self, script, user="cam1"):
        commands = (
            "set net:max-retries 1; set net:timeout 20; set ftp:ssl-allow no; "
            "open -u %s,%s -p %d 127.0.0.1; %s"
            % (user, self.receiver.passwords[user], self.receiver.port, script)
        )
        return subprocess.run(["lftp", "-c", commands], capture_output=True, text=True,
                              timeout=CLIENT_SECONDS + 10)  # fmt: skip

    def assert_landed_whole(self, sent, expected_count=None):
        """Every photo sent is in the day folder exactly once, whole, as its "downloaded" line
        says, and nothing else (no hidden or partial file) is there."""
        expected_count = len(sent) if expected_count is None else expected_count
        self.assertTrue(
            wait_until(lambda: len(self.receiver.named("downloaded")) >= expected_count),
            "only %d of %d photos announced; events: %s"
            % (len(self.receiver.named("downloaded")), expected_count, self.receiver.events),
        )
        files = self.receiver.day_files()
        self.assertEqual(len(files), expected_count, sorted(files))
        self.assertFalse([n for n in files if n.startswith(".")], "hidden files left")
        landed = sorted(sha256(data) for data in files.values())
        self.assertEqual(landed, sorted(sha256(data) for data in sent))
        announced = {e["path"]: e["filename"] for e in self.receiver.named("downloaded")}
        self.assertEqual(
            announced,
            {os.path.join(self.receiver.day_folder(), name): name for name in files},
        )

    def assert_lines_well_formed(self):
        for line in self.receiver.lines:
            self.assertTrue(line.endswith(b"\n") and line.count(b"\n") == 1, line)
            record = json.loads(line)
            again = json.dumps(record, ensure_ascii=False, separators=(",", ":"))
            self.assertEqual(line[:-1].decode("utf-8"), again.replace("/", "\\/"))


def make_tree(root, layout, seed=1):
    """Writes photos at the relative paths of layout (path -> size); returns their bytes."""
    sent = []
    for index, (path, size) in enumerate(sorted(layout.items())):
        data = photo(size, seed * 1000 + index)
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as file:
            file.write(data)
        sent.append(data)
    return sent


class RealClients(ReceiverTest):
    """Photos sent by real clients land whole, once, under the name they were announced with."""

    def test_clients_table(self):
        source = tempfile.mkdtemp(dir=self.folder)
        single = os.path.join(source, "IMG_0001.JPG")
        tree = os.path.join(source, "card")

        def curl_upload():
            sent = make_tree(source, {"IMG_0001.JPG": 700_000}, seed=1)
            return self.curl("-T", single, self.url("/")), sent

        def curl_create_dirs():
            sent = make_tree(source, {"IMG_0001.JPG": 300_000}, seed=2)
            return self.curl("--ftp-create-dirs", "-T", single, self.url("/DCIM/100CANON/")), sent

        def lftp_mirror():
            layout = {"card/DCIM/100NIKON/DSC_%04d.JPG" % i: 40_000 + i * 997 for i in range(6)}
            layout.update({"card/DCIM/101NIKON/DSC_%04d.NEF" % i: 90_000 for i in range(3)})
            sent = make_tree(source, layout, seed=3)
            return self.lftp("mirror -R %s /card" % tree), sent

        def lftp_parallel():
            layout = {"card/P%03d.jpg" % i: 60_000 + i * 13 for i in range(12)}
            sent = make_tree(source, layout, seed=4)
            return self.lftp("mirror -R --parallel=4 %s /" % tree), sent

        def lftp_mput_parallel():
            layout = {"card/M%03d.jpeg" % i: 30_000 + i for i in range(8)}
            sent = make_tree(source, layout, seed=5)
            return self.lftp("lcd %s; mput -P 4 *.jpeg" % tree), sent

        def ftplib_store():
            sent = [photo(250_000, 6), photo(10, 7)]
            client = self.ftp()
            client.mkd("PHONE")
            client.cwd("PHONE")
            for index, data in enumerate(sent):
                client.storbinary("STOR P%d.PNG" % index, _Reader(data))
            client.quit()
            return subprocess.CompletedProcess([], 0, "", ""), sent

        cases = [
            ("curl upload", curl_upload),
            ("curl --ftp-create-dirs", curl_create_dirs),
            ("lftp mirror -R of a folder tree", lftp_mirror),
            ("lftp mirror -R --parallel=4", lftp_parallel),
            ("lftp mput -P 4", lftp_mput_parallel),
            ("ftplib storbinary", ftplib_store),
        ]
        for name, run in cases:
            with self.subTest(name):
                shutil.rmtree(self.receiver.day_folder(), ignore_errors=True)
                shutil.rmtree(source, ignore_errors=True)
                os.makedirs(source)
                self.receiver.events.clear()
                result, sent = run()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_landed_whole(sent)
                self.assertEqual(self.receiver.named("download_error"), [])
        self.assert_lines_well_formed()


class _Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def read(self, size=-1):
        size = len(self.data) - self.at if size < 0 else size
        chunk = self.data[self.at : self.at + size]
        self.at += len(chunk)
        return chunk


class OverTLS(ReceiverTest):
    config = {"tls": "required"}

    def test_curl_ssl_reqd_and_ftplib_tls_upload_and_plain_logins_are_refused(self):
        source = os.path.join(self.folder, "IMG_0100.JPG")
        sent = [photo(900_000, 11), photo(5000, 12)]
        with open(source, "wb") as file:
            file.write(sent[0])
        # curl 7.88 starts the data connection's handshake before it sends STOR.
        result = self.curl("--ssl-reqd", "-k", "-T", source, self.url("/"))
        self.assertEqual(result.returncode, 0, result.stderr)
        client = self.ftp(tls=True)
        client.storbinary("STOR small.jpg", _Reader(sent[1]))
        client.quit()
        self.assert_landed_whole(sent)

        plain = ftplib.FTP()
        plain.connect("127.0.0.1", self.receiver.port, timeout=CLIENT_SECONDS)
        with self.assertRaises(ftplib.error_perm):
            plain.login("cam1", self.receiver.passwords["cam1"])
        plain.close()
        certificate = os.path.join(self.folder, "config", "ftp-tls.pem")
        self.assertEqual(stat.S_IMODE(os.stat(certificate).st_mode), 0o600)

    def test_a_reset_tls_transfer_publishes_nothing_and_curl_resumes_it(self):
        data = photo(1_500_000, 13)
        source = os.path.join(self.folder, "IMG_0101.JPG")
        with open(source, "wb") as file:
            file.write(data)
        client = self.ftp(tls=True)
        client.voidcmd("TYPE I")
        connection = client.transfercmd("STOR IMG_0101.JPG")
        connection.sendall(data[:600_000])
        self.assertTrue(wait_until(lambda: 600_000 in part_sizes(self.receiver)))
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()
        with self.assertRaises(ftplib.Error):
            client.voidresp()
        self.assertTrue(self.receiver.wait_event(lambda e: e["event"] == "download_error"))
        time.sleep(0.3)
        self.assertEqual(self.receiver.day_files(), {})
        self.assertEqual(client.size("IMG_0101.JPG"), 600_000)
        client.quit()
        result = self.curl("--ssl-reqd", "-k", "-C", "-", "-T", source, self.url("/IMG_0101.JPG"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(self.receiver.wait_event(lambda e: e["event"] == "downloaded"))
        self.assertEqual(self.receiver.day_files(), {"IMG_0101.JPG": data})


def raw_tls_upload(port, password, name, data, after_reply):
    """Sends one photo over FTPS by hand, reads the transfer's reply, then leaves as
    after_reply says ("close": a plain close with no TLS shutdown, "reset": an RST) and returns
    that reply."""
    context = ssl._create_unverified_context()
    plain = socket.create_connection(("127.0.0.1", port), timeout=CLIENT_SECONDS)
    reader = plain.makefile("rb")

    def reply():
        line = reader.readline().decode()
        while line[3:4] == "-":
            line = reader.readline().decode()
        return line

    reply()
    plain.sendall(b"AUTH TLS\r\n")
    assert reply().startswith("234")
    control = context.wrap_socket(plain)
    reader = control.makefile("rb")

    def command(text):
        control.sendall(text.encode() + b"\r\n")
        return reply()

    assert command("USER cam1").startswith("331")
    assert command("PASS " + password).startswith("230")
    command("PBSZ 0")
    assert command("PROT P").startswith("200")
    command("TYPE I")
    answer = command("PASV")
    numbers = answer[answer.index("(") + 1 : answer.index(")")].split(",")
    data_port = int(numbers[4]) * 256 + int(numbers[5])
    connection = socket.create_connection(("127.0.0.1", data_port), timeout=CLIENT_SECONDS)
    control.sendall(("STOR %s\r\n" % name).encode())
    assert reply()[:1] == "1"
    connection = context.wrap_socket(connection)
    connection.sendall(data)
    connection = connection.unwrap()
    connection.close()
    final = reply()
    if after_reply == "reset":
        control.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    control.close()
    return final


class AcknowledgedOverTLS(ReceiverTest):
    """A photo answered "226" lands, whatever the client's connection does next."""

    config = {"tls": "required"}

    def test_a_photo_answered_226_lands_when_the_client_leaves_without_quit(self):
        sent = []
        for index in range(10):
            data = photo(200_000 + index * 101, 400 + index)
            client = ftplib.FTP_TLS(context=ssl._create_unverified_context())
            client.connect("127.0.0.1", self.receiver.port, timeout=CLIENT_SECONDS)
            client.login("cam1", self.receiver.passwords["cam1"])
            client.prot_p()
            reply = client.storbinary("STOR tls%d.jpg" % index, _Reader(data))
            self.assertTrue(reply.startswith("226"), reply)
            client.close()  # no QUIT
            sent.append(data)
        for index, after in enumerate(["close", "reset"] * 5):
            data = photo(150_000 + index, 500 + index)
            reply = raw_tls_upload(self.receiver.port, self.receiver.passwords["cam1"],
                                   "raw%d.jpg" % index, data, after)
            self.assertTrue(reply.startswith("226"), reply)
            sent.append(data)
        self.assert_landed_whole(sent)
        time.sleep(0.3)  # a photo thrown away after its reply would show by now
        self.assertEqual(self.receiver.named("download_error"), [])
        self.assertEqual(len(self.receiver.day_files()), len(sent))


class AcknowledgedOverTLSOffered(AcknowledgedOverTLS):
    config = {"tls": "offered"}


class NeverReplaces(ReceiverTest):
    users = ("cam1", "cam2")

    def test_a_clash_keeps_both_and_each_camera_sees_its_own_file(self):
        os.makedirs(self.receiver.day_folder())
        existing = os.path.join(self.receiver.day_folder(), "DSC_0042.JPG")
        with open(existing, "wb") as file:
            file.write(b"already here")
        first, second = photo(123_456, 21), photo(54_321, 22)
        one, two = self.ftp("cam1"), self.ftp("cam2")
        one.storbinary("STOR DSC_0042.JPG", _Reader(first))
        two.storbinary("STOR DSC_0042.JPG", _Reader(second))
        # The camera checks what it sent under the name it used.
        self.assertEqual(one.size("DSC_0042.JPG"), len(first))
        self.assertEqual(two.size("DSC_0042.JPG"), len(second))
        self.assertTrue(one.sendcmd("MDTM DSC_0042.JPG").startswith("213 "))
        self.assertEqual(one.nlst(), ["DSC_0042.JPG"])
        self.assertIn("DSC_0042.JPG", "\n".join(_list(two)))
        self.assertTrue(wait_until(lambda: len(self.receiver.named("downloaded")) == 2))
        files = self.receiver.day_files()
        self.assertEqual(files["DSC_0042.JPG"], b"already here")
        self.assertEqual({files["DSC_0042-1.JPG"], files["DSC_0042-2.JPG"]}, {first, second})
        self.assertEqual(len(files), 3)
        # A second upload under the same name by the same camera is kept too.
        one.storbinary("STOR DSC_0042.JPG", _Reader(second))
        self.assertTrue(wait_until(lambda: len(self.receiver.named("downloaded")) == 3))
        self.assertEqual(self.receiver.day_files()["DSC_0042-3.JPG"], second)
        self.assertEqual(one.size("DSC_0042.JPG"), len(second))
        self.assertEqual(
            {e["camera"] for e in self.receiver.named("downloaded")},
            {"cam1@127.0.0.1", "cam2@127.0.0.1"},
        )


def _list(client):
    lines = []
    client.retrlines("LIST", lines.append)
    return lines


def part_sizes(receiver):
    """Sizes of the files the receiver holds open in its inbox (its upload parts)."""
    folder = "/proc/%d/fd" % receiver.process.pid
    sizes = []
    for fd in os.listdir(folder):
        path = os.path.join(folder, fd)
        try:
            if os.readlink(path).startswith(receiver.inbox):
                sizes.append(os.stat(path).st_size)
        except OSError:
            pass
    return sizes


def cut_upload(receiver, user, name, data, cut_after):
    """Sends cut_after bytes of data, then resets the data connection (as a dropped link does)."""
    client = ftplib.FTP()
    client.connect("127.0.0.1", receiver.port, timeout=CLIENT_SECONDS)
    client.login(user, receiver.passwords[user])
    client.voidcmd("TYPE I")
    connection = client.transfercmd("STOR " + name)
    connection.sendall(data[:cut_after])
    # A reset drops what the receiver has not read yet: let it read everything first.
    wait_until(lambda: cut_after in part_sizes(receiver))
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    connection.close()
    try:
        reply = client.getresp()
    except ftplib.Error as error:
        reply = str(error)
    return client, reply


class CutConnections(ReceiverTest):
    users = ("cam1", "cam2")

    def test_a_reset_publishes_nothing_and_a_resume_completes_the_photo(self):
        data = photo(3_000_000, 31)
        source = os.path.join(self.folder, "IMG_0200.JPG")
        with open(source, "wb") as file:
            file.write(data)
        cases = [
            ("curl -C - (APPE)",
             lambda name: self.curl("-C", "-", "-T", source, self.url("/" + name))),
            ("ftplib REST + STOR", lambda name: self._resume_with_rest(name, data)),
        ]  # fmt: skip
        for index, (label, resume) in enumerate(cases):
            with self.subTest(label):
                name = "IMG_02%02d.JPG" % index
                client, reply = cut_upload(self.receiver, "cam1", name, data, 1_000_000)
                self.assertTrue(reply.startswith("426"), reply)
                error = self.receiver.wait_event(
                    lambda e: e["event"] == "download_error" and e["filename"] == name)
                self.assertIn("resume", error["message"])
                # The receiver's own log, with its prefix: the cut is told there too.
                self.assertRegex(self.receiver.stderr(),
                                 r"(?m)^ftp-receiver: 127\.0\.0\.1:\d+-\[cam1\] Connection reset")
                time.sleep(0.3)  # a wrongly published part would show by now
                self.assertNotIn(name, self.receiver.day_files())
                self.assertEqual(os.listdir(self.receiver.day_folder()).count(name), 0)
                # The part is the camera's own: another login does not see it.
                self.assertEqual(client.size(name), 1_000_000)
                other = self.ftp("cam2")
                with self.assertRaises(ftplib.error_perm):
                    other.size(name)
                client.quit()
                result = resume(name)
                self.assertEqual(getattr(result, "returncode", 0), 0, getattr(result, "stderr", ""))
                landed = self.receiver.wait_event(
                    lambda e: e["event"] == "downloaded" and e["filename"] == name)
                self.assertTrue(landed, self.receiver.events)
                self.assertEqual(self.receiver.day_files()[name], data)
        self.assertEqual(len(self.receiver.day_files()), len(cases))

    def _resume_with_rest(self, name, data):
        client = self.ftp("cam1")
        client.voidcmd("TYPE I")
        offset = client.size(name)
        client.storbinary("STOR " + name, _Reader(data[offset:]), rest=offset)
        client.quit()

    def test_a_client_that_dies_mid_file_publishes_nothing(self):
        data = photo(2_000_000, 32)
        source = os.path.join(self.folder, "IMG_0300.JPG")
        with open(source, "wb") as file:
            file.write(data)
        cases = [
            ("curl killed", self._kill_curl),
            ("control connection reset", self._reset_control),
        ]
        for label, cut in cases:
            with self.subTest(label):
                self.receiver.events.clear()
                cut(source, data)
                error = self.receiver.wait_event(lambda e: e["event"] == "download_error")
                self.assertTrue(error, self.receiver.events)
                time.sleep(0.3)
                self.assertEqual(self.receiver.day_files(), {})
                self.assertEqual(self.receiver.named("downloaded"), [])
        # The part waits for its resume.
        result = self.curl("-C", "-", "-T", source, self.url("/IMG_0300.JPG"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(self.receiver.wait_event(lambda e: e["event"] == "downloaded"))
        self.assertEqual(self.receiver.day_files(), {"IMG_0300.JPG": data})

    def test_a_client_that_hangs_up_right_after_the_reply_keeps_its_photo(self):
        sent = [photo(400_000 + i, 33 + i) for i in range(5)]
        for index, data in enumerate(sent):
            client = ftplib.FTP()
            client.connect("127.0.0.1", self.receiver.port, timeout=CLIENT_SECONDS)
            client.login("cam1", self.receiver.passwords["cam1"])
            client.storbinary("STOR quick%d.jpg" % index, _Reader(data))
            client.close()  # no QUIT
        self.assert_landed_whole(sent)
        self.assertEqual(self.receiver.named("download_error"), [])

    def test_a_whole_file_whose_reply_cannot_be_sent_lands_once_when_sent_again(self):
        # The control connection closes before the data's end: nobody can read a "226", so the
        # camera will send the photo again, and that copy is the one that lands.
        data = photo(700_000, 34)
        client = self.ftp()
        client.voidcmd("TYPE I")
        connection = client.transfercmd("STOR again.jpg")
        connection.sendall(data)
        self.assertTrue(wait_until(lambda: len(data) in part_sizes(self.receiver)))
        client.file.close()
        client.sock.close()
        self.assertTrue(self.receiver.wait_event(lambda e: e["event"] == "camera_disconnected"))
        connection.close()
        error = self.receiver.wait_event(lambda e: e["event"] == "download_error")
        self.assertIn("kept", error["message"])
        time.sleep(0.3)
        self.assertEqual(self.receiver.day_files(), {})
        again = self.ftp()
        again.storbinary("STOR again.jpg", _Reader(data))
        again.quit()
        self.assert_landed_whole([data])

    def _kill_curl(self, source, data):
        curl = subprocess.Popen(
            ["curl", "-sS", "--limit-rate", "400k", "-u",
             "cam1:" + self.receiver.passwords["cam1"], "-T", source, self.url("/")],
            stderr=subprocess.DEVNULL,
        )  # fmt: skip
        self.addCleanup(curl.wait)
        self.assertTrue(self.receiver.wait_event(lambda e: e["event"] == "downloading"))
        time.sleep(0.5)
        curl.kill()

    def _reset_control(self, source, data):
        client = self.ftp()
        client.voidcmd("TYPE I")
        connection = client.transfercmd("STOR IMG_0300.JPG")
        connection.sendall(data[:300_000])
        time.sleep(0.2)
        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.file.close()
        client.sock.close()
        time.sleep(0.2)
        connection.close()


class Refusals(ReceiverTest):
    def test_traversal_names_and_forbidden_commands_are_refused(self):
        client = self.ftp()
        client.mkd("DCIM")
        refused = [
            "STOR ../escape.jpg",
            "STOR DCIM/../../escape.jpg",
            "STOR /../../../tmp/escape.jpg",
            "STOR ..\\..\\escape.jpg",
            "MKD ../up",
            "CWD ../..",
            "CWD /etc",
            "STOR nul\x00.jpg",
            "STOR " + "a" * 300 + ".jpg",
            "STOR " + "/".join(["d"] * 600) + "/x.jpg",
            "RETR DSC_0001.JPG",
            "SITE CHMOD 777 DCIM",
            "SITE EXEC id",
            "RMD DCIM",
            "MLSD",
            "STOU",
            "PORT 127,0,0,1,4,1",
            "EPRT |1|127.0.0.1|1025|",
            "STAT /",
            "HELP",
            "MFMT 20200101000000 DCIM",
            "DELE nothing.jpg",
            "RNFR nothing.jpg",
            "SIZE /etc/passwd",
            "ALLO 100",
        ]
        for command in refused:
            with self.subTest(command=command):
                with self.assertRaises(ftplib.Error):
                    if command.startswith(("STOR", "RETR", "MLSD", "STOU")):
                        client.voidcmd("TYPE I")
                        client.transfercmd(command).close()
                        client.voidresp()
                    else:
                        client.voidcmd(command)
        # Types that are not photos are refused and reported; every photo type is taken (the
        # shared table of types has the rest).
        with self.assertRaises(ftplib.error_perm):
            client.storbinary("STOR notes.txt", _Reader(b"text"))
        photos = {"ok.jpg": b"jpeg", "scan.TIF": b"tiff", "IMGP0001.PEF": b"pef"}
        for name, data in photos.items():
            client.storbinary(f"STOR DCIM/{name}", _Reader(data))
        client.quit()
        self.assertTrue(wait_until(lambda: len(self.receiver.named("downloaded")) == 3))
        self.assertEqual(self.receiver.day_files(), photos)
        error = self.receiver.wait_event(lambda e: e["event"] == "download_error")
        self.assertEqual(error["filename"], "notes.txt")
        self.assertIn("TIFF", error["message"])
        # Nothing anywhere else under the test's folder.
        everything = sorted(
            os.path.relpath(os.path.join(d, f), self.folder)
            for d, _, names in os.walk(self.folder)
            for f in names
        )
        self.assertEqual(
            everything,
            sorted([
                "config/ftp.json", "config/ftp-credentials.json", "receiver.err",
            ] + [os.path.join("inbox", today(), name) for name in photos]),
        )  # fmt: skip

    def test_size_limit_and_free_space_guard(self):
        self.receiver.stop()
        for label, config, size in [
            ("larger than allowed", {"max_file_mb": 1}, 3 << 20),
            ("disk nearly full", {"min_free_mb": 1 << 40}, 1000),
        ]:
            with self.subTest(label):
                folder = tempfile.mkdtemp(dir=self.folder)
                receiver = Receiver(folder, **config)
                self.addCleanup(receiver.stop)
                client = ftplib.FTP()
                client.connect("127.0.0.1", receiver.port, timeout=CLIENT_SECONDS)
                client.login("cam1", receiver.passwords["cam1"])
                with self.assertRaises((ftplib.Error, OSError)):
                    client.storbinary("STOR big.jpg", _Reader(photo(size, 41)))
                error = receiver.wait_event(lambda e: e["event"] == "download_error")
                self.assertIn("Not received" if size > 1000 else "Cannot receive", error["message"])
                client.close()
                time.sleep(0.2)
                self.assertEqual(receiver.day_files(), {})


class LockOut(ReceiverTest):
    config = {"login_failures_before_lockout": 3, "lockout_s": 60}

    def test_wrong_passwords_slow_down_then_lock_out_the_address(self):
        delays = []
        for attempt in range(2):
            client = ftplib.FTP()
            client.connect("127.0.0.1", self.receiver.port, timeout=CLIENT_SECONDS)
            started = time.monotonic()
            with self.assertRaises(ftplib.error_perm):
                client.login("cam1", "wrong-%d" % attempt)
            delays.append(time.monotonic() - started)
            client.close()
        self.assertGreaterEqual(delays[0], 0.9)
        self.assertGreaterEqual(delays[1], 1.9)  # each failure waits longer
        client = ftplib.FTP()
        client.connect("127.0.0.1", self.receiver.port, timeout=CLIENT_SECONDS)
        with self.assertRaises(ftplib.Error):
            client.login("nobody", "guess")
        client.close()
        # Locked out now, even with the right password.
        with self.assertRaises(ftplib.Error):
            client = ftplib.FTP()
            client.connect("127.0.0.1", self.receiver.port, timeout=CLIENT_SECONDS)
            client.login("cam1", self.receiver.passwords["cam1"])
        wait_until(lambda: len(self.receiver.named("error")) >= 4)
        errors = self.receiver.named("error")
        self.assertEqual([e["reason"] for e in errors],
                         ["wrong_password", "wrong_password", "locked_out", "locked_out"])
        self.assertIn("locked out", errors[2]["message"])
        self.assertIn("Turned away", errors[3]["message"])
        # A camera that keeps trying is said once a minute, not at every try.
        for _ in range(3):
            with self.assertRaises(ftplib.error_temp):
                ftplib.FTP().connect("127.0.0.1", self.receiver.port, timeout=CLIENT_SECONDS)
        time.sleep(0.5)
        self.assertEqual(len(self.receiver.named("error")), 4)
        self.assertEqual(self.receiver.named("camera_connected"), [])


class EightCameras(ReceiverTest):
    users = tuple("cam%d" % i for i in range(1, 9))

    def test_eight_cameras_sending_the_same_names_at_once(self):
        per_camera = 10
        sent = {}
        failures = []
        start = threading.Barrier(len(self.users))

        def camera(user, index):
            try:
                client = ftplib.FTP()
                client.connect("127.0.0.1", self.receiver.port, timeout=CLIENT_SECONDS)
                client.login(user, self.receiver.passwords[user])
                start.wait()
                for shot in range(per_camera):
                    data = photo(20_000 + index * 3001 + shot * 17, index * 100 + shot)
                    sent[(user, shot)] = data
                    client.storbinary("STOR IMG_%04d.JPG" % shot, _Reader(data))
                    if client.size("IMG_%04d.JPG" % shot) != len(data):
                        failures.append("%s: SIZE of shot %d" % (user, shot))
                client.quit()
            except Exception as error:  # reported below
                failures.append("%s: %r" % (user, error))

        threads = [threading.Thread(target=camera, args=(u, i)) for i, u in enumerate(self.users)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(CLIENT_SECONDS)
        self.assertEqual(failures, [])
        self.assert_landed_whole(list(sent.values()))
        numbered = [n for n in self.receiver.day_files() if "-" in n]
        self.assertEqual(len(numbered), len(sent) - per_camera)
        self.assertEqual(
            sorted(e["name"] for e in self.receiver.named("camera_connected")),
            sorted("%s@127.0.0.1" % u for u in self.users),
        )
        self.assertTrue(wait_until(lambda: len(self.receiver.named("camera_disconnected")) == 8))


class PartsExpire(ReceiverTest):
    config = {"resume_keep_s": 1}

    def test_a_part_nobody_resumes_is_dropped_after_a_while(self):
        client, reply = cut_upload(self.receiver, "cam1", "late.jpg", photo(500_000, 71), 200_000)
        self.assertTrue(reply.startswith("426"), reply)
        self.assertEqual(client.size("late.jpg"), 200_000)
        self.assertEqual(part_sizes(self.receiver), [200_000])  # the unnamed part
        self.assertTrue(wait_until(lambda: not part_sizes(self.receiver), 5))
        with self.assertRaises(ftplib.error_perm):
            client.size("late.jpg")
        self.assertEqual(self.receiver.day_files(), {})
        client.quit()


def stranger(address, port):
    """A connection from address that reads the banner and never logs in."""
    connection = socket.create_connection(("127.0.0.1", port), timeout=CLIENT_SECONDS,
                                          source_address=(address, 0))
    connection.recv(1024)
    return connection


def upload_from(test, address, name, data, seconds=DEADLINE_SECONDS):
    """A camera at address logs in and sends one photo; returns the seconds it took."""
    started = time.monotonic()
    client = ftplib.FTP()
    client.connect("127.0.0.1", test.receiver.port, timeout=seconds, source_address=(address, 0))
    client.login("cam1", test.receiver.passwords["cam1"])
    client.storbinary("STOR " + name, _Reader(data))
    client.quit()
    return time.monotonic() - started


class Strangers(ReceiverTest):
    """Connections that never log in cannot keep cameras out."""

    config = {"login_timeout_s": 2}

    def test_idle_connections_that_never_log_in_leave_room_for_a_camera(self):
        crowd = []
        for host in range(2, 6):
            for _ in range(16):
                try:
                    crowd.append(stranger("127.0.0.%d" % host, self.receiver.port))
                except OSError:
                    pass  # refused or closed at once: the crowd is smaller
        for connection in crowd:
            self.addCleanup(connection.close)
        data = photo(300_000, 91)
        self.assertLess(upload_from(self, "127.0.0.6", "crowded.jpg", data, 10), 10)
        self.assert_landed_whole([data])

    def test_a_connection_that_does_not_log_in_is_closed_even_when_it_keeps_talking(self):
        connection = stranger("127.0.0.2", self.receiver.port)
        self.addCleanup(connection.close)
        started = time.monotonic()
        closed = False
        while time.monotonic() - started < 8 and not closed:
            try:
                connection.sendall(b"NOOP\r\n")
                closed = connection.recv(1024) == b""
            except OSError:
                closed = True
            time.sleep(0.2)
        self.assertTrue(closed)
        self.assertLess(time.monotonic() - started, 5)


class PasswordStorm(ReceiverTest):
    """Wrong passwords from many addresses do not stall a camera's transfers."""

    def _camera_session(self, client):
        started = time.monotonic()
        for index in range(40):
            client.storbinary("STOR storm%02d.jpg" % index, _Reader(photo(32_000, 900 + index)))
            time.sleep(0.02)
        return time.monotonic() - started

    def test_guesses_from_many_addresses_leave_transfers_at_their_pace(self):
        client = self.ftp()
        alone = self._camera_session(client)
        failures = []

        def guesser(host):
            for attempt in range(3):
                try:
                    guess = ftplib.FTP()
                    guess.connect("127.0.0.1", self.receiver.port, timeout=CLIENT_SECONDS,
                                  source_address=("127.0.0.%d" % host, 0))
                    try:
                        guess.login("cam1", "wrong-%d" % attempt)
                        failures.append("a wrong password was taken")
                    except ftplib.Error:
                        pass
                    guess.close()
                except OSError as error:
                    failures.append(repr(error))

        threads = [threading.Thread(target=guesser, args=(host,)) for host in range(10, 70)]
        for thread in threads:
            thread.start()
        during = self._camera_session(client)
        for thread in threads:
            thread.join(CLIENT_SECONDS)
        # Alone again afterwards: the slower of the two stands for the machine's own load.
        alone = max(alone, self._camera_session(client))
        client.quit()
        self.assertEqual(failures, [])
        print("alone %.2f s, during the guesses %.2f s" % (alone, during), file=sys.stderr)
        self.assertLess(during, 2 * alone, "alone %.2f s, during the guesses %.2f s"
                        % (alone, during))
        refusals = [e for e in self.receiver.named("error")]
        self.assertTrue(refusals)


class Limits(ReceiverTest):
    config = {"max_connections_per_address": 2, "idle_timeout_s": 2, "data_timeout_s": 2}

    def test_connection_cap_idle_and_data_time_outs(self):
        first, second = self.ftp(), self.ftp()
        third = ftplib.FTP()
        with self.assertRaises(ftplib.Error) as refused:
            third.connect("127.0.0.1", self.receiver.port, timeout=CLIENT_SECONDS)
            third.login("cam1", self.receiver.passwords["cam1"])
        self.assertIn("421", str(refused.exception))
        third.close()
        second.close()

        # A transfer that stalls ends after the data time-out and publishes nothing.
        first.voidcmd("TYPE I")
        connection = first.transfercmd("STOR stalled.jpg")
        connection.sendall(photo(100_000, 81))
        started = time.monotonic()
        error = self.receiver.wait_event(lambda e: e["event"] == "download_error", 10)
        self.assertTrue(error, self.receiver.events)
        self.assertGreaterEqual(time.monotonic() - started, 1.5)
        self.assertEqual(self.receiver.day_files(), {})
        connection.close()

        # A control connection that says nothing is closed after the idle time-out.
        idle = self.ftp()
        started = time.monotonic()
        with self.assertRaises((ftplib.Error, EOFError, OSError)):
            while time.monotonic() - started < 10:
                idle.getresp()
        self.assertLess(time.monotonic() - started, 9)


class Stopping(ReceiverTest):
    def test_a_stop_right_after_a_transfer_still_saves_and_announces_it(self):
        data = photo(2_000_000, 61)
        client = self.ftp()
        client.storbinary("STOR last.jpg", _Reader(data))
        self.receiver.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.receiver.process.wait(10), 0)
        self.receiver._reader.join(5)
        self.assertEqual([e["filename"] for e in self.receiver.named("downloaded")], ["last.jpg"])
        self.assertEqual(self.receiver.day_files(), {"last.jpg": data})


SERVER_SCRIPT = os.environ.get("KORVANE_SERVER_SCRIPT", os.path.join(SERVER_DIR, "server.py"))


def receiver_processes(config_path):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as file:
                arguments = file.read().split(b"\0")
        except OSError:
            continue
        if any(a.endswith(b"ftp_receiver.py") for a in arguments) and \
                config_path.encode() in arguments:
            found.append(int(pid))
    return found


class InTheStudio(unittest.TestCase):
    """The studio server runs the receiver only once the page turns it on, and shows its
    cameras, transfers and photos."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="ftp-studio-test-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.config_dir = os.path.join(self.folder, "config")
        os.makedirs(self.config_dir)
        self.config_path = os.path.join(self.config_dir, "ftp.json")
        with open(self.config_path, "w") as file:
            json.dump({"port": 0, "listen": "127.0.0.1", "passive_ports": None, "user": "cam"},
                      file)  # fmt: skip
        self.inbox = os.path.join(self.folder, "inbox")
        self._start_server()
        self.addCleanup(self._stop_server)

    def _start_server(self):
        environment = dict(os.environ, KORVANE_HTTP_PORT="0", KORVANE_CONFIG_DIR=self.config_dir,
                           KORVANE_INBOX=self.inbox, PYTHONDONTWRITEBYTECODE="1",
                           XDG_DATA_HOME=os.path.join(self.folder, "data"),
                           KORVANE_CAMERA_AGENT=os.path.join(self.folder, "no-agent"))
        self.server = subprocess.Popen([sys.executable, SERVER_SCRIPT], env=environment,
                                       stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        self.port = None
        for line in self.server.stderr:
            text = line.decode("utf-8", "replace")
            if "listening on http://127.0.0.1:" in text:
                self.port = int(text.split("127.0.0.1:")[1].split("/")[0])
                break
        self.assertIsNotNone(self.port, "the studio server did not start")
        threading.Thread(target=self.server.stderr.read, daemon=True).start()

    def _stop_server(self):
        if self.server.poll() is None:
            self.server.send_signal(signal.SIGTERM)
            self.server.wait(15)

    def request(self, method, path, body=None, expect=200):
        import http.client

        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {"X-Korvane-Studio": "1", "Content-Type": "application/json"}
        connection.request(method, path, json.dumps(body) if body is not None else None, headers)
        response = connection.getresponse()
        value = json.loads(response.read() or b"null")
        connection.close()
        self.assertEqual(response.status, expect, value)
        return value

    def test_off_until_turned_on_then_its_cameras_and_photos_show(self):
        status = self.request("GET", "/api/ftp")
        self.assertFalse(status["enabled"])
        time.sleep(0.5)
        self.assertEqual(receiver_processes(self.config_path), [])

        self.request("POST", "/api/ftp", {"enabled": True, "tls": "offered"})
        status = wait_until(lambda: (lambda s: s if s["running"] else None)(
            self.request("GET", "/api/ftp")))
        self.assertTrue(status, "the receiver did not start")
        self.assertEqual(status["user"], "cam")
        self.assertTrue(status["fingerprint"])
        password = self.request("POST", "/api/ftp/password", {})["password"]
        self.assertEqual(self.request("POST", "/api/ftp/password", {})["password"], password)
        credentials = os.path.join(self.config_dir, "ftp-credentials.json")
        self.assertEqual(stat.S_IMODE(os.stat(credentials).st_mode), 0o600)
        with open(credentials) as file:
            self.assertNotIn(password, file.read())

        data = photo(400_000, 51)
        source = os.path.join(self.folder, "DSC_0001.JPG")
        with open(source, "wb") as file:
            file.write(data)
        result = subprocess.run(
            ["curl", "-sS", "--ssl-reqd", "-k", "-u", "cam:" + password, "-T", source,
             "ftp://127.0.0.1:%d/" % status["port"]], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)

        def landed():
            state = self.request("GET", "/api/state")
            rows = [r for r in state["downloads"] if r["source"] == "ftp" and
                    r["state"] == "downloaded"]
            return state if rows else None

        state = wait_until(landed)
        self.assertTrue(state, "no FTP download shown")
        self.assertIn({"name": "cam@127.0.0.1", "source": "ftp"},
                      [{"name": c["name"], "source": c["source"]} for c in state["cameras"]])
        gallery = self.request("GET", "/api/gallery")
        self.assertIn("DSC_0001.JPG", [f["name"] for f in gallery["files"]])
        with open(os.path.join(self.inbox, today(), "DSC_0001.JPG"), "rb") as file:
            self.assertEqual(file.read(), data)

        # A new password replaces the old one at once.
        fresh = self.request("POST", "/api/ftp/password", {"new": True})["password"]
        self.assertNotEqual(fresh, password)
        client = ftplib.FTP()
        client.connect("127.0.0.1", status["port"], timeout=30)
        with self.assertRaises(ftplib.error_perm):
            client.login("cam", password)
        client.close()

        # Restarted, the studio runs the receiver again but cannot show the password: only its
        # hash was kept. It still works, and a new one can be made.
        self._stop_server()
        self.assertTrue(wait_until(lambda: not receiver_processes(self.config_path)))
        self._start_server()
        status = wait_until(lambda: (lambda s: s if s["running"] else None)(
            self.request("GET", "/api/ftp")))
        self.assertTrue(status and not status["password_known"], status)
        refused = self.request("POST", "/api/ftp/password", {}, expect=409)
        self.assertIn("make a new one", refused["error"])
        client = ftplib.FTP()
        client.connect("127.0.0.1", status["port"], timeout=30)
        client.login("cam", fresh)
        client.quit()

        self.request("POST", "/api/ftp", {"enabled": False, "tls": "offered"})
        self.assertTrue(wait_until(lambda: not receiver_processes(self.config_path)))
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", status["port"]), 2).close()


    def test_a_camera_sending_over_ftp_is_told_when_its_card_is_safe_to_clear(self):
        drive = os.path.join(self.folder, "drive")
        os.makedirs(drive)
        self.request("POST", "/api/uploads/destinations",
                     {"type": "folder", "path": drive, "label": "Backup", "kinds": ["jpeg"]},
                     expect=201)
        self.request("POST", "/api/ftp", {"enabled": True, "tls": "off"})
        status = wait_until(lambda: (lambda s: s if s["running"] else None)(
            self.request("GET", "/api/ftp")))
        self.assertTrue(status, "the receiver did not start")
        password = self.request("POST", "/api/ftp/password", {})["password"]
        sent = {f"DSC_{i:04}.JPG": photo(300_000, 60 + i) for i in range(3)}
        client = ftplib.FTP()
        client.connect("127.0.0.1", status["port"], timeout=30)
        client.login("cam", password)
        for name, data in sent.items():
            client.storbinary(f"STOR {name}", _Reader(data))
        client.quit()

        def camera():
            cameras = self.request("GET", "/api/uploads")["cameras"]
            return next((c for c in cameras if c["source"] == "ftp"), None)

        safe = wait_until(lambda: (lambda c: c if c and c["safe"] else None)(camera()))
        self.assertTrue(safe, camera())
        self.assertEqual((safe["camera"], safe["sent"], safe["copied"]),
                         ("cam@127.0.0.1", 3, 3))
        self.assertIn("Safe to clear the card", safe["text"])
        for name, data in sent.items():
            with open(os.path.join(drive, today(), name), "rb") as file:
                self.assertEqual(sha256(file.read()), sha256(data), name)
        photos = self.request("GET", "/api/uploads")["photos"]
        self.assertEqual({photos[f"{today()}/{name}"]["state"] for name in sent}, {"copied"})

        # Cameras log in again for each photo. A new login is a new session once every photo of
        # the last one has a second copy; a photo that has none (no rule sends RAW files here)
        # keeps the card unsafe however many logins follow.
        def log_in_and_send(name, data):
            wait_until(lambda: any(c["source"] == "ftp" and c["state"] == "disconnected"
                                   for c in self.request("GET", "/api/state")["cameras"]))
            # No pause: the uploader hears of the logout and the login as they happen.
            client = ftplib.FTP()
            client.connect("127.0.0.1", status["port"], timeout=30)
            client.login("cam", password)
            client.storbinary(f"STOR {name}", _Reader(data))
            client.quit()

        log_in_and_send("DSC_0100.NEF", photo(200_000, 70))
        log_in_and_send("DSC_0101.JPG", photo(200_000, 71))
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(drive, today(),
                                                                       "DSC_0101.JPG"))))
        progress = wait_until(lambda: (lambda c: c if c["copied"] == 1 else None)(camera()))
        self.assertTrue(progress, camera())
        self.assertEqual((progress["sent"], progress["copied"], progress["safe"]), (2, 1, False))
        self.assertIn("keep the card", progress["text"])


class InboxWriting(unittest.TestCase):
    """Parts and their publication, in process: both the unnamed file and the hidden named one
    that file systems without O_TMPFILE get."""

    def test_parts_are_published_whole_under_free_names_and_leave_nothing_hidden(self):
        from studio.ftp import inbox as ftp_inbox

        for label, unnamed in [("O_TMPFILE", True), ("hidden named file", False)]:
            with self.subTest(label):
                inbox = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, inbox)
                real_open = os.open

                def no_tmpfile(path, flags, *args, **kwargs):
                    if flags & os.O_TMPFILE == os.O_TMPFILE:
                        raise OSError(95, "Operation not supported")
                    return real_open(path, flags, *args, **kwargs)

                limits = ftp_inbox.Limits(1 << 30, 0)
                parts = []
                try:
                    if not unnamed:
                        ftp_inbox.os.open = no_tmpfile
                    for index in range(3):
                        part = ftp_inbox.open_part(inbox, limits)
                        part.write(b"photo %d" % index)
                        parts.append(part)
                finally:
                    ftp_inbox.os.open = real_open
                folder = parts[0].folder
                hidden = [n for n in os.listdir(folder) if n.startswith(".")]
                self.assertEqual(len(hidden), 0 if unnamed else 3)
                with open(os.path.join(folder, "DSC_0042.JPG"), "wb") as file:
                    file.write(b"already here")
                store = ftp_inbox.DurableStore()
                store.start()
                done = []
                for part in parts:
                    store.publish(ftp_inbox.Publication(
                        part, "DSC_0042.JPG", lambda *result: done.append(result)))
                store.stop()
                self.assertEqual(sorted(d[0] for d in done),
                                 ["DSC_0042-1.JPG", "DSC_0042-2.JPG", "DSC_0042-3.JPG"])
                self.assertTrue(all(problem is None for _, _, problem in done))
                contents = {}
                for name in os.listdir(folder):
                    with open(os.path.join(folder, name), "rb") as file:
                        contents[name] = file.read()
                self.assertEqual(contents["DSC_0042.JPG"], b"already here")
                self.assertEqual(sorted(v for k, v in contents.items() if k != "DSC_0042.JPG"),
                                 [b"photo 0", b"photo 1", b"photo 2"])
                self.assertEqual(len(contents), 4)  # nothing hidden left


class Names(unittest.TestCase):
    def test_reduction_matches_the_usb_path(self):
        cases = [
            ("IMG_0001.JPG", "IMG_0001.JPG"),
            (".hidden.jpg", "_hidden.jpg"),
            ("-rf.jpg", "_rf.jpg"),
            ("a/b.jpg", "a_b.jpg"),
            ("tab\there.jpg", "tab_here.jpg"),
            ("bad\ufffdbyte.jpg", "bad_byte.jpg"),
            ("", "unnamed"),
            ("..", "_."),
            ("é" * 200 + ".jpg", "é" * 125 + ".jpg"),
        ]
        for raw, expected in cases:
            with self.subTest(raw=raw[:20]):
                self.assertEqual(ftp_names.safe_file_name(raw), expected)
                self.assertLessEqual(len(expected.encode()), 255)
        self.assertEqual(ftp_names.numbered_file_name("DSC_0042.JPG", 1), "DSC_0042-1.JPG")
        long_name = "x" * 251 + ".jpg"
        numbered = ftp_names.numbered_file_name(long_name, 12)
        self.assertTrue(numbered.endswith("-12.jpg") and len(numbered.encode()) == 255)


class Secrets(unittest.TestCase):
    def test_password_is_stored_hashed_and_private(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, "creds.json")
        password = set_new_password(path, "cam1")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path) as file:
            text = file.read()
        self.assertNotIn(password, text)
        stored = json.loads(text)["users"]["cam1"]
        self.assertTrue(check_password(password, stored))
        self.assertFalse(check_password(password + "x", stored))
        self.assertGreaterEqual(len(password.replace("-", "")), 16)

    def test_lockout_expires(self):
        now = [0.0]
        guard = LoginGuard(failures_before_lockout=3, lockout_seconds=60, clock=lambda: now[0])
        self.assertEqual(guard.failed("10.0.0.2"), (1.0, False))
        self.assertEqual(guard.failed("10.0.0.2"), (2.0, False))
        self.assertEqual(guard.failed("10.0.0.2")[1], True)
        self.assertGreater(guard.locked_for("10.0.0.2"), 0)
        self.assertEqual(guard.locked_for("10.0.0.3"), 0)
        now[0] = 61
        self.assertEqual(guard.locked_for("10.0.0.2"), 0)


if __name__ == "__main__":
    unittest.main()
