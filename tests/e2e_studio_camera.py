#!/usr/bin/env python3
"""The studio end to end: the reference server from the build tree with the real camera-agent,
and the studio window under Xvfb, while a mass-storage camera is plugged in and a photo arrives.

A camera is a folder with a DCIM tree, plugged in by a bind mount that libgphoto2's disk port
lists from the mount table; everything runs in a private mount namespace. The window test leaves
its screenshot at <build dir>/e2e_studio_window.png. Needs root; skips (77) without it.

Usage: e2e_studio_camera.py BUILD_DIR
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from mount_namespace import reexec_in_private_mount_namespace
from private_screen import free_port, start_private_screen

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
CAMERA = "Mass Storage Camera"
PHOTO_COLOUR = "#ff8000"


if __name__ == "__main__":
    reexec_in_private_mount_namespace()
    # The server where a shell in the build tree finds it, so that it finds the agent itself.
    os.environ["KORVANE_SERVER_SCRIPT"] = os.path.join(BUILD, "Resources", "server.py")
    os.environ.pop("KORVANE_CAMERA_AGENT", None)
    sys.path.insert(0, os.path.join(HERE, "..", "server", "tests"))

from test_server import (DEADLINE_SECONDS, EventStream, RunningServer, camera,  # noqa: E402
                         process_gone, today, wait_until)


class Camera:
    """A card with one old photo, plugged in by a bind mount and unplugged by unmounting it."""

    def __init__(self, test, root):
        self.card = os.path.join(root, "card")
        self.mount_point = os.path.join(root, "mnt")
        self.staging = os.path.join(root, "staging")
        self.folder = os.path.join(self.card, "DCIM", "100TEST")
        os.makedirs(self.folder)
        os.makedirs(self.mount_point)
        os.makedirs(self.staging)
        self.make_photo(os.path.join(self.folder, "OLD_0001.JPG"), "#404040")
        self.plugged = False
        test.addCleanup(self.unplug)

    @staticmethod
    def make_photo(path, colour):
        subprocess.run(["convert", "-size", "600x400", f"xc:{colour}", "-quality", "92", path],
                       check=True)

    def plug(self):
        subprocess.run(["mount", "--bind", self.card, self.mount_point], check=True)
        self.plugged = True

    def unplug(self):
        if self.plugged:
            subprocess.run(["umount", self.mount_point], check=True)
            self.plugged = False

    def shoot(self, name, colour):
        """Moves a finished photo onto the card, as a camera does once it has written it."""
        staged = os.path.join(self.staging, name)
        self.make_photo(staged, colour)
        os.rename(staged, os.path.join(self.folder, name))
        return os.path.join(self.folder, name)


def wait_for_photo(test, stream, name):
    state = stream.wait_for("state", lambda s: any(
        d["state"] == "downloaded" and d["saved_as"] == name for d in s["downloads"]))
    gallery = stream.wait_for("gallery", lambda g: name in [f["name"] for f in g["files"]])
    return state, gallery


class ReferenceServerWithRealAgent(unittest.TestCase):
    def test_page_stream_shows_the_camera_ready_and_the_photo_in_the_gallery(self):
        root = tempfile.mkdtemp(prefix="e2e-studio-camera-")
        self.addCleanup(shutil.rmtree, root, True)
        card = Camera(self, root)
        server = RunningServer(self, agent=None)
        stream = server.events()
        self.addCleanup(stream.close)
        state = stream.wait_for("state", lambda s: s["agent"]["state"] == "running")
        self.assertIn(server.inbox, state["agent"]["text"])

        card.plug()
        state = stream.wait_for("state", lambda s: camera(s, CAMERA).get("state") == "ready")
        self.assertEqual(camera(state, CAMERA)["existing_count"], 1)
        self.assertIn("1 file on the camera", camera(state, CAMERA)["text"])

        original = card.shoot("IMG_0002.JPG", PHOTO_COLOUR)
        state, gallery = wait_for_photo(self, stream, "IMG_0002.JPG")
        saved = os.path.join(server.inbox, today(), "IMG_0002.JPG")
        download = next(d for d in state["downloads"] if d["saved_as"] == "IMG_0002.JPG")
        self.assertEqual((download["camera"], download["path"]), (CAMERA, saved))
        # The old photo stays on the card only.
        self.assertEqual([f["name"] for f in gallery["files"]], ["IMG_0002.JPG"])
        response, body = server.request("GET", gallery["files"][0]["url"])
        self.assertEqual(response.getheader("Content-Type"), "image/jpeg")
        with open(original, "rb") as photo:
            self.assertEqual(body, photo.read())

        card.unplug()
        stream.wait_for("state", lambda s: camera(s, CAMERA).get("state") == "disconnected")

        # Found by the server beside the shell's place in the build tree.
        agent_pid = child_running(server.process.pid, os.path.join(BUILD, "bin", "camera-agent"))
        self.assertIsNotNone(agent_pid, "the server's agent is not the build tree's")
        server.process.send_signal(signal.SIGTERM)
        self.assertEqual(server.process.wait(DEADLINE_SECONDS), 0)
        self.assertTrue(process_gone(agent_pid))


def child_running(parent, executable=None, argument=None):
    """A child of parent whose executable is `executable` or whose command line holds
    `argument` (process ids wrap around, so their order says nothing)."""
    children = subprocess.run(["pgrep", "-P", str(parent)], capture_output=True,
                              text=True).stdout.split()
    for child in map(int, children):
        try:
            exe = os.readlink(f"/proc/{child}/exe")
            with open(f"/proc/{child}/cmdline", "rb") as cmdline:
                arguments = cmdline.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        if executable is not None and exe == os.path.realpath(executable):
            return child
        if argument is not None and argument in arguments:
            return child
    return None




def count_pixels(screenshot, colour, fuzz="6%"):
    result = subprocess.run(
        ["convert", screenshot, "-fuzz", fuzz, "-fill", "black", "+opaque", colour, "-fill",
         "white", "-opaque", colour, "-format", "%[fx:round(mean*w*h)]", "info:"],
        capture_output=True, text=True, check=True)
    return int(float(result.stdout))


class StudioWindow(unittest.TestCase):
    def test_window_shows_the_camera_and_the_photo_that_arrived(self):
        root = tempfile.mkdtemp(prefix="e2e-studio-window-")
        self.addCleanup(shutil.rmtree, root, True)
        card = Camera(self, root)
        home = os.path.join(root, "home")
        runtime = os.path.join(root, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)

        display = start_private_screen(self)
        self.assertTrue(display, "Xvfb did not start")
        port = free_port()
        env = dict(os.environ, DISPLAY=":" + display, HOME=home,
                   XDG_RUNTIME_DIR=runtime, GDK_BACKEND="x11", KORVANE_SHELL_TEST_PORT=str(port),
                   LANG="C.UTF-8", LC_ALL="C.UTF-8")
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        for name in ("WAYLAND_DISPLAY", "KORVANE_INBOX", "KORVANE_CAMERA_AGENT"):
            env.pop(name, None)
        # The test build: the shipped shell, but with its port from KORVANE_SHELL_TEST_PORT.
        shell_binary = os.path.join(BUILD, "bin", "studio-shell-test")
        session_log_path = os.path.join(root, "session.log")
        with open(session_log_path, "wb") as session_log:
            session = subprocess.Popen(["dbus-run-session", "--", shell_binary], env=env,
                                       stdout=session_log, stderr=subprocess.STDOUT)

        def session_said():
            with open(session_log_path, encoding="utf-8", errors="replace") as said:
                return said.read()[-4000:]

        def shell_pid():
            return child_running(session.pid, shell_binary)

        def stop_session():
            pid = shell_pid()
            if pid:
                os.kill(pid, signal.SIGTERM)
            try:
                session.wait(DEADLINE_SECONDS)
            except subprocess.TimeoutExpired:
                session.kill()
                session.wait()

        self.addCleanup(stop_session)

        stream = wait_until(lambda: self._connect(port), 40)
        self.assertTrue(stream, "the shell's server did not come up")
        self.addCleanup(stream.close)
        stream.wait_for("state", lambda s: s["agent"]["state"] == "running")
        card.plug()
        stream.wait_for("state", lambda s: camera(s, CAMERA).get("state") == "ready")
        card.shoot("IMG_0002.JPG", PHOTO_COLOUR)
        wait_for_photo(self, stream, "IMG_0002.JPG")
        inbox_file = os.path.join(home, "Pictures", "Korvane_Inbox", today(), "IMG_0002.JPG")
        self.assertTrue(os.path.isfile(inbox_file))

        # The page has the photo; wait until the window shows it (a tile of its colour).
        screenshot = os.path.join(BUILD, "e2e_studio_window.png")
        shown = 0
        deadline = time.monotonic() + DEADLINE_SECONDS
        while time.monotonic() < deadline and shown < 10000:
            subprocess.run(["import", "-window", "root", screenshot], env=env, check=True)
            shown = count_pixels(screenshot, PHOTO_COLOUR)
        self.assertGreaterEqual(shown, 10000, f"the photo is not shown in {screenshot}")
        # The window's own colour fills what the page leaves dark.
        self.assertGreater(count_pixels(screenshot, "rgb(17,17,19)", "0"), 100000)
        print(f"screenshot: {screenshot} ({shown} pixels of the photo)", file=sys.stderr)

        pid = shell_pid()
        server_pid = child_running(pid, argument=os.path.join(BUILD, "bin", "..", "Resources",
                                                              "server.py"))
        agent_pid = child_running(server_pid, os.path.join(BUILD, "bin", "camera-agent"))
        self.assertTrue(server_pid and agent_pid, "no server or no agent under the shell")
        stop_session()
        self.assertTrue(wait_until(lambda: process_gone(pid)), "the shell did not end")
        self.assertTrue(wait_until(lambda: process_gone(server_pid)),
                        "the server outlived the shell:\n" + session_said())
        self.assertTrue(wait_until(lambda: process_gone(agent_pid)),
                        "the agent outlived the shell:\n" + session_said())

    @staticmethod
    def _connect(port):
        try:
            return EventStream(port)
        except OSError:
            return None


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
