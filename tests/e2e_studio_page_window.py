#!/usr/bin/env python3
"""The studio page in the studio window: studio-shell (WebKitGTK) under Xvfb with the build's
reference server and the stand-in camera agent. The live gallery, the large view opened by a
click, a destination added through the uploads form by keyboard alone, and its removal answered
in the studio's own confirmation dialog; a screenshot of each lands in
<build dir>/window-screenshots/.

Usage: e2e_studio_page_window.py BUILD_DIR
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from private_screen import free_port, start_private_screen

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
FAKE_AGENT = os.path.join(HERE, "fixtures", "studio_fake_agent.py")
DEADLINE_SECONDS = 60
# The left third of each test photo is painted this colour (tests/page/make_photos.py).
ORANGE = "rgb(220,120,30)"
GREEN = "rgb(40,160,90)"




def wait_until(predicate, seconds=DEADLINE_SECONDS):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    return None


def colour_box(screenshot, colour, fuzz="8%"):
    """(pixels, x, y, width, height) of the pixels of `colour` in the screenshot."""
    mask = ["convert", screenshot, "-fuzz", fuzz, "-fill", "black", "+opaque", colour,
            "-fill", "white", "-opaque", colour]
    count = subprocess.run(mask + ["-format", "%[fx:round(mean*w*h)]", "info:"],
                           capture_output=True, text=True, check=True)
    pixels = int(float(count.stdout))
    if not pixels:
        return 0, 0, 0, 0, 0
    box = subprocess.run(mask + ["-format", "%@", "info:"], capture_output=True, text=True,
                         check=True).stdout.strip()  # WxH+X+Y of what is not black
    size, x, y = box.split("+")
    width, height = size.split("x")
    return pixels, int(x), int(y), int(width), int(height)


class StudioPageInTheWindow(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="e2e-studio-page-window-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.shots = os.path.join(BUILD, "window-screenshots")
        os.makedirs(self.shots, exist_ok=True)
        photos = os.path.join(self.root, "photos")
        made = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "page", "make_photos.py"),
                               photos], capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        plan = [{"emit": {"event": "camera_ready", "name": "Nikon Z 6", "existing_count": 3}}]
        plan += [{"shoot": name, "camera": "Nikon Z 6", "from": os.path.join(photos, name)}
                 for name in ("DSC_0002.JPG", "DSC_0003.JPG", "DSC_0001.JPG")]
        plan_path = os.path.join(self.root, "plan.json")
        with open(plan_path, "w") as out:
            json.dump(plan, out)
        self.drive = os.path.join(self.root, "drive")
        os.makedirs(self.drive)
        home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)

        display = start_private_screen(self)
        if not display:
            self.skipTest("Xvfb did not start")
        self.port = free_port()
        self.env = dict(os.environ, DISPLAY=":" + display, HOME=home, XDG_RUNTIME_DIR=runtime,
                        XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"),
                        GDK_BACKEND="x11", KORVANE_SHELL_TEST_PORT=str(self.port),
                        LANG="C.UTF-8", LC_ALL="C.UTF-8", KORVANE_CAMERA_AGENT=FAKE_AGENT,
                        STUDIO_FAKE_AGENT_PLAN="@" + plan_path,
                        KORVANE_INBOX=os.path.join(self.root, "inbox"))
        self.env["ASAN_OPTIONS"] = ":".join(filter(None, [self.env.get("ASAN_OPTIONS"),
                                                          "detect_leaks=0"]))
        self.env.pop("WAYLAND_DISPLAY", None)
        shell = os.path.join(BUILD, "bin", "studio-shell-test")
        self.session_log = os.path.join(self.root, "session.log")
        with open(self.session_log, "wb") as log:
            self.session = subprocess.Popen(["dbus-run-session", "--", shell], env=self.env,
                                            stdout=log, stderr=subprocess.STDOUT,
                                            start_new_session=True)
        self.addCleanup(self.stop_session)

    def stop_session(self):
        if self.session.poll() is None:
            # The whole session's group: the shell, its server and the bus it ran under.
            os.killpg(self.session.pid, signal.SIGTERM)
            try:
                self.session.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.session.pid, signal.SIGKILL)
                self.session.wait()

    def said(self):
        with open(self.session_log, encoding="utf-8", errors="replace") as log:
            return log.read()[-4000:]

    def api(self, path, body=None):
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}{path}", method="GET" if body is None else "POST",
            data=None if body is None else json.dumps(body).encode(),
            headers={"X-Korvane-Studio": "1", "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.load(response)

    def screenshot(self, name):
        path = os.path.join(self.shots, name + ".png")
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True)
        return path

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True)

    def keys(self, *keys):
        for key in keys:
            self.xdotool("key", "--clearmodifiers", key)
            time.sleep(0.15)

    def window(self, pattern):
        found = self.xdotool("search", "--onlyvisible", "--name", pattern).stdout.split()
        return found[0] if found else None

    def test_gallery_large_view_form_and_dialog(self):
        def served():
            try:
                return self.api("/api/gallery")
            except OSError:
                return None

        gallery = wait_until(lambda: (lambda g: g if g and g["count"] == 3 else None)(served()))
        self.assertTrue(gallery, "the studio did not come up with three photos:\n" + self.said())
        main = wait_until(lambda: self.window("^Korvane Studio —"))
        self.assertTrue(main, "no studio window")

        # The live gallery: each photo's thumbnail on screen.
        def gallery_drawn():
            shot = self.screenshot("window-gallery")
            orange, green = colour_box(shot, ORANGE), colour_box(shot, GREEN)
            return (orange, green) if orange[0] > 2000 and green[0] > 1000 else None

        drawn = wait_until(gallery_drawn)
        self.assertTrue(drawn, "the thumbnails are not in the window")
        orange = drawn[0]

        # The large view, by a click on DSC_0001's tile: its photo fills the window.
        self.xdotool("mousemove", str(orange[1] + orange[3] // 2), str(orange[2] + orange[4] // 2),
                     "click", "1")
        large = wait_until(lambda: (lambda box: box if box[0] > 100000 else None)(
            colour_box(self.screenshot("window-large-view"), ORANGE)))
        self.assertTrue(large, "the large view did not open")
        self.keys("Escape")
        self.assertTrue(wait_until(lambda: colour_box(self.screenshot("window-gallery"),
                                                      ORANGE)[0] < 50000),
                        "Escape did not close the large view")

        # By keyboard alone, from the tile the large view came back to: back through the
        # gallery's controls and the activity log to "Add a destination…", the form, a folder.
        self.keys(*["shift+Tab"] * 12, "Return")
        time.sleep(0.5)
        self.screenshot("window-uploads-form")
        self.keys("Tab")
        self.xdotool("type", "--delay", "20", self.drive)
        self.keys("Return")
        added = wait_until(lambda: self.api("/api/uploads")["destinations"])
        self.assertTrue(added, "the form did not add the destination")
        self.assertEqual(added[0]["path"], self.drive)

        # Remove: the studio's own dialog, titled with its name, answers the page's confirm().
        # Back from "Add a destination…" over the new destination's "Delivery report" to its
        # "Remove".
        self.keys("shift+Tab", "shift+Tab", "Return")
        dialog = wait_until(lambda: self.window("^Korvane Studio$"), 20)
        self.assertTrue(dialog, "no dialog titled Korvane Studio")
        self.assertIsNone(self.window("JavaScript"))
        time.sleep(0.5)
        self.screenshot("window-confirm-dialog")
        self.xdotool("windowfocus", "--sync", dialog)
        self.keys("Return")
        self.assertTrue(wait_until(lambda: not self.api("/api/uploads")["destinations"]),
                        "OK in the dialog did not remove the destination")

        # A folder dragged from the desktop onto the window: every photo inside it is imported.
        folder = os.path.join(self.root, "shoot", "100NIKON")
        os.makedirs(folder)
        from PIL import Image
        for name, colour in (("DSC_0101.JPG", (200, 40, 160)), ("DSC_0102.JPG", (40, 200, 200))):
            Image.new("RGB", (640, 427), colour).save(os.path.join(folder, name), quality=90)
        source = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "fixtures", "window_drag_source.py"),
             os.path.dirname(folder)], env=self.env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.addCleanup(source.kill)
        dragger = wait_until(lambda: self.window("^drag source$"))
        self.assertTrue(dragger, "no drag source window")
        self.drag(dragger, main)
        imported = wait_until(lambda: (lambda g: g if g["count"] == 5 else None)(
            self.api("/api/gallery")))
        self.assertTrue(imported, "the dropped folder's photos were not imported")
        self.assertEqual(sorted(p["name"] for p in imported["files"])[-2:],
                         ["DSC_0101.JPG", "DSC_0102.JPG"])
        self.assertIsNone(self.window("^Open"), "a file dialog was shown for a drop")
        time.sleep(1)
        self.screenshot("window-after-drop")
        print(f"screenshots: {self.shots}", file=sys.stderr)

    def geometry(self, window):
        shown = self.xdotool("getwindowgeometry", "--shell", window).stdout
        values = dict(line.split("=", 1) for line in shown.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def drag(self, source, target):
        """Drags from the middle of `source` to the middle of `target` with the mouse."""
        sx, sy, sw, sh = self.geometry(source)
        tx, ty, tw, th = self.geometry(target)
        start, end = (sx + sw // 2, sy + sh // 2), (tx + tw * 2 // 3, ty + th // 2)
        self.xdotool("mousemove", str(start[0]), str(start[1]))
        time.sleep(0.2)
        self.xdotool("mousedown", "1")
        for step in range(1, 31):
            self.xdotool("mousemove", str(start[0] + (end[0] - start[0]) * step // 30),
                         str(start[1] + (end[1] - start[1]) * step // 30))
            time.sleep(0.05)
        time.sleep(1)
        self.xdotool("mouseup", "1")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
