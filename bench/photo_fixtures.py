"""Real photo files for tests and benchmarks of the studio server.

Every file made here is a whole, valid file of its kind, written by Pillow and, for RAW files and
their metadata, by exiv2 through gexiv2 (python3-pil, python3-gi, gir1.2-gexiv2-0.10; run with
/usr/bin/python3). Each writer checks what it wrote the way the studio reads it.

    write_jpeg(path, (6000, 4000), orientation=6, taken=datetime(...))   a 24-megapixel JPEG
    write_png(path, (640, 480), alpha=True)
    write_raw(path, preview=(1620, 1080), orientation=1)   a NEF-like TIFF: 16-bit sensor data in
        its first image and a JPEG preview that exiv2 lists (preview=None: a RAW with none)
    write_raw_as(path, "raf")   the same in another maker's container: orf, rw2, raf, crw, cr3, mrw
    write_heif(path, "hevc")   a HEIC (or "av1": AVIF) with an EXIF thumbnail, through libheif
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


def _box(kind: bytes, body: bytes) -> bytes:
    """One ISO base media box."""
    return struct.pack(">I", 8 + len(body)) + kind + body


def _exif_first(jpeg: bytes) -> bytes:
    """The JPEG with its JFIF segment dropped, so that its EXIF segment follows the start
    marker, as in a Fujifilm RAF."""
    if jpeg[2:4] == b"\xff\xe0":
        jpeg = jpeg[:2] + jpeg[4 + struct.unpack(">H", jpeg[4:6])[0]:]
    if jpeg[2:4] != b"\xff\xe1" or jpeg[6:12] != b"Exif\0\0":
        raise RuntimeError("the JPEG has no EXIF segment to put first")
    return jpeg


def _tiff_directory(entries: list[tuple[int, int, bytes]], at: int) -> bytes:
    """A little-endian TIFF directory at offset `at` of its file, followed by the values that do
    not fit in an entry; each entry is (tag, type, value bytes), counted in bytes (types 1, 7)
    or in 16-bit units (type 3)."""
    values_at = at + 2 + 12 * len(entries) + 4
    directory, values = struct.pack("<H", len(entries)), b""
    for tag, kind, value in entries:
        count = len(value) // 2 if kind == 3 else len(value)
        if len(value) <= 4:
            directory += struct.pack("<HHI", tag, kind, count) + value.ljust(4, b"\0")
        else:
            directory += struct.pack("<HHII", tag, kind, count, values_at + len(values))
            values += value
    return directory + struct.pack("<I", 0) + values


def write_raw_as(path: str, container: str, preview: tuple[int, int] = RAW_PREVIEW_SIZE,
                 accent: tuple[int, int, int] = (40, 40, 200)) -> str:
    """A RAW file in another maker's container, with a JPEG preview of `preview` pixels where
    that format keeps it: the least each format's reader needs, no more.
    - "orf" (Olympus): write_raw's TIFF marked "IIRO";
    - "rw2" (Panasonic, also RWL): a TIFF marked "IIU" whose directory holds the preview as
      JpgFromRaw (tag 0x2e);
    - "raf" (Fujifilm): its header, the preview (a JPEG whose EXIF comes first), then the sensor
      data as a TIFF;
    - "crw" (Canon, before CR2): a CIFF heap holding the preview as JpgFromRaw (0x2007);
    - "cr3" (Canon): an ISO base media file: Canon's box in "moov" with the camera's TIFF (CMT1)
      and a 160 x 120 thumbnail (THMB), then the preview in a PRVW box;
    - "mrw" (Minolta): an MRM block around a TTW block holding write_raw's TIFF.
    TIFF-based formats read by their content (NEF, PEF, ARW, 3FR, ...) are what write_raw writes.
    Needs gexiv2 for "orf", "raf" and "mrw"."""
    jpeg = jpeg_bytes(preview, accent=accent, quality=85)
    if container == "orf":
        write_raw(path, preview=preview, accent=accent)
        with open(path, "r+b") as file:
            if file.read(2) != b"II":
                raise RuntimeError("write_raw wrote a big-endian TIFF")
            file.write(b"RO")
        return path
    if container == "rw2":
        entries = [(0x0001, 7, b"0310"), (0x0002, 3, struct.pack("<H", RAW_SENSOR_SIZE[0])),
                   (0x0003, 3, struct.pack("<H", RAW_SENSOR_SIZE[1])), (0x002E, 7, jpeg)]
        data = b"IIU\0" + struct.pack("<I", 8) + _tiff_directory(entries, 8)
    elif container == "raf":
        write_raw(path, preview=None)
        with open(path, "rb") as file:
            sensor = file.read()
        jpeg = _exif_first(jpeg)
        header = (b"FUJIFILMCCD-RAW 0201FF383501" + b"KORVANE TEST RAF".ljust(32, b"\0") +
                  b"0100" + b"\0" * 20)
        jpeg_at = 160
        data = (header + struct.pack(">IIIIII", jpeg_at, len(jpeg), jpeg_at + len(jpeg), 0,
                                     jpeg_at + len(jpeg), len(sensor))).ljust(jpeg_at, b"\0")
        data += jpeg + sensor
    elif container == "crw":
        heap = jpeg + b"\0" * (len(jpeg) % 2)
        directory = struct.pack("<HHII", 1, 0x2007, len(jpeg), 0)
        data = (b"II" + struct.pack("<I", 26) + b"HEAPCCDR" + struct.pack("<I", 0x00010002) +
                b"\0" * 8 + heap + directory + struct.pack("<I", len(heap)))
    elif container == "cr3":
        camera = Image.Exif()
        camera[0x010F] = "Canon"
        camera[0x0110] = "Korvane Test CR3"
        thumbnail = jpeg_bytes((160, 120), accent=accent)
        canon = (_box(b"CNCV", b"CanonCR3_001/00.09.00/00.00.00") +
                 _box(b"CMT1", camera.tobytes()[len(b"Exif\0\0"):]) +
                 _box(b"THMB", struct.pack(">IHHIHH", 0, 160, 120, len(thumbnail), 1, 0) +
                      thumbnail))
        canon_uuid = bytes.fromhex("85c0b687820f11e08111f4ce462b6a48")
        preview_uuid = bytes.fromhex("eaf42b5e1c984b88b9fbb7dc406e4d16")
        data = (_box(b"ftyp", b"crx " + struct.pack(">I", 1) + b"crx isom") +
                _box(b"moov", _box(b"uuid", canon_uuid + canon)) +
                _box(b"uuid", preview_uuid + struct.pack(">II", 0, 1) + _box(
                    b"PRVW", struct.pack(">IHHHHI", 0, 1, *preview, 1, len(jpeg)) + jpeg)))
    elif container == "mrw":
        write_raw(path, preview=preview, accent=accent)
        with open(path, "rb") as file:
            tiff = file.read()
        block = b"\0TTW" + struct.pack(">I", len(tiff)) + tiff
        data = b"\0MRM" + struct.pack(">I", len(block)) + block
    else:
        raise ValueError(f"unknown RAW container {container!r}")
    with open(path, "wb") as file:
        file.write(data)
    return path


def write_heif(path: str, codec: str = "hevc", size: tuple[int, int] = (256, 192),
               thumbnail: tuple[int, int] = (320, 240)) -> str:
    """A HEIF photo (codec "hevc": HEIC; "av1": AVIF) of `size` pixels, written by libheif
    (libheif1), with the camera's EXIF holding a JPEG thumbnail of `thumbnail` pixels (written
    by exiv2). Raises RuntimeError when libheif or its encoder for `codec` is missing."""
    import ctypes

    class HeifError(ctypes.Structure):
        _fields_ = [("code", ctypes.c_int), ("subcode", ctypes.c_int),
                    ("message", ctypes.c_char_p)]

    try:
        heif = ctypes.CDLL("libheif.so.1")
    except OSError as error:
        raise RuntimeError(f"libheif is missing: {error}") from error
    for function in ("heif_context_get_encoder_for_format", "heif_image_create",
                     "heif_image_add_plane", "heif_context_encode_image",
                     "heif_context_add_exif_metadata", "heif_context_write_to_file"):
        getattr(heif, function).restype = HeifError
    heif.heif_context_alloc.restype = ctypes.c_void_p
    heif.heif_image_get_plane.restype = ctypes.c_void_p

    def check(result):
        if result.code != 0:
            raise RuntimeError(f"libheif: {result.message.decode(errors='replace')}")

    # The EXIF block as a camera writes it, taken from a JPEG that exiv2 gave a thumbnail.
    GExiv2 = _gexiv2()
    carrier = path + ".exif.jpg"
    write_jpeg(carrier, (64, 48))
    metadata = GExiv2.Metadata()
    metadata.open_path(carrier)
    metadata.try_set_tag_string("Exif.Image.Make", "KORVANE")
    metadata.try_set_exif_thumbnail_from_buffer(jpeg_bytes(thumbnail))
    metadata.save_file(carrier)
    with open(carrier, "rb") as file:
        carried = file.read()
    os.unlink(carrier)
    at = carried.index(b"Exif\0\0")  # the EXIF segment's data, after its marker and length
    exif = carried[at + 6:at - 2 + struct.unpack(">H", carried[at - 2:at])[0]]

    formats = {"hevc": 1, "av1": 4}  # heif_compression_format
    rgb, interleaved_rgb, interleaved = 1, 10, 10  # heif_colorspace, heif_chroma, heif_channel
    context = ctypes.c_void_p(heif.heif_context_alloc())
    encoder, image, handle = ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_void_p()
    check(heif.heif_context_get_encoder_for_format(context, formats[codec],
                                                   ctypes.byref(encoder)))
    width, height = size
    check(heif.heif_image_create(width, height, rgb, interleaved_rgb, ctypes.byref(image)))
    check(heif.heif_image_add_plane(image, interleaved, width, height, 8))
    stride = ctypes.c_int()
    plane = heif.heif_image_get_plane(image, interleaved, ctypes.byref(stride))
    pixels = picture(size).tobytes()
    for row in range(height):
        ctypes.memmove(plane + row * stride.value, pixels[row * width * 3:], width * 3)
    check(heif.heif_context_encode_image(context, image, encoder, None, ctypes.byref(handle)))
    check(heif.heif_context_add_exif_metadata(context, handle, exif, len(exif)))
    check(heif.heif_context_write_to_file(context, os.fsencode(path)))
    heif.heif_image_handle_release(handle)
    heif.heif_image_release(image)
    heif.heif_encoder_release(encoder)
    heif.heif_context_free(context)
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
