"""The studio server at shoot scale and under hostile input: bad folder entries and agent lines,
inbox and setting faults, exact download rows, the RAW switch, imports, photo reads, the stop
order, changes instead of snapshots, previews (through a stand-in preview maker), and
connections that never finish their request."""

import base64
import http.client
import io
import json
import os
import resource
import signal
import socket
import tempfile
import time
import unittest

from unittest import mock

from slow_clients import SlowClients, cpu_seconds, timed_state
from test_server import (DEADLINE_SECONDS, EventStream, RunningServer, camera, process_gone,
                         studio_inbox, today, wait_until)

from studio import state as studio_state  # noqa: E402 (path set by test_server)
from studio.agent import EventLineSupervisor  # noqa: E402
from studio.state import StudioState  # noqa: E402


def raw_line(data):
    return {"raw": base64.b64encode(data).decode("ascii")}


def flag(test):
    """A path for the fake agent's wait_for step: the test creates it to let the agent go on."""
    folder = tempfile.TemporaryDirectory(prefix="studio-flag-")
    test.addCleanup(folder.cleanup)
    return os.path.join(folder.name, "go")


def rows_by_file(state):
    return {(r["camera"], r["filename"]): (r["state"], r.get("saved_as")) for r in state["downloads"]}


class HostileFolderEntries(unittest.TestCase):
    def test_every_entry_is_shown_by_a_safe_name_or_skipped_and_the_server_goes_on(self):
        ready = flag(self)
        server = RunningServer(self, plan=[
            {"wait_for": ready},
            {"shoot": "LATER.JPG", "camera": "Nikon Z6"}])
        day = os.path.join(server.inbox, today())
        os.makedirs(day, exist_ok=True)
        outside = os.path.join(server.folder.name, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "secret.jpg"), "wb") as secret:
            secret.write(b"secret")
        long_name = "L" * 251 + ".jpg"
        entries = [
            # (name, how it is made, shown as)
            (b"caf\xe9.jpg", "file", "caf\ufffd.jpg"),
            (b"pipe.jpg", "fifo", None),
            (b"link.jpg", "link to file", None),
            (b"folder-link.jpg", "link to folder", None),
            (b"sub", "folder", None),
            (b"empty.jpg", "empty", "empty.jpg"),
            (b"cut.jpg", "truncated", "cut.jpg"),
            (long_name.encode(), "file", long_name),
        ]
        for name, how, _ in entries:
            path = os.path.join(os.fsencode(day), name)
            if how == "file":
                with open(path, "wb") as file:
                    file.write(b"photo " + name)
            elif how == "fifo":
                os.mkfifo(path)
            elif how == "link to file":
                os.symlink(os.path.join(outside, "secret.jpg"), path)
            elif how == "link to folder":
                os.symlink(outside, path)
            elif how == "folder":
                os.mkdir(path)
            elif how == "empty":
                open(path, "wb").close()
            elif how == "truncated":
                with open(path, "wb") as file:
                    file.write(b"\xff\xd8\xff\xe0\x00\x10JFIF")
        stream = server.events()
        self.addCleanup(stream.close)
        gallery = stream.wait_for("gallery", lambda g: g is not None)
        response, body = server.request("GET", "/api/gallery")
        self.assertEqual(response.status, 200)
        listed = {f["name"]: f for f in json.loads(body)["files"]}
        for name, how, shown in entries:
            with self.subTest(name=name, how=how):
                if shown is None:
                    self.assertFalse([n for n in listed if n.startswith(name.decode()[:4])])
                    continue
                self.assertIn(shown, listed)
                # The address leads to the very file, whatever its bytes.
                response, data = server.request("GET", listed[shown]["url"])
                self.assertEqual(response.status, 200)
                with open(os.path.join(os.fsencode(day), name), "rb") as file:
                    self.assertEqual(data, file.read())
                response, _ = server.request("GET", listed[shown]["thumbnail"])
                self.assertIn(response.status, (200, 204, 404))
        # Later lines are still applied, and the stream goes on.
        open(ready, "w").close()
        gallery = stream.wait_for("gallery", lambda g: "LATER.JPG" in
                                  [f["name"] for f in g["files"]])
        self.assertEqual(gallery["count"], 5)
        self.assertEqual(len(server.agent_starts()), 1)


class HostileAgentLines(unittest.TestCase):
    def test_bad_lines_are_skipped_and_later_lines_applied(self):
        lines = [
            ("64 KiB + 1", b'{"event":"camera_connected","name":"' +
             b"x" * ((1 << 16) + 1 - 39) + b'"}'),
            ("deep nesting", b"[" * 30000 + b"]" * 30000),
            ("deep object", b'{"event":"ready","a":' + b"[" * 20000 + b"]" * 20000 + b"}"),
            ("NUL", b"\x00"),
            ("NUL in a name", b'{"event":"camera_connected","name":"A\\u0000B"}'),
            ("invalid UTF-8", b"\xff\xfe\xfd"),
            ("invalid UTF-8 in a name", b'{"event":"camera_connected","name":"Cam\xff"}'),
            ("not an object", b"[1, 2, 3]"),
            ("no event name", b'{"event": 3}'),
            ("unknown event", b'{"event":"mystery","name":"x"}'),
            ("empty", b""),
        ]
        plan = []
        for number, (_, data) in enumerate(lines):
            plan.append(raw_line(data))
            plan.append({"shoot": f"AFTER_{number}.JPG", "camera": "Nikon Z6"})
        server = RunningServer(self, plan=plan)
        stream = server.events()
        self.addCleanup(stream.close)
        state = stream.wait_for("state", lambda s: sum(
            d["state"] == "downloaded" for d in s["downloads"]) == len(lines), seconds=30)
        self.assertEqual(state["agent"]["state"], "running")
        self.assertEqual(len(server.agent_starts()), 1)
        names = {c["name"] for c in state["cameras"]}
        self.assertIn("A\x00B", names)
        self.assertIn("Cam\ufffd", names)
        response, body = server.request("GET", "/api/gallery")
        self.assertEqual(json.loads(body)["count"], len(lines))

    def test_a_saved_name_that_is_not_utf8_is_shown_and_served(self):
        folder = tempfile.mkdtemp(prefix="studio-raw-name-")
        self.addCleanup(lambda: os.system(f"rm -rf '{folder}'"))
        inbox = os.path.join(folder, "inbox")
        day = os.path.join(inbox, today()).encode()
        os.makedirs(day)
        with open(day + b"/IMG\xff.JPG", "wb") as photo:
            photo.write(b"not utf-8")
        line = (b'{"event":"downloading","camera":"C","filename":"IMG\xff.JPG"}\n'
                b'{"event":"downloaded","camera":"C","filename":"IMG\xff.JPG","path":"' +
                day.replace(b"/", b"\\/") + b'\\/IMG\xff.JPG"}')
        server = RunningServer(self, plan=[raw_line(line)], env={"KORVANE_INBOX": inbox})
        stream = server.events()
        self.addCleanup(stream.close)
        state = stream.wait_for("state", lambda s: s["downloads"] and
                                s["downloads"][-1]["state"] == "downloaded")
        self.assertEqual(len(state["downloads"]), 1)
        gallery = stream.wait_for("gallery", lambda g: g["files"])
        self.assertEqual(gallery["files"][0]["name"], "IMG\ufffd.JPG")
        response, data = server.request("GET", gallery["files"][0]["url"])
        self.assertEqual((response.status, data), (200, b"not utf-8"))


class ReaderFaults(unittest.TestCase):
    def test_a_failing_reader_restarts_the_agent_and_tells_the_page(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        state = StudioState(studio_inbox.Inbox(folder.name))
        starts = []
        agent = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures",
                             "studio_fake_agent.py")
        log_path = os.path.join(folder.name, "agent.log")
        os.environ["STUDIO_FAKE_AGENT_LOG"] = log_path
        os.environ["STUDIO_FAKE_AGENT_PLAN"] = json.dumps(
            [{"emit": {"event": "camera_connected", "name": "Boom"}}])
        self.addCleanup(os.environ.pop, "STUDIO_FAKE_AGENT_LOG")
        self.addCleanup(os.environ.pop, "STUDIO_FAKE_AGENT_PLAN")

        def on_event(event):
            if event.get("name") == "Boom":
                raise RuntimeError("cannot apply this line")
            state.apply_event(event)

        def command():
            starts.append(time.monotonic())
            return [agent, folder.name]

        supervisor = EventLineSupervisor("usb", "camera-agent", command, on_event, state)
        supervisor.start()
        self.addCleanup(supervisor.stop)
        self.assertTrue(wait_until(lambda: state.snapshot()["agent"]["state"] == "restarting"))
        text = state.snapshot()["agent"]["text"]
        self.assertIn("Reading camera-agent failed", text)
        self.assertIn("cannot apply this line", text)
        self.assertTrue(wait_until(lambda: len(starts) >= 2))
        supervisor.stop()
        with open(log_path) as log:
            for line in log:
                self.assertTrue(wait_until(lambda: process_gone(json.loads(line)["pid"])))


class InboxAndSettingFaults(unittest.TestCase):
    def test_the_server_listens_and_the_page_says_what_to_do(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        a_file = os.path.join(folder.name, "a-file")
        open(a_file, "w").close()
        dangling = os.path.join(folder.name, "Pictures")
        os.symlink(os.path.join(folder.name, "gone", "Pictures"), dangling)
        cases = [
            ("a dangling link", {"KORVANE_INBOX": os.path.join(dangling, "Inbox")}, "inbox"),
            ("a file", {"KORVANE_INBOX": a_file}, "inbox"),
            ("below a file", {"KORVANE_INBOX": os.path.join(a_file, "Inbox")}, "inbox"),
            ("an import limit of 1G", {"KORVANE_MAX_IMPORT_BYTES": "1G"}, "setting"),
            # The limit's first name still counts, and is named when wrong.
            ("an import limit of -5 under the old name", {"KORVANE_MAX_UPLOAD_BYTES": "-5"},
             "setting"),
        ]
        for what, env, key in cases:
            with self.subTest(what=what):
                server = RunningServer(self, env=env)
                response, body = server.request("GET", "/api/state")
                self.assertEqual(response.status, 200)
                problems = json.loads(body)["problems"]
                self.assertTrue(problems, body)
                text = " ".join(p["text"] for p in problems)
                if key == "inbox":
                    self.assertIn("KORVANE_INBOX", text)
                    # A problem stays until it is solved: it cannot be dismissed.
                    server.request("POST", "/api/dismiss", json.dumps({"key": "inbox"}),
                                   {"X-Korvane-Studio": "1"})
                    response, body = server.request("GET", "/api/state")
                    self.assertIn("inbox", [p["key"] for p in json.loads(body)["problems"]])
                else:
                    self.assertIn(next(iter(env)), text)
                    self.assertIn("1 GiB", text)
                response, _ = server.request("GET", "/")
                self.assertEqual(response.status, 200)
                if what == "a dangling link":
                    # Once the link leads somewhere, the inbox is made and the message goes.
                    os.makedirs(os.path.join(folder.name, "gone", "Pictures"))

                    def inbox_problem():
                        body = server.request("GET", "/api/state")[1]
                        return [p for p in json.loads(body)["problems"] if p["key"] == "inbox"]

                    self.assertTrue(wait_until(lambda: not inbox_problem()))
                    self.assertTrue(os.path.isdir(env["KORVANE_INBOX"]))
                server.process.send_signal(signal.SIGTERM)
                self.assertEqual(server.process.wait(DEADLINE_SECONDS), 0)


class ExactDownloadRows(unittest.TestCase):
    def test_each_outcome_closes_its_own_row(self):
        def downloading(cam, name):
            return {"emit": {"event": "downloading", "camera": cam, "filename": name}}

        def downloaded(cam, name):
            return {"emit": {"event": "downloaded", "camera": cam, "filename": name,
                             "path": "/elsewhere/" + name}}

        plan = [
            # RAW+JPEG pair, the JPEG saved under a numbered name, outcomes out of order.
            downloading("Z6", "DSC_1.NEF"), downloading("Z6", "DSC_1.JPG"),
            downloaded("Z6", "DSC_1-1.JPG"), downloaded("Z6", "DSC_1.NEF"),
            # IMG_12-1 is IMG_12's, not IMG_1's.
            downloading("Z6", "IMG_1.JPG"), downloading("Z6", "IMG_12.JPG"),
            downloaded("Z6", "IMG_12-1.JPG"),
            # The same file name on two cameras.
            downloading("A", "X.JPG"), downloading("B", "X.JPG"),
            downloaded("B", "X.JPG"),
            # A failure names the camera's own file.
            downloading("Z6", "ERR.JPG"),
            {"emit": {"event": "download_error", "camera": "Z6", "filename": "ERR.JPG",
                      "message": "card pulled"}},
            {"emit": {"event": "camera_connected", "name": "done"}},
        ]
        server = RunningServer(self, plan=plan)
        stream = server.events()
        self.addCleanup(stream.close)
        state = stream.wait_for("state", lambda s: camera(s, "done"))
        self.assertEqual(rows_by_file(state), {
            ("Z6", "DSC_1.NEF"): ("downloaded", "DSC_1.NEF"),
            ("Z6", "DSC_1.JPG"): ("downloaded", "DSC_1-1.JPG"),
            ("Z6", "IMG_1.JPG"): ("downloading", None),
            ("Z6", "IMG_12.JPG"): ("downloaded", "IMG_12-1.JPG"),
            ("A", "X.JPG"): ("downloading", None),
            ("B", "X.JPG"): ("downloaded", "X.JPG"),
            ("Z6", "ERR.JPG"): ("failed", None),
        })


class RawSwitch(unittest.TestCase):
    def test_the_switch_waits_for_downloads_in_flight_and_says_what_stays_on_the_card(self):
        finish = flag(self)
        server = RunningServer(self, plan=[
            {"emit": {"event": "downloading", "camera": "Z6", "filename": "SLOW.JPG"}},
            {"wait_for": finish},
            {"emit": {"event": "downloaded", "camera": "Z6", "filename": "SLOW.JPG",
                      "path": "/elsewhere/SLOW.JPG"}},
        ])
        self.assertTrue(wait_until(lambda: server.agent_starts()))
        stream = server.events()
        self.addCleanup(stream.close)
        stream.wait_for("state", lambda s: s["downloads"])
        response, body = server.request("POST", "/api/raw", json.dumps({"include_raw": True}),
                                        {"X-Korvane-Studio": "1"})
        self.assertEqual(response.status, 200, body)
        state = stream.wait_for("state", lambda s: any(
            "Import photos" in p["text"] for p in s["problems"]))
        self.assertIn("stay on the camera's card", " ".join(p["text"] for p in state["problems"]))
        time.sleep(1.0)
        self.assertEqual(len(server.agent_starts()), 1, "restarted with a download in flight")
        # The download in flight ends; only then does the agent restart.
        open(finish, "w").close()
        self.assertTrue(wait_until(lambda: len(server.agent_starts()) == 2))
        self.assertEqual(server.agent_starts()[1]["argv"], [server.inbox, "1"])
        state = stream.wait_for("state", lambda s: s["downloads"][0]["state"] == "downloaded")
        # The notice goes from every page once dismissed; problems only when solved.
        for key in ["raw-switch", "nonexistent"]:
            response, _ = server.request("POST", "/api/dismiss", json.dumps({"key": key}),
                                         {"X-Korvane-Studio": "1"})
            self.assertEqual(response.status, 200)
        stream.wait_for("state", lambda s: not s["problems"])


class Imports(unittest.TestCase):
    def test_a_refused_import_is_answered_with_its_reason(self):
        server = RunningServer(self, env={"KORVANE_MAX_IMPORT_BYTES": "1000"})
        cases = [
            ("big.jpg", b"x" * (2 << 20), 413, "larger than"),
            ("notes.html", b"<p>" * 100000, 415, "not a photo"),
        ]
        for name, data, status, reason in cases:
            with self.subTest(name=name):
                got, reply = server.import_photo(name, data)
                self.assertEqual(got, status)
                self.assertIn(reason, reply["error"])
        # The page asks first; under the routes' first names too, which it still uses.
        for route in ("/api/import-check", "/api/upload-check"):
            response, body = server.request("GET", f"{route}?name=big.jpg&size=5000")
            self.assertEqual(response.status, 413)
            self.assertIn("KORVANE_MAX_IMPORT_BYTES", json.loads(body)["error"])
        got, reply = server.import_photo("notes.html", b"<p>", route="/api/upload")
        self.assertEqual((got, reply["error"]), (415, "not a photo: notes.html"))
        self.assertFalse(os.listdir(os.path.join(server.inbox, today()))
                         if os.path.isdir(os.path.join(server.inbox, today())) else [])

    def test_a_content_length_that_is_not_a_number_is_refused(self):
        server = RunningServer(self)
        for length in ["\u00b2", "-1", "1e3", "0x10", " ", "12 13"]:
            with self.subTest(length=length):
                connection = socket.create_connection(("127.0.0.1", server.port),
                                                      DEADLINE_SECONDS)
                request = (f"POST /api/import?name=a.jpg HTTP/1.1\r\n"
                           f"Host: 127.0.0.1:{server.port}\r\nX-Korvane-Studio: 1\r\n"
                           f"Content-Length: {length}\r\n\r\nabc").encode("utf-8")
                connection.sendall(request)
                reply = connection.recv(4096)
                connection.close()
                self.assertTrue(reply.startswith(b"HTTP/1.1 400") or
                                reply.startswith(b"HTTP/1.1 411"), reply)
        response, _ = server.request("GET", "/api/state")
        self.assertEqual(response.status, 200)

    def test_stopping_during_an_import_leaves_nothing(self):
        server = RunningServer(self)
        day = os.path.join(server.inbox, today())
        connection = socket.create_connection(("127.0.0.1", server.port), DEADLINE_SECONDS)
        self.addCleanup(connection.close)
        connection.sendall((f"POST /api/import?name=half.jpg HTTP/1.1\r\n"
                            f"Host: 127.0.0.1:{server.port}\r\nX-Korvane-Studio: 1\r\n"
                            f"Content-Length: {10 << 20}\r\n\r\n").encode("ascii") +
                           b"x" * (1 << 20))
        time.sleep(0.5)
        server.process.send_signal(signal.SIGTERM)
        self.assertEqual(server.process.wait(DEADLINE_SECONDS), 0)
        self.assertEqual(os.listdir(day) if os.path.isdir(day) else [], [])


class PhotoReads(unittest.TestCase):
    def test_photos_come_only_from_real_day_folders_and_only_to_the_studio(self):
        server = RunningServer(self)
        outside = os.path.join(server.folder.name, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "secret.jpg"), "wb") as secret:
            secret.write(b"secret")
        os.makedirs(server.inbox, exist_ok=True)
        os.symlink(outside, os.path.join(server.inbox, "2001-01-01"))
        day = os.path.join(server.inbox, today())
        os.makedirs(day, exist_ok=True)
        with open(os.path.join(day, "ok.jpg"), "wb") as photo:
            photo.write(b"jpeg")
        cases = [
            ("/photo/2001-01-01/secret.jpg", {}, 404),
            (f"/photo/{today()}/ok.jpg", {"Sec-Fetch-Site": "cross-site"}, 403),
            (f"/photo/{today()}/ok.jpg", {"Sec-Fetch-Site": "same-site"}, 403),
            (f"/photo/{today()}/missing.jpg", {"Sec-Fetch-Site": "cross-site"}, 403),
            ("/api/gallery", {"Sec-Fetch-Site": "cross-site"}, 403),
            (f"/photo/{today()}/ok.jpg", {"Sec-Fetch-Site": "same-origin"}, 200),
            (f"/photo/{today()}/ok.jpg", {}, 200),
        ]
        for path, headers, status in cases:
            with self.subTest(path=path, headers=headers):
                response, body = server.request("GET", path, headers=headers)
                self.assertEqual(response.status, status)
                self.assertNotIn(b"secret", body)
                self.assertEqual(response.getheader("Cross-Origin-Resource-Policy"),
                                 "same-origin")


class StopOrder(unittest.TestCase):
    def test_the_port_is_closed_before_the_agent_is_stopped(self):
        server = RunningServer(self, env={"STUDIO_FAKE_AGENT_STOP_SECONDS": "2"})
        self.assertTrue(wait_until(lambda: server.agent_starts()))
        agent_pid = server.agent_starts()[0]["pid"]
        self.assertTrue(wait_until(lambda: "running" in server.request(
            "GET", "/api/state")[1].decode()))
        server.process.send_signal(signal.SIGTERM)

        def refused():
            try:
                socket.create_connection(("127.0.0.1", server.port), 1).close()
                return False
            except OSError:
                return True

        self.assertTrue(wait_until(refused, DEADLINE_SECONDS))
        self.assertFalse(process_gone(agent_pid), "the agent stopped before the port closed")
        self.assertEqual(server.process.wait(DEADLINE_SECONDS), 0)
        self.assertTrue(process_gone(agent_pid))


class ChangesNotSnapshots(unittest.TestCase):
    def test_a_page_gets_one_snapshot_then_small_changes(self):
        photos = 60
        go = flag(self)
        server = RunningServer(self, plan=[{"wait_for": go}] + [
            {"shoot": f"DSC_{n:04}.JPG", "camera": "Z6"} for n in range(photos)])
        day = os.path.join(server.inbox, today())
        os.makedirs(day, exist_ok=True)
        for n in range(300):  # a day that already holds photos
            with open(os.path.join(day, f"OLD_{n:04}.JPG"), "wb") as photo:
                photo.write(b"old")
        response, body = server.request("GET", "/api/gallery?limit=1")
        self.assertEqual(json.loads(body)["count"], 300)
        stream = server.events()
        self.addCleanup(stream.close)
        stream.wait_for("state", lambda s: s is not None)
        start = stream.bytes_read
        open(go, "w").close()
        gallery = stream.wait_for("gallery", lambda g: g["count"] == 300 + photos)
        self.assertEqual(stream.snapshots, 1)
        self.assertLess((stream.bytes_read - start) / photos, 2048)
        self.assertEqual(gallery["files"][0]["name"], f"DSC_{photos - 1:04}.JPG")

    def test_the_gallery_pages_newest_first_and_covers_every_photo_once(self):
        server = RunningServer(self)
        day = os.path.join(server.inbox, today())
        os.makedirs(day, exist_ok=True)
        for n in range(25):
            path = os.path.join(day, f"P{n:02}.JPG")
            with open(path, "wb") as photo:
                photo.write(b"p")
            os.utime(path, (1000 + n, 1000 + n))
        seen, before = [], None
        while True:
            query = "/api/gallery?limit=10" + (f"&before={before}" if before else "")
            response, body = server.request("GET", query)
            page = json.loads(body)
            seen += [f["name"] for f in page["files"]]
            if not page["more"]:
                break
            before = page["files"][-1]["id"]
        self.assertEqual(seen, [f"P{n:02}.JPG" for n in reversed(range(25))])
        for bad in ["limit=x", "before=1.5"]:
            response, _ = server.request("GET", "/api/gallery?" + bad)
            self.assertEqual(response.status, 400)


class PageBuffers(unittest.TestCase):
    def test_a_page_that_stops_reading_holds_a_bounded_buffer(self):
        state = StudioState(studio_inbox.Inbox("/nonexistent"))
        page = state.open_page()
        page.take(0)  # the first snapshot
        for n in range(studio_state.PAGE_BUFFER_ENTRIES - 1):
            state.push("camera", {"n": n}, key="same")
            state.push("log", {"n": n}, key=n)
        needs_snapshot, changes, _ = page.take(0)
        self.assertFalse(needs_snapshot)
        # One value per key: the newest.
        self.assertEqual([c for c in changes if c[0] == "camera"],
                         [("camera", {"n": studio_state.PAGE_BUFFER_ENTRIES - 2})])
        for n in range(100000):
            state.push("log", {"n": n}, key=n)
        self.assertLessEqual(len(page._pending), studio_state.PAGE_BUFFER_ENTRIES)
        needs_snapshot, changes, _ = page.take(0)
        self.assertTrue(needs_snapshot)


def allow_open_files(test, count):
    """Lets this process hold `count` descriptors for the test's length."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= count:
        return
    if hard != resource.RLIM_INFINITY and hard < count:
        test.skipTest(f"this process may open only {hard} files")
    resource.setrlimit(resource.RLIMIT_NOFILE, (count, hard))
    test.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))


class SlowHeaderFlood(unittest.TestCase):
    """Other programs that open connections and never finish a request must not keep the page
    out, use up the server's descriptors, make it spin or fill its log."""

    def test_the_page_is_served_while_1100_strangers_hold_slow_connections(self):
        allow_open_files(self, 1500)
        server = RunningServer(self, open_files=1024)
        before = server.events()
        self.addCleanup(before.close)
        before.wait_for("state", lambda s: s is not None)
        log_start = len("".join(server.stderr))
        flood = SlowClients(server.port, 1100)
        self.addCleanup(flood.stop)
        self.assertTrue(wait_until(lambda: flood.opened >= 1100, 30), flood.opened)
        timings = []

        def probe(seconds):
            until = time.monotonic() + seconds
            while time.monotonic() < until:
                timings.append(timed_state(server.port))
                time.sleep(0.2)

        probe(4)
        # A page opened now gets its snapshot at once, a write is served, and both pages hear it.
        started = time.monotonic()
        after = server.events()
        self.addCleanup(after.close)
        after.wait_for("state", lambda s: s is not None)
        timings.append((200, time.monotonic() - started))
        started = time.monotonic()
        response, _ = server.request("POST", "/api/raw", json.dumps({"include_raw": True}),
                                     {"X-Korvane-Studio": "1"})
        timings.append((response.status, time.monotonic() - started))
        for page in (before, after):
            page.wait_for("state", lambda s: s["include_raw"], 1.0)
        probe(4)
        self.assertGreaterEqual(flood.connected, 1100)
        self.assertEqual({status for status, _ in timings}, {200}, timings)
        self.assertLess(max(seconds for _, seconds in timings), 1.0, timings)
        log = "".join(server.stderr)[log_start:]
        self.assertLess(len(log), 1000, log)
        self.assertNotIn("Traceback", log)

    def test_running_out_of_descriptors_neither_spins_nor_floods_the_log(self):
        server = RunningServer(self)
        pid = server.process.pid
        self.assertTrue(wait_until(lambda: server.agent_starts()))
        self.assertEqual(timed_state(server.port)[0], 200)
        # Descriptors run out by other means than connections: the limit drops below what the
        # server counted on at its start.
        in_use = len(os.listdir(f"/proc/{pid}/fd"))
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (in_use + 40, in_use + 40))
        log_start = len("".join(server.stderr))
        flood = SlowClients(server.port, 300)
        self.addCleanup(flood.stop)
        self.assertTrue(wait_until(lambda: flood.opened >= 300, 30), flood.opened)
        time.sleep(1.0)
        cpu_start, started, timings = cpu_seconds(pid), time.monotonic(), []
        while time.monotonic() < started + 4:
            timings.append(timed_state(server.port))
            time.sleep(0.2)
        share = (cpu_seconds(pid) - cpu_start) / (time.monotonic() - started)
        self.assertLess(share, 0.3, "share of a core the server used")
        self.assertEqual({status for status, _ in timings}, {200}, timings)
        self.assertLess(max(seconds for _, seconds in timings), 1.0, timings)
        log = "".join(server.stderr)[log_start:]
        self.assertIn("out of file descriptors", log)  # they did run out
        self.assertLessEqual(len(log.splitlines()), 2, log)
        self.assertNotIn("Traceback", log)


class StandInPreviews:
    """A preview maker for the tests: a thumbnail is a copy of the first bytes; names starting
    with "nopreview" have none."""

    missing = []

    def __init__(self, cache_dir):
        self.cache_dir = cache_dir
        self.made = []

    def _make(self, photo_path, kind):
        if os.path.basename(photo_path).startswith("nopreview"):
            return None
        self.made.append(photo_path)
        out = os.path.join(self.cache_dir, f"{kind}-{len(self.made)}.jpg")
        with open(photo_path, "rb") as photo, open(out, "wb") as cached:
            cached.write(kind.encode() + photo.read(16))
        return out

    def thumbnail(self, photo_path):
        return self._make(photo_path, "thumb")

    def large_view(self, photo_path):
        return self._make(photo_path, "large")

    def capture_time(self, photo_path):
        return None

    @staticmethod
    def libraries():
        return list(StandInPreviews.missing)


class InProcessStudio:
    """The studio in this process, with the stand-in preview maker and no agent."""

    def start_studio(self, missing=()):
        from studio import app, settings
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        StandInPreviews.missing = list(missing)
        original = app.Previews
        app.Previews = StandInPreviews
        self.addCleanup(setattr, app, "Previews", original)
        chosen = settings.Settings(port=0, inbox=os.path.join(folder.name, "inbox"),
                                   agent="/nonexistent/camera-agent")
        static = os.path.join(os.path.dirname(app.__file__), "..", "static")
        studio = app.Studio(chosen, static)
        studio.start()
        self.addCleanup(studio.stop)
        return studio

    def get(self, studio, path):
        port = studio.http.server_address[1]
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE_SECONDS)
        connection.request("GET", path, headers={"Host": f"127.0.0.1:{port}"})
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response, data


class Previews(InProcessStudio, unittest.TestCase):
    def test_thumbnails_and_large_views_come_from_the_preview_maker_off_the_reader(self):
        studio = self.start_studio()
        day = os.path.join(studio.inbox.root, today())
        os.makedirs(day)
        for name in ["a.jpg", "b.NEF", "nopreview.NEF"]:
            with open(os.path.join(day, name), "wb") as photo:
                photo.write(b"bytes of " + name.encode())
            studio.state.apply_event({"event": "downloaded", "camera": "Z6", "filename": name,
                                      "path": os.path.join(day, name)})
        # Made by the workers as each photo is announced.
        self.assertTrue(wait_until(lambda: len(studio.previews.made) >= 2))
        files = {f["name"]: f for f in studio.state.gallery()["files"]}
        cases = [
            (files["a.jpg"]["thumbnail"], 200, b"thumbbytes of a.jpg"),
            (files["b.NEF"]["thumbnail"], 200, b"thumbbytes of b.NEF"),
            (files["nopreview.NEF"]["thumbnail"], 204, b""),
            (files["a.jpg"]["view"], 200, b"bytes of a.jpg"),  # drawn by the browser itself
            (files["b.NEF"]["view"], 200, b"largebytes of b.NEF"),
            (files["nopreview.NEF"]["view"], 204, b""),
        ]
        for path, status, body in cases:
            with self.subTest(path=path):
                response, data = self.get(studio, path)
                self.assertEqual(response.status, status)
                if body is not None:
                    self.assertEqual(data, body)
        # Pages learn that it has nothing to draw, and ask no more.
        shown = {f["name"]: f["preview"] for f in studio.state.gallery()["files"]}
        self.assertEqual(shown, {"a.jpg": None, "b.NEF": None, "nopreview.NEF": False})
        cache = studio.previews.cache_dir
        self.assertFalse(cache.startswith(day))
        self.assertEqual(sorted(os.listdir(day)), ["a.jpg", "b.NEF", "nopreview.NEF"])

    def test_a_missing_library_is_named_with_its_interpreter_and_install_command(self):
        cases = [  # the interpreter, whether it is Debian's, what the page must say
            ("/usr/bin/python3.11", True, ["Pillow is missing for /usr/bin/python3.11",
                                           "Install it with: sudo apt install python3-pil"]),
            ("/opt/pyenv/bin/python3.11", False, [
                "/opt/pyenv/bin/python3.11 is not Debian's Python", "Pillow cannot be used",
                "Run the studio with Debian's own: /usr/bin/python3 "]),
        ]
        for interpreter, debian, wanted in cases:
            with self.subTest(interpreter):
                studio = self.start_studio(missing=[{
                    "library": "Pillow", "interpreter": interpreter, "debian": debian,
                    "install": "sudo apt install python3-pil"}])
                text = " ".join(p["text"] for p in studio.state.snapshot()["problems"])
                for words in wanted:
                    self.assertIn(words, text)
                if not debian:
                    self.assertNotIn("apt install", text)

    def test_every_new_photo_reaches_the_listeners_once_by_day_and_name(self):
        studio = self.start_studio()
        heard = []
        studio.state.add_photo_listener(heard.append)
        studio.state.add_photo_listener(lambda photo: 1 / 0)  # a faulty one
        day = os.path.join(studio.inbox.root, today())
        os.makedirs(day)
        for raw in (b"usb.jpg", b"caf\xe9.jpg"):
            with open(os.path.join(os.fsencode(day), raw), "wb") as photo:
                photo.write(raw)
        studio.state.apply_event({"event": "downloaded", "camera": "Z6", "filename": "usb.jpg",
                                  "path": os.path.join(day, "usb.jpg")})
        studio.state.apply_event({"event": "downloaded", "camera": "ftpuser",
                                  "filename": "usb.jpg", "path": os.path.join(day, "usb.jpg")},
                                 source="ftp")
        studio.state.announce_photo(today(), b"caf\xe9.jpg", "import")
        self.assertEqual([(p.day, p.name, p.source, p.camera) for p in heard],
                         [(today(), "usb.jpg", "usb", "Z6"), (today(), "usb.jpg", "ftp", "ftpuser"),
                          (today(), "caf\udce9.jpg", "import", "")])
        # The name opens the file as it is, whatever its bytes.
        with open(os.path.join(day, heard[2].name), "rb") as photo:
            self.assertEqual(photo.read(), b"caf\xe9.jpg")
        # Only a plain name of a day folder is a photo.
        for day_given, name in [("../x", "a.jpg"), (today(), "../a.jpg"), (today(), ".a.jpg")]:
            self.assertIsNone(studio.state.announce_photo(day_given, name, "import"))
        self.assertEqual(len(heard), 3)

    def test_every_camera_change_reaches_the_camera_listeners_at_once_in_order(self):
        studio = self.start_studio()
        heard = []
        known = studio.state.add_camera_listener(
            lambda c: heard.append((c["source"], c["name"], c["state"], c.get("existing_count"))))
        self.assertEqual(known, [])
        for event, source in [
                ({"event": "camera_connected", "name": "Z6"}, "usb"),
                ({"event": "session_opened", "name": "Z6"}, "usb"),
                ({"event": "camera_ready", "name": "Z6", "existing_count": 4}, "usb"),
                ({"event": "camera_connected", "name": "cam@10.0.0.7"}, "ftp"),
                ({"event": "downloading", "camera": "Z6", "filename": "a.jpg"}, "usb"),
                ({"event": "camera_disconnected", "name": "cam@10.0.0.7"}, "ftp")]:
            studio.state.apply_event(event, source)
        studio.state.agent_ended("usb")
        self.assertEqual(heard, [("usb", "Z6", "connected", None),
                                 ("usb", "Z6", "session_open", None),
                                 ("usb", "Z6", "ready", 4),
                                 ("ftp", "cam@10.0.0.7", "connected", None),
                                 ("ftp", "cam@10.0.0.7", "disconnected", None),
                                 ("usb", "Z6", "closed", 4)])
        self.assertEqual([c["name"] for c in studio.state.add_camera_listener(heard.append)],
                         ["Z6", "cam@10.0.0.7"])


class PluggingIn(InProcessStudio, unittest.TestCase):
    """What other parts of the studio build on: routes, pushed changes, a new day."""

    def request(self, studio, method, path, headers=None, body=None):
        port = studio.http.server_address[1]
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE_SECONDS)
        connection.request(method, path, body=body,
                           headers=dict({"Host": f"127.0.0.1:{port}"}, **(headers or {})))
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, data

    def test_a_route_a_service_adds_is_served_behind_the_same_checks(self):
        studio = self.start_studio()
        studio.http.routes.add("GET", "/api/test-queue", lambda r: r.send_json(200, {"n": 1}))
        studio.http.routes.add("POST", "/api/test-queue/", lambda r: r.send_json(
            200, {"path": r.url.path, "body": r.read_json()}))
        cases = [
            ("GET", "/api/test-queue", {}, None, 200),
            ("GET", "/api/test-queue", {"Sec-Fetch-Site": "cross-site"}, None, 403),
            ("POST", "/api/test-queue/pause", {"X-Korvane-Studio": "1"}, b'{"a": 1}', 200),
            ("POST", "/api/test-queue/pause", {}, b'{"a": 1}', 403),
            ("POST", "/api/test-queue/pause", {"X-Korvane-Studio": "1",
                                               "Origin": "http://evil.example"}, b"{}", 403),
        ]
        for method, path, headers, body, status in cases:
            with self.subTest(method=method, headers=headers):
                got, data = self.request(studio, method, path, headers, body)
                self.assertEqual(got, status, data)
        got, data = self.request(studio, "POST", "/api/test-queue/pause",
                                 {"X-Korvane-Studio": "1"}, b'{"a": 1}')
        self.assertEqual(json.loads(data), {"path": "/api/test-queue/pause", "body": {"a": 1}})

    def test_a_pushed_change_reaches_every_page_newest_per_key(self):
        studio = self.start_studio()
        pages = [EventStream(studio.http.server_address[1]) for _ in range(2)]
        for page in pages:
            self.addCleanup(page.close)
            self.assertEqual(page.next_raw()[0], "snapshot")
        self.assertTrue(wait_until(lambda: studio.state.page_count() == 2))
        studio.state.push("upload", {"id": 3, "state": "queued"}, key=3)
        for page in pages:
            self.assertEqual(page.next_raw(), ("upload", {"id": 3, "state": "queued"}))

    def test_photos_other_hands_put_in_or_take_away_are_shown_and_told(self):
        studio = self.start_studio()
        day = os.path.join(studio.inbox.root, today())
        os.makedirs(day)
        for name in ("a.jpg", "b.jpg"):
            with open(os.path.join(day, name), "wb") as photo:
                photo.write(name.encode())
        studio.sync_day()
        page = EventStream(studio.http.server_address[1])
        self.addCleanup(page.close)
        self.assertEqual(page.next_raw()[0], "snapshot")
        ids = {f["name"]: f["id"] for f in studio.state.gallery()["files"]}
        self.assertEqual(set(ids), {"a.jpg", "b.jpg"})
        os.remove(os.path.join(day, "a.jpg"))
        with open(os.path.join(day, "c.jpg"), "wb") as photo:
            photo.write(b"c")
        os.mkdir(os.path.join(day, "d.jpg"))  # not a photo, never shown
        studio.state.sync_names(today(), studio.inbox.list_names(today()))
        told = sorted([page.next_raw(), page.next_raw()], key=lambda change: change[0])
        self.assertEqual([(name, change.get("name"), change["id"] == ids.get("a.jpg"))
                          for name, change in told],
                         [("photo", "c.jpg", False), ("photo_removed", None, True)])
        self.assertEqual(sorted(f["name"] for f in studio.state.gallery()["files"]),
                         ["b.jpg", "c.jpg"])
        # A look that finds nothing new tells nothing.
        studio.state.sync_names(today(), studio.inbox.list_names(today()))
        studio.state.push("marker", {}, key=None)
        self.assertEqual(page.next_raw()[0], "marker")

    def test_a_new_day_starts_an_empty_gallery_on_every_page(self):
        from studio import inbox as inbox_module
        studio = self.start_studio()
        day = os.path.join(studio.inbox.root, today())
        os.makedirs(day)
        with open(os.path.join(day, "late.jpg"), "wb") as photo:
            photo.write(b"x")
        studio.sync_day()
        self.assertEqual(studio.state.gallery()["count"], 1)
        page = EventStream(studio.http.server_address[1])
        self.addCleanup(page.close)
        self.assertEqual(page.next_raw()[0], "snapshot")
        with mock.patch.object(inbox_module, "today_folder_name", lambda: "2099-01-01"):
            studio.sync_day()
            name, gallery = page.next_raw()
        self.assertEqual((name, gallery["day"], gallery["count"]), ("gallery", "2099-01-01", 0))
        self.assertEqual(studio.state.gallery()["day"], "2099-01-01")


class QuietConnections(InProcessStudio, unittest.TestCase):
    def test_a_connection_the_page_leaves_idle_is_closed_without_a_word(self):
        from studio import http as studio_http
        studio = self.start_studio()
        with mock.patch.object(studio_http.StudioRequestHandler, "timeout", 0.3), \
                mock.patch("sys.stderr", new_callable=io.StringIO) as stderr:
            port = studio.http.server_address[1]
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE_SECONDS)
            self.addCleanup(connection.close)
            connection.request("GET", "/api/state", headers={"Host": f"127.0.0.1:{port}"})
            response = connection.getresponse()
            response.read()
            self.assertEqual(response.status, 200)
            self.assertEqual(connection.sock.recv(1), b"")  # closed by the server
        self.assertEqual(stderr.getvalue(), "")

    def test_a_request_that_never_ends_is_cut_off_and_the_page_still_served(self):
        from studio import connection_gate
        studio = self.start_studio()
        port = studio.http.server_address[1]
        start = f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode()
        too_long = start.ljust(connection_gate.HEAD_LIMIT_BYTES + 1, b"a")
        cases = [
            ("headers that never end", start + b"X-Slow: a", b""),
            ("headers too long", too_long, b"HTTP/1.1 431 "),
        ]
        with mock.patch.object(connection_gate, "HEAD_SECONDS", 0.5):
            for what, sent, reply in cases:
                with self.subTest(what):
                    sock = socket.create_connection(("127.0.0.1", port), 3)
                    self.addCleanup(sock.close)
                    sock.sendall(sent)
                    self.assertEqual(timed_state(port)[0], 200)
                    self.assertTrue(sock.recv(4096).startswith(reply))
                    self.assertEqual(sock.recv(4096), b"")
        self.assertTrue(wait_until(lambda: studio.http.gate.open_connections() == 0))


if __name__ == "__main__":
    unittest.main()
