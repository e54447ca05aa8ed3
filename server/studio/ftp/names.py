"""File names for photos that arrive over FTP: the same rules as camera-agent's USB path.

A name a camera sends is outside input. It is reduced to one safe path component (control
characters, "/" and text that is not UTF-8 become "_", a leading "." or "-" becomes "_", at most
255 bytes with the extension kept), and a name that is already used in the day folder is numbered
NAME-1.EXT, NAME-2.EXT, ... Which names are photos, photo_types says. Pure functions, usable from
any thread.
"""

MAX_FILE_NAME_BYTES = 255
LONGEST_EXTENSION = 16


def _utf8_length(text):
    return len(text.encode("utf-8"))


def _prefix_at_boundary(text, limit):
    """The longest prefix of text whose UTF-8 form has at most limit bytes."""
    encoded = text.encode("utf-8")
    if len(encoded) <= limit:
        return text
    return encoded[:limit].decode("utf-8", "ignore")


def _extension_start(name):
    """Index of the last "." when a short extension follows a non-empty stem, else len(name)."""
    dot = name.rfind(".")
    if dot <= 0 or _utf8_length(name[dot:]) > LONGEST_EXTENSION + 1:
        return len(name)
    return dot


def safe_file_name(name):
    """Reduces a name a camera gave to one safe file name (never empty, never "." or "..")."""
    clean = []
    for char in name:
        code = ord(char)
        if code < 0x20 or code == 0x7F or char == "/" or 0xD800 <= code <= 0xDFFF:
            clean.append("_")
        elif char == "\ufffd":
            # Bytes that were not UTF-8 arrive as U+FFFD; the USB path writes "_" for them.
            clean.append("_")
        else:
            clean.append(char)
    text = "".join(clean) or "unnamed"
    if text[0] in ".-":
        text = "_" + text[1:]
    if _utf8_length(text) <= MAX_FILE_NAME_BYTES:
        return text
    dot = _extension_start(text)
    extension = text[dot:]
    room = MAX_FILE_NAME_BYTES - _utf8_length(extension)
    return _prefix_at_boundary(text[:dot], room) + extension


def numbered_file_name(safe_name, number):
    """NAME-<number>.EXT for a name safe_file_name made, still at most 255 bytes."""
    dot = _extension_start(safe_name)
    suffix = "-%d" % number
    extension = safe_name[dot:]
    room = MAX_FILE_NAME_BYTES - len(suffix) - _utf8_length(extension)
    return _prefix_at_boundary(safe_name[:dot], room) + suffix + extension
