"""The server's ways in against the shared table of photo types, tests/fixtures/photo_types.json,
which agent/tests/photo_types_test.cpp checks against camera-agent's own list.

Run from this folder: python3 -m unittest -v test_photo_types
"""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "server"))

from studio import http, inbox, photo_types  # noqa: E402
from studio.upload.uploader import photo_kind  # noqa: E402

with open(os.path.join(SOURCE_DIR, "tests", "fixtures", "photo_types.json")) as _file:
    CASES = json.load(_file)["cases"]


def names(extension):
    """A camera's file name with the extension as written, in upper case and in lower case."""
    if not extension:
        return ["IMG_0001", "IMG_0001."]
    return [f"IMG_0001.{extension}", f"IMG_0001.{extension.upper()}"]


class SharedTable(unittest.TestCase):
    def test_each_way_in_does_what_the_table_says(self):
        for case in CASES:
            for name in names(case["extension"]):
                with self.subTest(name=name):
                    for include_raw in (False, True):
                        wanted = case["ftp"] == "always" or (case["ftp"] == "with_raw" and
                                                             include_raw)
                        self.assertEqual(photo_types.is_photo(name, include_raw), wanted,
                                         f"FTP, include_raw={include_raw}")
                    _, problem = http.import_problem(name, "1000", 1 << 30)
                    self.assertEqual(problem is None, case["import"], f"import: {problem}")
                    self.assertEqual(photo_types.preview_of(name), case["preview"], "preview")
                    self.assertEqual(photo_kind(name), case["routing"], "routing")
                    gallery = ("image" if case["preview"] == "browser" else
                               "raw" if case["import"] and case["routing"] == "raw" else
                               "other" if case["import"] else "file")
                    self.assertEqual(inbox.kind_of(name), gallery, "gallery tile")

    def test_every_photo_type_has_its_case(self):
        photos = {case["extension"] for case in CASES if case["import"]}
        self.assertEqual(photos, set(photo_types.TYPES))

    def test_what_usb_cameras_bring_the_server_takes_as_the_same_kind(self):
        # The agent downloads RAW files only when they are asked for; the server must agree on
        # which files those are, or the RAW switch would hold back photos or let RAW through.
        for case in CASES:
            with self.subTest(extension=case["extension"]):
                if case["usb"] == "never":
                    continue
                found = photo_types.photo_type(f"IMG_0001.{case['extension']}")
                self.assertIsNotNone(found)
                self.assertEqual(found.kind == photo_types.RAW, case["usb"] == "with_raw")


class Names(unittest.TestCase):
    def test_the_extension_is_what_follows_the_last_dot_of_a_name_with_a_stem(self):
        cases = [("IMG_0001.JPG", "jpg"), ("a.jpg.NEF", "nef"), ("IMG_0001", ""),
                 (".jpg", ""), ("IMG_0001.", ""), ("a.jpg ", "jpg "), ("é.Tif", "tif")]
        for name, extension in cases:
            with self.subTest(name=name):
                self.assertEqual(photo_types.extension_of(name), extension)

    def test_only_types_the_browser_draws_are_served_as_images(self):
        cases = [("a.JPE", "image/jpeg"), ("a.webp", "image/webp"), ("a.tif", None),
                 ("a.heic", None), ("a.nef", None), ("a.exe", None)]
        for name, mime_type in cases:
            with self.subTest(name=name):
                self.assertEqual(photo_types.browser_mime_type(name), mime_type)

    def test_the_refusal_names_what_is_taken(self):
        self.assertEqual(photo_types.described(True),
                         "JPEG, HEIF, AVIF, TIFF, PNG, WebP, GIF, BMP and RAW")
        self.assertEqual(photo_types.described(False),
                         "JPEG, HEIF, AVIF, TIFF, PNG, WebP, GIF and BMP")


if __name__ == "__main__":
    unittest.main()
