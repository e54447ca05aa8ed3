"""Tests of path templates: folders and names filled per photo, reduced as the inbox reduces a
camera's names, never absolute, never "..", never outside the destination."""

import datetime
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from studio.desk.paths import compile_path_template, inside, preview_path  # noqa: E402
from studio.desk.template import PhotoFacts, TemplateError  # noqa: E402

FACTS = PhotoFacts(day="2026-12-17", name="DSC_0042.JPG", source="usb", camera="Z9",
                   landed=0, sequence=42, captured=datetime.datetime(2026, 12, 17, 14, 3, 22),
                   exif_camera="NIKON Z 9", serial="3001234")
CAPTION = {"job_id": "Cup Final", "event": "Lyon v Nice"}


def hostile(camera="", name="DSC_0042.JPG"):
    return PhotoFacts("2026-12-17", name, "ftp", camera, 0, 1)


class PathTemplates(unittest.TestCase):
    def test_templates_fill_to_safe_relative_paths(self):
        cases = [
            ("{date}/{camera}/{filename}", FACTS, "2026-12-17/NIKON Z 9/DSC_0042.JPG"),
            ("{job}_{seq:4}{ext}", FACTS, "Cup Final_0042.JPG"),
            ("{job}_{seq:4}", FACTS, "Cup Final_0042.JPG"),  # the extension is kept
            ("{year}/{month}/{event}/{stem}-{hour}{minute}{ext}", FACTS,
             "2026/12/Lyon v Nice/DSC_0042-1403.JPG"),
            ("{serial}/{{x}}={filename}", FACTS, "3001234/{x}=DSC_0042.JPG"),
            # Outside input in a value never makes a folder, a hidden name or a way up.
            ("{camera}/{filename}", hostile("../../etc"), "_._.._etc/DSC_0042.JPG"),
            ("{camera}/{filename}", hostile("/abs"), "_abs/DSC_0042.JPG"),
            ("{camera}/{filename}", hostile(".."), "_./DSC_0042.JPG"),
            ("{camera}/{filename}", hostile("-rf"), "_rf/DSC_0042.JPG"),
            ("{filename}", hostile(name="..jpg"), "_.jpg"),
            # An empty folder is left out; an empty name is the photo's own.
            ("{serial}/{filename}", hostile(), "DSC_0042.JPG"),
            ("{job}/{serial}", hostile(), "Cup Final/DSC_0042.JPG"),
            ("{job}", FACTS, "Cup Final.JPG"),
        ]
        for text, facts, expected in cases:
            with self.subTest(text=text, camera=facts.camera, name=facts.name):
                self.assertEqual(preview_path(text, facts, CAPTION), expected)

    def test_long_values_fit_a_file_name_and_keep_the_extension(self):
        path = preview_path("{job}-{filename}", FACTS, {"job_id": "é" * 300})
        self.assertEqual(len(path.encode("utf-8")), 254)  # 125 two-byte "é" and ".JPG"
        self.assertEqual(path, "é" * 125 + ".JPG")

    def test_bad_templates_are_refused_when_saved(self):
        cases = [("/{date}/{filename}", "starts with “/”"), ("{date}//{filename}", "folder 2 is “”"),
                 ("../{filename}", "folder 1 is “..”"), ("{date}/./x", "folder 2 is “.”"),
                 ("{date}/", "the file name is “”"),
                 ("", "expected a path"), ("{nope}/{filename}", "unknown variable {nope}"),
                 ("{date", "not part of a variable"), ("a\x00b", "U+0000"),
                 ("/".join(["d"] * 10), "at most 8 folders"), ("x" * 2000, "1024 bytes")]
        for text, words in cases:
            with self.subTest(text=text[:40]), self.assertRaises(TemplateError) as caught:
                compile_path_template(text)
            self.assertIn("Path template", str(caught.exception))
            self.assertIn(words, str(caught.exception))

    def test_a_filled_path_stays_inside_the_destination(self):
        root = tempfile.gettempdir()
        self.assertEqual(inside(root, "a/b.jpg"), os.path.join(root, "a", "b.jpg"))
        for bad in ("../x.jpg", "/etc/passwd", "a/../../x"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                inside(root, bad)


if __name__ == "__main__":
    unittest.main()
