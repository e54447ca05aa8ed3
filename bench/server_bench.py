#!/usr/bin/python3
"""The studio server at a day's scale: a stand-in agent announces real photos (JPEGs, some of 24
megapixels, and RAW files with embedded previews) in batches, while one page reads /events and
another has stopped reading.

    /usr/bin/python3 bench/server_bench.py [--photos 10000] [--batch 1000]
        [--window build/dev] [--screenshot docs/studio-window.png]
    /usr/bin/python3 bench/server_bench.py --scale [--photos 500] [--existing 6000]
        [--rounds 5]

Reports, per batch: the CPU time of the thread that reads the agent's lines per line, the
server's whole CPU time per photo (thumbnails included), bytes sent to the reading page per
photo; the time from a "downloaded" line to its thumbnail fetched by the page, for 24-megapixel
JPEGs and for RAW files; the server's memory with the page that stopped reading. With --window,
studio-shell-test (the shell's test build) from that build folder opens the full day on a private Xvfb screen: the time until
the first screen of thumbnails shows and the PSS of the shell's process tree against the same
window on an empty day.

With --scale: the cost of a photo against what the day folder already holds. The same stand-in
agent announces --photos small JPEGs (160 x 120) into a day folder that is empty, or that holds
--existing files already (found by the server at its start), in turn, --rounds times each, on
a fresh server each time. Reports, for each, the median wall time from the first line to the
reading page holding every photo's event, the server's CPU time per photo (thumbnails
included), the CPU time per photo of each of the two threads that keep the day's index (the
agent's reader and the folder's watcher), and the ratio of the full day's to the empty day's.
"""

import argparse
import http.client
import json
import os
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
SERVER = os.path.join(HERE, "..", "server", "server.py")
sys.path.insert(0, HERE)
import photo_fixtures  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")

STAND_IN_AGENT = r'''
import json, os, sys, time
inbox, staging, control = sys.argv[1], os.environ["BENCH_STAGING"], os.environ["BENCH_CONTROL"]
batches = json.load(open(os.path.join(control, "batches.json")))
day = os.path.join(inbox, time.strftime("%Y-%m-%d"))
os.makedirs(day, exist_ok=True)
out = sys.stdout
def emit(record):
    out.write(json.dumps(record, separators=(",", ":")).replace("/", "\\/") + "\n")
    out.flush()
emit({"event": "ready", "output_dir": inbox})
emit({"event": "camera_ready", "name": "Bench Camera", "existing_count": 0})
times = open(os.path.join(control, "downloaded.jsonl"), "a", buffering=1)
for number, batch in enumerate(batches):
    go = os.path.join(control, f"go-{number}")
    while not os.path.exists(go):
        time.sleep(0.01)
    for name in batch:
        emit({"event": "downloading", "camera": "Bench Camera", "filename": name})
        os.rename(os.path.join(staging, name), os.path.join(day, name))
        emit({"event": "downloaded", "camera": "Bench Camera", "filename": name,
              "path": os.path.join(day, name)})
        times.write(json.dumps([name, time.time()]) + "\n")
while True:
    time.sleep(3600)
'''


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def cpu_seconds(pid, tid=None):
    """CPU time of a process (clock ticks), or of one of its threads (the scheduler's
    nanoseconds: a thousand lines take a few ticks only)."""
    if tid:
        with open(f"/proc/{pid}/task/{tid}/schedstat") as schedstat:
            return int(schedstat.read().split()[0]) / 1e9
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def thread_named(pid, name):
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                if comm.read().strip() == name:
                    return tid
        except OSError:
            continue
    return None


def memory_kib(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def wait_quiet(pid, settle=1.0, timeout=600):
    """Waits until the process has used no CPU for `settle` seconds."""
    deadline = time.monotonic() + timeout
    last = cpu_seconds(pid)
    quiet_since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = cpu_seconds(pid)
        if now - last > 0.005:
            quiet_since = time.monotonic()
        last = now
        if time.monotonic() - quiet_since >= settle:
            return


class ReadingPage(threading.Thread):
    """A page that reads /events and fetches the thumbnail of each watched photo at once."""

    def __init__(self, port, watched):
        super().__init__(daemon=True)
        self.port = port
        self.watched = watched
        self.bytes = 0
        self.photos = 0
        self.thumbnail_times = {}
        self.snapshots = 0
        self.arrived = set()  # names of the photos told as arrived from a camera

    def run(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        connection.request("GET", "/events", headers={"Host": f"127.0.0.1:{self.port}"})
        response = connection.getresponse()
        name = None
        while True:
            line = response.readline()
            if not line:
                return
            self.bytes += len(line)
            if line.startswith(b"event: "):
                name = line[7:].strip().decode()
            elif line.startswith(b"data: ") and name == "snapshot":
                self.snapshots += 1
            elif line.startswith(b"data: ") and name == "photo":
                photo = json.loads(line[6:])
                self.photos += 1
                if photo.get("source"):
                    self.arrived.add(photo["name"])
                if photo["name"] in self.watched:
                    threading.Thread(target=self._fetch, args=(photo,), daemon=True).start()

    def _fetch(self, photo):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        connection.request("GET", photo["thumbnail"], headers={"Host": f"127.0.0.1:{self.port}"})
        response = connection.getresponse()
        response.read()
        if response.status == 200:
            self.thumbnail_times[photo["name"]] = time.time()
        connection.close()


def stalled_page(port):
    """A page that asks for /events and then never reads."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    sock.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    return sock


def start_server(work, inbox, port, agent, env_extra):
    env = dict(os.environ, KORVANE_HTTP_PORT=str(port), KORVANE_INBOX=inbox,
               KORVANE_CAMERA_AGENT=agent, **env_extra)
    log = open(os.path.join(work, f"server-{port}.log"), "wb")
    process = subprocess.Popen(["/usr/bin/python3", SERVER], env=env, stderr=log,
                               stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return process
        except OSError:
            time.sleep(0.1)
    raise SystemExit("the server did not come up")


def tree_pss_kib(pid):
    """PSS of a process and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except OSError:
                pass
    total, todo = 0, [pid]
    while todo:
        current = todo.pop()
        todo += children.get(current, [])
        try:
            with open(f"/proc/{current}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def count_colour(shot, colour, fuzz):
    count = subprocess.run(
        ["convert", shot, "-fuzz", fuzz, "-fill", "black", "+opaque", colour, "-fill", "white",
         "-opaque", colour, "-format", "%[fx:mean*w*h]", "info:"],
        capture_output=True, text=True, check=True).stdout
    return float(count)


def window_run(build, port, work, screenshot=None, label="day"):
    """studio-shell on the server at port, on a private Xvfb screen. Returns (seconds from the
    shell's start until its page shows (the Import button's blue), seconds until a screen of
    thumbnails shows (the fixtures' red accent; None on an empty day), PSS of the shell's
    process tree in KiB 5 s later)."""
    runtime = tempfile.mkdtemp(prefix="bench-runtime-", dir=work)
    os.chmod(runtime, 0o700)
    home = tempfile.mkdtemp(prefix="bench-home-", dir=work)
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=(write_fd,),
                            stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as display_out:
        display = display_out.readline().strip()
    env = dict(os.environ, DISPLAY=":" + display, HOME=home, XDG_RUNTIME_DIR=runtime,
               GDK_BACKEND="x11", KORVANE_SHELL_TEST_PORT=str(port))
    env.pop("WAYLAND_DISPLAY", None)
    shot = os.path.join(work, f"window-{label}.png")
    started = time.monotonic()
    session = subprocess.Popen(["dbus-run-session", "--", os.path.join(build, "bin",
                                                                       "studio-shell-test")],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    page_after = thumbnails_after = None
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            taken = time.monotonic()
            subprocess.run(["import", "-window", "root", shot], env=env, check=True,
                           stderr=subprocess.DEVNULL)
            if page_after is None and count_colour(shot, "rgb(79,157,255)", "3%") > 2000:
                page_after = taken - started
            if label != "empty" and count_colour(shot, "rgb(200,40,40)", "12%") > 20000:
                # The screenshot was taken at `taken`: that is when they showed at the latest.
                thumbnails_after = taken - started
                break
            if label == "empty" and page_after is not None:
                break
        time.sleep(5)
        subprocess.run(["import", "-window", "root", shot], env=env, check=True,
                       stderr=subprocess.DEVNULL)
        if screenshot:
            shutil.copyfile(shot, screenshot)
        shell = None
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    if os.readlink(f"/proc/{pid}/exe").endswith("/studio-shell-test") and \
                            f"KORVANE_SHELL_TEST_PORT={port}".encode() in \
                            open(f"/proc/{pid}/environ", "rb").read():
                        shell = int(pid)
                except OSError:
                    pass
        pss = tree_pss_kib(shell) if shell else 0
        if shell:
            os.kill(shell, signal.SIGTERM)
        session.wait(30)
    finally:
        if session.poll() is None:
            session.kill()
        xvfb.terminate()
        xvfb.wait()
    return page_after, thumbnails_after, pss


def window_report(build, port, work, screenshot, rounds=3):
    """The window on the full day and on an empty day, in turn, `rounds` times each; medians."""
    empty_port = free_port()
    empty_server = start_server(work, os.path.join(work, "empty-inbox"), empty_port,
                                "/nonexistent", {})
    runs = {"day": [], "empty": []}
    try:
        for number in range(rounds):
            runs["empty"].append(window_run(build, empty_port, work, None, "empty"))
            runs["day"].append(window_run(build, port, work,
                                          screenshot if number == rounds - 1 else None, "day"))
    finally:
        empty_server.terminate()
        empty_server.wait()

    def median(label, index, scale=1.0):
        values = [run[index] for run in runs[label] if run[index] is not None]
        return round(statistics.median(values) / scale, 2) if values else None

    return {
        "window runs (page shown s, thumbnails shown s, PSS KiB)": runs,
        "window: s from start to the page shown, full day / empty day (median)":
            [median("day", 0), median("empty", 0)],
        "window: s from start to the first screen of thumbnails (median)": median("day", 1),
        "window: PSS of the shell's tree, MiB, full day / empty day (median)":
            [median("day", 2, 1024), median("empty", 2, 1024)],
    }


def scale_run(work, photos, existing, label):
    """One fresh server, one batch of `photos` announced into a day folder that holds `existing`
    files already. Returns (seconds from the batch's start to the page holding every photo,
    server CPU seconds per photo, CPU seconds per photo of the reader, and of the watcher)."""
    root = tempfile.mkdtemp(prefix=f"{label}-", dir=work)
    inbox, staging, control = (os.path.join(root, name) for name in ("inbox", "staging",
                                                                      "control"))
    day = os.path.join(inbox, time.strftime("%Y-%m-%d"))
    for folder in (day, staging, control):
        os.makedirs(folder)
    small = photo_fixtures.jpeg_bytes((160, 120))
    for number in range(existing):
        with open(os.path.join(day, f"OLD_{number:05}.JPG"), "wb") as out:
            out.write(small)
    names = [f"NEW_{number:05}.JPG" for number in range(photos)]
    for name in names:
        with open(os.path.join(staging, name), "wb") as out:
            out.write(small)
    with open(os.path.join(control, "batches.json"), "w") as out:
        json.dump([names], out)
    agent = os.path.join(root, "stand_in_agent.py")
    with open(agent, "w") as out:
        out.write("#!/usr/bin/python3\n" + STAND_IN_AGENT)
    os.chmod(agent, 0o755)
    port = free_port()
    server = start_server(root, inbox, port, agent, {
        "BENCH_STAGING": staging, "BENCH_CONTROL": control,
        "XDG_DATA_HOME": os.path.join(root, "data")})
    try:
        page = ReadingPage(port, set())
        page.start()
        time.sleep(1.0)
        wait_quiet(server.pid)
        # The state's own work: the thread that applies the agent's lines and the watcher that
        # looks at the folder (thumbnails and uploads have threads of their own).
        threads = [thread_named(server.pid, "usb-reader"), thread_named(server.pid, "watcher")]
        state_cpu = [cpu_seconds(server.pid, tid) for tid in threads]
        cpu, began = cpu_seconds(server.pid), time.monotonic()
        open(os.path.join(control, "go-0"), "w").close()
        while len(page.arrived) < photos:
            if page.snapshots > 1:
                # The page fell behind and got a snapshot instead of the changes: the newest
                # photos of the gallery say which arrived.
                page.arrived |= arrived_in_gallery(port, photos)
            time.sleep(0.005 if page.snapshots <= 1 else 0.05)
        seconds = time.monotonic() - began
        wait_quiet(server.pid)
        reader, watcher = (cpu_seconds(server.pid, tid) - before
                           for tid, before in zip(threads, state_cpu))
        return seconds, (cpu_seconds(server.pid) - cpu) / photos, reader / photos, \
            watcher / photos
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(30)
        shutil.rmtree(root, ignore_errors=True)


def arrived_in_gallery(port, newest):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    connection.request("GET", f"/api/gallery?limit={newest}",
                       headers={"Host": f"127.0.0.1:{port}"})
    files = json.loads(connection.getresponse().read())["files"]
    connection.close()
    return {file["name"] for file in files if file.get("source")}


def scale_report(photos, existing, rounds):
    work = tempfile.mkdtemp(prefix="server-bench-scale-")
    runs = {"empty": [], "full": []}
    try:
        for _ in range(rounds):
            runs["empty"].append(scale_run(work, photos, 0, "empty"))
            runs["full"].append(scale_run(work, photos, existing, "full"))
            print(json.dumps({"empty": runs["empty"][-1], "full": runs["full"][-1]}), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def median(label, index):
        return statistics.median(run[index] for run in runs[label])

    wall = [median("empty", 0), median("full", 0)]
    cpu = [median("empty", 1), median("full", 1)]
    reader = [median("empty", 2), median("full", 2)]
    watcher = [median("empty", 3), median("full", 3)]
    return {
        f"{photos} photos announced: s until the page holds them, empty day / {existing} files "
        "already (median)": [round(value, 3) for value in wall],
        "ratio, wall": round(wall[1] / wall[0], 2),
        "server CPU ms per photo, empty day / full day (median)":
            [round(1000 * value, 2) for value in cpu],
        "ratio, CPU": round(cpu[1] / cpu[0], 2),
        "reader CPU ms per photo, empty day / full day (median)":
            [round(1000 * value, 3) for value in reader],
        "ratio, reader CPU": round(reader[1] / reader[0], 2),
        "watcher CPU ms per photo, empty day / full day (median)":
            [round(1000 * value, 3) for value in watcher],
        "runs (s, CPU s per photo, reader's and watcher's CPU s per photo)": runs,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--photos", type=int)
    parser.add_argument("--scale", action="store_true",
                        help="a photo's cost on an empty day and on a day that holds --existing")
    parser.add_argument("--existing", type=int, default=6000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--batch", type=int, default=1000)
    parser.add_argument("--big-every", type=int, default=250)
    parser.add_argument("--raw-every", type=int, default=10)
    parser.add_argument("--window", help="build folder whose bin/studio-shell-test (the shell with a test port) to open")
    parser.add_argument("--screenshot")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--window-only", metavar="WORK",
                        help="only the window figures, on the inbox a --keep run left in WORK")
    options = parser.parse_args()
    if options.scale:
        print(json.dumps(scale_report(options.photos or 500, options.existing, options.rounds),
                         indent=2))
        return
    options.photos = options.photos or 10000
    if options.window_only:
        port = free_port()
        server = start_server(options.window_only, os.path.join(options.window_only, "inbox"),
                              port, "/nonexistent", {})
        try:
            print(json.dumps(window_report(options.window, port, options.window_only,
                                           options.screenshot), indent=2))
        finally:
            server.terminate()
            server.wait()
        return

    work = tempfile.mkdtemp(prefix="server-bench-")
    inbox = os.path.join(work, "inbox")
    staging = os.path.join(work, "staging")
    control = os.path.join(work, "control")
    os.makedirs(control)
    made = time.monotonic()
    paths = photo_fixtures.make_photos(staging, options.photos, big_every=options.big_every,
                                       raw_every=options.raw_every)
    names = [os.path.basename(path) for path in paths]
    print(f"made {len(names)} photos in {time.monotonic() - made:.1f} s", flush=True)
    big = [n for i, n in enumerate(names, 1) if options.big_every and i % options.big_every == 0]
    raw = [n for n in names if n.endswith(".NEF")]
    # A few of each kind arrive alone at the end, as shots do: their latency is not that of a
    # queue of thousands.
    alone = big[-3:] + raw[-3:]
    bulk = [n for n in names if n not in alone]
    batches = [bulk[start:start + options.batch] for start in range(0, len(bulk), options.batch)]
    with open(os.path.join(control, "batches.json"), "w") as out:
        json.dump(batches + [[n] for n in alone], out)
    agent = os.path.join(work, "stand_in_agent.py")
    with open(agent, "w") as out:
        out.write("#!/usr/bin/python3\n" + STAND_IN_AGENT)
    os.chmod(agent, 0o755)

    port = free_port()
    server = start_server(work, inbox, port, agent, {
        "BENCH_STAGING": staging, "BENCH_CONTROL": control})
    page = ReadingPage(port, set(alone))
    page.start()
    stalled = stalled_page(port)
    time.sleep(1.0)
    wait_quiet(server.pid)
    rss_start = memory_kib(server.pid, "VmRSS")
    reader = thread_named(server.pid, "usb-reader")

    rows = []
    total = 0
    for number, batch in enumerate(batches + [[n] for n in alone]):
        count = len(batch)
        cpu, reader_cpu = cpu_seconds(server.pid), cpu_seconds(server.pid, reader)
        sent, began = page.bytes, time.monotonic()
        open(os.path.join(control, f"go-{number}"), "w").close()
        while page.photos < total + count:
            time.sleep(0.01)
        total += count
        lines_done = time.monotonic() - began
        wait_quiet(server.pid)
        if number >= len(batches):
            continue
        rows.append({
            "photos": f"{total - count + 1}..{total}",
            "reader_ms_per_line": 1000 * (cpu_seconds(server.pid, reader) - reader_cpu)
            / (2 * count),
            "server_ms_per_photo": 1000 * (cpu_seconds(server.pid) - cpu) / count,
            "bytes_per_photo": (page.bytes - sent) / count,
            "lines_seconds": lines_done,
            "rss_mib": memory_kib(server.pid, "VmRSS") / 1024,
        })
        print(json.dumps(rows[-1]), flush=True)

    downloaded = {}
    with open(os.path.join(control, "downloaded.jsonl")) as times:
        for line in times:
            name, when = json.loads(line)
            downloaded[name] = when
    time.sleep(2)

    def latency(group):
        values = [page.thumbnail_times[n] - downloaded[n] for n in group
                  if n in page.thumbnail_times]
        if not values:
            return "none"
        return (f"median {statistics.median(values):.3f} s, max {max(values):.3f} s "
                f"({len(values)} of {len(group)})")

    report = {
        "first batch": rows[0], "last batch": rows[-1],
        "line to thumbnail fetched, 24 MP JPEG arriving alone": latency(alone[:3]),
        "line to thumbnail fetched, RAW arriving alone": latency(alone[3:]),
        "server RSS MiB at start / end / peak, one page not reading":
            [round(rss_start / 1024, 1), round(memory_kib(server.pid, "VmRSS") / 1024, 1),
             round(memory_kib(server.pid, "VmHWM") / 1024, 1)],
        "snapshots sent to the reading page": page.snapshots,
    }
    stalled.close()

    if options.window:
        report.update(window_report(options.window, port, work, options.screenshot))
    server.send_signal(signal.SIGTERM)
    server.wait(30)
    print(json.dumps(report, indent=2))
    if not options.keep:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print("kept", work)


if __name__ == "__main__":
    main()
