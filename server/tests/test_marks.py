"""Marks: stars, pick or reject, and a photo's own caption and headline. The store in process,
and the real server on a free port (the page's API, the push to every page, a kill -9)."""

import json
import os
import sys
import tempfile
import time
import unittest
from urllib.parse import quote

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_server import DEADLINE_SECONDS, RunningServer, today  # noqa: E402

from studio import marks as studio_marks  # noqa: E402
from studio.marks import MarkRejected, Marks, MarkStore, parse_change  # noqa: E402

HOSTILE_TEXTS = [
    'She said "no" — it\'s <script>alert(1)</script> & <b>bold</b>',
    "עברית ومعها العربية, mixed with Latin",
    "\u202eevil.jpg\u202c and emoji 📷🏳️‍🌈👍🏽",
    "line one\nline two\r\nline three\ttabbed",
    "$(rm -rf ~) `id` %s %n {{template}} {job} \\ \x01\x1b[31m",
    "é" * (studio_marks.MAX_TEXT_BYTES // 2),  # exactly 64 KB of UTF-8
]


class ParseChange(unittest.TestCase):
    def test_takes_each_mark_within_its_range(self):
        cases = [
            ({"rating": 0}, {"rating": 0}),
            ({"rating": 5, "flag": "pick"}, {"rating": 5, "flag": "pick"}),
            ({"flag": "none"}, {"flag": "none"}),
            ({"flag": "reject", "caption": "", "headline": "x"},
             {"flag": "reject", "caption": "", "headline": "x"}),
        ] + [({"caption": text}, {"caption": text}) for text in HOSTILE_TEXTS]
        for body, expected in cases:
            with self.subTest(body=repr(body)[:60]):
                self.assertEqual(parse_change(body), expected)

    def test_refuses_anything_else_saying_why(self):
        cases = [
            ({}, "expected any of"),
            ([], "expected any of"),
            ({"rating": 6}, "from 0 to 5"),
            ({"rating": -1}, "from 0 to 5"),
            ({"rating": "3"}, "from 0 to 5"),
            ({"rating": 2.0}, "from 0 to 5"),
            ({"rating": True}, "from 0 to 5"),
            ({"flag": "Pick"}, '"pick", "reject" or "none"'),
            ({"flag": None}, '"pick", "reject" or "none"'),
            ({"stars": 3}, "unknown mark: 'stars'"),
            ({"caption": 3}, "the caption is text"),
            ({"headline": "a\x00b"}, "the headline holds a NUL character"),
            ({"caption": "é" * (studio_marks.MAX_TEXT_BYTES // 2) + "e"},
             "the caption is 65,537 bytes long; at most 65,536"),
            ({"caption": "ok \ud800 no"}, "not valid Unicode text (a lone surrogate at "
                                          "character 4)"),
        ]
        for body, message in cases:
            with self.subTest(body=repr(body)[:60]):
                with self.assertRaises(MarkRejected) as refused:
                    parse_change(body)
                self.assertIn(message, str(refused.exception))


class Store(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="marks-test-")
        self.addCleanup(folder.cleanup)
        self.path = os.path.join(folder.name, "marks.sqlite3")

    def open(self, **kwargs):
        store = MarkStore(self.path, **kwargs)
        self.addCleanup(store.close)
        return store

    def test_marks_are_kept_across_a_reopen_with_their_seq_still_growing(self):
        store = self.open()
        self.assertEqual(store.get("2024-05-01", "A.JPG"), (Marks(), 0))
        store.change("2024-05-01", "A.JPG", {"rating": 3})
        _, seq = store.change("2024-05-01", "A.JPG", {"flag": "pick", "caption": "Goal!\n"})
        raw = b"caf\xe9.JPG"  # not UTF-8: marked by its bytes
        store.change("2024-05-01", raw, {"flag": "reject"})
        store.close()
        again = self.open()
        self.assertEqual(again.get("2024-05-01", "A.JPG"),
                         (Marks(rating=3, flag="pick", caption="Goal!\n"), seq))
        self.assertEqual(again.get("2024-05-01", raw)[0], Marks(flag="reject"))
        self.assertEqual(again.get("2024-05-02", "A.JPG")[0], Marks())
        _, later = again.change("2024-05-01", "A.JPG", {"rating": 4})
        self.assertGreater(later, seq + 1)

    def test_listeners_hear_each_real_change_in_order_and_one_that_fails_stops_none(self):
        pushed, heard = [], []
        store = self.open(on_change=lambda *change: pushed.append(change))

        def broken(day, name, marks):
            raise RuntimeError("a listener's own fault")

        store.add_marks_listener(broken)
        store.add_marks_listener(lambda day, name, marks: heard.append((day, name, marks)))
        with self.assertLogs(studio_marks.LOG, "ERROR") as logged:
            store.change("2024-05-01", "A.JPG", {"flag": "pick"})
            store.change("2024-05-01", "A.JPG", {"flag": "pick"})  # no change: nobody told
            store.change("2024-05-01", b"B\xff.JPG", {"rating": 2})
            store.change("2024-05-01", "A.JPG", {"flag": "none"})
        self.assertEqual(len(logged.records), 3)
        self.assertIn("a listener's own fault", logged.output[-1])
        self.assertEqual(heard, [
            ("2024-05-01", "A.JPG", Marks(flag="pick")),
            ("2024-05-01", os.fsdecode(b"B\xff.JPG"), Marks(rating=2)),
            ("2024-05-01", "A.JPG", Marks()),
        ])
        self.assertEqual([(raw, seq) for _, raw, _, seq in pushed],
                         [(b"A.JPG", 1), (b"B\xff.JPG", 2), (b"A.JPG", 3)])

    def test_a_days_picks_and_photos_of_at_least_n_stars(self):
        store = self.open()
        for name, change in [("A.JPG", {"rating": 5, "flag": "pick"}),
                             ("B.JPG", {"rating": 3}),
                             ("C.NEF", {"rating": 1, "flag": "reject"}),
                             ("D.JPG", {"flag": "pick"}),
                             ("E.JPG", {"rating": 4, "flag": "pick"})]:
            store.change("2024-05-01", name, change)
        store.change("2024-05-02", "A.JPG", {"rating": 5, "flag": "pick"})
        store.change("2024-05-01", "E.JPG", {"flag": "none"})  # unpicked
        day = "2024-05-01"
        self.assertEqual(store.photos(day, flag="pick"), ["A.JPG", "D.JPG"])
        self.assertEqual(store.photos(day, min_rating=3), ["A.JPG", "B.JPG", "E.JPG"])
        self.assertEqual(store.photos(day, min_rating=3, flag="pick"), ["A.JPG"])
        self.assertEqual(store.photos(day, flag="reject"), ["C.NEF"])
        self.assertEqual(store.photos("2024-05-03", min_rating=1), [])


class MarksInTheServer(unittest.TestCase):
    """The page's API of the real server, its push, and a kill -9 between two starts."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="marks-server-test-")
        self.addCleanup(folder.cleanup)
        # Shared by every start of the server in a test: the same inbox and data folder.
        self.env = {"KORVANE_INBOX": os.path.join(folder.name, "inbox"),
                    "XDG_DATA_HOME": os.path.join(folder.name, "data")}

    def start(self, plan=()):
        return RunningServer(self, plan=plan, env=self.env)

    @staticmethod
    def post(server, name, body, headers=None):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        response, reply = server.request(
            "POST", f"/api/marks/{today()}/{quote(name, safe='')}", data,
            dict({"X-Korvane-Studio": "1", "Content-Type": "application/json"},
                 **(headers or {})))
        return response.status, json.loads(reply) if reply else None

    @staticmethod
    def day_marks(server, query=""):
        response, reply = server.request("GET", f"/api/marks?day={today()}{query}")
        return response.status, json.loads(reply)

    def wait_for_photos(self, server, count):
        deadline = time.monotonic() + DEADLINE_SECONDS
        while time.monotonic() < deadline:
            _, reply = server.request("GET", "/api/gallery")
            if json.loads(reply)["count"] >= count:
                return
            time.sleep(0.05)
        self.fail("the photos did not arrive")

    def test_an_acknowledged_mark_is_on_every_page_and_survives_a_kill(self):
        server = self.start([{"shoot": "DSC_0001.JPG"}, {"shoot": "DSC_0002.JPG"}])
        self.wait_for_photos(server, 2)
        stream = server.events()
        self.addCleanup(stream.close)
        self.assertEqual(stream.next_raw()[0], "snapshot")
        status, marks = self.post(server, "DSC_0002.JPG",
                                  {"rating": 4, "flag": "pick", "caption": HOSTILE_TEXTS[0]})
        self.assertEqual(status, 200)
        self.assertEqual((marks["rating"], marks["flag"], marks["caption"], marks["headline"]),
                         (4, "pick", HOSTILE_TEXTS[0], ""))
        self.assertEqual(marks["url"], f"/photo/{today()}/DSC_0002.JPG")
        name, pushed = stream.next_raw()
        while name != "marks":  # the uploader's news of the photos may come first
            name, pushed = stream.next_raw()
        self.assertEqual(pushed, marks)
        for text in HOSTILE_TEXTS:
            with self.subTest(text=text[:30]):
                status, answer = self.post(server, "DSC_0001.JPG", {"headline": text})
                self.assertEqual((status, answer["headline"]), (200, text))

        server.stop()  # SIGKILL: no chance to tidy up
        again = self.start()
        status, day = self.day_marks(again)
        self.assertEqual(status, 200)
        found = {m["name"]: (m["rating"], m["flag"], m["caption"], m["headline"])
                 for m in day["marks"]}
        self.assertEqual(found, {"DSC_0002.JPG": (4, "pick", HOSTILE_TEXTS[0], ""),
                                 "DSC_0001.JPG": (0, "none", "", HOSTILE_TEXTS[-1])})
        self.assertEqual([m["name"] for m in self.day_marks(again, "&flag=pick")[1]["marks"]],
                         ["DSC_0002.JPG"])
        self.assertEqual(self.day_marks(again, "&min_rating=5")[1]["marks"], [])
        response, one = again.request("GET", f"/api/marks/{today()}/DSC_0002.JPG")
        self.assertEqual((response.status, json.loads(one)["seq"]), (200, marks["seq"]))

    def test_refusals_say_why_and_change_nothing(self):
        server = self.start([{"shoot": "DSC_0001.JPG"}])
        self.wait_for_photos(server, 1)
        self.assertEqual(self.post(server, "DSC_0001.JPG", {"rating": 2})[0], 200)
        os.makedirs(os.path.join(self.env["KORVANE_INBOX"], "2020-01-01"))
        with open(os.path.join(self.env["KORVANE_INBOX"], today(), "notes.txt"), "w") as notes:
            notes.write("not a photo\n")
        too_long = "x" * (studio_marks.MAX_TEXT_BYTES + 1)
        cases = [
            ("DSC_0001.JPG", {"rating": 9}, {}, 400, "from 0 to 5"),
            ("DSC_0001.JPG", {"flag": "maybe"}, {}, 400, '"pick", "reject" or "none"'),
            ("DSC_0001.JPG", {"caption": "a\x00b"}, {}, 400, "NUL character"),
            ("DSC_0001.JPG", {"caption": too_long}, {}, 400, "65,537 bytes long"),
            ("DSC_0001.JPG", json.dumps({"caption": "\x01" * (1 << 18)}).encode(), {}, 413,
             "up to 64 KB each"),
            ("DSC_0001.JPG", b"{not json", {}, 400, "not JSON"),
            ("DSC_0001.JPG", {"rating": 1}, {"X-Korvane-Studio": "0"}, 403, "not from the studio"),
            ("DSC_0009.JPG", {"rating": 1}, {}, 404, "no such photo"),
            ("../2020-01-01/DSC_0001.JPG", {"rating": 1}, {}, 404, "no such photo"),
            ("notes.txt", {"rating": 1}, {}, 404, "no such photo"),
        ]
        for name, body, headers, status, message in cases:
            with self.subTest(name=name, body=repr(body)[:40], headers=headers):
                got, reply = self.post(server, name, body, headers)
                self.assertEqual(got, status)
                self.assertIn(message, reply["error"])
        response, _ = server.request("GET", "/api/marks?day=yesterday")
        self.assertEqual(response.status, 400)
        self.assertEqual([(m["name"], m["rating"], m["caption"])
                          for m in self.day_marks(server)[1]["marks"]],
                         [("DSC_0001.JPG", 2, "")])


if __name__ == "__main__":
    unittest.main()
