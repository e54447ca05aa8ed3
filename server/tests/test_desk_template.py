"""Tests of caption templates: the variable syntax, shortcuts, what is refused when a template
is saved (with the field and the name in the message), per-photo overrides and ratings, and
IIM's byte limits."""

import datetime
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from studio.desk import fields as caption_fields  # noqa: E402
from studio.desk.template import (CaptionTemplate, PhotoFacts, TemplateError,  # noqa: E402
                                  check_shortcuts, clean_camera_text)

SHORTCUTS = {"jd": "Jane Doe / Korvane Agency", "nyc": "New York {City}"}
FACTS = PhotoFacts(day="2026-12-17", name="DSC_0042.JPG", source="ftp", camera="Z9 login",
                   landed=datetime.datetime(2026, 12, 17, 15, 0, 5).timestamp(), sequence=42,
                   captured=datetime.datetime(2026, 12, 17, 14, 3, 22),
                   exif_camera="NIKON Z 9", serial="3001234")


def fill(text, facts=FACTS, field="headline"):
    return CaptionTemplate({field: text}, SHORTCUTS).fill(facts).values[field]


class Variables(unittest.TestCase):
    def test_each_variable_and_escape_fills_from_the_photo(self):
        cases = [
            ("{date} {time}", "2026-12-17 14:03:22"),
            ("{year}{month}{day}-{hour}{minute}{second}", "20261217-140322"),
            ("{camera} #{serial}", "NIKON Z 9 #3001234"),
            ("{filename}|{stem}|{ext}", "DSC_0042.JPG|DSC_0042|.JPG"),
            ("{seq} {seq:4} {seq:1}", "42 0042 42"),
            ("via {source}", "via FTP"),
            ("{{date}} }} {{", "{date} } {"),
            ("=jd for =nyc", "Jane Doe / Korvane Agency for New York {City}"),
            ("==jd a=jd a = b E=mc2 =", "=jd a=jd a = b E=mc2 ="),
            ('"$(rm -rf ~)" %s %d \\n', '"$(rm -rf ~)" %s %d \\n'),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(fill(text), expected)

    def test_landing_time_and_the_studio_name_stand_in_for_missing_exif(self):
        bare = PhotoFacts("2026-12-17", "IMG_1.jpg", "usb", "USB Camera",
                          datetime.datetime(2026, 12, 17, 9, 8, 7).timestamp(), 1)
        self.assertEqual(fill("{date} {time} {camera} [{serial}] {source}", bare),
                         "2026-12-17 09:08:07 USB Camera [] USB")

    def test_camera_strings_are_cleaned_of_control_characters(self):
        hostile = PhotoFacts("2026-12-17", "a.jpg", "usb", "", 0, 1,
                             exif_camera="Cam\x00\x00\nX\u202e  Y", serial="\x1b[31m42\x00")
        self.assertEqual(fill("{camera}|{serial}", hostile), "Cam X Y|[31m42")
        self.assertEqual(clean_camera_text(b"bytes"), "")


class Refusals(unittest.TestCase):
    def test_a_template_that_cannot_be_filled_is_refused_naming_field_and_name(self):
        cases = [
            ({"headline": "{date} {bogus}"}, ["Headline", "{bogus}"]),
            ({"city": "{Date}"}, ["City", "{Date}"]),
            ({"description": "{}"}, ["Description", "unknown variable {}"]),
            ({"credit": "{date:4}"}, ["Credit line", "only {seq}"]),
            ({"credit": "{seq:0}"}, ["Credit line", "width"]),
            ({"source": "{date"}, ["Source", "“{”", "{{"]),
            ({"source": "date}"}, ["Source", "“}”", "}}"]),
            ({"creator": "=xx by"}, ["Creator", "unknown shortcut =xx", "==xx"]),
            ({"instructions": "a\x00b"}, ["Instructions", "U+0000", "character 2"]),
            ({"event": "bell\x07"}, ["Event", "U+0007"]),
            ({"city": "rub\x7fout"}, ["City", "U+007F", "character 4"]),
            ({"keywords": "\ud800"}, ["Keywords", "broken character"]),
            ({"nonsense": "x"}, ["no field “nonsense”"]),
            ({"headline": "x" * (256 * 1024 + 1)}, ["Headline", "bytes"]),
        ]
        for field_texts, words in cases:
            with self.subTest(field_texts=str(field_texts)[:60]):
                with self.assertRaises(TemplateError) as caught:
                    CaptionTemplate(field_texts, SHORTCUTS)
                for word in words:
                    self.assertIn(word, str(caught.exception))

    def test_shortcut_tables_are_checked(self):
        self.assertEqual(check_shortcuts({"a_1": "x\ty"}), {"a_1": "x\ty"})
        for table, word in [({"a b": "x"}, "not a code"), ({"": "x"}, "not a code"),
                            ({"ok": "\x00"}, "U+0000"), ({"ok": 3}, "expected text"),
                            (["jd"], "expected a table")]:
            with self.subTest(table=table), self.assertRaises(TemplateError) as caught:
                check_shortcuts(table)
            self.assertIn(word, str(caught.exception))


class Overrides(unittest.TestCase):
    def test_the_photos_own_caption_and_headline_replace_the_templates_as_written(self):
        template = CaptionTemplate({"headline": "{date}", "description": "=jd", "city": "Paris"},
                                   SHORTCUTS)
        caption = template.fill(FACTS, {"caption": "Goal! {seq} =jd", "headline": "",
                                        "rating": 4})
        self.assertEqual(caption.values["description"], "Goal! {seq} =jd")
        self.assertEqual(caption.values["headline"], "2026-12-17")
        self.assertEqual(caption.rating, 4)

    def test_ratings_and_flags(self):
        template = CaptionTemplate({"city": "Paris"})
        cases = [({}, None), ({"rating": 0}, 0), ({"rating": 5, "flag": "pick"}, 5),
                 ({"flag": "pick"}, 0), ({"rating": 3, "flag": "reject"}, -1),
                 ({"flag": "none", "rating": 2}, 2)]
        for overrides, rating in cases:
            with self.subTest(overrides=overrides):
                self.assertEqual(template.fill(FACTS, overrides).rating, rating)
        for bad in (6, -1, "3", True):
            with self.subTest(bad=bad), self.assertRaises(TemplateError):
                template.fill(FACTS, {"rating": bad})
        with self.assertRaises(TemplateError) as caught:
            template.fill(FACTS, {"caption": "a\x00"})
        self.assertIn("Description (this photo's own)", str(caught.exception))


class IimLimits(unittest.TestCase):
    def test_long_values_are_cut_for_iim_at_a_character_boundary_and_kept_whole_in_xmp(self):
        creator = "Jane Doe " + "é" * 20  # 9 + 40 bytes: By-line holds 32
        caption = CaptionTemplate({"creator": creator, "description": "😀" * 600,
                                   "city": "Paris"}).fill(FACTS)
        self.assertEqual(caption.values["creator"], creator)
        self.assertEqual(caption.iim["creator"], "Jane Doe " + "é" * 11)  # 31 bytes
        self.assertEqual(caption.iim["description"], "😀" * 500)  # 2000 bytes
        self.assertEqual(caption.iim["city"], "Paris")
        self.assertEqual(len(caption.cut), 2)
        self.assertIn("Creator: IIM holds 32 bytes", caption.cut[0])
        self.assertIn("Description: IIM holds 2000 bytes", caption.cut[1])
        self.assertNotIn("event", caption.iim)  # no IIM dataset

    def test_values_a_cut_would_change_are_refused(self):
        cases = [({"keywords": "ok, " + "k" * 65}, ["Keywords", "65 bytes", "per keyword"]),
                 ({"country_code": "FR"}, ["Country code", "three capital letters", "“FR”"]),
                 ({"country_code": "{camera}"}, ["Country code", "NIKON Z 9"]),
                 ({"headline": "type=Bag x"}, ["Headline", "type="])]
        for field_texts, words in cases:
            with self.subTest(field_texts=field_texts):
                with self.assertRaises(TemplateError) as caught:
                    CaptionTemplate(field_texts).fill(FACTS)
                for word in words:
                    self.assertIn(word, str(caught.exception))

    def test_keywords_split_on_commas_semicolons_and_lines(self):
        caption = CaptionTemplate({"keywords": "sport; football,  {camera}\nGoal,,sport"}).fill(
            FACTS)
        self.assertEqual(caption.values["keywords"], ("sport", "football", "NIKON Z 9", "Goal"))

    def test_every_field_has_xmp_and_iim_limits_where_iim_has_it(self):
        self.assertEqual(len(caption_fields.FIELDS), 18)
        for field in caption_fields.FIELDS:
            with self.subTest(field=field.key):
                self.assertTrue(field.xmp.startswith("Xmp."))
                self.assertEqual(field.iim is None, field.key in ("event", "rights_usage"))
                if field.iim:
                    self.assertGreater(field.iim_bytes, 0)


if __name__ == "__main__":
    unittest.main()
