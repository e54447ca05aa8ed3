#!/usr/bin/python3
"""The studio server at a day's scale: a stand-in agent announces real photos (JPEGs, some of 24
megapixels, and RAW files with embedded previews) in batches, while one page reads /events and
another has stopped reading.

    /usr/bin/python3 bench/server_bench.py [--photos 10000] [--batch 1000]
        [--window build/dev] [--screenshot docs/studio-window.png]

Reports, per batch: the CPU time of the thread that reads the agent's lines per line, the
server's whole CPU time per photo (thumbnails included), bytes sent to the reading page per
photo; the time from a "downloaded" line to its thumbnail fetched by the page, for 24-megapixel
JPEGs and for RAW files; the server's memory with the page that stopped reading. With --window,
studio-shell-test (the shell's test build) from that build folder opens the full day on a private Xvfb screen: the time until
the first screen of thumbnails shows and the PSS of the shell's process tree against the same
window on an empty day.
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
                             "-nolisten", "tcp"], pass_fds=(write_fd,),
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--photos", type=int, default=10000)
    parser.add_argument("--batch", type=int, default=1000)
    parser.add_argument("--big-every", type=int, default=250)
    parser.add_argument("--raw-every", type=int, default=10)
    parser.add_argument("--window", help="build folder whose bin/studio-shell-test (the shell with a test port) to open")
    parser.add_argument("--screenshot")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--window-only", metavar="WORK",
                        help="only the window figures, on the inbox a --keep run left in WORK")
    options = parser.parse_args()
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
