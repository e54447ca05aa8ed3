#!/usr/bin/env python3
"""Korvane Studio's reference server.

Serves the studio's page on 127.0.0.1 at the port KORVANE_HTTP_PORT names, runs camera-agent on
the inbox, turns its event lines into a live view (server-sent events at /events), shows today's
inbox folder as a gallery with thumbnails and imports the photos the page sends. SIGTERM or SIGINT
stops it: the listening socket first, then the agent. The work is done by the package `studio`
beside this file; the page is in `static/`.

Environment:
  KORVANE_HTTP_PORT          port to listen on (default 8778; 0 picks a free one)
  KORVANE_INBOX              inbox folder (default ~/Pictures/Korvane_Inbox)
  KORVANE_CAMERA_AGENT       camera-agent executable (default: ../bin/camera-agent beside this
                             script, else camera-agent on PATH)
  KORVANE_MAX_IMPORT_BYTES   largest file the page may import (default 1 GiB; its first name,
                             KORVANE_MAX_UPLOAD_BYTES, is read when it is not set)
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

if __name__ == "__main__":
    sys.path.insert(0, HERE)
    from studio.app import main

    sys.exit(main(HERE))
