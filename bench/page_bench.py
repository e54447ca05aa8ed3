#!/usr/bin/python3
"""The studio page in a real browser (Chromium, headless, driven by playwright-core from Node):

1. the time from the stand-in agent writing a "downloaded" line for a 24-megapixel JPEG, and
   for a RAW file, to the photo's thumbnail decoded and painted in the studio page, with 10,000
   photos already in today's folder;
2. the gallery of those 10,000 photos (thumbnails already made) scrolled from top to bottom at a
   steady speed: frames per second, long tasks, and the page's JS heap and the renderer's memory
   afterwards, against the empty studio page.

    /usr/bin/python3 bench/page_bench.py [--photos 10000] [--speed 4000] [--passes 1] [--keep] [--reuse WORK]

Needs Node, /usr/bin/chromium and playwright-core, which it installs on first use with npm into
bench/node_modules (git-ignored). The measuring code is injected by the driver
(bench/page_bench_driver.mjs); the page is served as the product ships it.
"""

import argparse
import concurrent.futures
import datetime
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import photo_fixtures  # noqa: E402
from server_bench import free_port, start_server, wait_quiet  # noqa: E402

DRIVER = os.path.join(HERE, "page_bench_driver.mjs")

# The stand-in agent: announces each photo of control/live.json (from the staging folder) when
# the driver writes go-<n>, and notes the wall-clock time it wrote the "downloaded" line.
STAND_IN_AGENT = r'''
import json, os, sys, time
inbox, staging, control = sys.argv[1], os.environ["BENCH_STAGING"], os.environ["BENCH_CONTROL"]
live = json.load(open(os.path.join(control, "live.json")))
day = os.path.join(inbox, time.strftime("%Y-%m-%d"))
os.makedirs(day, exist_ok=True)
out = sys.stdout
def emit(record):
    out.write(json.dumps(record, separators=(",", ":")) + "\n")
    out.flush()
emit({"event": "ready", "output_dir": inbox})
emit({"event": "camera_ready", "name": "Bench Camera", "existing_count": 0})
times = open(os.path.join(control, "downloaded.jsonl"), "a", buffering=1)
for number, name in enumerate(live):
    go = os.path.join(control, f"go-{number}")
    while not os.path.exists(go):
        time.sleep(0.005)
    emit({"event": "downloading", "camera": "Bench Camera", "filename": name})
    os.rename(os.path.join(staging, name), os.path.join(day, name))
    written = time.time()
    emit({"event": "downloaded", "camera": "Bench Camera", "filename": name,
          "path": os.path.join(day, name)})
    times.write(json.dumps([name, written]) + "\n")
while True:
    time.sleep(3600)
'''


def ensure_playwright():
    if not os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")):
        subprocess.run(["npm", "install", "--no-save", "--no-package-lock", "playwright-core@1"],
                       cwd=HERE, check=True)


def make_day(work, count):
    """Today's folder with `count` photos, and in staging three 24-megapixel JPEGs and three RAW
    files taken now, for the agent to announce one at a time."""
    inbox = os.path.join(work, "inbox")
    staging = os.path.join(work, "staging")
    day = os.path.join(inbox, time.strftime("%Y-%m-%d"))
    # Taken a second apart up to a minute ago: the live photos are the newest.
    now = datetime.datetime.now()
    photo_fixtures.make_photos(day, count,
                               first_taken=now - datetime.timedelta(seconds=count + 60))
    big = photo_fixtures.make_photos(staging, 3, big_every=1, raw_every=0,
                                     first_taken=now, name_format="LIVE_{:02d}")
    raw = photo_fixtures.make_photos(staging, 3, big_every=0, raw_every=1,
                                     first_taken=now + datetime.timedelta(seconds=10),
                                     name_format="LIVE_{:02d}R")
    return inbox, staging, [os.path.basename(p) for p in big + raw]


def make_thumbnails(port):
    """Asks the server for every photo's thumbnail once, so that they are all made."""
    def get(path):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        connection.request("GET", path, headers={"Host": f"127.0.0.1:{port}"})
        response = connection.getresponse()
        body = response.read()
        connection.close()
        return response.status, body

    urls, before = [], None
    while True:
        status, body = get("/api/gallery?limit=500" + (f"&before={before}" if before else ""))
        page = json.loads(body)
        urls += [file["thumbnail"] for file in page["files"]]
        if not page["more"] or not page["files"]:
            break
        before = page["files"][-1]["id"]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        statuses = list(pool.map(lambda url: get(url)[0], urls))
    return len(urls), sum(1 for status in statuses if status == 200)


def load_average():
    with open("/proc/loadavg") as loadavg:
        return " ".join(loadavg.read().split()[:3])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--photos", type=int, default=10000)
    parser.add_argument("--speed", type=int, default=4000, help="scrolling speed, px/s")
    parser.add_argument("--passes", type=int, default=1,
                        help="scroll the gallery this many times, from the top each time")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--reuse", metavar="WORK", help="the photos of a --keep run")
    options = parser.parse_args()
    ensure_playwright()

    if options.reuse:
        work = options.reuse
        with open(os.path.join(work, "control", "live.json")) as names:
            live = json.load(names)
        inbox, staging = os.path.join(work, "inbox"), os.path.join(work, "staging")
        # Put the live photos back where the agent takes them from.
        day = os.path.join(inbox, time.strftime("%Y-%m-%d"))
        for name in live:
            if os.path.exists(os.path.join(day, name)):
                os.rename(os.path.join(day, name), os.path.join(staging, name))
        for entry in os.listdir(os.path.join(work, "control")):
            if entry.startswith("go-") or entry == "downloaded.jsonl":
                os.unlink(os.path.join(work, "control", entry))
    else:
        work = tempfile.mkdtemp(prefix="page-bench-")
        made = time.monotonic()
        inbox, staging, live = make_day(work, options.photos)
        os.makedirs(os.path.join(work, "control"))
        with open(os.path.join(work, "control", "live.json"), "w") as out:
            json.dump(live, out)
        print(f"made {options.photos} + {len(live)} photos in {time.monotonic() - made:.1f} s",
              flush=True)
    control = os.path.join(work, "control")
    oldest = min(name for name in os.listdir(os.path.join(inbox, time.strftime("%Y-%m-%d")))
                 if name.startswith("IMG_"))
    agent = os.path.join(work, "stand_in_agent.py")
    with open(agent, "w") as out:
        out.write("#!/usr/bin/python3\n" + STAND_IN_AGENT)
    os.chmod(agent, 0o755)
    empty_inbox = os.path.join(work, "empty-inbox")
    os.makedirs(empty_inbox, exist_ok=True)

    port, empty_port = free_port(), free_port()
    server = start_server(work, inbox, port, agent,
                          {"BENCH_STAGING": staging, "BENCH_CONTROL": control})
    empty_server = start_server(work, empty_inbox, empty_port, "/nonexistent", {})
    try:
        made = time.monotonic()
        asked, ok = make_thumbnails(port)
        wait_quiet(server.pid)
        print(f"thumbnails: {ok} of {asked} made or found in {time.monotonic() - made:.1f} s",
              flush=True)
        load_before = load_average()
        driver = subprocess.run(
            ["node", DRIVER, json.dumps({
                "url": f"http://127.0.0.1:{port}/",
                "emptyUrl": f"http://127.0.0.1:{empty_port}/",
                "control": control, "live": live, "oldest": oldest,
                "speed": options.speed, "passes": options.passes})],
            cwd=HERE, stdout=subprocess.PIPE, text=True, check=True)
        report = json.loads(driver.stdout)
        report["load average (1, 5, 15 min) before / after"] = [load_before, load_average()]
        report["cores"] = os.cpu_count()
        print(json.dumps(report, indent=2))
    finally:
        for process in (server, empty_server):
            process.terminate()
            process.wait(30)
    if options.keep or options.reuse:
        print("kept", work)
    else:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
