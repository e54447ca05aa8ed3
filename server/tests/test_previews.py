"""Tests of studio.previews on real files made by bench/photo_fixtures.py.

Run from this folder with Debian's Python, which has Pillow and gexiv2:
    /usr/bin/python3 -m unittest -v test_previews
"""

import datetime
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "server"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "bench"))

from studio import photo_types  # noqa: E402
from studio import previews as previews_module  # noqa: E402
from studio.previews import Previews  # noqa: E402

try:
    from PIL import Image

    import photo_fixtures as fixtures
except ImportError:
    Image = None
    fixtures = None

HAVE_GEXIV2 = previews_module.GExiv2 is not None
NEEDS_PILLOW = unittest.skipIf(Image is None, "Pillow (python3-pil) is not importable")
NEEDS_BOTH = unittest.skipIf(Image is None or not HAVE_GEXIV2,
                             "Pillow and gexiv2 (python3-pil, gir1.2-gexiv2-0.10) are needed")
DEADLINE_SECONDS = 10

RED = (200, 40, 40)
BLUE = (40, 40, 200)


_big_jpeg = []


def write_big_jpeg(path):
    """A 24-megapixel JPEG; encoded once per run, as that takes a second or two."""
    if not _big_jpeg:
        _big_jpeg.append(fixtures.jpeg_bytes(fixtures.BIG_SIZE))
    with open(path, "wb") as file:
        file.write(_big_jpeg[0])
    return path


def near(colour, expected, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


class Workspace(unittest.TestCase):
    """A day folder of photos and a cache folder apart from it, both removed after the test."""

    def setUp(self):
        self._folders = tempfile.TemporaryDirectory()
        self.addCleanup(self._folders.cleanup)
        self.day = os.path.join(self._folders.name, "2026-12-17")
        self.cache = os.path.join(self._folders.name, "cache")
        os.mkdir(self.day)
        self.previews = Previews(self.cache)

    def path(self, name):
        return os.path.join(self.day, name)

    def assert_no_leftovers(self):
        for folder, _, names in os.walk(self.cache):
            for name in names:
                self.assertFalse(name.endswith(".part"), os.path.join(folder, name))

    def call_with_deadline(self, function, *arguments):
        result = []
        worker = threading.Thread(target=lambda: result.append(function(*arguments)),
                                  daemon=True)
        worker.start()
        worker.join(DEADLINE_SECONDS)
        self.assertFalse(worker.is_alive(), f"{function.__name__} hung on {arguments}")
        self.assertEqual(len(result), 1, "the call raised")
        return result[0]


def fifo(path):
    os.mkfifo(path)


def symlink_to_photo(path):
    target = path + ".target.JPG"
    fixtures.write_jpeg(target, (640, 480))
    os.symlink(target, path)


def cmyk_jpeg(path):
    fixtures.picture((800, 600)).convert("CMYK").save(path, "JPEG", quality=90)


def deep_png(path):
    """16-bit greyscale: a quarter of full scale on the left third, full scale on the rest."""
    image = Image.new("I", (800, 600), 65535)
    image.paste(16384, (0, 0, 266, 600))
    image.convert("I;16").save(path, "PNG")


def text_file(path):
    with open(path, "w") as file:
        file.write("not a photo\n" * 100)


def raw_cut_short(path):
    fixtures.write_raw(path)
    os.truncate(path, 100)


def heif_exiv2_cannot_read(path):
    # The start of a HEIF file: a brand box and an empty meta box.
    with open(path, "wb") as file:
        file.write(b"\x00\x00\x00\x18ftypheic\x00\x00\x00\x00mif1heic"
                   b"\x00\x00\x00\x0cmeta\x00\x00\x00\x00")


class Thumbnails(Workspace):
    @NEEDS_BOTH
    def test_drawable_photos_give_a_small_upright_jpeg(self):
        # name, writer, expected size, where the accent colour must be ("left" or "top"), colour
        cases = [
            ("IMG_0001.JPG", lambda p: fixtures.write_jpeg(p, (1200, 800)), (512, 341), "left",
             RED),
            ("IMG_0002.JPG", write_big_jpeg, (512, 341), "left", RED),
            ("small.jpg", lambda p: fixtures.write_jpeg(p, (300, 200)), (300, 200), "left", RED),
            # Orientation 6: the stored left edge is the top as shown; 8: the bottom.
            ("IMG_0003.JPG", lambda p: fixtures.write_jpeg(p, (1200, 800), orientation=6),
             (341, 512), "top", RED),
            ("IMG_0004.JPG", lambda p: fixtures.write_jpeg(p, (1200, 800), orientation=8),
             (341, 512), "bottom", RED),
            ("IMG_0005.JPG", lambda p: fixtures.write_jpeg(p, (1200, 800), orientation=3),
             (512, 341), "right", RED),
            ("scan.png", lambda p: fixtures.write_png(p, (640, 480)), (512, 384), "left", RED),
            ("print.jpg", cmyk_jpeg, (512, 384), "left", RED),
            ("deep.png", deep_png, (512, 384), "left", (64, 64, 64)),
            ("scan.TIF", lambda p: fixtures.picture((1200, 800)).save(p, "TIFF"), (512, 341),
             "left", RED),
            ("IMG_0010.webp", lambda p: fixtures.picture((1200, 800)).save(p, "WEBP"),
             (512, 341), "left", RED),
            ("still.gif", lambda p: fixtures.picture((640, 480)).save(p, "GIF"), (512, 384),
             "left", RED),
            ("scan.bmp", lambda p: fixtures.picture((640, 480)).save(p, "BMP"), (512, 384),
             "left", RED),
            ("logo.png", lambda p: fixtures.write_png(p, (640, 480), alpha=True), (512, 384),
             None, None),
            ("DSC_0006.NEF", lambda p: fixtures.write_raw(p), (512, 341), "left", BLUE),
            ("DSC_0007.NEF", lambda p: fixtures.write_raw(p, orientation=6), (341, 512), "top",
             BLUE),
            ("IMG_0008.DNG", lambda p: fixtures.write_raw(p, preview=(640, 480)), (512, 384),
             "left", BLUE),
            # A RAW's preview smaller than a thumbnail is still all it has: shown as it is.
            ("IMG_0009.ARW", lambda p: fixtures.write_raw(p, preview=(160, 120)), (160, 120),
             "left", BLUE),
            (os.fsdecode(b"IMG_\xff\xfe.JPG"), lambda p: fixtures.write_jpeg(p, (640, 480)),
             (512, 384), "left", RED),
            ("A" * 251 + ".JPG", lambda p: fixtures.write_jpeg(p, (640, 480)), (512, 384),
             "left", RED),
        ]
        for name, write, size, accent_at, accent in cases:
            with self.subTest(name=name[:40]):
                photo = self.path(name)
                write(photo)
                thumbnail = self.previews.thumbnail(photo)
                self.assertIsNotNone(thumbnail)
                self.assertTrue(thumbnail.startswith(self.cache + os.sep))
                with Image.open(thumbnail) as image:
                    self.assertEqual(image.format, "JPEG")
                    self.assertEqual(image.size, size)
                    image = image.convert("RGB")
                    width, height = image.size
                    if accent_at is not None:
                        inside = {"left": (4, height // 2), "top": (width // 2, 4),
                                  "bottom": (width // 2, height - 5),
                                  "right": (width - 5, height // 2)}[accent_at]
                        opposite = (width - 1 - inside[0], height - 1 - inside[1])
                        self.assertTrue(near(image.getpixel(inside), accent),
                                        image.getpixel(inside))
                        self.assertFalse(near(image.getpixel(opposite), accent),
                                         image.getpixel(opposite))
        self.assert_no_leftovers()

    @NEEDS_PILLOW
    def test_files_with_nothing_to_draw_give_none_and_never_raise_or_hang(self):
        cases = [
            ("empty.JPG", lambda p: fixtures.write_damaged(p, "empty")),
            ("cut.JPG", lambda p: fixtures.write_damaged(p, "truncated_jpeg")),
            ("bomb.JPG", lambda p: fixtures.write_damaged(p, "jpeg_bomb")),
            ("bomb.png", lambda p: fixtures.write_damaged(p, "png_bomb")),
            ("notes.JPG", text_file),
            # Types that are not photos, or whose picture nothing here can make, are named
            # tiles whatever they hold.
            ("IMG_0001.exe", lambda p: fixtures.write_jpeg(p, (640, 480))),
            ("pipe.JPG", fifo),
            ("link.JPG", symlink_to_photo),
            ("folder.JPG", os.mkdir),
            ("missing.JPG", lambda p: None),
            ("IMG_0001.HEIC", heif_exiv2_cannot_read),
        ]
        if HAVE_GEXIV2:
            cases.append(("DSC_0001.NEF", lambda p: fixtures.write_raw(p, preview=None)))
            # A RAW whose sensor data is cut off before its directories: nothing for exiv2.
            cases.append(("DSC_0002.NEF", raw_cut_short))
            cases.append(("SDIM0001.X3F", lambda p: fixtures.write_raw(p)))
        for name, write in cases:
            with self.subTest(name=name):
                photo = self.path(name)
                write(photo)
                self.assertIsNone(self.call_with_deadline(self.previews.thumbnail, photo))
                self.assertIsNone(self.call_with_deadline(self.previews.large_view, photo))
                # Asked again, the answer is the same (and comes from memory).
                self.assertIsNone(self.call_with_deadline(self.previews.thumbnail, photo))
        self.assert_no_leftovers()

    @NEEDS_PILLOW
    def test_pillows_pixel_limit_holds_for_what_is_decoded_whole(self):
        # Between Pillow's limit and twice it (where Pillow refuses to open anything), a JPEG is
        # still shown, decoded at 1/8 of its size (a 102-megapixel camera's photo is such a
        # JPEG); a PNG, decoded whole, is refused. The limit is lowered to test it on small files.
        jpeg = fixtures.write_jpeg(self.path("IMG_0001.JPG"), (1200, 800))
        png = fixtures.write_png(self.path("scan.png"), (1200, 800))
        with mock.patch.object(Image, "MAX_IMAGE_PIXELS", 1200 * 800 * 2 // 3), \
                warnings.catch_warnings():
            warnings.simplefilter("ignore", Image.DecompressionBombWarning)
            self.assertIsNotNone(self.previews.thumbnail(jpeg))
            self.assertIsNone(self.previews.thumbnail(png))
        self.assertIsNotNone(Previews(self.cache).thumbnail(png))


    @NEEDS_PILLOW
    def test_a_24_megapixel_jpeg_is_decoded_at_one_eighth(self):
        photo = write_big_jpeg(self.path("IMG_0001.JPG"))
        decoded = []

        def decode(*arguments, **options):
            image = real_decode(*arguments, **options)
            decoded.append(image.size)
            return image

        real_decode = previews_module._decode
        with mock.patch.object(previews_module, "_decode", side_effect=decode):
            self.assertIsNotNone(self.previews.thumbnail(photo))
        self.assertEqual(decoded, [(750, 500)])


class ShootFixture(unittest.TestCase):
    @NEEDS_BOTH
    def test_a_days_shoot_holds_each_kind_with_its_own_capture_time(self):
        first = datetime.datetime(2026, 12, 17, 9, 0, 0)
        with tempfile.TemporaryDirectory() as folder:
            paths = fixtures.make_photos(folder, 12, big_every=6, raw_every=4, first_taken=first,
                                         big_size=(1800, 1200), small_size=(300, 200))
            previews = Previews(os.path.join(folder, ".cache"))
            names = [os.path.basename(path) for path in paths]
            self.assertEqual(names[3], "IMG_00004.NEF")
            self.assertEqual(names[5], "IMG_00006.JPG")
            self.assertEqual(len({os.path.getsize(path) for path in paths}), 3)
            for index, path in enumerate(paths):
                with self.subTest(path=names[index]):
                    taken = (first + datetime.timedelta(seconds=index)).timestamp()
                    self.assertEqual(previews.capture_time(path), taken)
                    self.assertEqual(os.stat(path).st_mtime, taken)
                    big_or_raw = (index + 1) % 6 == 0 or (index + 1) % 4 == 0
                    with Image.open(previews.thumbnail(path)) as image:
                        self.assertEqual(image.size, (512, 341) if big_or_raw else (300, 200))


class Caching(Workspace):
    @NEEDS_PILLOW
    def test_an_unchanged_photo_is_made_once_and_a_changed_one_anew(self):
        photo = self.path("IMG_0001.JPG")
        red = fixtures.jpeg_bytes((800, 600), accent=RED)
        blue = fixtures.jpeg_bytes((800, 600), accent=BLUE)
        # Equal sizes (a decoder ignores what follows the end of the image), so that only the
        # content and the modification time tell the two apart.
        length = max(len(red), len(blue))
        red, blue = red.ljust(length, b"\0"), blue.ljust(length, b"\0")
        with open(photo, "wb") as file:
            file.write(red)
        with mock.patch.object(self.previews, "_make_thumbnail",
                               wraps=self.previews._make_thumbnail) as make:
            first = self.previews.thumbnail(photo)
            self.assertEqual(self.previews.thumbnail(photo), first)
            self.assertEqual(Previews(self.cache).thumbnail(photo), first)  # survives a restart
            self.assertEqual(make.call_count, 1)

            before = os.stat(photo)
            with open(photo, "r+b") as file:
                file.write(blue)
            # Same size and inode, another modification time: still a new thumbnail.
            os.utime(photo, ns=(before.st_atime_ns, before.st_mtime_ns + 1_000_000))
            second = self.previews.thumbnail(photo)
            self.assertNotEqual(second, first)
            self.assertEqual(make.call_count, 2)
        with Image.open(second) as image:
            self.assertTrue(near(image.convert("RGB").getpixel((4, 100)), BLUE))

    @NEEDS_PILLOW
    def test_an_empty_cached_file_is_made_again(self):
        photo = fixtures.write_jpeg(self.path("IMG_0001.JPG"), (800, 600))
        thumbnail = self.previews.thumbnail(photo)
        open(thumbnail, "w").close()  # what a crash before the data reached the disk leaves
        self.assertEqual(Previews(self.cache).thumbnail(photo), thumbnail)
        self.assertGreater(os.path.getsize(thumbnail), 0)

    @NEEDS_PILLOW
    def test_many_threads_asking_for_one_photo_make_it_once(self):
        photo = write_big_jpeg(self.path("IMG_0001.JPG"))
        others = [fixtures.write_jpeg(self.path(f"IMG_01{i:02d}.JPG"), (640, 480))
                  for i in range(4)]
        real_make = self.previews._make_thumbnail
        made = []

        def slow_make(photo_file, destination):
            made.append(photo_file.name)
            time.sleep(0.2)  # keep the first maker busy while the others arrive
            return real_make(photo_file, destination)

        threads = 12
        start = threading.Barrier(threads + len(others))
        results = {}

        def ask(path, slot):
            start.wait()
            results[slot] = self.previews.thumbnail(path)

        workers = [threading.Thread(target=ask, args=(photo, i)) for i in range(threads)]
        workers += [threading.Thread(target=ask, args=(path, f"other{i}"))
                    for i, path in enumerate(others)]
        with mock.patch.object(self.previews, "_make_thumbnail", side_effect=slow_make):
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join(DEADLINE_SECONDS)
                self.assertFalse(worker.is_alive())
        self.assertEqual(made.count(photo), 1, made)
        self.assertEqual(sorted(made), sorted([photo] + others))
        same = {results[i] for i in range(threads)}
        self.assertEqual(len(same), 1)
        self.assertIsNotNone(same.pop())
        self.assertEqual(len({results[f"other{i}"] for i in range(len(others))}), len(others))
        self.assert_no_leftovers()

    @NEEDS_PILLOW
    def test_a_cache_that_cannot_be_written_gives_none_and_tries_again_later(self):
        photo = fixtures.write_jpeg(self.path("IMG_0001.JPG"), (800, 600))
        open(self.cache, "w").close()  # a file where the cache folder should be
        self.assertIsNone(self.previews.thumbnail(photo))
        os.unlink(self.cache)
        self.assertIsNotNone(self.previews.thumbnail(photo))


class LargeViews(Workspace):
    @NEEDS_BOTH
    def test_raw_files_give_their_largest_preview_as_a_jpeg_the_browser_turns(self):
        # name, writer, expected size of the view (None: no view), EXIF orientation it carries
        cases = [
            ("DSC_0001.NEF", lambda p: fixtures.write_raw(p), (1620, 1080), None),
            ("DSC_0002.NEF", lambda p: fixtures.write_raw(p, orientation=6), (1620, 1080), 6),
            ("IMG_0003.DNG", lambda p: fixtures.write_raw(p, preview=(160, 120)), (160, 120),
             None),
            ("DSC_0004.NEF", lambda p: fixtures.write_raw(p, preview=None), None, None),
            # The browser draws these itself from the original.
            ("IMG_0005.JPG", lambda p: fixtures.write_jpeg(p, (1200, 800)), None, None),
            ("scan.png", lambda p: fixtures.write_png(p), None, None),
            ("IMG_0006.webp", lambda p: fixtures.picture((640, 480)).save(p, "WEBP"), None,
             None),
            # A TIFF is decoded whole, turned upright.
            ("scan.tif", lambda p: fixtures.picture((1200, 800), accent=BLUE).save(p, "TIFF"),
             (1200, 800), None),
        ]
        for name, write, size, orientation in cases:
            with self.subTest(name=name):
                photo = self.path(name)
                write(photo)
                view = self.previews.large_view(photo)
                if size is None:
                    self.assertIsNone(view)
                    continue
                with Image.open(view) as image:
                    self.assertEqual(image.format, "JPEG")
                    self.assertEqual(image.size, size)
                    self.assertEqual(image.getexif().get(0x0112), orientation)
                    self.assertTrue(near(image.convert("RGB").getpixel((2, size[1] // 2)),
                                         BLUE))
                self.assertNotEqual(view, self.previews.thumbnail(photo))
        self.assert_no_leftovers()

    @NEEDS_BOTH
    def test_every_raw_format_shows_the_preview_it_holds(self):
        # Each format in the container its makers use, where exiv2 tells them apart by content
        # (ORF, RW2, RAF, CRW, CR3, MRW); the TIFF-based rest as write_raw writes them. X3F,
        # which exiv2 does not read, is a named tile.
        containers = {"orf": "orf", "rw2": "rw2", "rwl": "rw2", "raf": "raf", "crw": "crw",
                      "cr3": "cr3", "mrw": "mrw"}
        raw_types = [t for t in photo_types.TYPES.values() if t.kind == photo_types.RAW]
        self.assertGreaterEqual(len(raw_types), 20)
        for raw_type in raw_types:
            extension = raw_type.extension
            with self.subTest(extension=extension):
                photo = self.path(f"IMG_0001.{extension.upper()}")
                if extension in containers:
                    fixtures.write_raw_as(photo, containers[extension])
                else:
                    fixtures.write_raw(photo)
                thumbnail = self.previews.thumbnail(photo)
                view = self.previews.large_view(photo)
                if raw_type.preview == photo_types.NONE:
                    self.assertEqual((thumbnail, view), (None, None))
                    continue
                self.assertEqual(raw_type.preview, photo_types.EXIV2)
                for made, size in ((thumbnail, (512, 341)), (view, (1620, 1080))):
                    self.assertIsNotNone(made)
                    with Image.open(made) as image:
                        self.assertEqual(image.size, size)
                        self.assertTrue(near(image.convert("RGB").getpixel((2, size[1] // 2)),
                                             BLUE))
        self.assert_no_leftovers()

    @NEEDS_BOTH
    def test_heif_and_avif_show_the_thumbnail_their_exif_holds(self):
        for name, codec in (("IMG_0001.HEIC", "hevc"), ("IMG_0002.avif", "av1")):
            with self.subTest(name=name):
                photo = self.path(name)
                try:
                    fixtures.write_heif(photo, codec)
                except RuntimeError as error:
                    self.skipTest(f"no HEIF file can be made here: {error}")
                metadata = previews_module.GExiv2.Metadata()
                try:
                    metadata.open_path(photo)
                except previews_module.GLib.Error as error:
                    self.skipTest(f"this exiv2 reads no HEIF (built without BMFF): "
                                  f"{error.message}")
                for made in (self.previews.thumbnail(photo), self.previews.large_view(photo)):
                    self.assertIsNotNone(made)
                    with Image.open(made) as image:
                        self.assertEqual(image.size, (320, 240))


class CaptureTimes(Workspace):
    def test_exif_dates_become_epoch_seconds(self):
        taken = datetime.datetime(2026, 12, 17, 10, 11, 12)
        zone = datetime.timezone(datetime.timedelta(hours=2))
        cases = [
            ("local time", {"taken": taken}, taken.timestamp()),
            ("with offset", {"taken": taken, "offset": "+02:00"},
             taken.replace(tzinfo=zone).timestamp()),
            ("no date", {}, None),
        ]
        if Image is None:
            self.skipTest("Pillow is needed to write the photos")
        for label, options, expected in cases:
            with self.subTest(label):
                photo = fixtures.write_jpeg(self.path(f"{label}.JPG"), (64, 48), **options)
                self.assertEqual(self.previews.capture_time(photo), expected)
        if HAVE_GEXIV2:
            raw = fixtures.write_raw(self.path("DSC_0001.NEF"), taken=taken)
            self.assertEqual(self.previews.capture_time(raw), taken.timestamp())
        for hostile in ("empty", "truncated_jpeg"):
            photo = fixtures.write_damaged(self.path(hostile), hostile)
            self.assertIsNone(self.previews.capture_time(photo))
        os.mkfifo(self.path("pipe.JPG"))
        self.assertIsNone(self.call_with_deadline(self.previews.capture_time,
                                                  self.path("pipe.JPG")))

    def test_blank_and_damaged_exif_dates_are_no_date(self):
        parse = previews_module._parse_exif_time
        cases = [
            (("2026:12:17 10:11:12", None, "25"),
             datetime.datetime(2026, 12, 17, 10, 11, 12, 250000).timestamp()),
            (("2026:12:17 10:11:12", "-05:30", None),
             datetime.datetime(2026, 12, 17, 15, 41, 12,
                               tzinfo=datetime.timezone.utc).timestamp()),
            # An offset that is no offset is ignored: local time, as without one.
            (("2026:12:17 10:11:12", "+99:00", None),
             datetime.datetime(2026, 12, 17, 10, 11, 12).timestamp()),
            (("0000:00:00 00:00:00", None, None), None),
            (("    :  :     :  :  ", None, None), None),
            (("2026:13:40 10:11:12", None, None), None),
            (("", None, None), None),
            ((None, "+01:00", None), None),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(parse(*arguments), expected)


class MissingLibraries(unittest.TestCase):
    """The module imported by a Python that lacks Pillow, gexiv2 or both."""

    SCRIPT = r"""
import importlib.abc, json, sys
blocked = set(sys.argv[1].split(",")) - {""}

class Blocker(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in blocked:
            raise ImportError(f"{name} blocked for the test")
        return None

sys.meta_path.insert(0, Blocker())
sys.path[:0] = sys.argv[2:4]
from studio.previews import Previews
previews = Previews(sys.argv[4])
report = {"libraries": Previews.libraries()}
for name in sys.argv[5:]:
    report[name] = [previews.thumbnail(name), previews.large_view(name),
                    previews.capture_time(name)]
sys.path[:] = [p for p in sys.path if p != "/usr/lib/python3/dist-packages"]
report["own_python"] = Previews.libraries()
print(json.dumps(report))
"""

    @NEEDS_BOTH
    def test_the_module_works_as_far_as_it_can_and_says_what_is_missing(self):
        with tempfile.TemporaryDirectory() as folder:
            taken = datetime.datetime(2026, 12, 17, 10, 11, 12)
            jpeg = fixtures.write_jpeg(os.path.join(folder, "IMG_0001.JPG"), (640, 480),
                                       taken=taken)
            raw = fixtures.write_raw(os.path.join(folder, "DSC_0002.NEF"), orientation=6,
                                     taken=taken)
            apt = "sudo apt install "
            # blocked modules, libraries reported with their install command,
            # which of (thumbnail, large view, capture time) each photo has
            cases = [
                ("", [], {jpeg: [True, False, True], raw: [True, True, True]}),
                ("PIL", [("Pillow", apt + "python3-pil")],
                 {jpeg: [False, False, True], raw: [False, True, True]}),
                ("gi", [("GExiv2", apt + "python3-gi gir1.2-gexiv2-0.10")],
                 {jpeg: [True, False, True], raw: [False, False, False]}),
                ("PIL,gi", [("Pillow", apt + "python3-pil"),
                            ("GExiv2", apt + "python3-gi gir1.2-gexiv2-0.10")],
                 {jpeg: [False, False, False], raw: [False, False, False]}),
            ]
            for blocked, libraries, results in cases:
                with self.subTest(blocked=blocked):
                    cache = os.path.join(folder, f"cache-{blocked}")
                    run = subprocess.run(
                        [sys.executable, "-c", self.SCRIPT, blocked,
                         os.path.join(SOURCE_DIR, "server"), os.path.join(SOURCE_DIR, "bench"),
                         cache, jpeg, raw],
                        capture_output=True, text=True, timeout=60)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    report = json.loads(run.stdout)
                    self.assertEqual(
                        [(entry["library"], entry["install"]) for entry in report["libraries"]],
                        libraries)
                    for entry in report["libraries"]:
                        # The binary that runs, whatever name it was started by.
                        self.assertEqual(entry["interpreter"], os.path.realpath(sys.executable))
                        self.assertTrue(entry["debian"])
                    for entry in report["own_python"]:
                        self.assertFalse(entry["debian"])
                    for photo, expected in results.items():
                        self.assertEqual([value is not None for value in report[photo]],
                                         expected, photo)
                        if expected[2]:
                            self.assertEqual(report[photo][2], taken.timestamp())


if __name__ == "__main__":
    unittest.main()
