#!/usr/bin/python3
"""The picture desk's delays, through the real studio server and `rclone serve sftp` on
loopback:

1. Landing to the desk: a 6 MB JPEG announced as the agent announces it (renamed into the
   inbox's day folder, then its "downloaded" line) to its captioned copy verified on the SFTP
   server (the page's "upload" event saying the photo is uploaded). The destination embeds an
   18-field caption template and names copies by a path template.
2. Pick to the desk: photos already in the inbox; the page's POST of a pick (/api/marks/...) to
   the photo's captioned copy verified at a second SFTP destination that takes picks only.

    /usr/bin/python3 bench/delivery_bench.py [--photos 15] [--picks 15] [--megabytes 6]
    sudo /usr/bin/python3 bench/delivery_bench.py --real-agent BUILD_DIR [--photos 15]

A stand-in agent (as in server_bench.py) moves each photo into the inbox when told, and writes
the time of its "downloaded" line; a reader of /events takes the time of each "upload" event as
it arrives, as the page would. Photos are sent one after another (each waits for the previous
one's verification), so each delay is one photo's alone. The machine's load average is printed:
the figures hold the waits for a core on a shared machine.

With --real-agent BUILD_DIR, the first delay starts earlier, on a card: the server of the build
tree (BUILD_DIR/Resources/server.py) runs the real camera-agent beside it (BUILD_DIR/bin), a
mass-storage camera (a folder with a DCIM tree) is plugged in by a bind mount in a private mount
namespace (so it needs root), and each photo is closed on the card as a camera closes it: written
and synced under a staging folder outside the card, then renamed into DCIM. Each delay runs from
that rename to the photo's "upload" event, and is split at the page's "download" event saying
the photo is downloaded: card to inbox (the agent) and inbox to the desk (the studio). Only the
landing delay is measured in this mode.
"""

import argparse
import http.client
import json
import math
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import random
from urllib.parse import quote

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "server", "server.py")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "server", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import photo_fixtures  # noqa: E402
from mount_namespace import reexec_in_private_mount_namespace  # noqa: E402
from rclone_fixture import RcloneSandbox, free_port  # noqa: E402
from desk_fixtures import TEMPLATE  # noqa: E402

WRITE = {"X-Korvane-Studio": "1", "Content-Type": "application/json"}

STAND_IN_AGENT = r'''
import json, os, sys, time
inbox, control = sys.argv[1], os.environ["BENCH_CONTROL"]
names = json.load(open(os.path.join(control, "names.json")))
day = os.path.join(inbox, time.strftime("%Y-%m-%d"))
os.makedirs(day, exist_ok=True)
def emit(record):
    sys.stdout.write(json.dumps(record, separators=(",", ":")).replace("/", "\\/") + "\n")
    sys.stdout.flush()
emit({"event": "ready", "output_dir": inbox})
emit({"event": "camera_ready", "name": "Bench Camera", "existing_count": 0})
times = open(os.path.join(control, "downloaded.jsonl"), "a", buffering=1)
for number, name in enumerate(names):
    go = os.path.join(control, f"go-{number}")
    while not os.path.exists(go):
        time.sleep(0.002)
    emit({"event": "downloading", "camera": "Bench Camera", "filename": name})
    os.rename(os.path.join(control, name), os.path.join(day, name))
    emit({"event": "downloaded", "camera": "Bench Camera", "filename": name,
          "path": os.path.join(day, name)})
    times.write(json.dumps([name, time.time()]) + "\n")
while True:
    time.sleep(3600)
'''


class Uploads(threading.Thread):
    """Reads /events, as the page does; keeps when each photo was first reported uploaded (and,
    for the card, downloaded) and the state of each camera."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.cond = threading.Condition()
        self.uploaded = {}  # name -> time
        self.downloaded = {}  # name as saved in the inbox -> time
        self.cameras = {}  # name -> state

    def run(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=3600)
        connection.request("GET", "/events", headers={"Host": f"127.0.0.1:{self.port}"})
        response = connection.getresponse()
        event = None
        while line := response.readline():
            if line.startswith(b"event: "):
                event = line[7:].strip().decode()
            elif line.startswith(b"data: ") and event in ("upload", "download", "camera"):
                now = time.time()
                change = json.loads(line[6:])
                with self.cond:
                    if event == "upload":
                        if change.get("kind") == "photo" and change.get("state") == "uploaded":
                            self.uploaded.setdefault(change["name"], now)
                    elif event == "download":
                        if change.get("state") == "downloaded" and change.get("saved_as"):
                            self.downloaded.setdefault(change["saved_as"], now)
                    else:
                        self.cameras[change.get("name")] = change.get("state")
                    self.cond.notify_all()

    def forget(self, name):
        with self.cond:
            self.uploaded.pop(name, None)

    def wait(self, name, seconds=120, table=None):
        table = self.uploaded if table is None else table
        deadline = time.monotonic() + seconds
        with self.cond:
            while name not in table:
                if not self.cond.wait(max(0.0, deadline - time.monotonic())):
                    raise TimeoutError(f"{name} was not seen")
            return table[name]

    def wait_camera(self, state, seconds=60):
        deadline = time.monotonic() + seconds
        with self.cond:
            while state not in self.cameras.values():
                if not self.cond.wait(max(0.0, deadline - time.monotonic())):
                    raise TimeoutError(f"no camera became {state}: {self.cameras}")


def call(port, method, path, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    connection.request(method, path, None if body is None else json.dumps(body),
                       dict(WRITE, Host=f"127.0.0.1:{port}"))
    response = connection.getresponse()
    data = response.read()
    connection.close()
    if response.status not in (200, 201):
        raise SystemExit(f"{method} {path}: {response.status} {data!r}")
    return json.loads(data)


def six_megabyte_jpeg(path, megabytes):
    """A 24-megapixel JPEG with a camera's EXIF, made about `megabytes` large by noise."""
    from PIL import Image
    picture = photo_fixtures.picture((6000, 4000))
    noise = Image.effect_noise((6000, 4000), 40).convert("RGB")
    picture = Image.blend(picture, noise, 0.25)
    for quality in (70, 80, 88, 92, 95):
        picture.save(path, "JPEG", quality=quality)
        if os.path.getsize(path) >= megabytes * 1_000_000:
            break
    metadata = photo_fixtures._gexiv2().Metadata()
    metadata.open_path(path)
    for tag, value in {"Exif.Image.Make": "Korvane", "Exif.Image.Model": "Korvane K1",
                       "Exif.Photo.DateTimeOriginal": "2026:12:17 14:03:22",
                       "Exif.Photo.BodySerialNumber": "KV0012345"}.items():
        metadata.try_set_tag_string(tag, value)
    metadata.save_file(path)
    return path


TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(roots):
    """CPU time (user and system) of the processes roots and all their descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as file:
                    fields = file.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append((int(entry), fields))
    total, stack, seen = 0, list(roots), set()
    while stack:
        pid = stack.pop()
        if pid in seen:
            continue
        seen.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as file:
                fields = file.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
        stack.extend(child for child, _ in children.get(pid, []))
    return total / TICKS


def process_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as file:
        fields = file.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def start_server(work, script, extra):
    """The studio server (script) on a free port with its inbox, data and settings in work;
    returns the process and its port."""
    port = free_port()
    env = dict(os.environ, KORVANE_HTTP_PORT=str(port), KORVANE_INBOX=os.path.join(work, "inbox"),
               XDG_DATA_HOME=os.path.join(work, "data"),
               KORVANE_CONFIG_DIR=os.path.join(work, "config"))
    env.pop("KORVANE_CAMERA_AGENT", None)  # without one, the server finds the agent beside it
    env.update(extra)
    log = open(os.path.join(work, "server.log"), "wb")
    server = subprocess.Popen(["/usr/bin/python3", script], env=env, stderr=log,
                              stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return server, port
        except OSError:
            if server.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the server did not come up; see "
                                 + os.path.join(work, "server.log"))
            time.sleep(0.1)


def add_desk(port):
    """The shortcut, the 18-field template and destination 1 (every photo, captioned, named by
    a path template, on the remote "desk"); returns the ids of the template and the destination."""
    call(port, "POST", "/api/desk/shortcuts", {"shortcuts": {"jd": "Jane Doe"}})
    template = call(port, "POST", "/api/desk/templates", {"name": "Final",
                                                          "fields": TEMPLATE})["id"]
    desk = call(port, "POST", "/api/uploads/destinations", {
        "type": "rclone", "remote": "desk", "folder": "", "caption_template": template,
        "path_template": "{date}/{job}_{seq:4}{ext}", "label": "Desk"})
    return template, desk["id"]


def summary(label, delays):
    delays = sorted(delays)
    p90 = delays[min(len(delays) - 1, int(len(delays) * 0.9))]
    return (f"| {label} | {len(delays)} | {statistics.median(delays) * 1000:.0f} | "
            f"{p90 * 1000:.0f} | {delays[-1] * 1000:.0f} |")


def percentile(delays, share):
    """The nearest-rank percentile of delays (sorted)."""
    return delays[max(0, math.ceil(share * len(delays)) - 1)]


def child_with_executable(parent, executable):
    """The id of parent's child process running executable, or None."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as file:
                    parent_id = int(file.read().rsplit(")", 1)[1].split()[1])
                if parent_id == parent and os.readlink(f"/proc/{entry}/exe") == executable:
                    return int(entry)
            except OSError:
                continue
    return None


def card_main(options):
    """From a photo closed on a mass-storage camera's card to its captioned copy verified on
    SFTP, through the real camera-agent and the server of the build tree."""
    build = os.path.abspath(options.real_agent)
    script = os.path.join(build, "Resources", "server.py")
    agent_binary = os.path.realpath(os.path.join(build, "bin", "camera-agent"))
    for needed in (script, agent_binary):
        if not os.path.exists(needed):
            raise SystemExit(f"{needed} is missing: build the tree first")
    work = tempfile.mkdtemp(prefix="korvane-delivery-bench-card-")
    mount = os.path.join(work, "mnt")
    server, sandbox, mounted = None, None, False
    try:
        sandbox = RcloneSandbox(work)
        sandbox.add("desk", "sftp")
        card = os.path.join(work, "card")
        folder = os.path.join(card, "DCIM", "100BENCH")
        staging = os.path.join(work, "staging")  # the same file system, off the card
        for made in (folder, staging, mount):
            os.makedirs(made)
        source = six_megabyte_jpeg(os.path.join(work, "source.jpg"), options.megabytes)
        size = os.path.getsize(source)
        names = [f"DSC_{number:04}.JPG" for number in range(1, options.photos + 1)]
        for name in names:
            shutil.copyfile(source, os.path.join(staging, name))
            with open(os.path.join(staging, name), "rb") as written:
                os.fsync(written.fileno())
        server, port = start_server(work, script, {})
        reader = Uploads(port)
        reader.start()
        time.sleep(0.5)  # the reader is listening
        _, desk = add_desk(port)
        subprocess.run(["mount", "--bind", card, mount], check=True)
        mounted = True
        reader.wait_camera("ready")
        agent = child_with_executable(server.pid, agent_binary)
        if agent is None:
            raise SystemExit("the server's agent is not the build tree's camera-agent")
        sftp = [served.process.pid for served in sandbox.servers]

        def cpu_parts():
            studio = cpu_seconds([server.pid])
            own, agent_own = process_cpu_seconds(server.pid), process_cpu_seconds(agent)
            return {"server (Python)": own, "camera-agent": agent_own,
                    "rclone daemons and other children": studio - own - agent_own,
                    "SFTP server": cpu_seconds(sftp)}

        before = cpu_parts()
        card_to_inbox, inbox_to_desk, whole = [], [], []
        for number, name in enumerate(names):
            time.sleep(0.3 + (number % 7) * 0.13)  # at varying points of any timer's cycle
            os.rename(os.path.join(staging, name), os.path.join(folder, name))
            closed = time.time()
            downloaded = reader.wait(name, table=reader.downloaded)
            verified = reader.wait(name)
            card_to_inbox.append(downloaded - closed)
            inbox_to_desk.append(verified - downloaded)
            whole.append(verified - closed)
        after = cpu_parts()
        load = os.getloadavg()
        report = call(port, "GET", f"/api/desk/report?destination={desk}"
                                   f"&day={time.strftime('%Y-%m-%d')}")["photos"]
        checks = {row["check"] for row in report}
        print(f"{size / 1e6:.1f} MB JPEG (6000 x 4000) closed on a mass-storage camera's card, "
              f"the real camera-agent ({agent_binary}), 18-field template, rclone serve sftp on "
              f"loopback; load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on "
              f"{os.cpu_count()} cores; {len(report)} photos in the desk's report, checks: "
              f"{', '.join(sorted(checks))}")
        print("| delay | photos | median ms | p95 ms | max ms |")
        print("|---|---|---|---|---|")
        for label, delays in (("closed on the card to captioned copy verified", whole),
                              ("closed on the card to downloaded (the agent)", card_to_inbox),
                              ("downloaded to captioned copy verified (the studio)",
                               inbox_to_desk)):
            delays = sorted(delays)
            print(f"| {label} | {len(delays)} | {statistics.median(delays) * 1000:.0f} | "
                  f"{percentile(delays, 0.95) * 1000:.0f} | {delays[-1] * 1000:.0f} |")
        print("CPU per photo: " + ", ".join(
            f"{process} {(after[process] - before[process]) / len(names) * 1000:.0f} ms"
            for process in before))
    finally:
        if server is not None:
            server.terminate()
            server.wait(30)
        if mounted:
            subprocess.run(["umount", mount], check=False)
        if sandbox is not None:
            sandbox.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--photos", type=int, default=15)
    parser.add_argument("--picks", type=int, default=15)
    parser.add_argument("--megabytes", type=float, default=6)
    parser.add_argument("--real-agent", metavar="BUILD_DIR",
                        help="photos closed on a mass-storage camera's card, downloaded by the "
                             "build tree's camera-agent (needs root)")
    options = parser.parse_args()
    if options.real_agent:
        reexec_in_private_mount_namespace()
        card_main(options)
        return
    work = tempfile.mkdtemp(prefix="korvane-delivery-bench-")
    server = None
    try:
        sandbox = RcloneSandbox(work)
        sandbox.add("desk", "sftp")
        sandbox.add("picks", "sftp")
        control = os.path.join(work, "control")
        os.makedirs(control)
        source = six_megabyte_jpeg(os.path.join(work, "source.jpg"), options.megabytes)
        size = os.path.getsize(source)
        count = max(options.photos, options.picks)
        names = [f"DSC_{number:04}.JPG" for number in range(1, count + 1)]
        for name in names:
            shutil.copyfile(source, os.path.join(control, name))
        with open(os.path.join(control, "names.json"), "w") as file:
            json.dump(names, file)
        agent = os.path.join(work, "agent.py")
        with open(agent, "w") as file:
            file.write("#!/usr/bin/python3\n" + STAND_IN_AGENT)
        os.chmod(agent, 0o755)
        server, port = start_server(work, SERVER, {"KORVANE_CAMERA_AGENT": agent,
                                                   "BENCH_CONTROL": control})
        template, _ = add_desk(port)
        picks = call(port, "POST", "/api/uploads/destinations", {
            "type": "rclone", "remote": "picks", "folder": "", "caption_template": template,
            "takes": "picks", "label": "Picks"})
        reader = Uploads(port)
        reader.start()
        time.sleep(0.5)  # the reader is listening

        # The work itself: CPU of the server (with its rclone daemons) and of both SFTP
        # servers, per photo; the rest of a delay is waiting for a core.
        roots = [server.pid] + [served.process.pid for served in sandbox.servers]

        def cpu_parts():
            whole, studio = cpu_seconds(roots), cpu_seconds([server.pid])
            own = process_cpu_seconds(server.pid)
            return {"server (Python)": own, "its rclone daemons and children": studio - own,
                    "SFTP servers": whole - studio}

        parts = [cpu_parts()]
        cpu_before = cpu_seconds(roots)
        landing = []
        for number, name in enumerate(names):
            open(os.path.join(control, f"go-{number}"), "w").close()
            done = reader.wait(name)
            with open(os.path.join(control, "downloaded.jsonl")) as file:
                announced = dict(json.loads(line) for line in file)[name]
            if number < options.photos:
                landing.append(done - announced)
        landing_cpu = (cpu_seconds(roots) - cpu_before) / len(names)
        parts.append(cpu_parts())
        day = time.strftime("%Y-%m-%d")
        cpu_before = cpu_seconds(roots)
        picking = []
        for name in random.sample(names, options.picks):
            reader.forget(name)
            started = time.time()
            call(port, "POST", f"/api/marks/{day}/{quote(name)}", {"flag": "pick"})
            picking.append(reader.wait(name) - started)
        picking_cpu = (cpu_seconds(roots) - cpu_before) / len(picking)
        parts.append(cpu_parts())
        report = call(port, "GET", f"/api/desk/report?destination={picks['id']}&day={day}")
        checks = {row["check"] for row in report["photos"]}
        load = os.getloadavg()
        print(f"{size / 1e6:.1f} MB JPEG (6000 x 4000), 18-field template, rclone serve sftp "
              f"on loopback; load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on "
              f"{os.cpu_count()} cores; checks: {', '.join(sorted(checks))}")
        print("| delay | photos | median ms | p90 ms | max ms | CPU ms per photo |")
        print("|---|---|---|---|---|---|")
        print(summary("landed to captioned copy verified", landing)
              + f" {landing_cpu * 1000:.0f} |")
        print(summary("pick to captioned copy verified (picks only)", picking)
              + f" {picking_cpu * 1000:.0f} |")
        for phase, count, before, after in (("landing", len(names), parts[0], parts[1]),
                                            ("pick", len(picking), parts[1], parts[2])):
            print(f"CPU per photo, {phase}: " + ", ".join(
                f"{part} {(after[part] - before[part]) / count * 1000:.0f} ms"
                for part in before))
    finally:
        if server is not None:
            server.terminate()
            server.wait(30)
        try:
            sandbox.close()
        except NameError:
            pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
