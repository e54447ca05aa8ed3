#!/usr/bin/python3
"""The studio's uploader against plain rclone, and the delay to a verified folder copy.

1. The same photos to the same `rclone serve webdav` and `rclone serve sftp` on loopback: once
   with a plain `rclone copy <folder> remote:<folder>` and once through the studio server
   (server/server.py with a stand-in camera agent that moves each photo into today's inbox
   folder and writes its "downloading" and "downloaded" lines, as camera-agent does; the
   destination added through the page's route; the photo's "uploaded" state read from /events,
   as the page reads it). With --old-server, the server of another checkout (its server/ folder)
   runs the same photos too. Runs are interleaved, the order turning by one each round;
   medians are reported, with the load average at each run and the CPU time each process used.
2. Photos announced one at a time, as a camera sends them: the delay from the announcement
   (Uploader.photo_landed, called where the "downloaded" line is read) to the verified copy in a
   folder destination (the change reporting it "copied").

Run as: /usr/bin/python3 bench/upload_bench.py [--photos 500] [--size-kb 2048] [--runs 3]
            [--remotes webdav,sftp] [--old-server CHECKOUT] [--delay-photos 40]
"""

import argparse
import json
import http.client
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(HERE)
SERVER_DIR = os.path.join(CHECKOUT, "server")
sys.path.insert(0, SERVER_DIR)
sys.path.insert(0, os.path.join(SERVER_DIR, "tests"))

from rclone_fixture import RcloneSandbox, free_port  # noqa: E402
from studio.upload.uploader import Uploader  # noqa: E402

DAY = "2026-12-17"
TICKS = os.sysconf("SC_CLK_TCK")

# Moves every photo of the staging folder into today's inbox folder once the bench opens the
# fifo, with the lines camera-agent writes for a download; notes when each "downloaded" went out.
STAND_IN_AGENT = r"""#!/usr/bin/python3
import json, os, sys, time
inbox, staging, go, times = (sys.argv[1], os.environ["BENCH_STAGING"], os.environ["BENCH_GO"],
                             os.environ["BENCH_TIMES"])
day = os.path.join(inbox, time.strftime("%Y-%m-%d"))
os.makedirs(day, exist_ok=True)
def emit(record):
    sys.stdout.write(json.dumps(record, separators=(",", ":")) + "\n")
    sys.stdout.flush()
emit({"event": "ready", "output_dir": inbox})
emit({"event": "camera_connected", "name": "Bench Camera"})
emit({"event": "session_opened", "name": "Bench Camera"})
emit({"event": "camera_ready", "name": "Bench Camera", "existing_count": 0})
with open(go) as fifo:
    fifo.read()
announced = {}
for name in sorted(os.listdir(staging)):
    emit({"event": "downloading", "camera": "Bench Camera", "filename": name})
    os.rename(os.path.join(staging, name), os.path.join(day, name))
    emit({"event": "downloaded", "camera": "Bench Camera", "filename": name,
          "path": os.path.join(day, name)})
    announced[name] = time.time()
with open(times + ".tmp", "w") as out:
    json.dump(announced, out)
os.rename(times + ".tmp", times)
while True:
    time.sleep(3600)
"""


def load_average():
    with open("/proc/loadavg") as load:
        return float(load.read().split()[0])


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICKS


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def command_name(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return cmdline.read().split(b"\0")[:2]
    except OSError:
        return []


class PageEvents(threading.Thread):
    """Reads /events as the page does: when each photo first showed in the gallery and when
    its upload state first said "uploaded"."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.shown = {}
        self.uploaded = {}
        self.changed = threading.Condition()
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
        self.connection.request("GET", "/events", headers={"Host": f"127.0.0.1:{port}"})
        self.response = self.connection.getresponse()

    def run(self):
        event = None
        try:
            for line in self.response:
                if line.startswith(b"event: "):
                    event = line[7:].strip()
                elif line.startswith(b"data: ") and event in (b"photo", b"upload"):
                    value = json.loads(line[6:])
                    now = time.time()
                    with self.changed:
                        if event == b"photo":
                            self.shown.setdefault(value["name"], now)
                        elif value.get("kind") == "photo" and value.get("state") == "uploaded":
                            self.uploaded.setdefault(value["name"], now)
                        self.changed.notify_all()
        except (OSError, ValueError, http.client.HTTPException):
            pass

    def wait_uploaded(self, names, seconds=3600):
        deadline = time.monotonic() + seconds
        with self.changed:
            while not all(name in self.uploaded for name in names):
                if not self.changed.wait(max(0.0, deadline - time.monotonic())):
                    raise TimeoutError("photos did not arrive")

    def close(self):
        self.connection.close()


def post_json(port, path, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.request("POST", path, json.dumps(body).encode(),
                           {"Host": f"127.0.0.1:{port}", "Content-Type": "application/json",
                            "X-Korvane-Studio": "1"})
        response = connection.getresponse()
        return response.status, json.loads(response.read() or b"{}")
    finally:
        connection.close()


def plain_rclone(remote, source, folder):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    subprocess.run(["rclone", "copy", source, f"{remote}:{folder}/{DAY}"], check=True)
    seconds = time.monotonic() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return seconds, {"rclone": (after.ru_utime + after.ru_stime)
                     - (before.ru_utime + before.ru_stime)}


def studio_upload(work, checkout, photos, names, remote, folder):
    """Seconds from the first "downloaded" line to the last photo shown "uploaded", the
    seconds from each "downloaded" line to the photo in the gallery, and CPU seconds by
    process. Every run has a fresh inbox and queue."""
    run_dir = tempfile.mkdtemp(prefix="studio-", dir=work)
    inbox, staging = os.path.join(run_dir, "inbox"), os.path.join(run_dir, "staging")
    os.makedirs(inbox)
    os.makedirs(staging)
    for name in names:
        os.link(os.path.join(photos, name), os.path.join(staging, name))
    agent = os.path.join(run_dir, "agent")
    with open(agent, "w") as out:
        out.write(STAND_IN_AGENT)
    os.chmod(agent, 0o755)
    go, times = os.path.join(run_dir, "go"), os.path.join(run_dir, "announced.json")
    os.mkfifo(go)
    port = free_port()
    env = dict(os.environ, KORVANE_HTTP_PORT=str(port), KORVANE_INBOX=inbox,
               KORVANE_CAMERA_AGENT=agent, XDG_DATA_HOME=os.path.join(run_dir, "data"),
               BENCH_STAGING=staging, BENCH_GO=go, BENCH_TIMES=times)
    with open(os.path.join(run_dir, "server.log"), "wb") as log:
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(checkout, "server",
                                                                     "server.py")],
                                  env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=log)
    page = None
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                break
            except OSError:
                if time.monotonic() > deadline or server.poll() is not None:
                    raise SystemExit(f"the studio server of {checkout} did not come up")
                time.sleep(0.1)
        status, answer = post_json(port, "/api/uploads/destinations",
                                   {"type": "rclone", "remote": remote, "folder": folder})
        if status != 201:
            raise SystemExit(f"the destination was refused: {status} {answer}")
        page = PageEvents(port)
        page.start()
        server_cpu = cpu_seconds(server.pid)
        with open(go, "w"):
            pass
        page.wait_uploaded(names)
        ended = time.time()
        while not os.path.exists(times):
            time.sleep(0.05)
        with open(times) as announced_file:
            announced = json.load(announced_file)
        cpu = {"server": cpu_seconds(server.pid) - server_cpu}
        for child in children(server.pid):
            if command_name(child)[1:2] == [b"rcd"]:
                cpu["rclone rcd"] = cpu_seconds(child)
        shown = [page.shown[name] - announced[name] for name in names if name in page.shown]
        return ended - min(announced.values()), shown, cpu
    finally:
        if page is not None:
            page.close()
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        shutil.rmtree(run_dir, ignore_errors=True)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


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


def report_runs(label, seconds, plain):
    ratio = statistics.median(seconds) / statistics.median(plain)
    runs = ", ".join(f"{value:.2f}" for value in seconds)
    return f"{label} median {statistics.median(seconds):.2f} s ({runs}), ratio {ratio:.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--photos", type=int, default=500)
    parser.add_argument("--size-kb", type=int, default=2048)
    parser.add_argument("--remotes", default="webdav,sftp",
                        help="which of rclone's servers to send to, in order (\"\": none)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--old-server", metavar="CHECKOUT",
                        help="another checkout whose studio server runs the same photos, "
                             "interleaved with this one's")
    parser.add_argument("--delay-photos", type=int, default=40,
                        help="photos for the delay to a folder copy (0: skip it)")
    parser.add_argument("--delay-size-kb", type=int, default=8192)
    args = parser.parse_args()

    variants = [("rclone copy", None), ("studio", CHECKOUT)]
    if args.old_server:
        old = os.path.abspath(args.old_server)
        if not os.path.isfile(os.path.join(old, "server", "server.py")):
            parser.error(f"{old} holds no server/server.py")
        variants.append(("old studio", old))
    work = tempfile.mkdtemp(prefix="korvane-upload-bench-")
    sandbox = RcloneSandbox(work)
    try:
        photos = os.path.join(work, "photos")
        names = make_photos(photos, args.photos, args.size_kb * 1024)
        for remote in filter(None, args.remotes.split(",")):
            server = sandbox.add(remote, remote)
            seconds = {label: [] for label, _ in variants}
            shown = {label: [] for label, _ in variants}
            for run in range(args.runs):
                turn = run % len(variants)
                for number, (label, checkout) in enumerate(variants[turn:] + variants[:turn]):
                    folder = f"run{run}-{number}"
                    load = load_average()
                    served_before = cpu_seconds(server.process.pid)
                    if checkout is None:
                        took, cpu = plain_rclone(remote, photos, folder)
                    else:
                        took, delays, cpu = studio_upload(work, checkout, photos, names, remote,
                                                          folder)
                        shown[label] += delays
                    cpu[f"serve {remote}"] = cpu_seconds(server.process.pid) - served_before
                    seconds[label].append(took)
                    print(f"{remote} run {run + 1}, {label}: {took:.2f} s, load {load:.2f}"
                          f"..{load_average():.2f}; CPU s: "
                          + ", ".join(f"{key} {value:.2f}" for key, value in cpu.items()),
                          flush=True)
                    # The served folder is on the same disk: keep it from filling up.
                    shutil.rmtree(os.path.join(server.root, folder), ignore_errors=True)
            plain = seconds["rclone copy"]
            print(f"{args.photos} photos of {args.size_kb} KiB to rclone serve {remote}: "
                  + "; ".join(report_runs(label, seconds[label], plain)
                              for label, _ in variants), flush=True)
            for label, delays in shown.items():
                if delays:
                    print(f"  {label}: 'downloaded' line to the photo on the page, all "
                          f"announced at once while they upload: "
                          f"median {statistics.median(delays) * 1000:.0f} ms, "
                          f"p95 {percentile(delays, 0.95) * 1000:.0f} ms, "
                          f"max {max(delays) * 1000:.0f} ms", flush=True)
            server.stop()

        if args.delay_photos:
            delays = folder_delay(work, args.delay_photos, args.delay_size_kb * 1024, 0.2)
            print(f"announcement to verified folder copy, {len(delays)} photos of "
                  f"{args.delay_size_kb} KiB: median {statistics.median(delays) * 1000:.0f} ms, "
                  f"p95 {percentile(delays, 0.95) * 1000:.0f} ms, "
                  f"max {max(delays) * 1000:.0f} ms")
        print(f"load average at the end: {load_average():.2f}")
    finally:
        sandbox.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
