#!/usr/bin/env python3
"""The real camera-agent against mass-storage cameras that libgphoto2 itself finds.

A camera is a folder with a DCIM tree; plugging it in is a bind mount onto a folder, which
libgphoto2's disk port then lists from the mount table. Everything runs in a private mount
namespace, so nothing is mounted outside this test. Needs root; skips (77) without it.

Usage: e2e_agent_mass_storage.py CAMERA_AGENT
"""
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from mount_namespace import reexec_in_private_mount_namespace

DEADLINE_S = 20


class Agent:
    """The agent process and the event lines it has written so far."""

    def __init__(self, binary, inbox, cwd):
        self.process = subprocess.Popen([binary, inbox], stdout=subprocess.PIPE, cwd=cwd)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)

    def wait_for(self, description, predicate, count=1):
        """Waits until `count` events satisfy `predicate`; returns them."""
        deadline = time.monotonic() + DEADLINE_S
        while True:
            matches = [e for e in self.seen if predicate(e)]
            if len(matches) >= count:
                return matches
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no {description} within {DEADLINE_S} s; events: "
                                     + json.dumps(self.seen, indent=1))
            try:
                line = self.lines.get(timeout=remaining)
            except queue.Empty:
                continue
            event = json.loads(line)  # every line must be one JSON object
            assert isinstance(event, dict), line
            self.seen.append(event)

    def stop(self):
        self.process.kill()
        self.process.wait()


def event(kind, **fields):
    return lambda e: e.get("event") == kind and all(e.get(k) == v for k, v in fields.items())


def write(path, size, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write((seed.encode() * (size // len(seed) + 1))[:size])


def main():
    reexec_in_private_mount_namespace()
    binary = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="e2e-agent-mass-storage-")
    agent = None
    mounted = []
    try:
        inbox = os.path.join(root, "inbox")
        staging = os.path.join(root, "staging")
        os.makedirs(staging)
        cards = {name: os.path.join(root, "card-" + name) for name in ("a", "b")}
        mounts = {name: os.path.join(root, "mnt-" + name) for name in cards}
        write(os.path.join(cards["a"], "DCIM/100TEST/OLD_0001.JPG"), 5000, "old-a1")
        write(os.path.join(cards["a"], "DCIM/100TEST/OLD_0002.JPG"), 6000, "old-a2")
        write(os.path.join(cards["b"], "DCIM/100TEST/OLD_0001.JPG"), 7000, "old-b1")
        for mount in mounts.values():
            os.makedirs(mount)

        agent = Agent(binary, inbox, root)
        agent.wait_for("ready line", event("ready", output_dir=inbox))

        # Plug both cameras in.
        for name in ("a", "b"):
            subprocess.run(["mount", "--bind", cards[name], mounts[name]], check=True)
            mounted.append(mounts[name])
        agent.wait_for("two connected cameras",
                       event("camera_connected", name="Mass Storage Camera"), count=2)
        agent.wait_for("two open sessions",
                       event("session_opened", name="Mass Storage Camera"), count=2)
        ready = agent.wait_for("two ready cameras", event("camera_ready"), count=2)
        assert sorted(e["existing_count"] for e in ready) == [1, 2], ready
        assert not any(e.get("event") == "error" for e in agent.seen), agent.seen

        # A file of that name already sits in today's folder: it must not be replaced.
        day = os.path.join(inbox, time.strftime("%Y-%m-%d"))
        os.makedirs(day, exist_ok=True)
        with open(os.path.join(day, "IMG_0001.JPG"), "wb") as existing:
            existing.write(b"keep me")

        # New photos appear on both cards (moved in whole, as a camera would finish writing).
        new = {
            ("a", "IMG_0001.JPG"): 3_000_000,  # clashes with the file already in the inbox
            ("a", "IMG_0002.jpeg"): 40_000,
            ("a", "-dash.JPG"): 1_000,  # a name that could be taken for an option
            ("b", "IMG_0100.JPG"): 200_000,
        }
        for (card, name), size in new.items():
            write(os.path.join(staging, card + name), size, card + name)
        write(os.path.join(staging, "clip.MOV"), 5_000, "movie")
        for (card, name) in new:
            os.rename(os.path.join(staging, card + name),
                      os.path.join(cards[card], "DCIM/100TEST", name))
        os.rename(os.path.join(staging, "clip.MOV"),
                  os.path.join(cards["a"], "DCIM/100TEST/clip.MOV"))

        downloaded = agent.wait_for("four downloads", event("downloaded"), count=len(new))
        expected_saved = {"IMG_0001.JPG": "IMG_0001-1.JPG", "IMG_0002.jpeg": "IMG_0002.jpeg",
                          "-dash.JPG": "_dash.JPG", "IMG_0100.JPG": "IMG_0100.JPG"}
        saved = {e["filename"]: e for e in downloaded}
        assert set(saved) == set(expected_saved.values()), downloaded
        for (card, name) in new:
            line = saved[expected_saved[name]]
            assert line["camera"] == "Mass Storage Camera", line
            assert line["path"] == os.path.join(day, expected_saved[name]), line
            with open(line["path"], "rb") as got, \
                    open(os.path.join(cards[card], "DCIM/100TEST", name), "rb") as want:
                assert got.read() == want.read(), f"{line['path']} differs from the camera's"
        with open(os.path.join(day, "IMG_0001.JPG"), "rb") as kept:
            assert kept.read() == b"keep me", "an existing inbox file was replaced"
        downloading = [e for e in agent.seen if e.get("event") == "downloading"]
        assert sorted(e["filename"] for e in downloading) == sorted(n for _, n in new), downloading
        assert not any(e.get("event") == "download_error" for e in agent.seen), agent.seen
        # Nothing but the downloads and the file that was there: no temporary files left over.
        assert sorted(os.listdir(day)) == sorted(["IMG_0001.JPG"] + list(expected_saved.values()))

        # Unplug one camera, then the other.
        subprocess.run(["umount", mounts["a"]], check=True)
        mounted.remove(mounts["a"])
        agent.wait_for("the first camera gone", event("camera_disconnected"), count=1)
        subprocess.run(["umount", mounts["b"]], check=True)
        mounted.remove(mounts["b"])
        agent.wait_for("both cameras gone", event("camera_disconnected"), count=2)
        assert agent.process.poll() is None, "the agent ended"
        print("PASS:", len(agent.seen), "events")
    finally:
        if agent is not None:
            agent.stop()
        for mount in mounted:
            subprocess.run(["umount", mount])
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
