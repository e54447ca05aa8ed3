"""Tests of captioned copies, read back by tools nobody here wrote: exiftool (Debian's
libimage-exiftool-perl) and the exiv2 command line. A JPEG's copy carries every field, variables
filled, in XMP and IIM alike, validates, decodes to the original's pixels and holds its image data
byte for byte; the original is never changed; a RAW file travels with a sidecar; hostile text is
embedded faithfully or refused with a message."""

import concurrent.futures
import datetime
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

from PIL import Image  # noqa: E402

import desk_photos  # noqa: E402
from studio.desk.embed import BuildError, OriginalChanged, Staging  # noqa: E402
from studio.desk.exiv2 import read_facts  # noqa: E402
from studio.desk.template import CaptionTemplate, TemplateError  # noqa: E402
from desk_fixtures import SHORTCUTS, TEMPLATE  # noqa: E402

TOOLS = shutil.which("exiftool") and shutil.which("exiv2")
# What the template gives for the fixture photo (shot 2026-12-17 14:03:22 on a "Korvane K1",
# body KV0012345, the 7th photo of the day, over FTP).
FILLED = {
    "creator": "Jane Doe", "creator_job_title": "Staff photographer", "credit": "Korvane Agency",
    "copyright": "© 2026 Jane Doe", "source": "FTP Korvane K1", "headline": "Final on 2026-12-17",
    "description_writer": "JD",
    "description": "Shot at 14:03:22 on Korvane K1 #KV0012345, frame 0007 (DSC_0007.JPG)",
    "keywords": ["sport", "Korvane K1", "final"], "sublocation": "Stade Nord", "city": "Lyon",
    "state": "Rhône", "country": "France", "country_code": "FRA", "event": "Cup final",
    "job_id": "JOB-2026-12-17", "instructions": "Embargo 18:00",
    "rights_usage": "Editorial use only",
}
# Each field as exiftool names it in XMP and in IIM (None: IIM has no such dataset), and as exiv2
# names it.
TAGS = {
    "creator": ("XMP-dc:Creator", "IPTC:By-line", "Xmp.dc.creator", "Iptc.Application2.Byline"),
    "creator_job_title": ("XMP-photoshop:AuthorsPosition", "IPTC:By-lineTitle",
                          "Xmp.photoshop.AuthorsPosition", "Iptc.Application2.BylineTitle"),
    "credit": ("XMP-photoshop:Credit", "IPTC:Credit", "Xmp.photoshop.Credit",
               "Iptc.Application2.Credit"),
    "copyright": ("XMP-dc:Rights", "IPTC:CopyrightNotice", "Xmp.dc.rights",
                  "Iptc.Application2.Copyright"),
    "source": ("XMP-photoshop:Source", "IPTC:Source", "Xmp.photoshop.Source",
               "Iptc.Application2.Source"),
    "headline": ("XMP-photoshop:Headline", "IPTC:Headline", "Xmp.photoshop.Headline",
                 "Iptc.Application2.Headline"),
    "description": ("XMP-dc:Description", "IPTC:Caption-Abstract", "Xmp.dc.description",
                    "Iptc.Application2.Caption"),
    "description_writer": ("XMP-photoshop:CaptionWriter", "IPTC:Writer-Editor",
                           "Xmp.photoshop.CaptionWriter", "Iptc.Application2.Writer"),
    "keywords": ("XMP-dc:Subject", "IPTC:Keywords", "Xmp.dc.subject",
                 "Iptc.Application2.Keywords"),
    "sublocation": ("XMP-iptcCore:Location", "IPTC:Sub-location", "Xmp.iptc.Location",
                    "Iptc.Application2.SubLocation"),
    "city": ("XMP-photoshop:City", "IPTC:City", "Xmp.photoshop.City", "Iptc.Application2.City"),
    "state": ("XMP-photoshop:State", "IPTC:Province-State", "Xmp.photoshop.State",
              "Iptc.Application2.ProvinceState"),
    "country": ("XMP-photoshop:Country", "IPTC:Country-PrimaryLocationName",
                "Xmp.photoshop.Country", "Iptc.Application2.CountryName"),
    "country_code": ("XMP-iptcCore:CountryCode", "IPTC:Country-PrimaryLocationCode",
                     "Xmp.iptc.CountryCode", "Iptc.Application2.CountryCode"),
    "event": ("XMP-iptcExt:Event", None, "Xmp.iptcExt.Event", None),
    "job_id": ("XMP-photoshop:TransmissionReference", "IPTC:OriginalTransmissionReference",
               "Xmp.photoshop.TransmissionReference", "Iptc.Application2.TransmissionReference"),
    "instructions": ("XMP-photoshop:Instructions", "IPTC:SpecialInstructions",
                     "Xmp.photoshop.Instructions", "Iptc.Application2.SpecialInstructions"),
    "rights_usage": ("XMP-xmpRights:UsageTerms", None, "Xmp.xmpRights.UsageTerms", None),
}


def sha256_of(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def exiftool(path):
    # -n: values as written (no numbers turned into words); -struct off: flat tags.
    output = subprocess.run(["exiftool", "-j", "-G1", "-a", "-n", path], check=True,
                            capture_output=True, text=True).stdout
    return json.loads(output)[0]


def validation(path):
    output = subprocess.run(["exiftool", "-validate", "-warning", "-a", path], check=True,
                            capture_output=True, text=True).stdout
    return output.strip()


def exiv2_values(path):
    """exiv2 -pa's report as {key: [values]} (a repeated IIM dataset is one value per line)."""
    output = subprocess.run(["exiv2", "-pa", path], capture_output=True, text=True).stdout
    found = {}
    for line in output.splitlines():
        match = re.match(r"^(\S+)\s+\S+\s+\d+\s*(.*)$", line)
        if match:
            found.setdefault(match.group(1), []).append(match.group(2))
    return found


def as_list(value):
    return [str(item) for item in value] if isinstance(value, list) else [str(value)]


def scan_data(path):
    """A JPEG's entropy-coded image data: everything from its (only) start-of-scan on."""
    with open(path, "rb") as file:
        data = file.read()
    return data[data.index(b"\xff\xda"):]


@unittest.skipUnless(TOOLS, "exiftool and exiv2 are needed (libimage-exiftool-perl exiv2)")
class CaptionedCopies(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="desk-embed-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.day = os.path.join(self.folder, "inbox", "2026-12-17")
        os.makedirs(self.day)
        self.staging = Staging(os.path.join(self.folder, "data", "staging"))

    def caption(self, path, fields=None, overrides=None):
        landed = datetime.datetime(2026, 12, 17, 15, 0).timestamp()
        facts = read_facts(path, "2026-12-17", os.path.basename(path), "ftp", "login", landed, 7)
        return CaptionTemplate(fields or TEMPLATE, SHORTCUTS, "Final", 3).fill(facts, overrides)

    def photo(self, name="DSC_0007.JPG", **options):
        return desk_photos.write_jpeg(os.path.join(self.day, name), **options)

    def test_a_jpeg_copy_carries_every_field_in_xmp_and_iim_and_nothing_else_changes(self):
        original = self.photo()
        before = sha256_of(original)
        built = self.staging.build(original, self.caption(original, overrides={"rating": 4}))
        (copy,) = built.files
        self.assertEqual((copy.role, copy.name), ("photo", "DSC_0007.JPG"))
        self.assertEqual(sha256_of(copy.path), copy.sha256)
        self.assertEqual(os.path.getsize(copy.path), copy.size)
        self.assertEqual(built.cut, ())
        self.assertEqual(built.template, "Final (version 3)")

        read = exiftool(copy.path)
        exiv2 = exiv2_values(copy.path)
        for key, value in FILLED.items():
            xmp, iim, exiv2_xmp, exiv2_iim = TAGS[key]
            with self.subTest(field=key):
                self.assertEqual(as_list(read.get(xmp)), as_list(value))
                if iim:  # IIM and XMP agree
                    self.assertEqual(as_list(read.get(iim)), as_list(value))
                    self.assertEqual(exiv2.get(exiv2_iim), as_list(value))
                shown = " ".join(exiv2.get(exiv2_xmp, []))
                for item in as_list(value):
                    self.assertIn(item, shown)
        self.assertEqual(read["XMP-xmp:Rating"], 4)
        self.assertEqual(read["IPTC:CodedCharacterSet"], "\x1b%G")
        self.assertEqual(read["IFD0:Model"], "Korvane K1")  # the camera's EXIF is kept
        self.assertEqual(validation(copy.path), "Validate                        : OK")

        self.assertEqual(sha256_of(original), before)
        self.assertEqual(scan_data(copy.path), scan_data(original))
        with Image.open(original) as a, Image.open(copy.path) as b:
            self.assertEqual(a.tobytes(), b.tobytes())

    def test_a_raw_file_travels_unchanged_with_a_sidecar_of_the_same_stem(self):
        raw = desk_photos.write_raw(os.path.join(self.day, "DSC_0007.NEF"))
        before = sha256_of(raw)
        built = self.staging.build(raw, self.caption(raw, overrides={"flag": "reject"}))
        photo, sidecar = built.files
        self.assertEqual((photo.role, photo.path, photo.sha256), ("photo", raw, before))
        self.assertEqual((sidecar.role, sidecar.name), ("sidecar", "DSC_0007.xmp"))
        self.assertEqual(os.path.basename(sidecar.path), "DSC_0007.xmp")
        self.assertEqual(sha256_of(sidecar.path), sidecar.sha256)
        self.assertEqual(sha256_of(raw), before)

        read = exiftool(sidecar.path)
        exiv2 = exiv2_values(sidecar.path)
        # No EXIF to read: the landing time (15:00) and the sender's name fill in.
        filled = dict(FILLED, source="FTP login",
                      description="Shot at 15:00:00 on login #, frame 0007 (DSC_0007.NEF)",
                      keywords=["sport", "login", "final"])
        for key, value in filled.items():
            with self.subTest(field=key):
                self.assertEqual(as_list(read.get(TAGS[key][0])), as_list(value))
                shown = " ".join(exiv2.get(TAGS[key][2], []))
                for item in as_list(value):
                    self.assertIn(item, shown)
        self.assertEqual(read["XMP-xmp:Rating"], -1)
        self.assertEqual(validation(sidecar.path), "Validate                        : OK")

    def test_a_copy_is_built_once_for_a_photo_and_what_is_written(self):
        original = self.photo()
        first = self.staging.build(original, self.caption(original))
        stamp = os.stat(first.files[0].path).st_mtime_ns
        again = self.staging.build(original, self.caption(original))
        self.assertEqual(again, first)
        self.assertEqual(os.stat(first.files[0].path).st_mtime_ns, stamp)
        # A copy whose file went missing from the staging folder is built again.
        os.unlink(first.files[0].path)
        rebuilt = self.staging.build(original, self.caption(original))
        self.assertEqual(rebuilt, first)
        self.assertEqual(sha256_of(rebuilt.files[0].path), first.files[0].sha256)
        rated = self.staging.build(original, self.caption(original, overrides={"rating": 2}))
        changed = self.staging.build(original, self.caption(original, dict(TEMPLATE, city="Nice")))
        self.assertEqual(len({first.key, rated.key, changed.key}), 3)
        folder = self.staging.folder
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(first.files[0].path).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(folder)), sorted([first.key, rated.key, changed.key]))

    def test_an_original_that_changed_since_it_landed_is_not_built(self):
        original = self.photo()
        landed = sha256_of(original)
        built = self.staging.build(original, self.caption(original), expect_sha256=landed)
        self.assertEqual(built.files[0].sha256, sha256_of(built.files[0].path))
        with self.assertRaises(OriginalChanged):
            self.staging.build(original, self.caption(original), expect_sha256="0" * 64)
        self.assertEqual([name for name in os.listdir(self.staging.folder)
                          if name.startswith(".build-")], [])

    def test_threads_building_the_same_copy_all_get_the_one_put_in_place(self):
        original = self.photo()
        caption = self.caption(original)
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            built = list(pool.map(lambda _: self.staging.build(original, caption), range(8)))
        self.assertEqual(len({copy.key for copy in built}), 1)
        self.assertEqual(len({copy.files[0].sha256 for copy in built}), 1)
        self.assertEqual(os.listdir(self.staging.folder), [built[0].key])  # nothing left over
        self.assertEqual(sha256_of(built[0].files[0].path), built[0].files[0].sha256)

    def test_iim_values_over_their_limit_are_cut_and_the_cut_is_named(self):
        original = self.photo()
        creator = "Jane Doe, Korvane Agency Photographers"  # 38 bytes; By-line holds 32
        built = self.staging.build(original, self.caption(original, {"creator": creator}))
        read = exiftool(built.files[0].path)
        self.assertEqual(read["XMP-dc:Creator"], creator)
        self.assertEqual(read["IPTC:By-line"], creator[:32])
        self.assertEqual(len(built.cut), 1)
        self.assertIn("Creator", built.cut[0])
        self.assertEqual(validation(built.files[0].path), "Validate                        : OK")

    def test_hostile_text_is_embedded_faithfully_or_refused_with_a_message(self):
        big = "Ünïcödé text. " * 4700  # 65,800 bytes of UTF-8
        # (field, text, embedded as, or the words of the refusal)
        cases = [
            ("headline", "He said \"no\" & 'yes' <b>bold</b>", None, None),
            ("description", "line one\nline two\n\nline four\twith a tab", None, None),
            ("description", "שלום עולם \u202bمرحبا\u202c with \u202eoverride", None, None),
            ("headline", "🏆⚽️ 👩🏽‍💻 flags 🇫🇷", None, None),
            ("description", "$(rm -rf ~) `id` ; | && > /etc/passwd", None, None),
            ("headline", "%s %n %x {{0}} ${{HOME}}", "%s %n %x {0} ${HOME}", None),
            ("headline", "{{literal}} }} {{", "{literal} } {", None),
            ("description", 'lang="fr" type=Bag not a marker', None, None),
            ("city", "C1\x85\x9f kept", None, None),
            ("city", "DEL\x7f", None, ["City", "U+007F"]),
            ("headline", "carriage\r\nreturns\r", None, None),
            ("creator", "type=Seq Jane", None, None),  # a list's item is never a marker
            ("headline", "type=Seq x", None, ["Headline", "type="]),
            ("description", "NUL\x00here", None, ["Description", "U+0000"]),
            ("headline", "escape\x1b[31m", None, ["Headline", "U+001B"]),
            ("description", big, None, ["too long for a JPEG", "Description", "65502"]),
        ]
        original = self.photo()
        raw = desk_photos.write_raw(os.path.join(self.day, "DSC_0008.CR3"))
        for key, text, expected, refusal in cases:
            with self.subTest(field=key, text=text[:40]):
                xmp, iim = TAGS[key][:2]
                try:
                    built = self.staging.build(original, self.caption(original, {key: text}))
                except (TemplateError, BuildError) as error:
                    self.assertIsNotNone(refusal, f"refused: {error}")
                    for word in refusal:
                        self.assertIn(word, str(error))
                    continue
                self.assertIsNone(refusal, "embedded, not refused")
                read = exiftool(built.files[0].path)
                self.assertEqual(read[xmp], expected or text)
                self.assertEqual(read[iim], expected or text)
                self.assertNotIn("Error", validation(built.files[0].path))
        # A sidecar has no JPEG segment to fit in: the long text goes into it whole.
        built = self.staging.build(raw, self.caption(raw, {"description": big}))
        self.assertEqual(exiftool(built.files[1].path)["XMP-dc:Description"], big)


if __name__ == "__main__":
    unittest.main()
