"""Small photos for the desk's tests: a JPEG as a camera writes it (Pillow's pixels; its EXIF
written by exiv2 through gexiv2: the tags a validator asks of a camera's JPEG, its make, model,
body serial number and capture time) and a tiny RAW-named file for the sidecar path."""

import io
import os

import gi
from PIL import Image

gi.require_version("GExiv2", "0.10")
from gi.repository import GExiv2  # noqa: E402

TAKEN = "2026:12:17 14:03:22"


def write_jpeg(path, size=(96, 64), make="Korvane", model="Korvane K1", serial="KV0012345",
               taken=TAKEN):
    width, height = size
    image = Image.linear_gradient("L").resize(size).convert("RGB")
    image.paste((200, 40, 40), (0, 0, max(1, width // 3), height))
    out = io.BytesIO()
    image.save(out, "JPEG", quality=90)
    with open(path, "wb") as file:
        file.write(out.getvalue())
    tags = {"Exif.Image.Make": make, "Exif.Image.Model": model,
            "Exif.Image.XResolution": "72/1", "Exif.Image.YResolution": "72/1",
            "Exif.Image.ResolutionUnit": "2", "Exif.Image.YCbCrPositioning": "1",
            "Exif.Photo.ExifVersion": "48 50 51 50", "Exif.Photo.FlashpixVersion": "48 49 48 48",
            "Exif.Photo.ComponentsConfiguration": "1 2 3 0", "Exif.Photo.ColorSpace": "1",
            "Exif.Photo.PixelXDimension": str(width), "Exif.Photo.PixelYDimension": str(height),
            "Exif.Photo.DateTimeOriginal": taken, "Exif.Photo.BodySerialNumber": serial}
    metadata = GExiv2.Metadata()
    metadata.open_path(path)
    for tag, value in tags.items():
        if value:
            metadata.try_set_tag_string(tag, value)
    metadata.save_file(path)
    return path


def write_raw(path, size=4096):
    """Bytes behind a RAW file's name: the desk never opens a RAW file, it writes a sidecar."""
    with open(path, "wb") as file:
        file.write(os.urandom(size))
    return path
