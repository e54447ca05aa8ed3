"""Tests of the auto uploader against real destinations: folders, a small tmpfs as a second drive,
and `rclone serve webdav` / `rclone serve sftp` on loopback as remotes.

Run as root, the module runs itself again in a private mount namespace so that it may mount the
tmpfs; elsewhere the drive-full case is skipped and the rest runs.
"""

import collections
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_DIR = os.path.dirname(HERE)
SOURCE_DIR = os.path.dirname(SERVER_DIR)
sys.path.insert(0, SERVER_DIR)
sys.path.insert(0, HERE)

from rclone_fixture import RcloneSandbox, TamperingProxy, rclone_available  # noqa: E402
from studio.upload.targets import system_folder_reason  # noqa: E402
from studio.upload.uploader import Uploader, photo_kind  # noqa: E402
import waiting  # noqa: E402

DAY = "2026-12-17"
DEADLINE_SECONDS = 60
# How long a remote stays stopped in the outage case; the logic does not depend on it.
OUTAGE_SECONDS = float(os.environ.get("KORVANE_TEST_OUTAGE_SECONDS", "4"))
# How soon a destination that can take photos again gets the first one that waited for it.
BACK_WITHIN_SECONDS = 10
IN_NAMESPACE = os.environ.get("KORVANE_UPLOADER_IN_NAMESPACE") == "1"


def wait_until(predicate, seconds=DEADLINE_SECONDS):
    return waiting.wait_until(predicate, seconds, pause=0.05)


def sha256_of(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


class Studio:
    """An inbox, a data folder and an Uploader on them, with the changes it reported."""

    def __init__(self, folder, **options):
        self.folder = folder
        self.inbox = os.path.join(folder, "inbox")
        self.data = os.path.join(folder, "data")
        os.makedirs(os.path.join(self.inbox, DAY), exist_ok=True)
        self.options = options
        self.changes = []
        self.uploader = None
        self.start()

    def start(self):
        self.uploader = Uploader(self.inbox, self.data, self.changes.append,
                                 **{"max_backoff_seconds": 2.0, **self.options})

    def stop(self):
        self.uploader.stop()

    def make_photo(self, name, size=50_000, content=None):
        path = os.path.join(self.inbox, DAY, name)
        with open(path, "wb") as file:
            file.write(content if content is not None else os.urandom(size))
        return path

    def land(self, name, source="usb", camera="Cam A", size=50_000):
        self.make_photo(name, size)
        return self.uploader.photo_landed(DAY, name, source, camera)

    def state(self, name):
        return self.uploader.photo_state(DAY, name)

    def all_in(self, names, state):
        return all(self.state(name)["state"] == state for name in names)

    def destination(self, dest_id):
        return next(d for d in self.uploader.destinations() if d["id"] == dest_id)


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="korvane-upload-test-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def studio(self, **options):
        studio = Studio(self.tmp, **options)
        self.addCleanup(lambda: studio.uploader.stop())
        return studio

    def folder(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path, exist_ok=True)
        return path

    def sandbox(self):
        if not rclone_available():
            self.skipTest("rclone is not installed")
        sandbox = RcloneSandbox(self.tmp)
        self.addCleanup(sandbox.close)
        return sandbox

    def assert_arrived_once(self, studio, root, names):
        """Every photo is in root/DAY exactly once, under its own name, with its own bytes."""
        held = sorted(os.listdir(os.path.join(root, DAY)))
        self.assertEqual(held, sorted(names))
        for name in names:
            self.assertEqual(sha256_of(os.path.join(root, DAY, name)),
                             sha256_of(os.path.join(studio.inbox, DAY, name)), name)


class Rules(Case):
    def test_kind_by_extension(self):
        for name, kind in [("a.JPG", "jpeg"), ("a.jpeg", "jpeg"), ("a.NEF", "raw"),
                           ("a.cr3", "raw"), ("a.dng", "raw"), ("a.HEIC", "other"),
                           ("a.tif", "other"), ("JPG", "other"), ("a.jpg.nef", "raw")]:
            with self.subTest(name=name):
                self.assertEqual(photo_kind(name), kind)

    def test_rclone_errors_are_told_by_their_words_not_by_digits_in_an_address(self):
        from studio.upload import targets
        from studio.upload.rclone import describe_rclone_error
        cases = [  # rclone's message, what holds the destination up
            ('Update mkParentDir failed: Mkcol "http://127.0.0.1:50403/2026-12-17/": dial tcp '
             '127.0.0.1:50403: connect: connection refused', targets.UNREACHABLE),
            ('couldn\'t list files: Propfind "http://desk.example:4401/": dial tcp '
             '[::1]:4401: connect: connection refused', targets.UNREACHABLE),
            ('Put "https://dav.example/a/2026-12-17/DSC_0403.JPG": 507 Insufficient Storage',
             targets.FULL),
            ('couldn\'t list files: 403 Forbidden: ', targets.REFUSED),
            ('Propfind "https://dav.example/": 401 Unauthorized', targets.REFUSED),
            ('NewFs: couldn\'t connect SSH: ssh: handshake failed: ssh: unable to authenticate',
             targets.REFUSED),
            ('sftp: "Failed to copy: unexpected EOF"', targets.UNREACHABLE),
            ('Put "http://10.0.5.7:8507/DSC_5070.JPG": no space left on device', targets.FULL),
            ('Mkcol "http://10.0.4.3:9403/geoffrey/": 405 Method Not Allowed', None),
        ]
        for message, hold in cases:
            with self.subTest(message=message):
                self.assertEqual(describe_rclone_error(message, "desk").hold, hold)

    def test_a_stamp_proves_a_read_only_once_the_last_change_is_a_tick_behind(self):
        from studio.upload import targets
        for changed_ns, wait_ns in [(1_766_000_000_123_456_789, 50_000_000),  # ext4, tmpfs
                                    (1_766_000_000_120_000_000, 2_000_000_000),  # exFAT's 10 ms
                                    (1_766_000_000_000_000_000, 2_000_000_000)]:  # whole seconds
            with self.subTest(changed_ns=changed_ns):
                self.assertEqual(targets.settle_ns(changed_ns), wait_ns)
        # On this machine's file system: a read that began a short wait after the last change,
        # then a rewrite of the same size with the old mtime put back, the moment after it.
        path = os.path.join(self.tmp, "a.JPG")
        with open(path, "wb") as file:
            file.write(b"a" * 4096)
        info = os.stat(path)
        self.assertEqual(targets.settle_ns(info.st_ctime_ns), targets.FINE_STAMP_SETTLED_NS)
        time.sleep(max(0, targets.settled_at_ns(info) - time.time_ns()) / 1e9)
        settled = targets.read_hashes(path, (), fingerprint=True)[2]
        self.assertEqual(targets.stamp_state(path, settled), targets.SAME)
        with open(path, "r+b") as file:
            file.write(b"b")
        os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))
        self.assertEqual(targets.stamp_state(path, settled), targets.CHANGED_STAMP)

    def test_each_destination_takes_what_its_rules_take(self):
        studio = self.studio()
        desk = studio.uploader.add_destination(
            {"type": "folder", "path": self.folder("desk"), "label": "Desk", "kinds": ["jpeg"]})
        archive = studio.uploader.add_destination(
            {"type": "folder", "path": self.folder("archive"), "label": "Archive",
             "kinds": ["raw", "other"], "sources": ["usb", "ftp"]})
        cases = [  # name, source, destinations that take it
            ("a.JPG", "usb", {"Desk"}),
            ("b.NEF", "usb", {"Archive"}),
            ("c.NEF", "import", set()),
            ("d.HEIC", "ftp", {"Archive"}),
            ("e.jpg", "import", {"Desk"}),
        ]
        for name, source, labels in cases:
            with self.subTest(name=name):
                state = studio.land(name, source=source)
                self.assertEqual({copy["label"] for copy in state["copies"]}, labels)
                if not labels:
                    self.assertEqual((state["state"], state["text"]), ("saved", "kept here only"))
        sent = [name for name, _, labels in cases if labels]
        wait_until(lambda: all(studio.state(name)["state"] == "copied" for name in sent))
        for name, _, labels in cases:
            with self.subTest(name=name):
                for label, dest in (("Desk", desk), ("Archive", archive)):
                    self.assertEqual(os.path.exists(os.path.join(dest["path"], DAY, name)),
                                     label in labels)
        self.assertEqual(studio.state("c.NEF")["state"], "saved")
        photo_changes = [c for c in studio.changes if c["kind"] == "photo" and c["name"] == "a.JPG"]
        self.assertEqual(photo_changes[0]["state"], "waiting")
        self.assertEqual(photo_changes[-1]["state"], "copied")

    def test_bad_destinations_are_refused(self):
        sandbox = self.sandbox()
        with open(sandbox.config, "a") as config:
            config.write("[desk]\ntype = webdav\nurl = http://127.0.0.1:9/\n\n")
        studio = self.studio()
        target = self.folder("target")
        cases = [
            ({"type": "rclone", "remote": "-desk"}, "not a remote name"),
            ({"type": "rclone", "remote": "--config=/etc/passwd"}, "not a remote name"),
            ({"type": "rclone", "remote": "nas"}, "no remote called"),
            ({"type": "rclone", "remote": "desk", "folder": "../up"}, ".."),
            ({"type": "rclone", "remote": "desk", "folder": "a/../../b"}, ".."),
            ({"type": "rclone", "remote": "desk", "folder": "-v"}, "\"-\""),
            ({"type": "rclone", "remote": "desk", "folder": "a\nb"}, "control"),
            ({"type": "folder", "path": "relative/folder"}, "absolute"),
            ({"type": "folder", "path": os.path.join(self.tmp, "missing")}, "not a folder"),
            ({"type": "folder", "path": studio.inbox}, "inbox"),
            ({"type": "folder", "path": os.path.join(studio.inbox, DAY)}, "inbox"),
            ({"type": "folder", "path": target, "kinds": ["png"]}, "kinds"),
            ({"type": "folder", "path": target, "sources": ["bluetooth"]}, "sources"),
            ({"type": "folder", "path": target, "bwlimit_kbps": -1}, "bwlimit"),
            ({"type": "ftp", "path": target}, "type"),
        ]
        for spec, words in cases:
            with self.subTest(spec=spec):
                with self.assertRaises(ValueError) as raised:
                    studio.uploader.add_destination(spec)
                self.assertIn(words, str(raised.exception))
        self.assertEqual(studio.uploader.destinations(), [])
        for folder, kept in [("/shoots/./today/", "/shoots/today"), ("shoots//today", "shoots/today")]:
            with self.subTest(folder=folder):
                good = studio.uploader.add_destination(
                    {"type": "rclone", "remote": "desk", "folder": folder})
                self.assertEqual((good["folder"], good["where"]), (kept, f"desk:{kept}"))

    def test_the_systems_own_folders_are_refused_drives_and_home_are_not(self):
        studio = self.studio()
        into_etc = os.path.join(self.tmp, "looks-harmless")
        os.symlink("/etc/ssl", into_etc)
        for path in ["/etc", "/proc/self", "/usr/share", "/var/lib", "/dev/shm", "/sys", "/boot",
                     "/", into_etc, "/run/lock", "/lib/x86_64-linux-gnu", "/sbin"]:
            with self.subTest(path=path):
                with self.assertRaises(ValueError) as raised:
                    studio.uploader.add_destination({"type": "folder", "path": path})
                self.assertIn("the system's own folders", str(raised.exception))
        self.assertEqual(studio.uploader.destinations(), [])
        # Where drives are mounted and a folder in the home stay allowed.
        for path in ["/media/you/Backup", "/mnt/nas", "/run/media/you/Backup",
                     "/home/you/Pictures/Backup", "/srv/archive", "/var/tmp/spare"]:
            with self.subTest(path=path):
                self.assertIsNone(system_folder_reason(path))
        for path in ["/run/media", "/run/media/you"]:  # the folder drives hang in, on /run
            with self.subTest(path=path):
                self.assertIn("mounted", system_folder_reason(path))
        home = studio.uploader.add_destination({"type": "folder", "path": self.folder("home")})
        self.assertEqual(home["path"], os.path.join(os.path.realpath(self.tmp), "home"))

    def test_photo_names_from_outside_are_checked(self):
        studio = self.studio()
        studio.make_photo("a.JPG")
        for day, name in [("../x", "a.JPG"), (DAY, "../a.JPG"), (DAY, ".hidden"),
                          ("2026-12-17/..", "a.JPG"), (DAY, "/etc/passwd"), (DAY, ""),
                          (DAY, "..")]:
            with self.subTest(day=day, name=name):
                with self.assertRaises(ValueError):
                    studio.uploader.photo_landed(day, name, "usb", "Cam")

    def test_camera_is_safe_once_every_photo_it_sent_has_a_verified_copy(self):
        studio = self.studio()
        studio.uploader.add_destination({"type": "folder", "path": self.folder("copy"),
                                         "kinds": ["jpeg"], "sources": ["usb"]})
        since = time.time()
        self.assertFalse(studio.uploader.camera_safe("usb", "Cam A", since))  # nothing sent yet
        studio.land("a1.JPG", camera="Cam A")
        studio.land("b1.JPG", camera="Cam B")
        studio.land("b2.NEF", camera="Cam B")  # no rule sends RAW files
        wait_until(lambda: studio.all_in(["a1.JPG", "b1.JPG"], "copied"))
        self.assertTrue(studio.uploader.camera_safe("usb", "Cam A", since))
        self.assertFalse(studio.uploader.camera_safe("usb", "Cam B", since))
        self.assertFalse(studio.uploader.camera_safe("ftp", "Cam A", since))
        self.assertFalse(studio.uploader.camera_safe("usb", "Cam A", time.time() + 1))


    def test_a_destination_added_later_takes_the_photos_of_a_day_on_request(self):
        studio = self.studio()
        landed = ["a.JPG", "b.JPG", "c.NEF"]
        for name in landed:
            studio.land(name)  # no destination yet: kept here only
        studio.make_photo("by-hand.jpg")  # put in the inbox without the studio
        studio.make_photo("notes.txt")  # not a photo
        desk = self.folder("desk")
        dest = studio.uploader.add_destination(
            {"type": "folder", "path": desk, "kinds": ["jpeg"], "send_day": DAY})
        sent = ["a.JPG", "b.JPG", "by-hand.jpg"]
        self.assertTrue(wait_until(lambda: studio.all_in(sent, "copied")),
                        [studio.state(name) for name in sent])
        self.assertEqual(studio.state("c.NEF")["state"], "saved")  # JPEGs only
        # Asked again, and on a second destination added without it: nothing is sent twice.
        archive = self.folder("archive")
        other = studio.uploader.add_destination({"type": "folder", "path": archive})
        self.assertEqual(studio.uploader.send_day(dest["id"], DAY), 0)
        self.assertFalse(os.path.exists(os.path.join(archive, DAY)))
        self.assertEqual(studio.uploader.send_day(other["id"], DAY), 4)
        self.assertTrue(wait_until(lambda: studio.destination(other["id"])["done"] == 4))
        self.assertEqual(studio.uploader.send_day(other["id"], DAY), 0)
        # The same folder removed and added again: the copies it holds count, none is doubled.
        studio.uploader.remove_destination(dest["id"])
        again = studio.uploader.add_destination(
            {"type": "folder", "path": desk, "kinds": ["jpeg"], "send_day": DAY})
        self.assertEqual(again["queued"], 3)
        self.assertTrue(wait_until(lambda: studio.destination(again["id"])["done"] == 3))
        self.assert_arrived_once(studio, desk, sent)
        self.assert_arrived_once(studio, archive, sent + ["c.NEF"])
        for day, words in [("2026-13-45", "day"), ("../x", "day"), ("2026-01-01", "no photos")]:
            with self.subTest(day=day):
                with self.assertRaises(ValueError) as raised:
                    studio.uploader.send_day(again["id"], day)
                self.assertIn(words, str(raised.exception))

    def test_removing_a_destination_keeps_its_verified_copies_on_record(self):
        studio = self.studio()
        kept = studio.uploader.add_destination({"type": "folder", "path": self.folder("kept"),
                                                "label": "Kept"})
        paused = studio.uploader.add_destination({"type": "folder", "path": self.folder("held"),
                                                  "label": "Held", "paused": True})
        since = time.time()
        studio.land("a.JPG")
        self.assertTrue(wait_until(lambda: studio.destination(kept["id"])["done"] == 1))
        studio.uploader.remove_destination(paused["id"])
        self.assertEqual(studio.state("a.JPG")["state"], "copied")  # no longer waits for Held
        studio.uploader.remove_destination(kept["id"])
        state = studio.state("a.JPG")
        self.assertEqual((state["state"], state["text"]), ("copied", "copied to Kept (removed)"))
        self.assertTrue(studio.uploader.camera_safe("usb", "Cam A", since))
        removed = [c for c in studio.changes if c["kind"] == "destination_removed"]
        self.assertEqual([c["id"] for c in removed], [paused["id"], kept["id"]])
        studio.stop()
        studio.start()  # and after a restart
        self.assertEqual(studio.state("a.JPG")["text"], "copied to Kept (removed)")
        self.assertEqual(studio.uploader.destinations(), [])


class RcloneConfiguration(Case):
    """What the photographer is told, and what is tried, when the rclone configuration lacks what
    a destination needs."""

    def attempts(self, studio, name):
        import sqlite3
        with sqlite3.connect(os.path.join(studio.data, "upload-queue.sqlite3")) as db:
            return db.execute("SELECT j.attempts FROM jobs j JOIN photos p ON p.id = j.photo_id"
                              " WHERE p.name = ?", (name,)).fetchone()[0]

    def test_adding_a_remote_without_one_chosen_says_what_to_do(self):
        sandbox = self.sandbox()
        studio = self.studio()
        for remote in ("", None):
            with self.subTest(remote=remote, remotes="none"):
                with self.assertRaises(ValueError) as raised:
                    studio.uploader.add_destination({"type": "rclone", "remote": remote})
                self.assertIn("No remotes in your rclone configuration yet", str(raised.exception))
                self.assertIn("rclone config", str(raised.exception))
        with open(sandbox.config, "a") as config:
            config.write("[desk]\ntype = webdav\nurl = http://127.0.0.1:9/\n\n")
        with self.assertRaises(ValueError) as raised:
            studio.uploader.add_destination({"type": "rclone", "remote": ""})
        self.assertIn("Choose a remote", str(raised.exception))

    def test_a_remote_removed_from_the_configuration_waits_for_it_to_change(self):
        sandbox = self.sandbox()
        sandbox.add("desk", "webdav")
        with open(sandbox.config) as config:
            with_desk = config.read()
        studio = self.studio()
        dest = studio.uploader.add_destination({"type": "rclone", "remote": "desk"})
        with open(sandbox.config, "w"):
            pass  # removed with `rclone config delete desk`
        studio.land("a.JPG")
        removed = "desk was removed from the rclone configuration: add it again with rclone " \
                  "config, or edit or remove this destination"
        self.assertTrue(wait_until(lambda: removed in studio.destination(dest["id"])["status"]),
                        studio.destination(dest["id"]))
        # The photo's own text follows once the try that found the remote gone has ended.
        self.assertTrue(wait_until(lambda: removed in studio.state("a.JPG")["text"]),
                        studio.state("a.JPG"))
        tried = self.attempts(studio, "a.JPG")
        # With waits of two seconds at most between tries, three seconds would see another.
        time.sleep(3)
        self.assertEqual(self.attempts(studio, "a.JPG"), tried)
        self.assertEqual(studio.state("a.JPG")["state"], "waiting")
        with open(sandbox.config, "w") as config:
            config.write(with_desk)
        self.assertTrue(wait_until(lambda: studio.all_in(["a.JPG"], "uploaded"), seconds=15),
                        studio.state("a.JPG"))


class LocalRemote(Case):
    def test_a_full_path_on_a_remote_of_type_local_is_where_the_copies_go(self):
        sandbox = self.sandbox()
        with open(sandbox.config, "a") as config:
            config.write("[localarchive]\ntype = local\n\n")
        studio = self.studio()
        archive = self.folder("srv-archive")
        for folder, words in [("srv/archive", "full path"), ("", "full path"),
                              ("/etc/korvane", "the system's own folders")]:
            with self.subTest(folder=folder):
                with self.assertRaises(ValueError) as raised:
                    studio.uploader.add_destination(
                        {"type": "rclone", "remote": "localarchive", "folder": folder})
                self.assertIn(words, str(raised.exception))
        dest = studio.uploader.add_destination(
            {"type": "rclone", "remote": "localarchive", "folder": archive})
        self.assertEqual((dest["label"], dest["where"]),
                         (f"localarchive:{archive}", f"localarchive:{archive}"))
        studio.land("a.JPG")
        self.assertTrue(wait_until(lambda: studio.all_in(["a.JPG"], "uploaded")),
                        studio.state("a.JPG"))
        self.assert_arrived_once(studio, archive, ["a.JPG"])


class FolderDestination(Case):
    def test_a_name_taken_at_the_destination_is_never_replaced(self):
        studio = self.studio()
        drive = self.folder("drive")
        os.makedirs(os.path.join(drive, DAY))
        for name in ("a.JPG", "a-1.JPG"):
            with open(os.path.join(drive, DAY, name), "wb") as file:
                file.write(b"someone else's photo")
        dest = studio.uploader.add_destination({"type": "folder", "path": drive})
        studio.land("a.JPG")
        self.assertTrue(wait_until(lambda: studio.all_in(["a.JPG"], "copied")))
        copy = studio.state("a.JPG")["copies"][0]
        self.assertEqual((copy["name"], copy["verified_by"]), ("a-2.JPG", "sha256"))
        self.assertEqual(sha256_of(os.path.join(drive, DAY, "a-2.JPG")),
                         sha256_of(os.path.join(studio.inbox, DAY, "a.JPG")))
        for name in ("a.JPG", "a-1.JPG"):
            with open(os.path.join(drive, DAY, name), "rb") as file:
                self.assertEqual(file.read(), b"someone else's photo")
        self.assertEqual(studio.destination(dest["id"])["done"], 1)

    def test_a_missing_drive_keeps_photos_waiting_until_it_is_back(self):
        studio = self.studio()
        drive = self.folder("drive")
        dest = studio.uploader.add_destination({"type": "folder", "path": drive})
        os.rename(drive, drive + ".away")  # unplugged
        studio.land("a.JPG")
        self.assertTrue(wait_until(
            lambda: "drive connected" in studio.destination(dest["id"])["reason"]))
        # Between retries the photo says why it waits; during a retry it says "sending now".
        self.assertTrue(wait_until(
            lambda: "drive connected" in studio.state("a.JPG")["text"]))
        self.assertEqual(studio.state("a.JPG")["state"], "waiting")
        self.assertFalse(os.path.exists(drive))  # never made in place of the drive
        os.rename(drive + ".away", drive)
        self.assertTrue(wait_until(lambda: studio.all_in(["a.JPG"], "copied")))

    def test_a_stream_of_photos_reports_its_destinations_counts_a_few_times_a_second(self):
        studio = self.studio()
        dest = studio.uploader.add_destination({"type": "folder", "path": self.folder("drive")})
        names = [f"s{i:02}.JPG" for i in range(40)]
        for name in names:
            studio.land(name)
        self.assertTrue(wait_until(lambda: studio.all_in(names, "copied")))

        def reports():
            return [c for c in list(studio.changes)
                    if c["kind"] == "destination" and c["id"] == dest["id"]]
        # The last report comes once the last copy is a moment old, and shows them all sent.
        self.assertTrue(wait_until(lambda: reports()[-1]["done"] == len(names)), reports()[-1])
        last = reports()[-1]
        self.assertEqual((last["waiting"], last["sending"], last["status"]), (0, 0, "all sent"))
        self.assertLess(len(reports()), len(names))
        # Each photo: once queued, once copied; a copy over within moments is not reported
        # as being sent.
        photos = collections.Counter(c["name"] for c in list(studio.changes)
                                     if c["kind"] == "photo")
        self.assertEqual(set(photos.values()), {2}, photos)

    def test_a_stop_ends_a_slow_copy_and_the_photo_stays_queued(self):
        studio = self.studio()
        drive = self.folder("drive")
        dest = studio.uploader.add_destination({"type": "folder", "path": drive,
                                                "bwlimit_kbps": 50})
        studio.land("big.JPG", size=3_000_000)  # a minute at the cap
        self.assertTrue(wait_until(lambda: studio.destination(dest["id"])["sending"] == 1))
        # A copy that takes its time is reported as being sent.
        self.assertTrue(wait_until(lambda: any(
            c["kind"] == "photo" and c["copies"][0]["state"] == "sending"
            for c in list(studio.changes))), studio.changes)
        stopping = threading.Thread(target=studio.stop)
        stopping.start()
        stopping.join(8)  # far below the copy's minute: the stop does not wait for it
        self.assertFalse(stopping.is_alive())
        self.assertEqual(os.listdir(os.path.join(drive, DAY)), [])  # no part left behind
        studio.start()
        self.assertEqual(studio.state("big.JPG")["state"], "waiting")

    def test_pause_holds_photos_and_a_restart_keeps_queue_and_destinations(self):
        studio = self.studio()
        drive = self.folder("drive")
        dest = studio.uploader.add_destination({"type": "folder", "path": drive, "paused": True})
        names = [f"p{i}.JPG" for i in range(5)]
        for name in names:
            studio.land(name)
        time.sleep(0.5)
        self.assertEqual(studio.state(names[0])["text"],
                         f"{drive}: destination paused; sent once it is resumed")
        self.assertFalse(os.path.exists(os.path.join(drive, DAY)))
        studio.stop()
        studio.start()
        self.assertEqual(studio.destination(dest["id"])["waiting"], 5)
        self.assertEqual(studio.destination(dest["id"])["status"], "paused")
        studio.uploader.resume(dest["id"])
        self.assertTrue(wait_until(lambda: studio.all_in(names, "copied")))
        self.assert_arrived_once(studio, drive, names)
        again = studio.uploader.photo_landed(DAY, names[0], "usb", "Cam A")
        self.assertEqual(again["state"], "copied")  # announced again: known, not sent twice
        time.sleep(0.3)
        self.assert_arrived_once(studio, drive, names)


class Faults(Case):
    """The table of faults: each destination kind where the fault applies to it."""

    def destination(self, studio, kind, **spec):
        """Adds a destination of kind; returns (its snapshot, the folder its copies land in, the
        server behind it or None)."""
        if kind == "folder":
            root = self.folder("drive")
            return studio.uploader.add_destination(dict(spec, type="folder", path=root)), \
                root, None
        sandbox = getattr(self, "_sandbox", None) or self.sandbox()
        self._sandbox = sandbox
        server = sandbox.add(kind, kind)
        dest = studio.uploader.add_destination(dict(spec, type="rclone", remote=kind))
        return dest, server.root, server

    def test_remote_stopped_then_back_everything_arrives_once(self):
        for kind, verified_by in (("webdav", "size only"), ("sftp", "size and md5")):
            with self.subTest(kind=kind):
                self.setUp()
                studio = self.studio()
                dest, root, server = self.destination(studio, kind)
                names = [f"{kind}{i}.JPG" for i in range(8)]
                for name in names[:2]:
                    studio.land(name)
                self.assertTrue(wait_until(lambda: studio.all_in(names[:2], "uploaded")))
                server.stop()
                outage_began = time.monotonic()
                for name in names[2:]:
                    studio.land(name)
                self.assertTrue(wait_until(lambda: studio.destination(dest["id"])["reason"]
                                           == "destination unreachable"))
                self.assertTrue(wait_until(lambda: "destination unreachable"
                                           in studio.state(names[-1])["text"]))
                time.sleep(max(0.0, OUTAGE_SECONDS - (time.monotonic() - outage_began)))
                server.start()
                self.assertTrue(wait_until(lambda: studio.all_in(names, "uploaded")))
                self.assert_arrived_once(studio, root, names)
                self.assertEqual({c["verified_by"] for n in names
                                  for c in studio.state(n)["copies"]}, {verified_by})
                self.assertEqual(studio.destination(dest["id"])["status"], "all sent")
                studio.stop()
                self._sandbox.close()
                self._sandbox = None

    def test_file_changed_after_landing_is_refused_not_copied(self):
        for kind in ("folder", "webdav"):
            with self.subTest(kind=kind):
                self.setUp()
                studio = self.studio()
                dest, root, _ = self.destination(studio, kind, paused=True)
                state = studio.land("a.JPG", size=100_000)
                self.assertEqual(state["state"], "waiting")
                self.assertTrue(wait_until(lambda: studio.state("a.JPG")["hashed"]))
                with open(os.path.join(studio.inbox, DAY, "a.JPG"), "r+b") as file:
                    file.seek(5000)
                    file.write(b"edited")
                studio.land("b.JPG")
                studio.uploader.resume(dest["id"])
                self.assertTrue(wait_until(lambda: studio.state("a.JPG")["state"] == "failed"))
                self.assertIn("changed after it landed", studio.state("a.JPG")["text"])
                self.assertTrue(wait_until(lambda: studio.state("b.JPG")["state"]
                                           in ("copied", "uploaded")))
                self.assertEqual(sorted(os.listdir(os.path.join(root, DAY))), ["b.JPG"])
                self.assertEqual(studio.destination(dest["id"])["failed"], 1)
                studio.stop()
                if getattr(self, "_sandbox", None):
                    self._sandbox.close()
                    self._sandbox = None

    def test_studio_killed_mid_upload_and_restarted_loses_and_doubles_nothing(self):
        sandbox = self.sandbox()
        server = sandbox.add("webdav", "webdav")
        studio = self.studio()
        drive = self.folder("drive")
        # Capped, so that the kill finds copies half done at both destinations.
        studio.uploader.add_destination({"type": "folder", "path": drive, "bwlimit_kbps": 400})
        studio.uploader.add_destination({"type": "rclone", "remote": "webdav",
                                         "bwlimit_kbps": 400})
        studio.stop()
        names = [f"k{i:02}.JPG" for i in range(16)]
        for name in names:
            studio.make_photo(name, size=120_000)
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD_STUDIO, SERVER_DIR, studio.inbox, studio.data, DAY]
            + names, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: child.poll() is None and child.kill())
        self.assertEqual(child.stdout.readline().strip(), "landed")

        def sent_somewhere():
            day = os.path.join(drive, DAY)
            served = os.path.join(server.root, DAY)
            return (os.path.isdir(day) and len(os.listdir(day)) >= 4
                    and os.path.isdir(served) and len(os.listdir(served)) >= 3)

        self.assertTrue(wait_until(sent_somewhere))
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        studio.start()
        self.assertTrue(wait_until(lambda: studio.all_in(names, "uploaded")))
        self.assert_arrived_once(studio, drive, names)
        self.assert_arrived_once(studio, server.root, names)

    def held_up(self, studio, kind):
        """A destination of kind and its fault: returns (destination, the folder its copies land
        in, a photo to send before the fault or None, cause(), end())."""
        if kind in ("webdav", "sftp"):
            sandbox = self._sandbox = self.sandbox()
            server = sandbox.add(kind, kind)
            dest = studio.uploader.add_destination({"type": "rclone", "remote": kind})
            if kind == "webdav":
                return dest, server.root, "w.JPG", server.stop, server.start
            with open(sandbox.config) as config:
                good = config.read()
            wrong = subprocess.run(["rclone", "obscure", "not-the-password"], capture_output=True,
                                   text=True, check=True).stdout.strip()

            def write_config(text):
                with open(sandbox.config, "w") as config:
                    config.write(text)

            bad = "\n".join(f"pass = {wrong}" if line.startswith("pass = ") else line
                            for line in good.splitlines()) + "\n"
            # Wrong before the first copy: the daemon logs in with it.
            return dest, server.root, None, lambda: write_config(bad), lambda: write_config(good)
        drive = self.folder("drive")
        if kind == "unplugged":
            dest = studio.uploader.add_destination({"type": "folder", "path": drive})
            return dest, drive, "w.JPG", lambda: os.rename(drive, drive + ".away"), \
                lambda: os.rename(drive + ".away", drive)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", drive], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", drive])
        dest = studio.uploader.add_destination({"type": "folder", "path": drive})
        filler = os.path.join(drive, "filler")

        def fill():
            stats = os.statvfs(drive)
            with open(filler, "wb") as file:
                file.write(b"\0" * (stats.f_bavail * stats.f_frsize - (120 << 10)))

        def free():
            os.unlink(filler)
        return dest, drive, "w.JPG", fill, free

    def test_held_up_then_back_every_photo_says_why_and_the_first_goes_within_ten_seconds(self):
        cases = [  # fault, destination kind, what the destination and every waiting photo say
            ("server stopped", "webdav", "destination unreachable"),
            ("drive unplugged", "unplugged", "is the drive connected?"),
            ("drive full", "tmpfs", "destination full"),
            ("login refused, then fixed in rclone config", "sftp", "refused access"),
        ]
        for fault, kind, words in cases:
            with self.subTest(fault=fault):
                if kind == "tmpfs" and not IN_NAMESPACE:
                    self.skipTest("needs root and a private mount namespace to mount a tmpfs")
                self.setUp()
                # Copies back off up to a minute, as in the studio; only the look is frequent.
                studio = self.studio(max_backoff_seconds=60.0)
                dest, root, before, cause, end = self.held_up(studio, kind)
                if before:
                    studio.land(before)
                    self.assertTrue(wait_until(lambda: studio.state(before)["state"]
                                               in ("copied", "uploaded")))
                cause()
                began = time.monotonic()
                names = [f"h{i}.JPG" for i in range(6)]
                for name in names:
                    studio.land(name, size=200_000)

                def held_with_nothing_in_flight():
                    shown = studio.destination(dest["id"])
                    return words in shown["status"] and shown["sending"] == 0

                self.assertTrue(wait_until(held_with_nothing_in_flight),
                                studio.destination(dest["id"]))
                for name in names:  # tried or not, each says why and when it goes
                    # (unless a copy is being tried again just now: then once it is over)
                    state = wait_until(lambda: next(
                        (s for s in [studio.state(name)] if s["copies"][0]["state"] != "sending"),
                        None))
                    self.assertEqual(state["state"], "waiting", name)
                    self.assertIn(words, state["text"], name)
                    self.assertIn("as soon as it can take photos", state["text"], name)
                time.sleep(max(0.0, OUTAGE_SECONDS - (time.monotonic() - began)))
                end()
                back = time.monotonic()
                self.assertTrue(wait_until(lambda: any(
                    studio.state(name)["state"] in ("copied", "uploaded") for name in names)))
                self.assertLessEqual(time.monotonic() - back, BACK_WITHIN_SECONDS)
                self.assertTrue(wait_until(lambda: all(
                    studio.state(name)["state"] in ("copied", "uploaded") for name in names)))
                self.assert_arrived_once(studio, root, names + ([before] if before else []))
                studio.stop()
                if getattr(self, "_sandbox", None):
                    self._sandbox.close()
                    self._sandbox = None

    def test_a_look_begun_while_the_remote_was_down_and_ended_after_its_return_lets_copies_go(self):
        # A look can take seconds (rclone's pacer holds a remote's requests after failures), so
        # the first one may begin before the destination is back and end after it.
        from studio.upload import rclone
        entered, go_on = threading.Event(), threading.Event()
        real_probe = rclone.RcloneTarget.probe

        def slow_first_look(target, hold, need_bytes):
            if not entered.is_set():
                entered.set()
                go_on.wait(30)
            return real_probe(target, hold, need_bytes)

        patcher = unittest.mock.patch.object(rclone.RcloneTarget, "probe", slow_first_look)
        patcher.start()
        self.addCleanup(patcher.stop)
        server = self.sandbox().add("webdav", "webdav")
        studio = self.studio(max_backoff_seconds=60.0)
        studio.uploader.add_destination({"type": "rclone", "remote": "webdav"})
        server.stop()
        names = [f"h{i}.JPG" for i in range(6)]
        for name in names:
            studio.land(name)
        self.assertTrue(entered.wait(30))
        server.start()
        go_on.set()
        back = time.monotonic()
        self.assertTrue(wait_until(lambda: any(
            studio.state(name)["state"] == "uploaded" for name in names)))
        self.assertLessEqual(time.monotonic() - back, BACK_WITHIN_SECONDS)
        self.assertTrue(wait_until(lambda: studio.all_in(names, "uploaded")))
        self.assert_arrived_once(studio, server.root, names)

    def test_two_thousand_photos_queued_at_once(self):
        sandbox = self.sandbox()
        server = sandbox.add("webdav", "webdav")
        studio = self.studio()
        drive = self.folder("drive")
        studio.uploader.add_destination({"type": "folder", "path": drive})
        studio.uploader.add_destination({"type": "rclone", "remote": "webdav"})
        names = [f"m{i:04}.JPG" for i in range(2000)]
        landers = [threading.Thread(target=lambda part=part: [studio.land(n, size=2000)
                                                             for n in part])
                   for part in (names[0::2], names[1::2])]
        for thread in landers:
            thread.start()
        for thread in landers:
            thread.join()
        self.assertTrue(wait_until(lambda: all(d["waiting"] == 0 and d["sending"] == 0
                                               for d in studio.uploader.destinations()),
                                   seconds=300))
        snapshot = studio.uploader.snapshot()
        self.assertEqual(len(snapshot["photos"]), 2000)
        self.assertEqual({p["state"] for p in snapshot["photos"].values()}, {"uploaded"})
        self.assert_arrived_once(studio, drive, names)
        self.assert_arrived_once(studio, server.root, names)


class RemoteChecks(Case):
    """A remote copy is counted on rclone's own check of it: a WebDAV server behind a proxy that
    changes what is uploaded to it, and one that lists hashes it never gives."""

    def test_a_copy_the_remote_holds_wrong_is_not_counted_and_the_check_is_named(self):
        cases = [  # WebDAV vendor, what the proxy does to uploads at first, check named
            ("other", "truncate", "size only"),
            ("owncloud", None, "size only"),  # lists SHA-1 and MD5, gives neither
        ]
        for vendor, mode, verified_by in cases:
            with self.subTest(vendor=vendor, mode=mode):
                self.setUp()
                sandbox = self.sandbox()
                server = sandbox.add("honest", "webdav")
                proxy = TamperingProxy(server.port)
                self.addCleanup(proxy.close)
                proxy.mode = mode
                with open(sandbox.config, "a") as config:
                    config.write(f"[desk]\ntype = webdav\nurl = http://127.0.0.1:{proxy.port}/\n"
                                 f"vendor = {vendor}\n\n")
                studio = self.studio()
                dest = studio.uploader.add_destination({"type": "rclone", "remote": "desk"})
                names = ["a.JPG", "b.JPG"]
                for name in names:
                    studio.land(name, size=200_000)
                if mode:
                    self.assertTrue(wait_until(
                        lambda: "corrupted on transfer" in studio.state("a.JPG")["text"]),
                        studio.state("a.JPG"))
                    self.assertEqual(studio.state("a.JPG")["state"], "waiting")
                    self.assertEqual(studio.destination(dest["id"])["done"], 0)
                    self.assertGreater(proxy.tampered, 0)
                    studio.uploader.pause(dest["id"])
                    self.assertTrue(wait_until(
                        lambda: studio.destination(dest["id"])["sending"] == 0))
                    # rclone took back what it wrote wrong: nothing short is left there.
                    day = os.path.join(server.root, DAY)
                    self.assertEqual(os.listdir(day) if os.path.isdir(day) else [], [])
                    proxy.mode = None
                    studio.uploader.resume(dest["id"])
                self.assertTrue(wait_until(lambda: studio.all_in(names, "uploaded")))
                self.assert_arrived_once(studio, server.root, names)
                self.assertEqual({c["verified_by"] for n in names
                                  for c in studio.state(n)["copies"]}, {verified_by})
                studio.stop()


class RcloneDaemonCosts(Case):
    """What each remote destination's rclone daemon costs beside the copies: where it runs, and
    what it asks the remote once rather than for every photo."""

    def rclone_daemons(self):
        """Process ids of the live `rclone rcd` children of this process."""
        found = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    arguments = cmdline.read().split(b"\0")
            except OSError:
                continue
            if int(fields[1]) == os.getpid() and fields[0] != "Z" and arguments[1:2] == [b"rcd"]:
                found.append(int(entry))
        return found

    def test_the_daemon_has_its_own_process_group_in_the_studios_session(self):
        # Its own group: a ^C at the studio's terminal, sent to the foreground group, never
        # reaches it, and a signal to the group ends all of it. The studio's session: a session
        # of its own would also be a scheduler group of its own (sched_autogroup), which
        # shares the cores out between the daemon and the studio by sessions, not by work.
        sandbox = self.sandbox()
        sandbox.add("desk", "sftp")
        studio = self.studio()
        studio.uploader.add_destination({"type": "rclone", "remote": "desk"})
        studio.land("a.JPG")
        self.assertTrue(wait_until(lambda: studio.all_in(["a.JPG"], "uploaded")),
                        studio.state("a.JPG"))
        daemons = self.rclone_daemons()
        self.assertEqual(len(daemons), 1, daemons)
        self.assertEqual(os.getpgid(daemons[0]), daemons[0])
        self.assertEqual(os.getsid(daemons[0]), os.getsid(0))

    @staticmethod
    def counted_calls(before=None):
        """A patch of the daemon's calls, and the list each command it is sent is added to
        (before(command) runs first, when given)."""
        from unittest import mock
        from studio.upload import rclone as upload_rclone
        asked = []
        call = upload_rclone.RcloneDaemon.call

        def counted(daemon, command, params, *args, **kwargs):
            asked.append(command)
            if before is not None:
                before(command)
            return call(daemon, command, params, *args, **kwargs)
        return mock.patch.object(upload_rclone.RcloneDaemon, "call", counted), asked

    def test_rclone_is_started_and_the_remote_asked_before_the_first_photo(self):
        # The first photo of a shoot does not wait for rclone to start and log in to the remote.
        sandbox = self.sandbox()
        sandbox.add("desk", "sftp")
        counting, asked = self.counted_calls()
        with counting:
            studio = self.studio()
            studio.uploader.add_destination({"type": "rclone", "remote": "desk"})
            self.assertTrue(wait_until(lambda: asked.count("operations/fsinfo") == 2), asked)
            self.assertEqual(len(self.rclone_daemons()), 1)
            studio.land("a.JPG")
            self.assertTrue(wait_until(lambda: studio.all_in(["a.JPG"], "uploaded")),
                            studio.state("a.JPG"))
            studio.uploader.add_destination({"type": "rclone", "remote": "desk", "folder": "b",
                                             "paused": True})
            time.sleep(1)
        self.assertEqual(asked.count("operations/fsinfo"), 2)  # a paused one waits
        self.assertEqual(len(self.rclone_daemons()), 1)

    def test_which_hashes_the_remote_gives_is_asked_once_per_destination(self):
        sandbox = self.sandbox()
        sandbox.add("desk", "sftp")

        def slow_stat(command):
            if command == "operations/stat":
                # The first question is still out when the other workers' copies end.
                time.sleep(0.5)
        counting, asked = self.counted_calls(slow_stat)
        with counting:
            studio = self.studio()
            studio.uploader.add_destination({"type": "rclone", "remote": "desk"})
            names = [f"h{i}.JPG" for i in range(8)]
            for name in names:
                studio.land(name)
            self.assertTrue(wait_until(lambda: studio.all_in(names, "uploaded")),
                            [studio.state(name) for name in names])
        self.assertEqual(asked.count("operations/copyfile"), len(names))
        # The hashes each side lists, and one copy's hash from the remote (the SFTP server runs
        # md5sum over the whole copy for it).
        self.assertEqual(asked.count("operations/fsinfo"), 2)
        self.assertEqual(asked.count("operations/stat"), 1)
        self.assertEqual({c["verified_by"] for name in names
                          for c in studio.state(name)["copies"]}, {"size and md5"})


    def test_the_studio_reads_a_photo_once_and_rclone_reads_it_for_the_copy(self):
        # The landing hash is taken once the photo's stamp can prove it unchanged later: the
        # checks before and after the copy are then a stat each, not a read of the photo.
        from unittest import mock
        from studio.upload import rclone as upload_rclone, uploader as upload_uploader
        sandbox = self.sandbox()
        sandbox.add("desk", "sftp")
        reads = []

        def counted(module):
            real = module.read_hashes

            def read(path, *args, **kwargs):
                reads.append(os.path.basename(path))
                return real(path, *args, **kwargs)
            return mock.patch.object(module, "read_hashes", read)

        with counted(upload_rclone), counted(upload_uploader):
            studio = self.studio()
            studio.uploader.add_destination({"type": "rclone", "remote": "desk"})
            studio.land("first.JPG")  # its copy is also the one the remote's hash is asked for
            self.assertTrue(wait_until(lambda: studio.all_in(["first.JPG"], "uploaded")))
            names = [f"r{i}.JPG" for i in range(6)]
            for name in names:
                studio.land(name)
            self.assertTrue(wait_until(lambda: studio.all_in(names, "uploaded")),
                            [studio.state(name) for name in names])
        self.assertEqual(sorted(n for n in reads if n != "first.JPG"), names)

    def test_four_transfers_at_most_while_the_next_photos_are_readied(self):
        # As `rclone copy` overlaps its checks with its four transfers: the next photos are
        # checked and named while four copies run, and start the moment one ends.
        from unittest import mock
        from studio.upload import rclone as upload_rclone
        sandbox = self.sandbox()
        sandbox.add("desk", "sftp")
        lock = threading.Lock()
        flying = [0, 0]  # copies now, most at once
        call = upload_rclone.RcloneDaemon.call

        def slowed(daemon, command, params, *args, **kwargs):
            if command != "operations/copyfile":
                return call(daemon, command, params, *args, **kwargs)
            with lock:
                flying[0] += 1
                flying[1] = max(flying)
            try:
                time.sleep(0.3)
                return call(daemon, command, params, *args, **kwargs)
            finally:
                with lock:
                    flying[0] -= 1

        busiest = 0
        with mock.patch.object(upload_rclone.RcloneDaemon, "call", slowed):
            studio = self.studio()
            dest = studio.uploader.add_destination({"type": "rclone", "remote": "desk"})
            names = [f"t{i:02}.JPG" for i in range(16)]
            for name in names:
                studio.land(name)
            deadline = time.monotonic() + DEADLINE_SECONDS
            while not studio.all_in(names, "uploaded") and time.monotonic() < deadline:
                busiest = max(busiest, studio.destination(dest["id"])["sending"])
                time.sleep(0.02)
        self.assertTrue(studio.all_in(names, "uploaded"), [studio.state(n) for n in names])
        self.assertEqual(flying[1], 4)
        self.assertGreater(busiest, 4)


class ChangedWhileSent(Case):
    """A photo is checked before and after rclone reads it by its stamp where the stamp can
    prove it unchanged: a photo edited, or only touched, while it is sent never counts as a good
    copy of what landed."""

    def test_a_photo_changed_during_its_copy_is_not_counted(self):
        from studio.upload import targets as upload_targets
        # Every stamp counts as settled: the check by stamp alone is the one tested.
        self.addCleanup(setattr, upload_targets, "STAMP_SETTLED_NS",
                        upload_targets.STAMP_SETTLED_NS)
        upload_targets.STAMP_SETTLED_NS = 0
        cases = [  # what is done to the photo while it is sent, its state then
            ("edited", "failed"),
            ("touched", "uploaded"),  # its stamp moved: taken back and sent again
        ]
        for change, final in cases:
            with self.subTest(change=change):
                self.setUp()
                sandbox = self.sandbox()
                server = sandbox.add("webdav", "webdav")
                studio = self.studio()
                # About 3 s for the photo at the cap: time to change it while rclone reads it.
                studio.uploader.add_destination({"type": "rclone", "remote": "webdav",
                                                 "bwlimit_kbps": 100})
                path = studio.make_photo("a.JPG", size=300_000)
                studio.uploader.photo_landed(DAY, "a.JPG", "usb", "Cam A")
                held = os.path.join(server.root, DAY)
                # rclone is writing it at the server.
                self.assertTrue(wait_until(lambda: os.path.isdir(held) and os.listdir(held)))
                # Size and modification time are put back as they were, so that rclone's own
                # check of its source sees nothing: only the inode's change time moves.
                landed = os.stat(path)
                if change == "edited":
                    with open(path, "r+b") as file:
                        file.seek(1000)
                        file.write(b"edited")
                os.utime(path, ns=(landed.st_atime_ns, landed.st_mtime_ns))
                self.assertTrue(wait_until(lambda: studio.state("a.JPG")["state"] == final),
                                studio.state("a.JPG"))
                if final == "failed":
                    self.assertIn("changed after it landed", studio.state("a.JPG")["text"])
                    self.assertEqual(os.listdir(held) if os.path.isdir(held) else [], [])
                else:
                    self.assert_arrived_once(studio, server.root, ["a.JPG"])
                studio.stop()
                sandbox.close()


class InTheStudioServer(Case):
    """server.py with the fake agent: the page's routes, the pushed changes and the cameras."""

    def post(self, server, path, body, studio_header=True):
        headers = {"Content-Type": "application/json"}
        if studio_header:
            headers["X-Korvane-Studio"] = "1"
        response, data = server.request("POST", path, json.dumps(body).encode(), headers)
        return response.status, json.loads(data) if data else {}

    def get(self, server, path):
        response, data = server.request("GET", path)
        return response.status, json.loads(data)

    def test_a_downloaded_photo_is_copied_shown_and_its_camera_safe(self):
        import test_server
        go = os.path.join(self.tmp, "go")
        server = test_server.RunningServer(self, plan=[
            {"wait_for": go},
            {"emit": {"event": "camera_connected", "name": "Cam A"}},
            {"emit": {"event": "session_opened", "name": "Cam A"}},
            {"emit": {"event": "camera_ready", "name": "Cam A", "existing_count": 3}},
            {"shoot": "DSC_0001.JPG", "camera": "Cam A"},
            {"shoot": "DSC_0002.JPG", "camera": "Cam A"},
            {"emit": {"event": "camera_connected", "name": "Cam B"}},
            {"emit": {"event": "session_opened", "name": "Cam B"}},
            {"emit": {"event": "camera_ready", "name": "Cam B", "existing_count": 0}},
            {"shoot": "B_0001.JPG", "camera": "Cam B"},
            {"wait_for": go + "-again"},
            # Cam B plugged in again: the one file on its card is the photo it sent.
            {"emit": {"event": "camera_disconnected", "name": "Cam B"}},
            {"emit": {"event": "camera_connected", "name": "Cam B"}},
            {"emit": {"event": "session_opened", "name": "Cam B"}},
            {"emit": {"event": "camera_ready", "name": "Cam B", "existing_count": 1}},
            {"shoot": "B_0002.JPG", "camera": "Cam B"},
        ], env={"XDG_DATA_HOME": os.path.join(self.tmp, "data")})
        events = server.events()
        self.addCleanup(events.close)
        drive = self.folder("drive")
        cases = [  # body, studio header, status, words in the answer
            ({"type": "folder", "path": drive, "label": "Backup"}, False, 403, "studio page"),
            ({"type": "folder", "path": "backup"}, True, 400, "absolute path"),
            ({"type": "rclone", "remote": "-x"}, True, 400, "not a remote name"),
            ({"type": "folder", "path": drive, "label": "Backup", "kinds": ["jpeg"]}, True, 201,
             "Backup"),
        ]
        for body, header, status, words in cases:
            with self.subTest(body=body):
                got, answer = self.post(server, "/api/uploads/destinations", body, header)
                self.assertEqual(got, status, answer)
                self.assertIn(words, json.dumps(answer))
        dest_id = answer["id"]
        with open(go, "w"):
            pass
        day = test_server.today()
        for name in ("DSC_0001.JPG", "DSC_0002.JPG"):
            copied = wait_until(lambda: os.path.exists(os.path.join(drive, day, name)))
            self.assertTrue(copied, name)

        def pushed(kind, predicate):
            while True:
                name, value = events.next_raw()
                if name == "upload" and value["kind"] == kind and predicate(value):
                    return value

        self.assertEqual(pushed("photo", lambda v: v["name"] == "DSC_0002.JPG"
                                and v["state"] == "copied")["day"], day)
        # The uploader's lines are in the server's log, with its prefix.
        sent_line = f"korvane-server: {day}/DSC_0001.JPG sent to Backup as DSC_0001.JPG"
        self.assertTrue(wait_until(lambda: any(line.startswith(sent_line)
                                               for line in list(server.stderr))),
                        "".join(server.stderr))
        # Cam A's card held 3 photos before it was plugged in, which the studio never took: its
        # session's photos are safe, the card is not. Cam B's card held only what it sent.
        camera = pushed("camera", lambda v: v["camera"] == "Cam A" and v["copied"] == 2)
        self.assertEqual((camera["sent"], camera["safe"], camera["card_only"]), (2, False, 3))
        self.assertNotIn("Safe to clear", camera["text"])
        for words in ("2 photos of this session have a verified second copy",
                      "3 photos that are not in the studio", "Import photos…"):
            self.assertIn(words, camera["text"])
        camera = pushed("camera", lambda v: v["camera"] == "Cam B" and v["copied"] == 1)
        self.assertEqual((camera["sent"], camera["safe"], camera["card_only"]), (1, True, 0))
        self.assertIn("Safe to clear the card", camera["text"])
        with open(go + "-again", "w"):
            pass
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(drive, day,
                                                                       "B_0002.JPG"))))
        camera = pushed("camera", lambda v: v["camera"] == "Cam B" and v["card_only"] == 0
                        and v["safe"] and v["copied"] == v["sent"] and v["sent"] >= 1)
        self.assertIn("Safe to clear the card", camera["text"])
        status, snapshot = self.get(server, "/api/uploads")
        cam_b = next(c for c in snapshot["cameras"] if c["camera"] == "Cam B")
        self.assertEqual((cam_b["card_only"], cam_b["safe"]), (0, True))
        # An import has no card to clear.
        self.assertEqual(server.import_photo("imported.JPG", b"\xff\xd8" + os.urandom(3000))[0], 201)
        imports = pushed("camera", lambda v: v["source"] == "import" and v["copied"] == 1)
        self.assertFalse(imports["safe"])
        self.assertNotIn("card", imports["text"])
        self.assertIn("imported photo has a verified second copy", imports["text"])
        status, snapshot = self.get(server, "/api/uploads")
        self.assertEqual(status, 200)
        self.assertEqual(snapshot["photos"][f"{day}/DSC_0001.JPG"]["state"], "copied")
        self.assertEqual(snapshot["destinations"][0]["done"], 5)  # Cam A, Cam B twice, the import
        for body, status in [({"action": "pause"}, 200), ({"action": "explode"}, 400),
                             ({"action": "send_day", "day": "yesterday"}, 400),
                             ({"action": "send_day", "day": day}, 200),
                             ({"changes": {"kinds": ["tiff"]}}, 400),
                             ({"changes": {"bwlimit_kbps": 500}}, 200)]:
            with self.subTest(body=body):
                got, answer = self.post(server, f"/api/uploads/destinations/{dest_id}", body)
                self.assertEqual(got, status, answer)
        self.assertEqual(self.get(server, "/api/uploads")[1]["destinations"][0]["paused"], True)
        self.assertEqual(self.post(server, "/api/uploads/destinations/99",
                                   {"action": "pause"})[0], 404)
        got, _ = self.post(server, f"/api/uploads/destinations/{dest_id}", {"action": "remove"})
        self.assertEqual(got, 200)
        self.assertEqual(self.get(server, "/api/uploads")[1]["destinations"], [])


# A studio in a child process, to be killed: lands the photos named on its command line into the
# queue its destinations are already in, then sends until it is killed.
CHILD_STUDIO = """
import sys, time
sys.path.insert(0, sys.argv[1])
from studio.upload.uploader import Uploader
inbox, data, day, names = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
uploader = Uploader(inbox, data, lambda change: None, max_backoff_seconds=2.0)
for name in names:
    uploader.photo_landed(day, name, "usb", "Cam A")
print("landed", flush=True)
time.sleep(3600)
"""


def main():
    if (not IN_NAMESPACE and os.geteuid() == 0 and shutil.which("unshare")
            and subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0):
        env = dict(os.environ, KORVANE_UPLOADER_IN_NAMESPACE="1")
        result = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                                 os.path.abspath(__file__)] + sys.argv[1:], env=env)
        sys.exit(result.returncode)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
