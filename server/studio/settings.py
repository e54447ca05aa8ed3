"""The server's settings, read once from the environment at start.

A value that cannot be used never stops the server: it gives a plain message (logged and shown on
the page) and the default is used instead. Only a port that is not a port ends the start, since
no page could reach a server on a port nobody asked for.
"""

import hashlib
import os
import re
import shutil
from dataclasses import dataclass, field

DEFAULT_PORT = 8778
DEFAULT_MAX_IMPORT_BYTES = 1 << 30
DEFAULT_INBOX = os.path.join("~", "Pictures", "Korvane_Inbox")


@dataclass
class Settings:
    port: int = DEFAULT_PORT
    inbox: str = ""
    agent: str | None = None
    max_import_bytes: int = DEFAULT_MAX_IMPORT_BYTES
    # Plain sentences about values that were not used.
    problems: list[str] = field(default_factory=list)


class PortError(ValueError):
    pass


def _describe_bytes(count):
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if count >= size and count % size == 0:
            return f"{count // size} {unit}"
    return f"{count} bytes"


def read_settings(environ, script_dir):
    """Settings from environ (a mapping); raises PortError for a port that is not one."""
    settings = Settings()
    port_text = environ.get("KORVANE_HTTP_PORT", str(DEFAULT_PORT))
    if not re.fullmatch(r"[0-9]{1,5}", port_text) or int(port_text) > 65535:
        raise PortError(f"KORVANE_HTTP_PORT is not a port number: {port_text!r}")
    settings.port = int(port_text)

    inbox = environ.get("KORVANE_INBOX") or DEFAULT_INBOX
    settings.inbox = os.path.abspath(os.path.expanduser(inbox))

    # The limit's first name, from when imports were called uploads, is still read.
    for variable in ("KORVANE_MAX_IMPORT_BYTES", "KORVANE_MAX_UPLOAD_BYTES"):
        limit_text = environ.get(variable)
        if limit_text is None:
            continue
        if re.fullmatch(r"[0-9]{1,19}", limit_text.strip()) and int(limit_text) > 0:
            settings.max_import_bytes = int(limit_text)
        else:
            settings.problems.append(
                f"{variable} is not a number of bytes ({limit_text!r}); imports up to "
                f"{_describe_bytes(DEFAULT_MAX_IMPORT_BYTES)} are taken. Set it to a whole "
                "number such as 2147483648.")
        break

    configured = environ.get("KORVANE_CAMERA_AGENT")
    if configured:
        settings.agent = configured
    else:
        beside_shell = os.path.normpath(os.path.join(script_dir, "..", "bin", "camera-agent"))
        settings.agent = beside_shell if os.access(beside_shell, os.X_OK) else \
            shutil.which("camera-agent")
    return settings


def inbox_data_dir(inbox_root, purpose, environ=os.environ):
    """The folder where the studio keeps what it knows of one inbox's photos for `purpose`
    ("uploads", "marks", "desk"): in the XDG data folder, one per inbox, since photos are named by their
    day and name in one inbox."""
    base = environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local",
                                                         "share")
    digest = hashlib.sha256(os.fsencode(os.path.realpath(inbox_root))).hexdigest()[:16]
    return os.path.join(base, "korvane-studio", f"{purpose}-{digest}")
