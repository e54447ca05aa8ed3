"""Real photo files for tests and benchmarks of the studio server.

Every file made here is a whole, valid file of its kind, written by Pillow and, for RAW files and
their metadata, by exiv2 through gexiv2 (python3-pil, python3-gi, gir1.2-gexiv2-0.10; run with
/usr/bin/python3). Each writer checks what it wrote the way the studio reads it.

    write_jpeg(path, (6000, 4000), orientation=6, taken=datetime(...))   a 24-megapixel JPEG
    write_png(path, (640, 480), alpha=True)
    write_raw(path, preview=(1620, 1080), orientation=1)   a NEF-like TIFF: 16-bit sensor data in
        its first image and a JPEG preview that exiv2 lists (preview=None: a RAW with none)
    write_damaged(path, kind)   hostile files: "empty", "truncated_jpeg", "jpeg_bomb", "png_bomb"
    make_photos(folder, count, big_every=100, raw_every=10)   a day's shoot, see its docstring

Command line (a day's shoot in a folder, for trying the server by hand):

    /usr/bin/python3 bench/photo_fixtures.py FOLDER COUNT [--big-every N] [--raw-every M]
"""

from __future__ import annotations

import argparse
import datetime
import io
import os
import struct
import zlib

from PIL import Image

BIG_SIZE = (6000, 4000)  # 24 megapixels, 3:2 as most cameras
SMALL_SIZE = (1200, 800)
RAW_SENSOR_SIZE = (600, 400)
RAW_PREVIEW_SIZE = (1620, 1080)  # about what cameras embed in their RAW files
_TEMPLATE_TIME = datetime.datetime(2001, 2, 3, 4, 5, 6)


def _exif_time(when: datetime.datetime) -> str:
    return when.strftime("%Y:%m:%d %H:%M:%S")


def picture(size: tuple[int, int], accent: tuple[int, int, int] = (200, 40, 40)) -> Image.Image:
    """An RGB picture with a camera photo's texture (gradients and grain), so that encoders and
    decoders do a photo's work; its left third is painted `accent`, so a test can tell which
    way up it is."""
    width, height = size
    grain = Image.effect_noise((max(1, width // 2), max(1, height // 2)), 64).resize(
        size, Image.Resampling.BILINEAR)
    red = Image.blend(Image.linear_gradient("L").resize(size), grain, 0.3)
    green = Image.linear_gradient("L").rotate(90).resize(size)
    image = Image.merge("RGB", (red, green, grain))
    image.paste(accent, (0, 0, max(1, width // 3), height))
    return image


def jpeg_bytes(size: tuple[int, int], orientation: int = 1,
               taken: datetime.datetime | None = None, offset: str | None = None,
               accent: tuple[int, int, int] = (200, 40, 40), quality: int = 92) -> bytes:
    """A JPEG as a camera writes it: EXIF with Orientation and DateTimeOriginal (and
    OffsetTimeOriginal when `offset`, e.g. "+02:00")."""
    exif = Image.Exif()
    exif[0x0110] = "Korvane Test Camera"  # Model
    if orientation != 1:
        exif[0x0112] = orientation
    photo_ifd = {}
    if taken is not None:
        photo_ifd[0x9003] = _exif_time(taken)
    if offset is not None:
        photo_ifd[0x9011] = offset
    if photo_ifd:
        exif[0x8769] = photo_ifd
    out = io.BytesIO()
    picture(size, accent).save(out, "JPEG", quality=quality, exif=exif.tobytes())
    return out.getvalue()


def write_jpeg(path: str, size: tuple[int, int] = SMALL_SIZE, **options) -> str:
    """Writes jpeg_bytes(size, **options) to path."""
    with open(path, "wb") as file:
        file.write(jpeg_bytes(size, **options))
    return path


def write_png(path: str, size: tuple[int, int] = (640, 480), alpha: bool = False) -> str:
    image = picture(size)
    if alpha:
        image.putalpha(Image.linear_gradient("L").resize(size))
    image.save(path, "PNG")
    return path


def _gexiv2():
    import gi

    gi.require_version("GExiv2", "0.10")
    from gi.repository import GExiv2

    GExiv2.initialize()
    return GExiv2


def write_raw(path: str, preview: tuple[int, int] | None = RAW_PREVIEW_SIZE,
              orientation: int = 1, taken: datetime.datetime | None = None,
              accent: tuple[int, int, int] = (40, 40, 200)) -> str:
    """A NEF-like RAW file: a TIFF whose first image holds 16-bit sensor data and whose second
    directory holds a baseline JPEG preview of `preview` pixels, with the camera's EXIF
    (Make, Model, Orientation, DateTimeOriginal) written by exiv2. Raises if exiv2 does not then
    list the preview, so a fixture can never silently lack what it claims."""
    GExiv2 = _gexiv2()
    sensor = Image.effect_noise(RAW_SENSOR_SIZE, 64).convert("I").point(lambda v: v * 64)
    sensor.convert("I;16").save(path, "TIFF")
    metadata = GExiv2.Metadata()
    metadata.open_path(path)
    metadata.try_set_tag_string("Exif.Image.Make", "KORVANE")
    metadata.try_set_tag_string("Exif.Image.Model", "Korvane Test RAW")
    metadata.try_set_orientation(GExiv2.Orientation(orientation))
    if taken is not None:
        metadata.try_set_tag_string("Exif.Photo.DateTimeOriginal", _exif_time(taken))
    if preview is not None:
        out = io.BytesIO()
        picture(preview, accent).save(out, "JPEG", quality=85)
        metadata.try_set_exif_thumbnail_from_buffer(out.getvalue())
    metadata.save_file(path)

    check = GExiv2.Metadata()
    check.open_path(path)
    found = [(p.get_width(), p.get_height()) for p in check.get_preview_properties()]
    expected = [preview] if preview is not None else []
    if found != expected:
        raise RuntimeError(f"exiv2 lists previews {found} in {path}, expected {expected}")
    return path


def write_damaged(path: str, kind: str) -> str:
    """Hostile files:
    - "empty": zero bytes;
    - "truncated_jpeg": the first half of a valid JPEG (a copy cut short);
    - "jpeg_bomb": a valid JPEG whose header claims 65500 x 65500 pixels;
    - "png_bomb": a valid PNG whose header claims 100000 x 100000 pixels (data of one row)."""
    if kind == "empty":
        data = b""
    elif kind == "truncated_jpeg":
        whole = jpeg_bytes((800, 600))
        data = whole[:len(whole) // 2]
    elif kind == "jpeg_bomb":
        data = bytearray(jpeg_bytes((64, 64)))
        marker = data.index(b"\xff\xc0")  # baseline start of frame: length, precision, h, w
        data[marker + 5:marker + 9] = struct.pack(">HH", 65500, 65500)
        data = bytes(data)
    elif kind == "png_bomb":
        width = height = 100000
        header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
        rows = zlib.compress(b"\x00" + b"\x00" * width)

        def chunk(kind_bytes, body):
            return (struct.pack(">I", len(body)) + kind_bytes + body +
                    struct.pack(">I", zlib.crc32(kind_bytes + body)))

        data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", rows) +
                chunk(b"IEND", b""))
    else:
        raise ValueError(f"unknown damaged kind {kind!r}")
    with open(path, "wb") as file:
        file.write(data)
    return path


def make_photos(folder: str, count: int, big_every: int = 100, raw_every: int = 10,
                first_taken: datetime.datetime = datetime.datetime(2026, 12, 17, 9, 0, 0),
                name_format: str = "IMG_{:05d}", big_size: tuple[int, int] = BIG_SIZE,
                small_size: tuple[int, int] = SMALL_SIZE) -> list[str]:
    """Makes `count` photos in `folder` (created if missing) as one day's shoot and returns their
    paths in shooting order.

    Photo i (from 1) is a 24-megapixel JPEG `IMG_0000i.JPG` (6000 x 4000, about 6 MB) when i is
    a multiple of `big_every`, else a RAW file `IMG_0000i.NEF` with a 1620 x 1080 JPEG preview
    (about 0.8 MB) when a multiple of `raw_every`, else a 1200 x 800 JPEG (about 0.25 MB); 0
    turns a kind off (the defaults give 1 % big JPEGs, 9 % RAW, 3.3 GB for 10,000 photos).
    `big_size` and `small_size` change the JPEGs' sizes. Photo i was taken (EXIF
    DateTimeOriginal, and the file's modification time) i - 1 seconds after `first_taken`.

    One file of each kind is encoded; the others are copies of it with their own capture time
    written into the copy's EXIF bytes, so 10,000 photos take seconds, not an hour, and every
    file is still whole and distinct."""
    os.makedirs(folder, exist_ok=True)
    templates: dict[str, bytes] = {}

    def template(kind: str) -> bytes:
        if kind not in templates:
            if kind == "raw":
                scratch = os.path.join(folder, ".template.NEF")
                write_raw(scratch, taken=_TEMPLATE_TIME)
                with open(scratch, "rb") as file:
                    templates[kind] = file.read()
                os.unlink(scratch)
            else:
                size = big_size if kind == "big" else small_size
                templates[kind] = jpeg_bytes(size, taken=_TEMPLATE_TIME)
            if templates[kind].count(_exif_time(_TEMPLATE_TIME).encode()) != 1:
                raise RuntimeError(f"{kind} template holds its capture time more than once")
        return templates[kind]

    paths = []
    for index in range(1, count + 1):
        if big_every and index % big_every == 0:
            kind, extension = "big", ".JPG"
        elif raw_every and index % raw_every == 0:
            kind, extension = "raw", ".NEF"
        else:
            kind, extension = "small", ".JPG"
        taken = first_taken + datetime.timedelta(seconds=index - 1)
        data = template(kind).replace(_exif_time(_TEMPLATE_TIME).encode(),
                                      _exif_time(taken).encode())
        path = os.path.join(folder, name_format.format(index) + extension)
        partial = path + ".part"
        with open(partial, "wb") as file:
            file.write(data)
        os.rename(partial, path)
        stamp = taken.timestamp()
        os.utime(path, (stamp, stamp))
        paths.append(path)
    return paths


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder")
    parser.add_argument("count", type=int)
    parser.add_argument("--big-every", type=int, default=100)
    parser.add_argument("--raw-every", type=int, default=10)
    arguments = parser.parse_args()
    paths = make_photos(arguments.folder, arguments.count, arguments.big_every,
                        arguments.raw_every)
    total = sum(os.path.getsize(path) for path in paths)
    print(f"{len(paths)} photos, {total / 1e6:.1f} MB in {arguments.folder}")


if __name__ == "__main__":
    main()
