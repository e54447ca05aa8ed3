"""Tests of the desk inside the uploader, through the real server and the stand-in agent:
captioned copies sent under a path template and checked against the bytes built, RAW sidecars,
"sent before the caption changed" and sending again, picks-only destinations fed by marks
(on `rclone serve sftp` on loopback), and the delivery report."""

import csv
import datetime
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from urllib.parse import quote

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

import desk_photos  # noqa: E402
import waiting  # noqa: E402
from rclone_fixture import RcloneSandbox, rclone_available  # noqa: E402
from studio.desk.delivery import check_spec, takes_marks  # noqa: E402
from studio.desk.report import as_csv, check_text, safe_cell  # noqa: E402
from studio.desk.service import data_dir_for  # noqa: E402
from studio.marks import Marks  # noqa: E402
from studio.upload.uploader import Uploader  # noqa: E402
from test_server import RunningServer  # noqa: E402

WRITE = {"X-Korvane-Studio": "1", "Content-Type": "application/json"}
EXIFTOOL = shutil.which("exiftool")
TEMPLATE = {"creator": "=jd", "credit": "Korvane Agency", "headline": "{camera} at {time}",
            "description": "Match day, photo {seq:3}", "city": "Lyon", "job_id": "LYO-17",
            "copyright": "© {year} Jane Doe"}


def sha256_of(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def exiftool(path):
    output = subprocess.run(["exiftool", "-j", "-G1", "-a", path], check=True,
                            capture_output=True, text=True).stdout
    return json.loads(output)[0]


class Rules(unittest.TestCase):
    def test_destination_settings_are_checked(self):
        known = {3}.__contains__
        cases = [
            ({}, {"caption_template": None, "path_template": "", "takes": "all",
                  "min_stars": 0}),
            ({"caption_template": 3, "path_template": "{date}/{filename}", "takes": "picks"},
             {"caption_template": 3, "path_template": "{date}/{filename}", "takes": "picks",
              "min_stars": 0}),
            ({"takes": "stars", "min_stars": 4},
             {"caption_template": None, "path_template": "", "takes": "stars", "min_stars": 4}),
            ({"caption_template": 4}, "no such caption template"),
            ({"caption_template": True}, "no such caption template"),
            ({"path_template": "/etc/{filename}"}, "starts with “/”"),
            ({"path_template": "{date}/../{filename}"}, "each name between"),
            ({"path_template": "{teams}"}, "unknown variable {teams}"),
            ({"takes": "everything"}, "takes is"),
            ({"takes": "stars", "min_stars": 6}, "min_stars"),
        ]
        for spec, expected in cases:
            with self.subTest(spec=spec):
                if isinstance(expected, dict):
                    self.assertEqual(check_spec(spec, known), expected)
                else:
                    with self.assertRaises(ValueError) as caught:
                        check_spec(spec, known)
                    self.assertIn(expected, str(caught.exception))

    def test_which_marks_a_destination_takes(self):
        cases = [({"takes": "all"}, Marks(), True),
                 ({"takes": "picks"}, Marks(), False),
                 ({"takes": "picks"}, Marks(flag="pick"), True),
                 ({"takes": "picks"}, Marks(rating=5, flag="reject"), False),
                 ({"takes": "stars", "min_stars": 3}, Marks(rating=2, flag="pick"), False),
                 ({"takes": "stars", "min_stars": 3}, Marks(rating=3), True),
                 ({"takes": "stars", "min_stars": 3}, Marks(rating=5, flag="reject"), False)]
        for spec, marks, taken in cases:
            with self.subTest(spec=spec, marks=marks):
                self.assertEqual(takes_marks(spec, marks), taken)

    def test_report_cells_cannot_become_formulas_and_checks_are_named(self):
        for value, shown in [("=HYPERLINK(\"x\")", "'=HYPERLINK(\"x\")"), ("+1", "'+1"),
                             ("-2", "'-2"), ("@SUM(A1)", "'@SUM(A1)"), ("\tx", "'\tx"),
                             ("DSC_0001.JPG", "DSC_0001.JPG"), (12, "12"), (None, "")]:
            with self.subTest(value=value):
                self.assertEqual(safe_cell(value), shown)
        rows = [dict.fromkeys(("inbox_name", "delivered_name", "size", "sha256", "template",
                               "landed", "sent", "verified", "check", "attempts", "state",
                               "reason"), ""), ]
        rows[0]["inbox_name"] = "=cmd|' /C calc'!A0.JPG"
        read = list(csv.reader(io.StringIO(as_csv(rows))))
        self.assertEqual(read[1][0], "'=cmd|' /C calc'!A0.JPG")
        for verified_by, text in [("sha256", "read back and hashed (SHA-256)"),
                                  ("size and md5", "rclone's size and md5 check"),
                                  ("size only", "size only")]:
            self.assertEqual(check_text(verified_by), text)


class MarksLikeDelivery:
    """Stands in for desk.delivery.Delivery where the uploader asks it: its answers come from
    behind a lock, as the marks store's do, and its listener calls back into the uploader
    holding that lock, as the marks listener does."""

    def __init__(self, picked=None):
        self.lock = threading.RLock()
        self.picked = picked  # names picked, or None: every photo

    def check_spec(self, spec):
        return check_spec(spec, lambda template_id: False)

    def takes(self, spec, day, name):
        with self.lock:
            return self.picked is None or name in self.picked


class Locks(unittest.TestCase):
    def test_landings_and_marks_at_once_never_wait_on_each_other(self):
        folder = tempfile.mkdtemp(prefix="desk-locks-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        inbox, day = os.path.join(folder, "inbox"), "2026-12-17"
        os.makedirs(os.path.join(inbox, day))
        os.makedirs(os.path.join(folder, "desk"))
        uploader = Uploader(inbox, os.path.join(folder, "data"), lambda change: None)
        self.addCleanup(uploader.stop)
        delivery = MarksLikeDelivery()
        uploader.set_delivery(delivery)
        uploader.add_destination({"type": "folder", "path": os.path.join(folder, "desk"),
                                  "takes": "picks"})
        names = [f"DSC_{number:04}.JPG" for number in range(300)]
        for name in names:
            with open(os.path.join(inbox, day, name), "wb") as file:
                file.write(b"photo")

        def land():
            for name in names:
                uploader.photo_landed(day, name, "usb", "A", report=False)

        def mark():
            for _ in names:
                with delivery.lock:  # a mark's change tells its listener under its lock
                    uploader.destinations()

        threads = [threading.Thread(target=land, daemon=True),
                   threading.Thread(target=mark, daemon=True)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        self.assertFalse(any(thread.is_alive() for thread in threads), "the two threads wait "
                         "on each other's lock")


class Settings(unittest.TestCase):
    def test_a_destination_made_picks_only_drops_what_waited_unpicked(self):
        folder = tempfile.mkdtemp(prefix="desk-settings-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        inbox, day, desk = os.path.join(folder, "inbox"), "2026-12-17", os.path.join(folder,
                                                                                    "desk")
        os.makedirs(os.path.join(inbox, day))
        os.makedirs(desk)
        uploader = Uploader(inbox, os.path.join(folder, "data"), lambda change: None)
        self.addCleanup(uploader.stop)
        uploader.set_delivery(MarksLikeDelivery(picked={"B.JPG"}))
        dest = uploader.add_destination({"type": "folder", "path": desk, "paused": True})
        for name in ("A.JPG", "B.JPG", "C.JPG"):
            path = os.path.join(inbox, day, name)
            with open(path, "wb") as file:
                file.write(name.encode())
            uploader.photo_landed(day, name, "usb", "A")
        self.assertEqual(uploader.destination(dest["id"])["waiting"], 3)
        uploader.update_destination(dest["id"], {"takes": "picks"})
        self.assertEqual(uploader.destination(dest["id"])["waiting"], 1)
        uploader.resume(dest["id"])
        self.assertTrue(waiting.wait_until(
            lambda: uploader.destination(dest["id"])["done"] == 1, 30, pause=0.05))
        self.assertEqual(os.listdir(os.path.join(desk, day)), ["B.JPG"])
        self.assertEqual(uploader.photo_state(day, "A.JPG")["state"], "saved")


class ThroughTheServer(unittest.TestCase):
    """A server whose stand-in agent shoots what the test drops in its queue folder."""

    def start(self, shots):
        self.folder = tempfile.TemporaryDirectory(prefix="desk-delivery-")
        self.addCleanup(self.folder.cleanup)
        self.go = os.path.join(self.folder.name, "go")
        plan = [{"wait_for": self.go}] + shots
        self.env = {"XDG_DATA_HOME": os.path.join(self.folder.name, "data"),
                    "KORVANE_CONFIG_DIR": os.path.join(self.folder.name, "config")}
        self.server = RunningServer(self, plan=plan, env=self.env)
        self.day = datetime.date.today().isoformat()

    def call(self, method, path, body=None, expect=(200, 201)):
        response, data = self.server.request(method, path,
                                             None if body is None else json.dumps(body), WRITE)
        self.assertIn(response.status, expect, data)
        return json.loads(data) if response.headers.get("Content-Type") == \
            "application/json" else data.decode()

    def template(self):
        self.call("POST", "/api/desk/shortcuts", {"shortcuts": {"jd": "Jane Doe"}})
        return self.call("POST", "/api/desk/templates", {"name": "Match",
                                                         "fields": TEMPLATE})["id"]

    def state(self, name):
        key = f"{self.day}/{name}"
        return self.call("GET", "/api/uploads")["photos"].get(key, {})

    def wait_states(self, names, state):
        return waiting.wait_until(lambda: all(self.state(n).get("state") == state
                                              for n in names), 60, pause=0.1)

    def mark(self, name, change):
        return self.call("POST", f"/api/marks/{self.day}/{quote(name)}", change)


@unittest.skipUnless(EXIFTOOL, "exiftool is needed (libimage-exiftool-perl)")
class CaptionedCopies(ThroughTheServer):
    def test_copies_carry_the_caption_under_the_path_template_and_can_be_sent_again(self):
        photos = tempfile.mkdtemp(prefix="desk-photos-", dir=os.environ.get("TMPDIR"))
        self.addCleanup(shutil.rmtree, photos, ignore_errors=True)
        jpeg = desk_photos.write_jpeg(os.path.join(photos, "DSC_0001.JPG"))
        raw = desk_photos.write_raw(os.path.join(photos, "DSC_0002.NEF"))
        self.start([{"shoot": "DSC_0001.JPG", "from": jpeg},
                    {"shoot": "DSC_0002.NEF", "from": raw}])
        template_id = self.template()
        root = os.path.join(self.folder.name, "desk")
        os.makedirs(root)
        dest = self.call("POST", "/api/uploads/destinations", {
            "type": "folder", "path": root, "caption_template": template_id,
            "path_template": "{date}/{camera}/{job}_{seq:3}{ext}"})
        self.assertEqual(dest["path_template"], "{date}/{camera}/{job}_{seq:3}{ext}")
        open(self.go, "w").close()
        names = ["DSC_0001.JPG", "DSC_0002.NEF"]
        self.assertTrue(self.wait_states(names, "copied"), [self.state(n) for n in names])

        # The JPEG by its EXIF's capture date and camera; the RAW (no EXIF) by its landing
        # date and the name the studio knows its camera by.
        folder = os.path.join(root, "2026-12-17", "Korvane K1")
        raw_folder = os.path.join(root, self.day, "USB Camera")
        self.assertEqual(os.listdir(folder), ["LYO-17_001.JPG"])
        self.assertEqual(sorted(os.listdir(raw_folder)), ["LYO-17_002.NEF", "LYO-17_002.xmp"])
        inbox = os.path.join(self.server.inbox, self.day)
        self.assertEqual(sha256_of(os.path.join(inbox, "DSC_0001.JPG")), sha256_of(jpeg))
        self.assertEqual(sha256_of(os.path.join(raw_folder, "LYO-17_002.NEF")), sha256_of(raw))
        read = exiftool(os.path.join(folder, "LYO-17_001.JPG"))
        self.assertEqual(read["XMP-dc:Creator"], "Jane Doe")
        self.assertEqual(read["IPTC:By-line"], "Jane Doe")
        self.assertEqual(read["XMP-photoshop:Headline"], "Korvane K1 at 14:03:22")
        self.assertEqual(read["XMP-dc:Description"], "Match day, photo 001")
        self.assertEqual(read["XMP-photoshop:City"], read["IPTC:City"])
        self.assertEqual(exiftool(os.path.join(raw_folder, "LYO-17_002.xmp"))["XMP-dc:Description"],
                         "Match day, photo 002")

        # What was sent is not kept twice: the staged copies go once no destination needs them.
        staging = os.path.join(data_dir_for(self.server.inbox, self.env), "staging")
        self.assertTrue(waiting.wait_until(lambda: not os.listdir(staging), 10, pause=0.1),
                        os.listdir(staging))
        copy = self.state("DSC_0001.JPG")["copies"][0]
        self.assertEqual(copy["name"], "2026-12-17/Korvane K1/LYO-17_001.JPG")
        self.assertNotIn("stale", copy)
        report = self.call("GET", f"/api/desk/report?destination={dest['id']}&day={self.day}")
        sent = {row["inbox_name"]: row for row in report["photos"]}
        # Checked against what was built, not against the original.
        self.assertEqual(sent["DSC_0001.JPG"]["sha256"],
                         sha256_of(os.path.join(folder, "LYO-17_001.JPG")))
        self.assertNotEqual(sent["DSC_0001.JPG"]["sha256"], sha256_of(jpeg))
        self.assertEqual(sent["DSC_0001.JPG"]["template"], "Match (version 1)")
        self.assertEqual(sent["DSC_0001.JPG"]["check"], "read back and hashed (SHA-256)")

        # The photo's own caption, written after it was sent: shown, then sent again beside.
        self.mark("DSC_0001.JPG", {"caption": "Goal! =jd scores", "rating": 4})
        copy = self.state("DSC_0001.JPG")["copies"][0]
        self.assertTrue(copy.get("stale"), copy)
        self.assertIn("sent before the caption changed", copy["text"])
        self.call("POST", "/api/desk/send-again", {"destination": dest["id"], "day": self.day,
                                                   "name": "DSC_0001.JPG"})
        self.assertTrue(waiting.wait_until(
            lambda: os.path.exists(os.path.join(folder, "LYO-17_001-1.JPG"))
            and self.state("DSC_0001.JPG")["state"] == "copied", 60, pause=0.1))
        again = exiftool(os.path.join(folder, "LYO-17_001-1.JPG"))
        self.assertEqual(again["XMP-dc:Description"], "Goal! =jd scores")
        self.assertEqual(again["XMP-xmp:Rating"], 4)
        self.assertEqual(exiftool(os.path.join(folder, "LYO-17_001.JPG"))["XMP-dc:Description"],
                         "Match day, photo 001")
        self.assertNotIn("stale", self.state("DSC_0001.JPG")["copies"][0])

        # A caption that cannot be written fails that photo alone, named, first in the report.
        self.mark("DSC_0002.NEF", {"caption": "bell \x07 rings"})
        self.call("POST", "/api/desk/send-again", {"destination": dest["id"], "day": self.day,
                                                   "name": "DSC_0002.NEF"})
        self.assertTrue(self.wait_states(["DSC_0002.NEF"], "failed"))
        self.assertIn("U+0007", self.state("DSC_0002.NEF")["text"])
        report = self.call("GET", f"/api/desk/report?destination={dest['id']}&day={self.day}")
        self.assertEqual([(row["inbox_name"], row["state"]) for row in report["photos"]],
                         [("DSC_0002.NEF", "failed"), ("DSC_0001.JPG", "sent")])
        self.assertEqual(report["photos"][1]["delivered_name"],
                         "2026-12-17/Korvane K1/LYO-17_001-1.JPG")
        self.mark("DSC_0002.NEF", {"caption": ""})

        # A template changed after the send shows on every photo sent with it.
        self.call("POST", f"/api/desk/templates/{template_id}",
                  {"changes": {"fields": dict(TEMPLATE, city="Nice")}})
        self.assertTrue(self.state("DSC_0001.JPG")["copies"][0].get("stale"))


@unittest.skipUnless(EXIFTOOL and rclone_available(), "exiftool and rclone are needed")
class PicksOnly(ThroughTheServer):
    def test_forty_land_ten_picked_two_unpicked_before_sending_exactly_eight_arrive(self):
        photos = tempfile.mkdtemp(prefix="desk-photos-")
        self.addCleanup(shutil.rmtree, photos, ignore_errors=True)
        jpeg = desk_photos.write_jpeg(os.path.join(photos, "source.JPG"))
        names = [f"DSC_{number:04}.JPG" for number in range(1, 41)]
        sandbox = RcloneSandbox(photos)
        self.addCleanup(sandbox.close)
        served = sandbox.add("desk", "sftp")
        self.start([{"shoot": name, "from": jpeg} for name in names])
        template_id = self.template()
        dest = self.call("POST", "/api/uploads/destinations", {
            "type": "rclone", "remote": "desk", "folder": "", "caption_template": template_id,
            "takes": "picks", "label": "Picture desk"})
        everything = self.call("POST", "/api/uploads/destinations", {
            "type": "folder", "path": photos, "label": "Backup"})
        open(self.go, "w").close()
        # Every photo lands (its second copy made) and none goes to the desk unpicked.
        self.assertTrue(self.wait_states(names, "copied"))
        self.call("POST", f"/api/uploads/destinations/{dest['id']}", {"action": "pause"})
        picked = names[3:40:4]
        for name in picked:
            self.mark(name, {"flag": "pick"})
        for name in picked[:2]:
            self.mark(name, {"flag": "none"})
        self.call("POST", f"/api/uploads/destinations/{dest['id']}", {"action": "resume"})
        kept = picked[2:]
        self.assertTrue(self.wait_states(kept, "uploaded"))
        # One picked after the others were sent stays sent when unpicked.
        self.mark(kept[0], {"flag": "none"})
        time.sleep(0.5)
        self.assertEqual(self.state(kept[0])["state"], "uploaded")
        held = sorted(os.listdir(os.path.join(served.root, self.day)))
        self.assertEqual(held, sorted(kept))
        for name in kept:
            read = exiftool(os.path.join(served.root, self.day, name))
            self.assertEqual(read["XMP-dc:Creator"], "Jane Doe", name)
            self.assertEqual(read["XMP-xmp:Rating"], 0, name)
        self.assertEqual(self.call("GET", "/api/uploads")["destinations"][0]["done"], 8)

        report = self.call("GET", f"/api/desk/report?destination={dest['id']}&day={self.day}")
        self.assertEqual([row["state"] for row in report["photos"]], ["sent"] * 8)
        self.assertTrue(all(row["check"].startswith("rclone's size and") for row in
                            report["photos"]), report["photos"][0])
        text = self.call("GET", f"/api/desk/report?destination={dest['id']}&day={self.day}"
                         "&format=csv")
        self.assertEqual(len(list(csv.reader(io.StringIO(text)))), 9)
        self.assertEqual(everything["takes"], "all")


if __name__ == "__main__":
    unittest.main()
