#!/usr/bin/python3
"""Time to make a thumbnail (and a RAW's large view) with server/studio/previews.py.

    /usr/bin/python3 bench/preview_bench.py [--count 30] [--threads 2]
    /usr/bin/python3 bench/preview_bench.py --shoot FOLDER [--threads 2]

Makes `count` photos of each kind with bench/photo_fixtures.py in a temporary folder (24-megapixel
JPEGs, NEF-like RAW files with a 1620 x 1080 preview, 1200 x 800 JPEGs), then for each kind asks a
fresh Previews for every photo's thumbnail, one at a time: wall time and CPU time per photo (the
files are in the page cache, as right after a download). Then the same again with `threads`
threads sharing the work, as the server's worker pool does, for the throughput; the time of a
cached thumbnail; a RAW's large view; and, as the baseline reduced decoding is measured against,
Pillow decoding a 24-megapixel JPEG whole before scaling it down.
"""

import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "server"))

import photo_fixtures  # noqa: E402
from PIL import Image  # noqa: E402
from studio.previews import Previews  # noqa: E402


def timed(function, *arguments):
    wall, cpu = time.perf_counter(), time.thread_time()
    result = function(*arguments)
    return result, (time.perf_counter() - wall) * 1000, (time.thread_time() - cpu) * 1000


def summary(label, wall, cpu):
    wall, cpu = sorted(wall), sorted(cpu)
    p90 = wall[min(len(wall) - 1, int(len(wall) * 0.9))]
    return (f"| {label} | {len(wall)} | {statistics.median(wall):.2f} | {p90:.2f} | "
            f"{wall[0]:.2f}..{wall[-1]:.2f} | {statistics.median(cpu):.2f} |")


def full_decode(path):
    with Image.open(path) as image:
        image.load()
        image.thumbnail((512, 512), Image.Resampling.LANCZOS)
        return image.size


def whole_shoot(folder, threads):
    """Thumbnails of every photo in a folder (from photo_fixtures.make_photos), shared by
    `threads` threads into a fresh cache: the time a day's shoot takes to be shown."""
    paths = sorted(os.path.join(folder, name) for name in os.listdir(folder)
                   if not name.startswith("."))
    with tempfile.TemporaryDirectory() as cache:
        previews = Previews(cache)
        queue = list(paths)
        lock = threading.Lock()
        missing = []

        def work():
            while True:
                with lock:
                    if not queue:
                        return
                    path = queue.pop()
                if previews.thumbnail(path) is None:
                    missing.append(path)

        start, cpu = time.perf_counter(), time.process_time()
        workers = [threading.Thread(target=work) for _ in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
        size = sum(os.path.getsize(os.path.join(cache, sub, name))
                   for sub in os.listdir(cache) for name in os.listdir(os.path.join(cache, sub)))
    print(f"{len(paths)} photos, {threads} threads: {elapsed:.1f} s, CPU {cpu:.1f} s, "
          f"{len(paths) / elapsed:.0f} thumbnails/s, none for {len(missing)}, "
          f"cache {size / 1e6:.0f} MB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=30)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--shoot", metavar="FOLDER",
                        help="only time the thumbnails of every photo in FOLDER")
    arguments = parser.parse_args()
    missing = Previews.libraries()
    if missing:
        sys.exit(f"missing libraries: {missing}")
    if arguments.shoot:
        whole_shoot(arguments.shoot, arguments.threads)
        return

    with tempfile.TemporaryDirectory() as folder:
        kinds = {
            "24 MP JPEG (6000 x 4000)": dict(big_every=1, raw_every=0),
            "RAW (NEF-like, 1620 x 1080 preview)": dict(big_every=0, raw_every=1),
            "JPEG 1200 x 800": dict(big_every=0, raw_every=0),
        }
        photos = {}
        for index, (label, options) in enumerate(kinds.items()):
            day = os.path.join(folder, f"day-{index}")
            photos[label] = photo_fixtures.make_photos(day, arguments.count, **options)
        sizes = {label: os.path.getsize(paths[0]) / 1e6 for label, paths in photos.items()}

        rows = []
        throughput = []
        for label, paths in photos.items():
            previews = Previews(os.path.join(folder, "cache-" + str(len(rows))))
            wall, cpu = [], []
            for path in paths:
                result, w, c = timed(previews.thumbnail, path)
                if result is None:
                    sys.exit(f"no thumbnail for {path}")
                wall.append(w)
                cpu.append(c)
            rows.append(summary(f"thumbnail, {label}, {sizes[label]:.1f} MB", wall, cpu))
            hits = [timed(previews.thumbnail, path) for path in paths]
            rows.append(summary(f"cached thumbnail, {label}", [h[1] for h in hits],
                                [h[2] for h in hits]))

            shared = Previews(os.path.join(folder, "cache-threads-" + str(len(rows))))
            queue = list(paths)
            lock = threading.Lock()

            def work():
                while True:
                    with lock:
                        if not queue:
                            return
                        path = queue.pop()
                    shared.thumbnail(path)

            start = time.perf_counter()
            workers = [threading.Thread(target=work) for _ in range(arguments.threads)]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
            elapsed = time.perf_counter() - start
            throughput.append(f"| {label} | {arguments.threads} | {len(paths) / elapsed:.1f} |")

        raws = photos["RAW (NEF-like, 1620 x 1080 preview)"]
        previews = Previews(os.path.join(folder, "cache-large"))
        large = [timed(previews.large_view, path) for path in raws]
        rows.append(summary("large view, RAW (the 1620 x 1080 preview as it is)",
                            [t[1] for t in large], [t[2] for t in large]))
        bigs = photos["24 MP JPEG (6000 x 4000)"]
        baseline = [timed(full_decode, path) for path in bigs[:max(3, len(bigs) // 3)]]
        rows.append(summary("baseline: Pillow decodes a 24 MP JPEG whole, then scales",
                            [t[1] for t in baseline], [t[2] for t in baseline]))

    print("| what | photos | wall ms: median | p90 | min..max | CPU ms: median |")
    print("|---|---:|---:|---:|---|---:|")
    print("\n".join(rows))
    print()
    print("| throughput | threads | thumbnails/s |")
    print("|---|---:|---:|")
    print("\n".join(throughput))


if __name__ == "__main__":
    main()
