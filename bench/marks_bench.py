#!/usr/bin/python3
"""Marks as a photographer culls: the studio server with a day of photos, one page that sets
stars and flags as fast as the server answers, and another page that only watches.

    /usr/bin/python3 bench/marks_bench.py [--photos 200] [--marks 600] [--data-dir DIR]

Reports, over the marks set one after another: the time from sending a mark to the answer (the
mark is on disk by then: SQLite, synchronous=FULL, an fsync each) and from sending it to the
watching page reading it from /events, as median, 95th percentile and longest; and the file
system the marks database was on (an fsync on tmpfs costs nothing).
"""

import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from server_bench import free_port, start_server  # noqa: E402

FAKE_AGENT = os.path.join(HERE, "..", "tests", "fixtures", "studio_fake_agent.py")
sys.path.insert(0, os.path.dirname(FAKE_AGENT))
from studio_fake_agent import PIXEL_JPEG  # noqa: E402  (an 8 x 8 JPEG: marks never read it)


class WatchingPage(threading.Thread):
    """A page that reads /events and notes when each mark's seq arrived."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.arrived = {}
        self.ready = threading.Event()

    def run(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        connection.request("GET", "/events", headers={"Host": f"127.0.0.1:{self.port}"})
        response = connection.getresponse()
        name = None
        while True:
            line = response.readline()
            if not line:
                return
            if line.startswith(b"event: "):
                name = line[7:].strip().decode()
            elif line.startswith(b"data: ") and name == "snapshot":
                self.ready.set()
            elif line.startswith(b"data: ") and name == "marks":
                self.arrived[json.loads(line[6:])["seq"]] = time.perf_counter()


def summary(values_ms):
    ordered = sorted(values_ms)
    p95 = ordered[min(len(ordered) - 1, round(0.95 * (len(ordered) - 1)))]
    return f"median {statistics.median(ordered):.1f} ms, p95 {p95:.1f} ms, max {ordered[-1]:.1f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--photos", type=int, default=200)
    parser.add_argument("--marks", type=int, default=600)
    parser.add_argument("--data-dir", help="where the marks database goes (default: a temporary "
                        "folder beside the inbox)")
    arguments = parser.parse_args()
    work = tempfile.mkdtemp(prefix="korvane-marks-bench-")
    server = None
    try:
        inbox = os.path.join(work, "inbox")
        day = time.strftime("%Y-%m-%d")
        os.makedirs(os.path.join(inbox, day))
        names = [f"DSC_{number:04d}.JPG" for number in range(1, arguments.photos + 1)]
        for name in names:
            with open(os.path.join(inbox, day, name), "wb") as photo:
                photo.write(PIXEL_JPEG)
        data = arguments.data_dir or os.path.join(work, "data")
        os.makedirs(data, exist_ok=True)
        port = free_port()
        server = start_server(work, inbox, port, FAKE_AGENT,
                              {"XDG_DATA_HOME": data, "STUDIO_FAKE_AGENT_PLAN": "[]"})
        page = WatchingPage(port)
        page.start()
        if not page.ready.wait(30):
            raise SystemExit("the watching page got no snapshot")
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        headers = {"Host": f"127.0.0.1:{port}", "X-Korvane-Studio": "1",
                   "Content-Type": "application/json"}
        changes = [{"rating": 3}, {"flag": "pick"}, {"rating": 5}, {"flag": "reject"},
                   {"rating": 0, "flag": "none"}]
        sent, answered = {}, []
        for number in range(arguments.marks):
            name = names[number % len(names)]
            body = json.dumps(changes[(number // len(names)) % len(changes)])
            start = time.perf_counter()
            connection.request("POST", f"/api/marks/{day}/{name}", body, headers)
            response = connection.getresponse()
            reply = json.loads(response.read())
            end = time.perf_counter()
            if response.status != 200:
                raise SystemExit(f"a mark was refused: {reply}")
            sent[reply["seq"]] = start
            answered.append((end - start) * 1000)
        deadline = time.monotonic() + 30
        while len(page.arrived) < len(sent) and time.monotonic() < deadline:
            time.sleep(0.05)
        seen = [(page.arrived[seq] - start) * 1000 for seq, start in sent.items()
                if seq in page.arrived]
        file_system = subprocess.run(["stat", "-f", "-c", "%T", data], capture_output=True,
                                     text=True).stdout.strip()
        print(f"{arguments.marks} marks on {arguments.photos} photos; the database on "
              f"{file_system} ({data})")
        print(f"sent to answered (on disk): {summary(answered)}")
        print(f"sent to read by the other page: {summary(seen)} "
              f"({len(seen)} of {len(sent)} arrived)")
    finally:
        if server is not None:
            server.terminate()
            server.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
