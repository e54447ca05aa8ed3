"""Korvane Studio's reference server, as a package; server.py beside it only runs studio.app.main.

Modules:
  settings   the environment, read once; a bad value gives a message and the default
  inbox      the inbox folder: day folders, safe names, photos opened without following links,
             uploads through an unnamed temporary file
  state      what the pages show (cameras, downloads, the day's photos, problems) and the pages'
             bounded event buffers
  agent      EventLineSupervisor: runs any program that writes JSON event lines
  http       the HTTP server, its route table and the server-sent events of /events
  connection_gate   takes connections and holds them without a thread until their request has
             arrived; caps them, and keeps the server calm when descriptors run out
  loopback_peers    which user owns the other end of a loopback connection
  app        wiring and the stop order

Where other parts of the studio plug in:

* Another program that writes the same JSON event lines as camera-agent (for example an FTP
  receiver) is one more EventLineSupervisor:

      supervisor = EventLineSupervisor(
          source="ftp", command=lambda: [path, inbox], state=studio.state,
          on_event=lambda event: studio.state.apply_event(event, source="ftp"))
      studio.add_supervisor(supervisor)          # started now, stopped with the server

  Its "downloaded" lines announce photos with source "ftp"; "camera" names the sender (a login).

* Every new photo, from any source, passes through StudioState.announce_photo(); listeners run
  on the announcing thread, in order, right after the photo is indexed:

      studio.state.add_photo_listener(lambda photo: queue.put(photo))

  `photo` is a PhotoInfo: path (str), day ("YYYY-MM-DD"), name (as shown), source ("usb",
  "ftp", "import"), camera (camera or login name, "" for imports). A listener must return
  quickly; one that raises is logged and the others still run.

* API routes: studio.http.ROUTES.add("GET", "/api/upload-queue", handler) where handler(request)
  is called on a request thread with the StudioRequestHandler; it answers with
  request.send_json(status, value) or request.fail(status, message) and reads a small JSON body
  with request.read_json(). The connection's owner (the user who runs the studio), loopback
  host, Sec-Fetch-Site and (for POST) the X-Korvane-Studio header are checked before any route
  runs. A route whose path ends in "/" takes every path below it.

* Pushing a change to every page: studio.state.push("upload", {"id": 3, "state": "sent"},
  key=3). Each page receives it as a server-sent event named "upload"; of several pushes with the
  same (event, key) that a slow page has not read yet, only the newest is sent.

* The page: every file in server/static/ is served at /<name>. A panel goes into
  <div id="panels"> of index.html by a script of its own (a <script src="/<name>.js" defer>
  line in index.html), which calls, once studio.js has loaded:

      const panel = studio.addPanel("Uploads");         // a titled section, returns its body
      studio.on("upload", (change) => { ... });          // a pushed event, parsed
      studio.post("/api/upload-queue", {pause: true});   // a write, with the studio header
"""

import sys


def log(message):
    """One line on standard error, where the shell's terminal or journal shows it."""
    print(f"korvane-server: {message}", file=sys.stderr, flush=True)
