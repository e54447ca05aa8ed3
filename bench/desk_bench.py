#!/usr/bin/python3
"""Time to build a 24-megapixel JPEG's captioned copy with server/studio/desk/.

    /usr/bin/python3 bench/desk_bench.py [--runs 20] [--quality 92]

Makes one 6000 x 4000 JPEG with bench/photo_fixtures.py (EXIF with a model and a capture time)
in a temporary folder, fills an 18-field caption template for it, and builds its captioned copy
`runs` times, each with another per-photo caption so that every build is a new copy, not one
found built: the copy of the original's bytes, exiv2 rewriting its XMP and IIM, exiv2 reading
them back, and the SHA-256 of the result, as the uploader would ask for it. Each copy is removed
between runs, outside the timing. Also timed: filling the template (EXIF read included), finding
a copy already built, and, as the floor the build stands on, copying and hashing the file alone.
The file is in the page cache, as right after a download. Wall and CPU time (the build's own
thread) are both given: on a shared machine the wall time also holds the waits for a core.
"""

import argparse
import datetime
import hashlib
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "server"))
sys.path.insert(0, os.path.join(HERE, "..", "server", "tests"))

import photo_fixtures  # noqa: E402
from desk_fixtures import SHORTCUTS, TEMPLATE  # noqa: E402
from studio.desk.embed import Staging  # noqa: E402
from studio.desk.exiv2 import read_facts  # noqa: E402
from studio.desk.template import CaptionTemplate  # noqa: E402



def summary(label, times_ms, cpu_ms):
    times_ms = sorted(times_ms)
    p90 = times_ms[min(len(times_ms) - 1, int(len(times_ms) * 0.9))]
    return (f"| {label} | {len(times_ms)} | {statistics.median(times_ms):.2f} | {p90:.2f} | "
            f"{times_ms[0]:.2f}..{times_ms[-1]:.2f} | {statistics.median(cpu_ms):.2f} |")


class Timer:
    """Wall and CPU time of the steps run inside it, in ms, added to (wall, cpu) lists."""

    def __init__(self, times):
        self.times = times

    def __enter__(self):
        self.wall, self.cpu = time.perf_counter(), time.thread_time()

    def __exit__(self, *_):
        self.times[0].append((time.perf_counter() - self.wall) * 1000)
        self.times[1].append((time.thread_time() - self.cpu) * 1000)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--quality", type=int, default=92)
    options = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="desk-bench-")
    try:
        photo = os.path.join(folder, "DSC_0001.JPG")
        photo_fixtures.write_jpeg(photo, photo_fixtures.BIG_SIZE, quality=options.quality,
                                  taken=datetime.datetime(2026, 12, 17, 14, 3, 22))
        staging = Staging(os.path.join(folder, "staging"))
        template = CaptionTemplate(TEMPLATE, SHORTCUTS, "Final", 1)
        fills, builds, found, floor = ([], []), ([], []), ([], []), ([], [])
        for run in range(options.runs):
            with Timer(fills):
                facts = read_facts(photo, "2026-12-17", "DSC_0001.JPG", "usb", "Z9",
                                   time.time(), run + 1)
                caption = template.fill(facts, {"caption": f"Goal in minute {run}", "rating": 4})
            with Timer(builds):
                built = staging.build(photo, caption)
            with Timer(found):
                staging.build(photo, caption)
            staging.remove(built.key)
            plain = os.path.join(folder, "plain.jpg")
            with Timer(floor):
                shutil.copyfile(photo, plain)
                with open(plain, "rb") as file:
                    hashlib.file_digest(file, "sha256")
            os.unlink(plain)
        size = os.path.getsize(photo) / 1e6
        load = os.getloadavg()[0]
        print(f"24-megapixel JPEG of {size:.1f} MB, {options.runs} runs, {os.cpu_count()} cores "
              f"with a load average of {load:.1f}; times in ms")
        print("| step | runs | wall median | wall p90 | wall min..max | CPU median |")
        print("|---|---|---|---|---|---|")
        print(summary("captioned copy built (copy, exiv2 write, read back, SHA-256)", *builds))
        print(summary("template filled (EXIF read with exiv2)", *fills))
        print(summary("copy found built", *found))
        print(summary("floor: file copied and hashed, no metadata", *floor))
        median = statistics.median(builds[0])
        print(f"goal, a build's wall median at most 30 ms: {median:.1f} ms, "
              f"{'met' if median <= 30 else 'not met'}")
        return 0
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    sys.exit(main())
