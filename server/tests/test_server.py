"""Tests of the reference server: its pieces in process, and the script itself run against the
fake agent in tests/fixtures/studio_fake_agent.py."""

import datetime
import errno
import http.client
import json
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.normpath(os.path.join(HERE, "..", ".."))
SERVER_SCRIPT = os.environ.get("KORVANE_SERVER_SCRIPT",
                               os.path.join(SOURCE_DIR, "server", "server.py"))
FAKE_AGENT = os.path.join(SOURCE_DIR, "tests", "fixtures", "studio_fake_agent.py")
DEADLINE_SECONDS = 15


# The package beside the script under test (the build tree's copy when the build runs the tests).
sys.path.insert(0, os.path.dirname(SERVER_SCRIPT))
import studio  # noqa: E402
from studio import inbox as studio_inbox  # noqa: E402
from studio.agent import parse_event_line  # noqa: E402
from studio.loopback_peers import LoopbackPeers  # noqa: E402
from studio.state import StudioState  # noqa: E402
import waiting  # noqa: E402


def today():
    return datetime.date.today().strftime("%Y-%m-%d")


def process_gone(pid):
    """True when pid no longer runs; a zombie no one has reaped yet counts as gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_until(predicate, seconds=DEADLINE_SECONDS):
    return waiting.wait_until(predicate, seconds)


class PackageGuide(unittest.TestCase):
    def test_each_package_guide_names_every_module_and_package_once(self):
        root = os.path.dirname(studio.__file__)
        for folder, _, names in os.walk(root):
            if not os.path.exists(os.path.join(folder, "__init__.py")):
                continue
            with self.subTest(os.path.relpath(folder, root)):
                inside = sorted(
                    [name[:-3] for name in names if name.endswith(".py") and name != "__init__.py"]
                    + [name for name in os.listdir(folder)
                       if os.path.exists(os.path.join(folder, name, "__init__.py"))])
                with open(os.path.join(folder, "__init__.py"), encoding="utf-8") as package:
                    doc = package.read().split('"""')[1]
                guide = doc.split("Modules:\n", 1)[1].split("\n\n", 1)[0]
                listed = re.findall(r"^  (\w+) ", guide, re.MULTILINE)
                self.assertEqual(sorted(listed), inside)


class SafeImportName(unittest.TestCase):
    def test_reduces_any_name_to_one_component_inside_the_folder(self):
        cases = [
            ("IMG_0001.JPG", "IMG_0001.JPG"),
            ("café.jpg", "café.jpg"),
            ("../../etc/passwd.jpg", "passwd.jpg"),
            ("C:\\Users\\me\\shot.png", "shot.png"),
            ("/abs/path.jpg", "path.jpg"),
            ("..", "photo"),
            (".", "photo"),
            ("", "photo"),
            (".hidden.jpg", "hidden.jpg"),
            ("-rf.jpg", "rf.jpg"),
            ("a\x00b\n.jpg", "a_b_.jpg"),
            ("dir/..", "photo"),
            ("shot.jpg.", "shot.jpg"),
            (".jpg", "jpg"),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                self.assertEqual(studio_inbox.safe_import_name(given), expected)

    def test_long_names_keep_their_extension_and_fit(self):
        name = studio_inbox.safe_import_name("é" * 300 + ".jpeg")
        self.assertTrue(name.endswith(".jpeg"))
        self.assertLessEqual(len(name.encode("utf-8")), 255)
        numbered = studio_inbox.numbered_name(name, 12)
        self.assertTrue(numbered.endswith("-12.jpeg"))
        self.assertLessEqual(len(numbered.encode("utf-8")), 255)
        name.encode("utf-8").decode("utf-8")  # cut at a character boundary
        self.assertEqual(studio_inbox.numbered_name("a.tar.jpg", 2), "a.tar-2.jpg")
        self.assertEqual(studio_inbox.numbered_name("README", 1), "README-1")


class StoreImport(unittest.TestCase):
    def test_numbers_clashing_names_and_keeps_existing_files(self):
        with tempfile.TemporaryDirectory() as root:
            inbox = studio_inbox.Inbox(root)
            folder = os.path.join(root, today())
            os.makedirs(folder)
            with open(os.path.join(folder, "a.jpg"), "wb") as existing:
                existing.write(b"old")
            os.symlink("/nonexistent", os.path.join(folder, "a-1.jpg"))
            body = iter([b"ne", b"w"])
            stored = inbox.store_import(today(), "a.jpg", lambda size: next(body), 3)
            self.assertEqual(stored, "a-2.jpg")
            with open(os.path.join(folder, "a.jpg"), "rb") as kept:
                self.assertEqual(kept.read(), b"old")
            self.assertEqual(os.readlink(os.path.join(folder, "a-1.jpg")), "/nonexistent")
            with open(os.path.join(folder, "a-2.jpg"), "rb") as stored_file:
                self.assertEqual(stored_file.read(), b"new")
            self.assertEqual(sorted(os.listdir(folder)), ["a-1.jpg", "a-2.jpg", "a.jpg"])

    def test_a_body_cut_short_leaves_nothing(self):
        with tempfile.TemporaryDirectory() as root:
            inbox = studio_inbox.Inbox(root)
            body = iter([b"abc", b""])
            with self.assertRaises(studio_inbox.ImportRejected):
                inbox.store_import(today(), "a.jpg", lambda size: next(body), 10)
            self.assertEqual(os.listdir(os.path.join(root, today())), [])


class StoreImportWithoutUnnamedFiles(unittest.TestCase):
    """File systems without O_TMPFILE: a hidden named file, removed on every way out."""

    def setUp(self):
        real_open = os.open

        def no_unnamed_files(path, flags, *args, **kwargs):
            if flags & os.O_TMPFILE == os.O_TMPFILE:
                raise OSError(errno.EOPNOTSUPP, "no unnamed files here")
            return real_open(path, flags, *args, **kwargs)

        patcher = mock.patch.object(studio_inbox.os, "open", no_unnamed_files)
        patcher.start()
        self.addCleanup(patcher.stop)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.inbox = studio_inbox.Inbox(folder.name)
        self.day = os.path.join(folder.name, today())

    def test_the_photo_is_stored_and_the_part_removed(self):
        seen = []

        def read_chunk(size):
            seen.extend(os.listdir(self.day))
            return b"abc"

        self.assertEqual(self.inbox.store_import(today(), "a.jpg", read_chunk, 3), "a.jpg")
        self.assertTrue(seen and seen[0].startswith(".import-"), seen)
        self.assertEqual(os.listdir(self.day), ["a.jpg"])

    def test_a_stop_midway_leaves_nothing(self):
        # The server's stop removes the part while the import's thread is still reading: the
        # process may end before that thread gets to clean up.
        left = []

        def read_chunk(size):
            self.inbox.remove_leftovers()
            left.extend(os.listdir(self.day))
            return b""

        with self.assertRaises(studio_inbox.ImportRejected):
            self.inbox.store_import(today(), "a.jpg", read_chunk, 3)
        self.assertEqual(left, [])
        self.assertEqual(os.listdir(self.day), [])


def feed(state, line):
    """One agent line through the reader's parsing into the state, as the supervisor does."""
    event, _ = parse_event_line(line)
    if event is not None:
        state.apply_event(event)
    return event


class StudioStateFromEventLines(unittest.TestCase):
    def test_each_event_sets_the_camera_or_download_in_plain_words(self):
        state = StudioState(studio_inbox.Inbox("/inbox"))
        steps = [
            ('{"event":"ready","output_dir":"\\/inbox"}', "agent", "running",
             "Watching for cameras; photos go to /inbox"),
            ('{"event":"camera_connected","name":"Nikon Z6"}', "camera", "connected",
             "Connected, opening a session…"),
            ('{"name":"Nikon Z6","event":"session_opened"}', "camera", "session_open",
             "Session open, reading the card…"),
            ('{"event":"camera_ready","name":"Nikon Z6","existing_count":1}', "camera", "ready",
             "Ready, 1 file on the camera; new shots are imported"),
            ('{"event":"downloading","camera":"Nikon Z6","filename":"DSC_1.JPG"}', "download",
             "downloading", "Downloading…"),
            ('{"event":"downloaded","camera":"Nikon Z6","filename":"DSC_1-1.JPG",'
             '"path":"\\/inbox\\/d\\/DSC_1-1.JPG"}', "download", "downloaded",
             "Saved as /inbox/d/DSC_1-1.JPG"),
            ('{"event":"downloading","camera":"Nikon Z6","filename":"DSC_2.JPG"}', "download",
             "downloading", "Downloading…"),
            ('{"event":"download_error","camera":"Nikon Z6","filename":"DSC_2.JPG",'
             '"message":"I/O problem"}', "download", "failed", "Failed: I/O problem"),
            ('{"event":"session_closed","name":"Nikon Z6"}', "camera", "closed",
             "Session closed"),
            ('{"event":"camera_disconnected","name":"Nikon Z6"}', "camera", "disconnected",
             "Disconnected"),
            ('{"event":"error","name":"Canon","message":"Could not claim the USB device"}',
             "camera", "error", "Could not open a session: Could not claim the USB device"),
        ]
        for line, what, expected_state, expected_text in steps:
            with self.subTest(line=line):
                self.assertIsNotNone(feed(state, line.encode("utf-8")))
                snapshot = state.snapshot()
                if what == "agent":
                    current = snapshot["agent"]
                elif what == "camera":
                    current = snapshot["cameras"][-1]
                else:
                    current = snapshot["downloads"][-1]
                self.assertEqual((current["state"], current["text"]),
                                 (expected_state, expected_text))
        # A completion under a numbered name closes the download it belongs to, not a new one.
        self.assertEqual(len(state.snapshot()["downloads"]), 2)
        self.assertEqual([c["name"] for c in state.snapshot()["cameras"]], ["Nikon Z6", "Canon"])

    def test_unreadable_lines_are_not_applied(self):
        state = StudioState(studio_inbox.Inbox("/inbox"))
        for line in [b"not json", b"[1,2]", b'{"name":"x"}', b"\xff\xfe{"]:
            with self.subTest(line=line):
                event, why = parse_event_line(line)
                self.assertIsNone(event)
                self.assertTrue(why)
        self.assertEqual(state.snapshot()["cameras"], [])


class RunningServer:
    """server.py as a child process on a free port, with the fake agent on a temporary inbox;
    open_files: its limit of open file descriptors (soft and hard), as `ulimit -n` sets it."""

    def __init__(self, test, plan=(), env=None, agent=FAKE_AGENT, open_files=None):
        self.folder = tempfile.TemporaryDirectory(prefix="studio-server-test-")
        test.addCleanup(self.folder.cleanup)
        self.inbox = os.path.join(self.folder.name, "inbox")
        self.agent_log = os.path.join(self.folder.name, "agent.log")
        self.plan_path = os.path.join(self.folder.name, "plan.json")
        with open(self.plan_path, "w") as plan_file:
            json.dump(list(plan), plan_file)
        environment = dict(os.environ, KORVANE_HTTP_PORT="0", KORVANE_INBOX=self.inbox,
                           STUDIO_FAKE_AGENT_LOG=self.agent_log,
                           STUDIO_FAKE_AGENT_PLAN="@" + self.plan_path)
        # None: the server looks for the agent itself.
        environment.pop("KORVANE_CAMERA_AGENT", None)
        if agent is not None:
            environment["KORVANE_CAMERA_AGENT"] = agent
        environment.update(env or {})

        def limit_open_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

        self.process = subprocess.Popen([sys.executable, SERVER_SCRIPT], env=environment,
                                        stderr=subprocess.PIPE, text=True,
                                        cwd=os.path.dirname(SERVER_SCRIPT),
                                        preexec_fn=limit_open_files if open_files else None)
        test.addCleanup(self.stop)
        self.port = None
        self.stderr = []
        ready = threading.Event()

        def drain():
            for line in self.process.stderr:
                self.stderr.append(line)
                if "listening on http://127.0.0.1:" in line and self.port is None:
                    self.port = int(line.split("127.0.0.1:")[1].split("/")[0])
                    ready.set()
            self.process.stderr.close()
            ready.set()

        threading.Thread(target=drain, daemon=True).start()
        if not ready.wait(DEADLINE_SECONDS) or self.port is None:
            test.fail("server did not start: " + "".join(self.stderr))

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def agent_starts(self):
        try:
            with open(self.agent_log) as log:
                return [json.loads(line) for line in log]
        except FileNotFoundError:
            return []

    def request(self, method, path, body=None, headers=None, host=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE_SECONDS)
        all_headers = {"Host": host or f"127.0.0.1:{self.port}"}
        all_headers.update(headers or {})
        connection.request(method, path, body=body, headers=all_headers)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response, data

    def import_photo(self, name, data, headers=None, route="/api/import"):
        all_headers = {"X-Korvane-Studio": "1", "Content-Type": "application/octet-stream"}
        all_headers.update(headers or {})
        from urllib.parse import quote
        response, body = self.request("POST", f"{route}?name=" + quote(name, safe=""),
                                      data, all_headers)
        return response.status, json.loads(body) if body else {}

    def events(self):
        return EventStream(self.port)


class EventStream:
    """The page's view: reads the server-sent events of /events and keeps, as the page does,
    the state and the gallery they add up to. Each change yields ("state", state) or
    ("gallery", gallery) with the whole picture so far."""

    STATE_EVENTS = {"agent", "camera", "download", "log", "problem", "raw"}

    def __init__(self, port):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE_SECONDS)
        self.connection.request("GET", "/events", headers={"Host": f"127.0.0.1:{port}"})
        self.response = self.connection.getresponse()
        self.latest = {}
        self.bytes_read = 0
        self.snapshots = 0

    def close(self):
        self.connection.close()

    def next_raw(self):
        """The next event as (name, parsed data)."""
        name, data = None, []
        while True:
            line = self.response.readline()
            if not line:
                raise EOFError("event stream ended")
            self.bytes_read += len(line)
            line = line.decode("utf-8").rstrip("\n")
            if line.startswith("event: "):
                name = line[len("event: "):]
            elif line.startswith("data: "):
                data.append(line[len("data: "):])
            elif not line and name:
                return name, json.loads("\n".join(data))

    def next_event(self):
        while True:
            name, value = self.next_raw()
            kind = self._apply(name, value)
            if kind is not None:
                return kind, self.latest[kind]

    def _apply(self, name, value):
        state, gallery = self.latest.get("state"), self.latest.get("gallery")
        if name == "snapshot":
            self.snapshots += 1
            self.latest["state"] = value["state"]
            self.latest["gallery"] = value["gallery"]
            return "state"
        if name == "gallery":
            self.latest["gallery"] = value
            return "gallery"
        if name in ("photo", "photo_removed") and gallery is not None:
            files = [f for f in gallery["files"] if f["id"] != value["id"]]
            if name == "photo":
                files.insert(0, value)
                files.sort(key=lambda f: -f["id"])
            gallery["count"] += len(files) - len(gallery["files"])
            gallery["files"] = files
            return "gallery"
        if name in self.STATE_EVENTS and state is not None:
            if name == "agent":
                if value["source"] == "usb":
                    state["agent"] = {"state": value["state"], "text": value["text"]}
            elif name == "camera":
                state["cameras"] = [c for c in state["cameras"] if c["name"] != value["name"]]
                state["cameras"].append(value)
            elif name == "download":
                rows = [r for r in state["downloads"] if r["id"] != value["id"]]
                rows.append(value)
                state["downloads"] = sorted(rows, key=lambda r: r["id"])
            elif name == "log":
                state["log"].append(value)
            elif name == "problem":
                state["problems"] = [p for p in state["problems"] if p["key"] != value["key"]]
                if value["text"] is not None:
                    state["problems"].append(value)
            elif name == "raw":
                state["include_raw"] = value["include_raw"]
            return "state"
        return None

    def wait_for(self, name, predicate, seconds=DEADLINE_SECONDS):
        """The first `name` picture for which predicate holds, the latest one included."""
        deadline = time.monotonic() + seconds
        if name in self.latest and predicate(self.latest[name]):
            return self.latest[name]
        while time.monotonic() < deadline:
            event, value = self.next_event()
            if event == name and predicate(value):
                return value
        raise AssertionError(f"no matching {name} event; last: {self.latest.get(name)}")


def camera(snapshot, name):
    return next((c for c in snapshot["cameras"] if c["name"] == name), {})


# Run by another user's interpreter: sends each request of argv[2] (JSON: method, path, body,
# headers) on its own connection to the port argv[1] and prints, for each, what came back
# within a second and a half and whether the server closed the connection by then.
RAW_CLIENT = r"""
import json, socket, sys, time
port, replies = int(sys.argv[1]), []
for method, path, body, headers in json.loads(sys.argv[2]):
    body = (body or "").encode()
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    head += "".join(f"{key}: {value}\r\n" for key, value in headers.items())
    head += f"Content-Length: {len(body)}\r\n\r\n" if body else "\r\n"
    sock = socket.create_connection(("127.0.0.1", port), 5)
    sock.sendall(head.encode() + body)
    reply, closed, until = b"", False, time.monotonic() + 1.5
    while not closed and time.monotonic() < until:
        sock.settimeout(max(0.01, until - time.monotonic()))
        try:
            data = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            data = b""
        reply, closed = reply + data, not data
    sock.close()
    replies.append({"reply": reply.decode("latin-1"), "closed": closed})
print(json.dumps(replies))
"""


class OtherLocalUsers(unittest.TestCase):
    """The port serves only the user who runs the studio; any other user on the machine is
    refused whatever it asks."""

    def run_client(self, port, requests, user=None):
        command = ["/usr/bin/python3", "-c", RAW_CLIENT, str(port), json.dumps(requests)]
        if user is not None:
            command = [self.setpriv, f"--reuid={user}", f"--regid={user}", "--clear-groups",
                       "--"] + command
        done = subprocess.run(command, capture_output=True, text=True, timeout=60, cwd="/")
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_another_user_gets_no_password_photo_state_or_events(self):
        if os.geteuid() != 0:
            self.skipTest("acting as another user needs root")
        self.setpriv = shutil.which("setpriv")
        if self.setpriv is None:
            self.skipTest("setpriv (util-linux) is not installed")
        stranger = pwd.getpwnam("nobody").pw_uid
        config = tempfile.TemporaryDirectory(prefix="studio-config-")
        self.addCleanup(config.cleanup)
        server = RunningServer(self, env={"KORVANE_CONFIG_DIR": config.name,
                                          "XDG_DATA_HOME": config.name})
        response, body = server.request("POST", "/api/ftp/password", json.dumps({"new": True}),
                                        {"X-Korvane-Studio": "1"})
        self.assertEqual(response.status, 200, body)
        password = json.loads(body)["password"]
        day = os.path.join(server.inbox, today())
        os.makedirs(day, exist_ok=True)
        with open(os.path.join(day, "shot.jpg"), "wb") as photo:
            photo.write(b"the photographer's own shot")
        write = {"X-Korvane-Studio": "1", "Content-Type": "application/json"}
        reads = [
            (["POST", "/api/ftp/password", '{"new": false}', write], password),
            (["GET", f"/photo/{today()}/shot.jpg", None, {}], "the photographer's own shot"),
            (["GET", "/api/state", None, {}], '"cameras"'),
            (["GET", "/events", None, {}], "event: snapshot"),
        ]
        asked = [request for request, _ in reads] + [
            ["POST", "/api/ftp/password", '{"new": true}', write]]
        for request, reply in zip(asked, self.run_client(server.port, asked, stranger)):
            with self.subTest(stranger=request[:2]):
                self.assertTrue(reply["reply"].startswith("HTTP/1.1 403 "), reply)
                self.assertTrue(reply["closed"], reply)
                self.assertNotIn(password, reply["reply"])
                for _, shown in reads:
                    self.assertNotIn(shown, reply["reply"])
        # The same requests from the studio's own user, after the stranger's: all answered, and
        # the password is still the one made above.
        replies = self.run_client(server.port, [request for request, _ in reads])
        for (request, shown), reply in zip(reads, replies):
            with self.subTest(owner=request[:2]):
                self.assertTrue(reply["reply"].startswith("HTTP/1.1 200 "), reply)
                self.assertIn(shown, reply["reply"])


class LoopbackPeerOwners(unittest.TestCase):
    def test_both_tables_name_a_live_peers_owner_and_no_one_for_a_closed_or_unknown_one(self):
        peers = LoopbackPeers()
        self.addCleanup(peers.close)
        lookups = {"netlink": lambda peer, server: peers._ask_netlink(peer, server)[1],
                   "/proc": peers._read_proc}
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        ipv4 = socket.create_connection(listener.getsockname())
        ipv6 = socket.socket(socket.AF_INET6)  # an IPv6 socket on the IPv4 address
        ipv6.connect(("::ffff:127.0.0.1", listener.getsockname()[1]))
        accepted = [listener.accept() for _ in range(2)]
        for sock, _ in accepted:
            self.addCleanup(sock.close)
        (first, first_peer), (second, second_peer) = accepted
        server = first.getsockname()
        unused = socket.socket()
        unused.bind(("127.0.0.1", 0))
        self.addCleanup(unused.close)
        me = os.geteuid()
        steps = [("live", first_peer, me), ("live over IPv6", second_peer, me),
                 ("no such socket", unused.getsockname(), None)]
        for what, peer, owner in steps:
            for method, lookup in lookups.items():
                with self.subTest(what, method=method):
                    self.assertEqual(lookup(peer, server), owner)
        # Closed by its program: half gone (FIN-WAIT), then all but gone (TIME-WAIT).
        ipv4.close()
        ipv6.close()
        self.assertTrue(wait_until(lambda: not first.recv(1) and not second.recv(1)))
        first.close()
        for what, peer in [("closing", second_peer), ("in TIME-WAIT", first_peer)]:
            for method, lookup in lookups.items():
                with self.subTest(what, method=method):
                    self.assertIsNone(lookup(peer, server))
        self.assertEqual(peers.owner(second_peer, server), None)


class ServerWithFakeAgent(unittest.TestCase):
    def test_page_shows_camera_ready_the_download_and_the_gallery(self):
        server = RunningServer(self, plan=[
            {"emit": {"event": "camera_connected", "name": "Nikon Z6"}},
            {"emit": {"event": "session_opened", "name": "Nikon Z6"}},
            {"emit": {"event": "camera_ready", "name": "Nikon Z6", "existing_count": 12}},
            {"shoot": "DSC_0001.JPG", "camera": "Nikon Z6"},
        ])
        stream = server.events()
        self.addCleanup(stream.close)
        state = stream.wait_for("state", lambda s: any(
            d["state"] == "downloaded" for d in s["downloads"]))
        self.assertEqual(camera(state, "Nikon Z6")["state"], "ready")
        self.assertIn("12 files", camera(state, "Nikon Z6")["text"])
        self.assertEqual(state["agent"]["state"], "running")
        saved = os.path.join(server.inbox, today(), "DSC_0001.JPG")
        self.assertEqual(state["downloads"][0]["path"], saved)
        gallery = stream.wait_for("gallery", lambda g: g["files"])
        self.assertEqual([(f["name"], f["kind"]) for f in gallery["files"]],
                         [("DSC_0001.JPG", "image")])
        response, body = server.request("GET", gallery["files"][0]["url"])
        self.assertEqual((response.status, response.getheader("Content-Type")),
                         (200, "image/jpeg"))
        with open(saved, "rb") as photo:
            self.assertEqual(body, photo.read())
        self.assertEqual(server.agent_starts()[0]["argv"], [server.inbox, "0"])

    def test_page_is_served_for_the_window(self):
        server = RunningServer(self)
        response, body = server.request("GET", "/")
        self.assertEqual(response.status, 200)
        self.assertTrue(response.getheader("Content-Type").startswith("text/html"))
        self.assertIn(b"Import photos", body)
        self.assertIn(b'type="file" id="import" multiple', body)
        self.assertIn("script-src 'self'", response.getheader("Content-Security-Policy"))
        response, css = server.request("GET", "/studio.css")
        # The window's own colour, so nothing flashes while the page loads.
        self.assertIn(b"rgb(17, 17, 19)", css)
        response, _ = server.request("GET", "/studio.js")
        self.assertEqual(response.status, 200)

    def test_imports_stay_in_todays_folder_and_never_replace(self):
        server = RunningServer(self, env={"KORVANE_MAX_IMPORT_BYTES": "1000"})
        day = os.path.join(server.inbox, today())
        cases = [
            ("shot.jpg", b"first", 201, "shot.jpg"),
            ("shot.jpg", b"second", 201, "shot-1.jpg"),
            ("../../escape.jpg", b"third", 201, "escape.jpg"),
            ("..%2F..%2Fx.png", b"fourth", 201, "%2F..%2Fx.png"),
            ("/etc/cron.d/evil.NEF", b"raw", 201, "evil.NEF"),
            ("notes.html", b"<script>", 415, None),
            ("big.jpg", b"x" * 1001, 413, None),
        ]
        for name, data, status, stored in cases:
            with self.subTest(name=name):
                got_status, reply = server.import_photo(name, data)
                self.assertEqual(got_status, status, reply)
                if stored:
                    self.assertEqual(reply["name"], stored)
                    with open(os.path.join(day, stored), "rb") as file:
                        self.assertEqual(file.read(), data)
        self.assertEqual(sorted(os.listdir(day)),
                         ["%2F..%2Fx.png", "escape.jpg", "evil.NEF", "shot-1.jpg", "shot.jpg"])
        self.assertEqual(set(os.listdir(server.folder.name)) - {"agent.log", "plan.json"}, {"inbox"})
        # The previews' cache is the only other thing in the inbox, and it is hidden.
        self.assertEqual(set(os.listdir(server.inbox)) - {".korvane-cache"}, {today()})

    def test_writes_need_the_studio_page_and_reads_a_loopback_host(self):
        server = RunningServer(self)
        status, _ = server.import_photo("a.jpg", b"x", headers={"X-Korvane-Studio": "0"})
        self.assertEqual(status, 403)
        status, _ = server.import_photo("a.jpg", b"x", headers={"Origin": "http://evil.example"})
        self.assertEqual(status, 403)
        response, _ = server.request("GET", "/api/state", host="evil.example:8778")
        self.assertEqual(response.status, 421)
        response, _ = server.request("GET", "/api/state", host=f"localhost:{server.port}")
        self.assertEqual(response.status, 200)
        self.assertFalse(os.path.exists(os.path.join(server.inbox, today(), "a.jpg")))

    def test_gallery_serves_only_the_day_folders_own_files(self):
        server = RunningServer(self)
        day = os.path.join(server.inbox, today())
        os.makedirs(day)
        with open(os.path.join(day, "ok.jpg"), "wb") as photo:
            photo.write(b"jpeg")
        with open(os.path.join(day, "page.html"), "wb") as page:
            page.write(b"<script>alert(1)</script>")
        with open(os.path.join(server.inbox, "secret.jpg"), "wb") as secret:
            secret.write(b"secret")
        os.symlink("/etc/passwd", os.path.join(day, "link.jpg"))
        cases = [
            (f"/photo/{today()}/ok.jpg", 200),
            (f"/photo/{today()}/link.jpg", 404),
            (f"/photo/{today()}/..%2Fsecret.jpg", 404),
            (f"/photo/{today()}/../secret.jpg", 404),
            ("/photo/..%2Finbox/secret.jpg", 404),
            ("/photo/../../etc/passwd", 404),
            (f"/photo/{today()}/", 404),
            (f"/photo/{today()}/%ff.jpg", 404),
        ]
        for path, status in cases:
            with self.subTest(path=path):
                response, body = server.request("GET", path)
                self.assertEqual(response.status, status)
                self.assertNotIn(b"secret", body)
                self.assertNotIn(b"root:", body)
        response, _ = server.request("GET", f"/photo/{today()}/page.html")
        self.assertEqual(response.getheader("Content-Type"), "application/octet-stream")
        self.assertTrue(response.getheader("Content-Disposition").startswith("attachment"))
        self.assertIn("sandbox", response.getheader("Content-Security-Policy"))
        response, body = server.request("GET", "/api/gallery")
        self.assertEqual(sorted((f["name"], f["kind"]) for f in json.loads(body)["files"]),
                         [("ok.jpg", "image"), ("page.html", "file")])

    def test_earlier_days_photo_details_and_same_content_stay_inside_the_inbox(self):
        import hashlib
        server = RunningServer(self)
        day = os.path.join(server.inbox, today())
        earlier = os.path.join(server.inbox, "2020-01-02")
        os.makedirs(day)
        os.makedirs(earlier)
        for folder, name, data in [(day, "ok.jpg", b"jpeg"), (earlier, "old.jpg", b"old"),
                                   (server.inbox, "secret.jpg", b"secret")]:
            with open(os.path.join(folder, name), "wb") as photo:
                photo.write(data)
        os.symlink("/etc/passwd", os.path.join(earlier, "link.jpg"))
        same = hashlib.sha256(b"jpeg").hexdigest()
        cases = [  # path, status, what the answer holds (None: not looked at)
            ("/api/days", 200, {"today": today(),
                                "days": [{"day": today()}, {"day": "2020-01-02"}]}),
            ("/api/gallery?day=2020-01-03", 404, None),
            ("/api/gallery?day=..%2F..%2Fetc", 400, None),
            ("/api/gallery?day=2020-01-02%2F..", 400, None),
            ("/api/photo-info?day=2020-01-02&name=..%2Fsecret.jpg", 404, None),
            ("/api/photo-info?day=2020-01-02&name=link.jpg", 404, None),
            ("/api/photo-info?name=ok.jpg", 400, None),
            (f"/api/import-check?name=x.jpg&size=4&sha256={same}", 200,
             {"name": "x.jpg", "duplicate": "ok.jpg"}),
            (f"/api/import-check?name=x.jpg&size=4&sha256={'0' * 64}", 200,
             {"name": "x.jpg", "duplicate": None}),
            (f"/api/import-check?name=x.jpg&size=5&sha256={same}", 200,
             {"name": "x.jpg", "duplicate": None}),
        ]
        for path, status, expected in cases:
            with self.subTest(path=path):
                response, body = server.request("GET", path)
                self.assertEqual(response.status, status, body)
                self.assertNotIn(b"secret", body)
                self.assertNotIn(b"root:", body)
                if expected is not None:
                    self.assertEqual(json.loads(body), expected)
        response, body = server.request("GET", "/api/gallery?day=2020-01-02")
        gallery = json.loads(body)
        self.assertEqual(([f["name"] for f in gallery["files"]], gallery["live"]),
                         (["old.jpg"], False))
        response, body = server.request("GET", "/api/photo-info?day=2020-01-02&name=old.jpg")
        self.assertIn(os.path.join(earlier, "old.jpg"), json.loads(body)["file"])

    def test_raw_switch_restarts_the_agent_with_the_flag(self):
        server = RunningServer(self)
        self.assertTrue(wait_until(lambda: len(server.agent_starts()) == 1))
        first = server.agent_starts()[0]
        response, body = server.request("POST", "/api/raw", json.dumps({"include_raw": True}),
                                        {"X-Korvane-Studio": "1"})
        self.assertEqual(response.status, 200, body)
        self.assertTrue(wait_until(lambda: len(server.agent_starts()) == 2))
        self.assertEqual(server.agent_starts()[1]["argv"], [server.inbox, "1"])
        self.assertTrue(wait_until(lambda: process_gone(first["pid"])))
        response, _ = server.request("POST", "/api/raw", "yes", {"X-Korvane-Studio": "1"})
        self.assertEqual(response.status, 400)
        response, body = server.request("GET", "/api/state")
        self.assertTrue(json.loads(body)["include_raw"])

    def test_an_agent_that_ends_is_reported_and_started_again(self):
        server = RunningServer(self, plan=[
            {"emit": {"event": "camera_ready", "name": "Nikon Z6", "existing_count": 0}},
            {"emit": {"event": "downloading", "camera": "Nikon Z6", "filename": "DSC_1.JPG"}},
            {"exit": 3}])
        stream = server.events()
        self.addCleanup(stream.close)
        state = stream.wait_for("state", lambda s: s["agent"]["state"] == "restarting")
        self.assertIn("exit status 3", state["agent"]["text"])
        # Nothing the ended agent held is shown as still going on.
        self.assertEqual(camera(state, "Nikon Z6")["state"], "closed")
        self.assertEqual(state["downloads"][0]["state"], "failed")
        self.assertTrue(wait_until(lambda: len(server.agent_starts()) >= 2))

    def test_a_missing_agent_is_reported_and_the_page_still_served(self):
        server = RunningServer(self, agent="/nonexistent/camera-agent")
        stream = server.events()
        self.addCleanup(stream.close)
        state = stream.wait_for("state", lambda s: s["agent"]["state"] == "missing")
        self.assertIn("/nonexistent/camera-agent", state["agent"]["text"])
        response, _ = server.request("GET", "/")
        self.assertEqual(response.status, 200)

    def test_sigterm_stops_the_agent_and_the_server(self):
        server = RunningServer(self)
        stream = server.events()
        self.addCleanup(stream.close)
        self.assertTrue(wait_until(lambda: server.agent_starts()))
        agent_pid = server.agent_starts()[0]["pid"]
        server.process.send_signal(signal.SIGTERM)
        self.assertEqual(server.process.wait(DEADLINE_SECONDS), 0)
        self.assertTrue(process_gone(agent_pid))
        with self.assertRaises(EOFError):
            while True:
                stream.next_event()

    def test_stop_signals_in_a_burst_still_end_the_server(self):
        # A quitting shell sends SIGTERM and, as it exits, its parent-death signal sends another:
        # a signal that lands while the server is already stopping must not hang it.
        for attempt in range(8):
            with self.subTest(attempt=attempt):
                server = RunningServer(self)
                for _ in range(40):
                    os.kill(server.process.pid, signal.SIGTERM)
                try:
                    status = server.process.wait(DEADLINE_SECONDS)
                except subprocess.TimeoutExpired:
                    self.fail("the server still runs after a burst of SIGTERM")
                self.assertEqual(status, 0, "".join(server.stderr))

    def test_an_agent_does_not_outlive_a_killed_server(self):
        server = RunningServer(self)
        self.assertTrue(wait_until(lambda: server.agent_starts()))
        agent_pid = server.agent_starts()[0]["pid"]
        server.process.kill()
        server.process.wait()
        self.assertTrue(wait_until(lambda: process_gone(agent_pid)))


if __name__ == "__main__":
    unittest.main()
