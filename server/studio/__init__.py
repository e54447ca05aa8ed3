"""Korvane Studio's reference server, as a package; server.py beside it only runs studio.app.main.

Modules:
  app              the studio put together: wiring, the RAW switch, the inbox watcher, the stop
                   order
  settings         the environment, read once; a bad value gives a message and the default
  state            what the pages show (cameras, downloads, the day's photos, problems, the log)
                   and the pages' bounded buffers of changes
  agent            EventLineSupervisor: runs any program that writes JSON event lines
  http             the HTTP server, its route table, photos, imports and the events of /events
  connection_gate  takes connections and holds them without a thread until their request has
                   arrived; caps them, and keeps the server calm when descriptors run out
  loopback_peers   which user owns the other end of a loopback connection
  inbox            the inbox folder: day folders, names safe to show, photos opened without
                   following links, imports through an unnamed temporary file
  photo_types      what a photo is: kind, whether the browser draws it, how its picture is made
  previews         thumbnails, large views and capture dates (Pillow, gexiv2)
  ftp              a service: the FTP receiver (see studio/ftp/__init__.py)
  upload           a service: the auto uploader (see studio/upload/__init__.py)
  desk             a service: the picture desk: caption templates and shortcuts, captioned
                   copies (XMP and IIM by exiv2) in a private staging folder, path templates
  marks_service    stars, picks and per-photo captions inside the server: routes, pushes
  marks            the marks' durable store (SQLite), their checks and their listeners
  database         how the studio's SQLite stores open their database

How a service plugs in (studio/ftp and studio/upload are the examples): its package has a
module with install(studio), which the studio calls once at start (app.SERVICES) before any
agent runs. install adds the service's routes, its listeners and its threads, and returns an
object whose stop() takes them away again (or None when the service cannot run). Importing a
service's modules does nothing by itself. What install may use:

* Another program that writes the same JSON event lines as camera-agent is one more
  EventLineSupervisor, as the FTP service runs its receiver:

      supervisor = EventLineSupervisor(
          "ftp", "FTP receiver", command, lambda event: state.apply_event(event, "ftp"),
          studio.state)
      studio.add_supervisor(supervisor)          # started now, stopped with the server

  Its "downloaded" lines announce photos with its source ("ftp"); "camera" names the sender.

* Every new photo, from any source, passes through StudioState.announce_photo(); listeners run
  on the announcing thread, in order, right after the photo is indexed (the upload service
  queues each for its destinations):

      studio.state.add_photo_listener(lambda photo: queue.put(photo))

  `photo` is a PhotoInfo: day ("YYYY-MM-DD") and name (the file's name in that folder, as
  os.fsdecode gives it) name it everywhere; source ("usb", "ftp", "import"), camera (camera or
  login name, "" for imports). studio.inbox.photo_path(day, name) is its path, for what must
  open it. A listener must return quickly; one that raises is logged and the others still run.

* A photo's marks (stars, pick or reject, its own caption and headline) are told to listeners
  the moment each change is on disk (a destination that takes only picks queues a photo when
  it is picked, and takes it off when it is unpicked):

      studio.marks.add_marks_listener(lambda day, name, marks: ...)
      studio.marks.photos(day, flag="pick")       # or min_rating=3: names, in name order

  `marks` is a marks.Marks: rating (0-5), flag ("pick", "reject", "none"), caption, headline
  ("" where none was written). studio.marks is None when the store cannot be opened.

* Every change of a camera (connected, session open, ready with the files on its card, closed,
  disconnected) reaches the camera listeners at once, in order, under the state's lock (the
  upload service follows each camera's session with it; a listener only notes the change):

      known = studio.state.add_camera_listener(lambda camera: changes.put(camera))

  `camera` is a copy of the camera's row: name, source, state, text, and existing_count and
  ready_at once it was ready; `known` are the cameras the state knew before.

* API routes: studio.http.routes.add("GET", "/api/uploads", handler) where handler(request) is
  called on a request thread with the StudioRequestHandler; it answers with
  request.send_json(status, value) or request.fail(status, message) and reads a small JSON body
  with request.read_json(). The connection's owner (the user who runs the studio), loopback
  host, Sec-Fetch-Site and (for POST) the X-Korvane-Studio header are checked before any route
  runs. A route whose path ends in "/" takes every path below it.

* Pushing a change to every page: studio.state.push("upload", {"id": 3, "state": "sent"},
  key=3). Each page receives it as a server-sent event named "upload"; of several pushes with the
  same (event, key) that a slow page has not read yet, only the newest is sent.

* Logging: every module logs through its own logging.getLogger(__name__); configure_logging()
  below is called once per process, by app.main and by the FTP receiver's main, and nowhere
  else.

* The page: every file in server/static/ is served at /<name>. A panel goes into
  <div id="panels"> of index.html by a script of its own (a <script src="/<name>.js" defer>
  line in index.html, as uploads.js and ftp.js), which calls, once studio.js has loaded:

      const panel = studio.addPanel("Uploads");         // a titled section, returns its body
      studio.on("upload", (change) => { ... });          // a pushed event, parsed
      studio.post("/api/dismiss", {key: "raw-switch"});  // a write, with the studio header
      studio.onTile((li, day, name) => { ... });         // each gallery tile made or redrawn
      studio.tileOf(day, name);                          // a photo's tile, when in the page
"""

import logging
import sys

SERVER_LOG_PREFIX = "korvane-server"


class _StandardError(logging.Handler):
    """Lines on standard error as it is when each is written, where the shell's terminal or
    journal shows them."""

    def emit(self, record):
        try:
            sys.stderr.write(self.format(record) + "\n")
            sys.stderr.flush()
        except Exception:  # noqa: BLE001 - logging's own rule: a line that fails is reported
            self.handleError(record)


def configure_logging(prefix=SERVER_LOG_PREFIX):
    """The one logging set-up of a process (the server, the FTP receiver), once at its start:
    every line "<prefix>: <message>" on standard error; the studio's own modules (loggers under
    "studio") from INFO up, the libraries' (pyftpdlib, Pillow) from WARNING up."""
    handler = _StandardError()
    handler.setFormatter(logging.Formatter(f"{prefix}: %(message)s"))
    root = logging.getLogger()
    for old in list(root.handlers):
        root.removeHandler(old)
    root.addHandler(handler)
    root.setLevel(logging.WARNING)
    logging.getLogger(__name__).setLevel(logging.INFO)
