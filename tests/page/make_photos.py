#!/usr/bin/python3
"""The page tests' photos, made once per run into a folder: real files of each kind a
photographer brings, written by bench/photo_fixtures.py (Pillow and exiv2).

    /usr/bin/python3 tests/page/make_photos.py FOLDER

Prints one JSON object: file name -> what it is.
"""

import datetime
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import photo_fixtures  # noqa: E402

TAKEN = datetime.datetime.now().replace(microsecond=0) - datetime.timedelta(minutes=30)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    made = {}

    def jpeg(name, size, accent, orientation=1, minutes=0):
        photo_fixtures.write_jpeg(os.path.join(folder, name), size, accent=accent,
                                  orientation=orientation,
                                  taken=TAKEN + datetime.timedelta(minutes=minutes))
        made[name] = {"kind": "jpeg", "size": size, "orientation": orientation}

    jpeg("DSC_0001.JPG", (1200, 800), (220, 120, 30), minutes=1)
    # What a camera writes about the shot, for the large view's details.
    gexiv2 = photo_fixtures._gexiv2()
    metadata = gexiv2.Metadata()
    metadata.open_path(os.path.join(folder, "DSC_0001.JPG"))
    for tag, value in [("Exif.Image.Make", "NIKON CORPORATION"), ("Exif.Image.Model", "NIKON Z 6"),
                       ("Exif.Photo.LensModel", "NIKKOR Z 24-70mm f/4 S"),
                       ("Exif.Photo.ExposureTime", "1/250"), ("Exif.Photo.FNumber", "56/10"),
                       ("Exif.Photo.ISOSpeedRatings", "400"), ("Exif.Photo.FocalLength", "50/1")]:
        metadata.try_set_tag_string(tag, value)
    metadata.save_file(os.path.join(folder, "DSC_0001.JPG"))
    # Stored landscape, shown upright as a portrait (EXIF orientation 6: turn 90° clockwise).
    jpeg("DSC_0002.JPG", (1200, 800), (40, 160, 90), orientation=6, minutes=2)
    jpeg("DSC_0003.JPG", (900, 600), (60, 90, 210), minutes=3)
    photo_fixtures.write_raw(os.path.join(folder, "DSC_0004.NEF"),
                             taken=TAKEN + datetime.timedelta(minutes=4))
    made["DSC_0004.NEF"] = {"kind": "raw", "preview": True}
    photo_fixtures.write_raw(os.path.join(folder, "DSC_0005.NEF"), preview=None,
                             taken=TAKEN + datetime.timedelta(minutes=5))
    made["DSC_0005.NEF"] = {"kind": "raw", "preview": False}
    with open(os.path.join(folder, "notes.txt"), "w") as notes:
        notes.write("not a photo\n")
    made["notes.txt"] = {"kind": "text"}
    print(json.dumps(made))


if __name__ == "__main__":
    main()
