#!/usr/bin/env python3
"""camera-agent against `gphoto2 --get-all-files` and `cp`, on the same files of the same
libgphoto2 directory-driver camera (a folder with a DCIM tree, bind-mounted in a private mount
namespace), side by side in one run. Then the agent's idle cost, without and with a camera.

A benchmark, not a test: it prints a table and changes nothing outside its scratch folder.
Needs root (for the mount namespace).

Usage: bench/agent_bench.py CAMERA_AGENT [--scratch DIR] [--idle-seconds N] [--sets big,small]
                           [--notice-rounds N]
"""
import argparse
import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SETS = {"big": (120, 6 * 1024 * 1024), "small": (1500, 50 * 1024)}


def reexec_in_private_mount_namespace():
    if os.environ.get("KORVANE_BENCH_IN_NAMESPACE") == "1":
        return
    if os.geteuid() != 0:
        sys.exit("needs root: cameras are plugged in with bind mounts")
    env = dict(os.environ, KORVANE_BENCH_IN_NAMESPACE="1")
    sys.exit(subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable]
                            + sys.argv, env=env).returncode)


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])  # kB
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Agent:
    def __init__(self, binary, inbox):
        wrapper = os.environ.get("KORVANE_BENCH_WRAP", "").split()
        self.process = subprocess.Popen(wrapper + [binary, inbox], stdout=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.events = []

    def _read(self):
        for line in self.process.stdout:
            self.lines.put((time.monotonic(), json.loads(line)))

    def wait_for(self, kind, count=1, timeout=600):
        deadline = time.monotonic() + timeout
        while sum(1 for _, e in self.events if e["event"] == kind) < count:
            try:
                self.events.append(self.lines.get(timeout=max(0.01, deadline - time.monotonic())))
            except queue.Empty:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"no {count} {kind} lines; got {self.events[-5:]}")
        return [(t, e) for t, e in self.events if e["event"] == kind]

    def stop(self):
        self.process.kill()
        self.process.wait()


def make_files(folder, count, size):
    os.makedirs(folder, exist_ok=True)
    block = os.urandom(size)
    for i in range(count):
        with open(os.path.join(folder, f"IMG_{i:04d}.JPG"), "wb") as f:
            f.write(block[i % size:] + block[:i % size])  # every file different


def run_timed(command, cwd):
    """Runs `command`; returns its wall time and its peak RSS in MB, sampled from /proc (the
    rusage of a child counts the RSS of the forked Python before exec)."""
    start = time.monotonic()
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    peak = 0
    while process.poll() is None:
        try:
            peak = max(peak, proc_status(process.pid, "VmHWM"))
        except (FileNotFoundError, ProcessLookupError):
            pass
        time.sleep(0.002)
    elapsed = time.monotonic() - start
    if process.returncode != 0:
        raise RuntimeError(f"{command} failed with {process.returncode}")
    return elapsed, peak / 1024.0


def bench_set(binary, scratch, name, count, size):
    total_mb = count * size / 1e6
    staging = os.path.join(scratch, name, "staging")
    card = os.path.join(scratch, name, "card")
    mount = os.path.join(scratch, name, "mnt")
    for folder in (os.path.join(card, "DCIM", "100BENCH"), mount):
        os.makedirs(folder, exist_ok=True)
    make_files(staging, count, size)
    results = []

    # The agent: a ready camera, then the files appear on it.
    inbox = os.path.join(scratch, name, "inbox")
    agent = Agent(binary, inbox)
    agent.wait_for("ready")
    subprocess.run(["mount", "--bind", card, mount], check=True)
    agent.wait_for("camera_ready")
    subprocess.run(["sync"], check=True)
    now = time.time()
    appeared = time.monotonic()
    for file in sorted(os.listdir(staging)):
        os.utime(os.path.join(staging, file), (now, now))
        os.rename(os.path.join(staging, file), os.path.join(card, "DCIM", "100BENCH", file))
    done = agent.wait_for("downloaded", count)
    first = agent.wait_for("downloading")[0][0]
    last = done[-1][0]
    peak = proc_status(agent.process.pid, "VmHWM") / 1024.0
    errors = [e for _, e in agent.events if e["event"] == "download_error"]
    agent.stop()
    if errors:
        raise RuntimeError(f"download errors: {errors[:3]}")
    results.append(("camera-agent (durable)", last - first, peak,
                    f"first downloading {first - appeared:.2f} s after the files appeared; "
                    f"last downloaded {last - appeared:.2f} s after"))

    # gphoto2's own client, same camera driver, same files.
    target = os.path.join(scratch, name, "gphoto2")
    os.makedirs(target)
    subprocess.run(["sync"], check=True)
    elapsed, peak = run_timed(["gphoto2", "--camera", "Directory Browse", "--port",
                               "disk:" + mount, "--get-all-files"], target)
    results.append(("gphoto2 --get-all-files", elapsed, peak, "no fsync"))
    # The same, made durable as the agent makes it: the CLI, then one sync of its file system.
    target = os.path.join(scratch, name, "gphoto2-sync")
    os.makedirs(target)
    subprocess.run(["sync"], check=True)
    elapsed, peak = run_timed(["sh", "-c", "gphoto2 --camera 'Directory Browse' --port \"$0\" "
                               "--get-all-files && sync -f .", "disk:" + mount], target)
    results.append(("gphoto2 --get-all-files; sync -f", elapsed, peak,
                    "one syncfs at the end; RSS is the shell's"))

    for label, command, note in (
            ("cp", ["cp", "-r", os.path.join(mount, "DCIM", "100BENCH"), "cp"], "no fsync"),
            ("cp + sync", ["sh", "-c", "cp -r \"$0\" cps && sync",
                           os.path.join(mount, "DCIM", "100BENCH")],
             "one sync at the end; RSS is the shell's")):
        subprocess.run(["sync"], check=True)
        elapsed, peak = run_timed(command, os.path.join(scratch, name))
        results.append((label, elapsed, peak, note))

    subprocess.run(["umount", mount], check=True)
    print(f"\n{name}: {count} files of {size // 1024} KB ({total_mb:.0f} MB)")
    print(f"{'':34} {'seconds':>8} {'files/s':>9} {'MB/s':>8} {'peak RSS MB':>12}")
    for label, elapsed, peak, note in results:
        print(f"{label:34} {elapsed:8.2f} {count / elapsed:9.0f} {total_mb / elapsed:8.1f} "
              f"{peak:12.1f}   {note}")
    print(f"agent download phase / gphoto2 CLI time: {results[0][1] / results[1][1]:.2f}; "
          f"/ gphoto2 CLI + sync -f: {results[0][1] / results[2][1]:.2f}")
    shutil.rmtree(os.path.join(scratch, name))


def bench_notice(binary, scratch, rounds):
    """From a photo closed on a mounted card (written in place, as a card reader's writer does)
    to its "downloading" line, `rounds` times."""
    card = os.path.join(scratch, "notice", "card")
    mount = os.path.join(scratch, "notice", "mnt")
    os.makedirs(os.path.join(card, "DCIM", "100BENCH"))
    os.makedirs(mount)
    agent = Agent(binary, os.path.join(scratch, "notice", "inbox"))
    agent.wait_for("ready")
    subprocess.run(["mount", "--bind", card, mount], check=True)
    agent.wait_for("camera_ready")
    data = os.urandom(2 << 20)
    delays = []
    for i in range(rounds):
        time.sleep(0.3 + (i % 7) * 0.13)  # at varying points of any polling cycle
        with open(os.path.join(mount, "DCIM", "100BENCH", f"N_{i:04d}.JPG"), "wb") as f:
            f.write(data[i:] + data[:i])
        closed = time.monotonic()
        noticed = agent.wait_for("downloading", i + 1, timeout=30)[-1][0]
        delays.append(noticed - closed)
        agent.wait_for("downloaded", i + 1, timeout=30)
    agent.stop()
    subprocess.run(["umount", mount], check=True)
    delays.sort()
    print(f"\nfile closed on a mounted card -> its downloading line, {rounds} photos of 2 MB:")
    print(f"median {statistics.median(delays):.3f} s   90th percentile "
          f"{delays[int(0.9 * (len(delays) - 1))]:.3f} s   max {delays[-1]:.3f} s")


def bench_idle(binary, scratch, seconds):
    card = os.path.join(scratch, "idle", "card")
    mount = os.path.join(scratch, "idle", "mnt")
    make_files(os.path.join(card, "DCIM", "100BENCH"), 1500, 4096)
    os.makedirs(mount)
    agent = Agent(binary, os.path.join(scratch, "idle", "inbox"))
    agent.wait_for("ready")
    time.sleep(2)
    rows = []
    for label in ("no camera", "one idle camera (1500 files)"):
        if label != "no camera":
            subprocess.run(["mount", "--bind", card, mount], check=True)
            agent.wait_for("camera_ready")
            time.sleep(2)
        start_cpu, start = cpu_seconds(agent.process.pid), time.monotonic()
        time.sleep(seconds)
        used = cpu_seconds(agent.process.pid) - start_cpu
        rows.append((label, 100.0 * used / (time.monotonic() - start),
                     proc_status(agent.process.pid, "VmRSS") / 1024.0))
    agent.stop()
    subprocess.run(["umount", mount], check=True)
    print(f"\nidle, over {seconds} s:")
    for label, cpu, rss in rows:
        print(f"{label:32} CPU {cpu:5.2f} % of a core   RSS {rss:5.1f} MB")


def main():
    reexec_in_private_mount_namespace()
    parser = argparse.ArgumentParser()
    parser.add_argument("agent")
    parser.add_argument("--scratch", default=None)
    parser.add_argument("--idle-seconds", type=int, default=30)
    parser.add_argument("--sets", default="big,small")
    parser.add_argument("--notice-rounds", type=int, default=20)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="agent-bench-", dir=args.scratch)
    try:
        print(f"scratch {scratch}; {os.cpu_count()} cores; "
              f"{subprocess.run(['gphoto2', '--version'], capture_output=True, text=True).stdout.splitlines()[0]}")
        for name in args.sets.split(","):
            if name:
                bench_set(os.path.abspath(args.agent), scratch, name, *SETS[name])
        if args.notice_rounds > 0:
            bench_notice(os.path.abspath(args.agent), scratch, args.notice_rounds)
        if args.idle_seconds > 0:
            bench_idle(os.path.abspath(args.agent), scratch, args.idle_seconds)
    finally:
        subprocess.run(["sh", "-c", f"grep -o ' {scratch}[^ ]*' /proc/self/mounts | "
                        "xargs -r -n1 umount"], check=False)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
