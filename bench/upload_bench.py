#!/usr/bin/python3
"""The studio's uploader against plain rclone, and the delay to a verified folder copy.

1. The same photos to the same `rclone serve webdav` and `rclone serve sftp` on loopback: once
   with a plain `rclone copy <folder> remote:<folder>` and once through the studio's Uploader
   (each photo announced, hashed, queued, sent, checked). Runs alternate; medians are reported.
2. Photos announced one at a time, as a camera sends them: the delay from the announcement
   (Uploader.photo_landed, called where the "downloaded" line is read) to the verified copy in a
   folder destination (the change reporting it "copied").

Run as: /usr/bin/python3 bench/upload_bench.py [--photos 500] [--size-kb 2048] [--runs 3]
                                               [--remotes webdav,sftp]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_DIR = os.path.join(os.path.dirname(HERE), "server")
sys.path.insert(0, SERVER_DIR)
sys.path.insert(0, os.path.join(SERVER_DIR, "tests"))

from rclone_fixture import RcloneSandbox  # noqa: E402
from studio.upload.uploader import Uploader  # noqa: E402

DAY = "2026-12-17"


class Arrivals:
    """Collects the time each photo first reached one of the wanted states."""

    def __init__(self, wanted):
        self.wanted = wanted
        self.lock = threading.Condition()
        self.times = {}

    def on_change(self, change):
        if change.get("kind") == "photo" and change["state"] in self.wanted:
            with self.lock:
                self.times.setdefault(change["name"], time.monotonic())
                self.lock.notify_all()

    def wait(self, names, seconds=3600):
        deadline = time.monotonic() + seconds
        with self.lock:
            while not all(name in self.times for name in names):
                if not self.lock.wait(max(0.0, deadline - time.monotonic())):
                    raise TimeoutError("photos did not arrive")


def make_photos(folder, count, size):
    os.makedirs(folder, exist_ok=True)
    names = [f"DSC_{i:04}.JPG" for i in range(count)]
    for name in names:
        with open(os.path.join(folder, name), "wb") as file:
            file.write(os.urandom(size))
    return names


def plain_rclone(remote, source, run):
    started = time.monotonic()
    subprocess.run(["rclone", "copy", source, f"{remote}:plain{run}/{DAY}"], check=True)
    return time.monotonic() - started


def studio_upload(work, inbox, names, remote, run):
    arrivals = Arrivals({"uploaded"})
    data = os.path.join(work, f"data-{remote}{run}")
    uploader = Uploader(inbox, data, arrivals.on_change)
    try:
        uploader.add_destination({"type": "rclone", "remote": remote, "folder": f"studio{run}"})
        started = time.monotonic()
        for name in names:
            uploader.photo_landed(DAY, name, "usb", "Bench")
        arrivals.wait(names)
        return time.monotonic() - started
    finally:
        uploader.stop()
        shutil.rmtree(data, ignore_errors=True)


def folder_delay(work, count, size, gap_seconds):
    inbox = os.path.join(work, "delay-inbox")
    drive = os.path.join(work, "delay-drive")
    os.makedirs(os.path.join(inbox, DAY))
    os.makedirs(drive)
    arrivals = Arrivals({"copied"})
    uploader = Uploader(inbox, os.path.join(work, "delay-data"), arrivals.on_change)
    delays = []
    try:
        uploader.add_destination({"type": "folder", "path": drive})
        for i in range(count):
            name = f"D_{i:04}.JPG"
            path = os.path.join(inbox, DAY, name)
            with open(path, "wb") as file:
                file.write(os.urandom(size))
            announced = time.monotonic()
            uploader.photo_landed(DAY, name, "usb", "Bench")
            arrivals.wait([name], 60)
            delays.append(arrivals.times[name] - announced)
            time.sleep(gap_seconds)
    finally:
        uploader.stop()
    return delays


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--photos", type=int, default=500)
    parser.add_argument("--size-kb", type=int, default=2048)
    parser.add_argument("--remotes", default="webdav,sftp",
                        help="which of rclone's servers to send to, in order")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--delay-photos", type=int, default=40)
    parser.add_argument("--delay-size-kb", type=int, default=8192)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="korvane-upload-bench-")
    sandbox = RcloneSandbox(work)
    try:
        inbox = os.path.join(work, "inbox")
        names = make_photos(os.path.join(inbox, DAY), args.photos, args.size_kb * 1024)
        for remote in args.remotes.split(","):
            server = sandbox.add(remote, remote)
            plain, studio = [], []
            for run in range(args.runs):
                plain.append(plain_rclone(remote, os.path.join(inbox, DAY), run))
                studio.append(studio_upload(work, inbox, names, remote, run))
                print(f"{remote} run {run + 1}: rclone copy {plain[-1]:.2f} s, "
                      f"studio {studio[-1]:.2f} s", flush=True)
                # The served folder is on the same disk: keep it from filling up between runs.
                for folder in (f"plain{run}", f"studio{run}"):
                    shutil.rmtree(os.path.join(server.root, folder), ignore_errors=True)
            ratio = statistics.median(studio) / statistics.median(plain)
            print(f"{args.photos} photos of {args.size_kb} KiB to rclone serve {remote}: "
                  f"rclone copy median {statistics.median(plain):.2f} s, "
                  f"studio median {statistics.median(studio):.2f} s, ratio {ratio:.2f}",
                  flush=True)
            server.stop()

        delays = sorted(folder_delay(work, args.delay_photos, args.delay_size_kb * 1024, 0.2))
        p95 = delays[min(len(delays) - 1, int(round(0.95 * (len(delays) - 1))))]
        print(f"announcement to verified folder copy, {len(delays)} photos of "
              f"{args.delay_size_kb} KiB: median {statistics.median(delays) * 1000:.0f} ms, "
              f"p95 {p95 * 1000:.0f} ms, max {delays[-1] * 1000:.0f} ms")
        with open("/proc/loadavg") as load:
            print("load average at the end:", " ".join(load.read().split()[:3]))
    finally:
        sandbox.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
