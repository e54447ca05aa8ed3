#!/usr/bin/env python3
"""The real camera-agent's way out: how it stops, how it writes its lines, and how it names files
on the drives photographers carry between computers.

Cameras are mass-storage cameras that libgphoto2 itself finds, plugged in by mounting a folder
inside a private mount namespace, as in e2e_agent_reliability.py, whose helpers this file shares.
Inboxes on FAT, exFAT and NTFS are image files mounted through Debian's FUSE drivers (fusefat,
exfat-fuse, ntfs-3g), which work where the kernel has no driver for them.

Usage: e2e_agent_output.py CAMERA_AGENT CASE
Cases: stop_before_run, full_output, inbox_fat, inbox_exfat, inbox_ntfs, sigterm_mid_transfer,
       day_folder_synced, disconnected_once.
Exits 77 (skip) without root, without /dev/fuse or a driver a case needs.
"""
import fcntl
import os
import queue
import re
import select
import shutil
import signal
import subprocess
import threading
import time

from e2e_agent_reliability import (CAMERA, Agent, Skip, check_landed, event, plug, run,
                                   run_case_from_command_line, stage_photos, throttled_reads,
                                   today_folder, unplug, write_photo)

# Our temporary files, as the agent names them while a photo is on its way.
TEMPORARY = re.compile(r"^\.korvane-[A-Za-z0-9]{6}\.part$")


def temporaries_in(folder):
    return sorted(n for n in os.listdir(folder) if TEMPORARY.match(n))


def move_onto_card(staging, card_folder, names):
    os.makedirs(card_folder, exist_ok=True)
    for name in names:
        os.rename(os.path.join(staging, name), os.path.join(card_folder, name))


# --- A stop that comes at once ------------------------------------------------------------------

def case_stop_before_run(binary, root):
    """A reader that goes away right after the first byte (`camera-agent DIR | head -c1`), and a
    SIGTERM right after "ready": either may come before the agent's loop runs. Each run must end
    within about a second."""
    runs = 100
    inbox = os.path.join(root, "inbox")
    slowest = {"reader gone": 0.0, "SIGTERM": 0.0}
    hung = {"reader gone": 0, "SIGTERM": 0}
    statuses = set()
    for number in range(runs):
        how = "reader gone" if number % 2 == 0 else "SIGTERM"
        process = subprocess.Popen([binary, inbox], stdout=subprocess.PIPE, bufsize=0)
        if how == "reader gone":
            first = process.stdout.read(1)
            assert first == b"{", first
            process.stdout.close()
        else:
            line = b""
            while not line.endswith(b"\n"):
                chunk = process.stdout.read(1)
                assert chunk, f"the agent ended before its ready line: {line!r}"
                line += chunk
            assert b'"ready"' in line, line
            process.send_signal(signal.SIGTERM)
        stopped = time.monotonic()
        try:
            status = process.wait(timeout=3)
            slowest[how] = max(slowest[how], time.monotonic() - stopped)
            if how == "SIGTERM":
                statuses.add(status)
        except subprocess.TimeoutExpired:
            hung[how] += 1
            process.kill()
            process.wait()
        finally:
            if process.stdout and not process.stdout.closed:
                process.stdout.close()
    assert hung == {"reader gone": 0, "SIGTERM": 0}, f"runs that did not end within 3 s: {hung}"
    assert statuses == {0}, f"exit statuses after SIGTERM: {statuses}"
    for how, took in slowest.items():
        assert took < 1.5, f"slowest end after {how}: {took:.2f} s"
    print(f"PASS: {runs} agents stopped at once after start-up ended, the slowest after "
          f"{slowest['reader gone']:.2f} s (reader gone) and {slowest['SIGTERM']:.2f} s (SIGTERM)")


# --- A full, non-blocking standard output -------------------------------------------------------

class NonBlockingOutputAgent(Agent):
    """An agent whose standard output is a one-page pipe in non-blocking mode (as a reader that
    set O_NONBLOCK on a shared pipe leaves it), read only when the test says so."""

    def __init__(self, binary, inbox, cwd):
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        fcntl.fcntl(write_end, fcntl.F_SETFL, fcntl.fcntl(write_end, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.process = subprocess.Popen([binary, inbox], stdout=write_end, cwd=cwd)
        os.close(write_end)
        self.read_end = read_end
        self.reading = threading.Event()
        self.reading.set()
        self.events = queue.Queue()
        self.seen = []
        self.rss_kb = []
        self._stop_reading = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        pending = b""
        while not self._stop_reading.is_set():
            if not self.reading.is_set():
                time.sleep(0.02)
                continue
            ready, _, _ = select.select([self.read_end], [], [], 0.05)
            if not ready:
                continue
            chunk = os.read(self.read_end, 1 << 16)
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                self.events.put(line + b"\n")
        if pending:
            self.events.put(pending)

    def close_reader(self):
        self._stop_reading.set()
        self._reader.join()
        os.close(self.read_end)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        if not self._stop_reading.is_set():
            self.close_reader()


def case_full_output(binary, root):
    """Lines of 3–4 kB (a deep inbox: every solidus is written escaped) into a 4 kB pipe that the
    reader leaves unread for 3 s while 40 photos arrive: the agent must wait for the reader, and
    every line must arrive whole. Then the reader stops reading for good and goes away while
    the agent waits: the agent must end."""
    inbox = os.path.join(root, "inbox", *(["d"] * 700))
    card, mount_point, staging = (os.path.join(root, n) for n in ("card", "mnt", "staging"))
    write_photo(os.path.join(card, "DCIM/100TEST/OLD_0001.JPG"), 1000)
    agent = NonBlockingOutputAgent(binary, inbox, root)
    try:
        plug(card, mount_point)
        agent.wait_for("a ready camera", event("camera_ready", name=CAMERA))
        photos = stage_photos(staging, 40, lambda i: 4096 + i,
                              names=lambda i: f"{'LONG_NAME_' * 15}{i:03d}.JPG")
        agent.reading.clear()
        move_onto_card(staging, os.path.join(card, "DCIM/100TEST"), photos.values())
        time.sleep(3)
        assert agent.process.poll() is None, f"the agent ended ({agent.process.returncode})"
        agent.reading.set()
        agent.wait_for("every photo downloaded", event("downloaded"), count=len(photos))
        agent.drain(1.0)
        longest = max(len(e.get("path", "")) for e in agent.seen)
        assert longest > 1400, longest
        assert len(agent.of("downloading")) == len(photos), len(agent.of("downloading"))
        assert not agent.of("download_error"), agent.of("download_error")[:3]
        check_landed(agent, today_folder(inbox), photos)

        # The reader stops reading; the agent waits with lines to write; the reader goes.
        agent.reading.clear()
        more = stage_photos(staging, 40, lambda i: 2048 + i,
                            names=lambda i: f"{'MORE_NAME_' * 15}{i:03d}.JPG")
        move_onto_card(staging, os.path.join(card, "DCIM/100TEST"), more.values())
        time.sleep(2)
        assert agent.process.poll() is None, f"the agent ended ({agent.process.returncode})"
        closed = time.monotonic()
        agent.close_reader()
        try:
            agent.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise AssertionError("the agent outlived its reader by 10 s") from None
        took = time.monotonic() - closed
        assert took < 2.5, f"the agent took {took:.2f} s to end after its reader went"
        print(f"PASS: {len(agent.seen)} lines of up to {longest} path bytes through a full 4 kB "
              f"non-blocking pipe arrived whole, none lost; a reader gone while the agent waited "
              f"ended it after {took:.2f} s")
    finally:
        agent.stop()


# --- Inboxes on drives for every computer -------------------------------------------------------

def need(*tools):
    if not os.path.exists("/dev/fuse"):
        raise Skip("no /dev/fuse: FUSE file systems cannot be mounted here")
    for tool in tools:
        if shutil.which(tool) is None:
            raise Skip(f"needs {tool}")


def mount_drive(kind, root):
    """A 64 MB drive formatted `kind`, mounted through its FUSE driver; returns the mount point."""
    image = os.path.join(root, f"{kind}.img")
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    mount_point = os.path.join(root, f"{kind}-drive")
    os.makedirs(mount_point)
    if kind == "fat":
        need("mkfs.vfat", "fusefat")
        subprocess.run(["mkfs.vfat", "-F", "32", image], check=True, capture_output=True)
        command = ["fusefat", "-o", "rw+", image, mount_point]
    elif kind == "exfat":
        need("mkfs.exfat", "mount.exfat-fuse", "losetup")
        subprocess.run(["mkfs.exfat", image], check=True, capture_output=True)
        made = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
        if made.returncode != 0:
            raise Skip("no loop device: " + made.stderr.strip())
        command = ["mount.exfat-fuse", made.stdout.strip(), mount_point]
    else:
        need("mkfs.ntfs", "ntfs-3g")
        subprocess.run(["mkfs.ntfs", "-F", "-Q", image], check=True, capture_output=True)
        command = ["ntfs-3g", image, mount_point]
    mounted = subprocess.run(command, capture_output=True, text=True)
    if mounted.returncode != 0:
        raise Skip(f"cannot mount a {kind} drive: {mounted.stderr.strip()}")
    return mount_point


def case_inbox_on(kind):
    def case(binary, root):
        drive = mount_drive(kind, root)
        inbox = os.path.join(drive, "Korvane Inbox")
        day = today_folder(inbox)
        os.makedirs(day)
        # Left behind by an agent that was killed: ours, and to be removed.
        stale = [".korvane-Ab12Cd.part", ".korvane-000000.part"]
        for name in stale:
            with open(os.path.join(day, name), "wb") as f:
                f.write(b"half a photo")
        # Another agent's transfer in flight: ours by name, but held, so it stays.
        live = ".korvane-Zz99Yy.part"
        live_fd = os.open(os.path.join(day, live), os.O_RDWR | os.O_CREAT, 0o644)
        os.write(live_fd, b"still coming")
        fcntl.flock(live_fd, fcntl.LOCK_EX)
        preexisting = {"IMG_0001.JPG": b"keep me", ".korvane-notes.part.txt": b"not ours",
                       live: b"still coming"}
        with open(os.path.join(day, "IMG_0001.JPG"), "wb") as f:
            f.write(b"keep me")
        with open(os.path.join(day, ".korvane-notes.part.txt"), "wb") as f:
            f.write(b"not ours")

        card, mount_point, staging = (os.path.join(root, n) for n in ("card", "mnt", "staging"))
        write_photo(os.path.join(card, "DCIM/100TEST/OLD_0001.JPG"), 1000)
        agent = Agent(binary, inbox, root)
        try:
            plug(card, mount_point)
            agent.wait_for("a ready camera", event("camera_ready", name=CAMERA))
            # IMG_0001.JPG is taken; on FAT and exFAT img_0001.jpg names the same file too.
            names = ["IMG_0001.JPG", "img_0001.jpg", "IMG_0002.JPG", "IMG_0003.JPG"]
            sizes = {"IMG_0003.JPG": 3 << 20}
            photos = {write_photo(os.path.join(staging, n), sizes.get(n, 20_000 + i)): n
                      for i, n in enumerate(names)}
            move_onto_card(staging, os.path.join(card, "DCIM/100TEST"), names)
            agent.wait_for(f"every photo's end on {kind}",
                           lambda e: e["event"] in ("downloaded", "download_error"),
                           count=len(photos))
            agent.drain()
            assert not agent.of("download_error"), agent.of("download_error")
            check_landed(agent, day, photos, preexisting=preexisting)
            saved = sorted(e["filename"] for e in agent.of("downloaded"))
            assert "IMG_0001.JPG" not in saved, saved
            print(f"PASS: {len(photos)} photos landed whole on a {kind} inbox as {saved}; the "
                  f"file already there kept its bytes; {len(stale)} stale temporaries removed, "
                  f"one held by another transfer kept")
        finally:
            agent.stop()
            os.close(live_fd)
    return case


def case_sigterm_mid_transfer(binary, root):
    """SIGTERM, as the studio server stops the agent, while a 6 MB photo is being written into a
    FAT inbox (read from a card at 1 MB/s): the agent ends within about a second and leaves no
    temporary file behind."""
    if shutil.which("losetup") is None or shutil.which("mkfs.ext4") is None:
        raise Skip("needs losetup and mkfs.ext4")
    drive = mount_drive("fat", root)
    inbox = os.path.join(drive, "inbox")
    day = today_folder(inbox)
    image = os.path.join(root, "card.img")
    with open(image, "wb") as f:
        f.truncate(48 << 20)
    run("mkfs.ext4", "-q", image)
    made = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
    if made.returncode != 0:
        raise Skip("no loop device: " + made.stderr.strip())
    device = made.stdout.strip()
    mount_point = os.path.join(root, "mnt")
    group = None
    agent = None
    try:
        throttle = throttled_reads(device, 1 << 20, f"korvane-agentout-{os.getpid()}")
        if throttle is None:
            raise Skip("the kernel offers no I/O throttling to make a download slow")
        group, enter_group = throttle
        os.makedirs(mount_point)
        run("mount", device, mount_point)
        write_photo(os.path.join(mount_point, "DCIM/100TEST/OLD_0001.JPG"), 1000)
        write_photo(os.path.join(mount_point, "OUTSIDE/BIG_0001.JPG"), 6 << 20)
        unplug(mount_point)  # so that the photo must come from the card, not from memory
        run("mount", device, mount_point)

        agent = Agent(binary, inbox, root, preexec_fn=enter_group)
        agent.wait_for("a ready camera", event("camera_ready", name=CAMERA))
        os.rename(os.path.join(mount_point, "OUTSIDE/BIG_0001.JPG"),
                  os.path.join(mount_point, "DCIM/100TEST/BIG_0001.JPG"))
        agent.wait_for("the download under way", event("downloading", filename="BIG_0001.JPG"))
        deadline = time.monotonic() + 30
        partial = 0
        while partial < (256 << 10):
            assert time.monotonic() < deadline, "the download never got under way"
            assert not agent.of("downloaded"), "the download ended before the stop"
            for name in temporaries_in(day):
                try:
                    partial = max(partial, os.path.getsize(os.path.join(day, name)))
                except FileNotFoundError:
                    pass
            time.sleep(0.02)

        agent.process.send_signal(signal.SIGTERM)
        stopped = time.monotonic()
        try:
            status = agent.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise AssertionError("the agent still runs 10 s after SIGTERM") from None
        took = time.monotonic() - stopped
        agent.drain()
        assert os.listdir(day) == [], f"left in the day folder: {os.listdir(day)}"
        assert not agent.of("downloaded"), agent.of("downloaded")
        assert took < 1.5, f"the agent took {took:.2f} s to end after SIGTERM"
        assert status == 0, f"the agent ended with {status} on SIGTERM"
        print(f"PASS: SIGTERM after {partial} of {6 << 20} bytes: the agent ended after "
              f"{took:.2f} s and left nothing in the day folder")
    finally:
        if agent is not None:
            agent.stop()
        subprocess.run(["umount", mount_point], capture_output=True)
        subprocess.run(["losetup", "-d", device], capture_output=True)
        if group is not None:
            os.rmdir(group)


# --- The day folder's own entry -----------------------------------------------------------------

def case_day_folder_synced(binary, root):
    """The first photo of a day, alone: between making the day folder and the "downloaded" line
    that names a file in it, the agent syncs the inbox that holds the folder's entry."""
    if shutil.which("strace") is None:
        raise Skip("needs strace")
    inbox = os.path.join(root, "inbox")
    os.makedirs(inbox)
    day = today_folder(inbox)
    card, mount_point, staging = (os.path.join(root, n) for n in ("card", "mnt", "staging"))
    write_photo(os.path.join(card, "DCIM/100TEST/OLD_0001.JPG"), 1000)
    trace = os.path.join(root, "trace")
    tracer = os.path.join(root, "traced-agent")
    with open(tracer, "w") as f:
        f.write(f"#!/bin/sh\nexec strace -f -y -qq -s 80 -o {trace} "
                "-e trace=mkdir,mkdirat,fsync,fdatasync,syncfs,write \"$@\"\n")
    os.chmod(tracer, 0o755)

    agent = TracedAgent([tracer, binary, inbox], root)
    try:
        plug(card, mount_point)
        agent.wait_for("a ready camera", event("camera_ready", name=CAMERA))
        photos = {write_photo(os.path.join(staging, "IMG_0001.JPG"), 50_000): "IMG_0001.JPG"}
        move_onto_card(staging, os.path.join(card, "DCIM/100TEST"), photos.values())
        agent.wait_for("the photo downloaded", event("downloaded"))
        agent.drain()
        check_landed(agent, day, photos)
    finally:
        agent.stop()
    with open(trace, errors="replace") as f:
        calls = f.read().splitlines()
    made = next((i for i, c in enumerate(calls) if re.search(r'mkdir(at)?\(.*"' + re.escape(day)
                                                           + r'"', c)), None)
    assert made is not None, f"no mkdir of {day} traced"
    reported = next((i for i, c in enumerate(calls)
                     if re.match(r"\d+\s+write\(1<", c) and "downloaded" in c), None)
    assert reported is not None, "no write of the downloaded line traced"
    synced = [i for i, c in enumerate(calls)
              if re.search(r"\bf(data)?sync\(\d+<" + re.escape(inbox) + ">", c)]
    assert any(made < i < reported for i in synced), (
        f"the inbox was not synced between making the day folder (call {made}) and the "
        f"downloaded line (call {reported}); inbox syncs at {synced}")
    print("PASS: the inbox was synced after the day folder was made and before the photo in it "
          "was reported saved")


class TracedAgent(Agent):
    """An agent started through another command (a tracer), its lines read as usual."""

    def __init__(self, command, cwd):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, cwd=cwd, bufsize=0)
        self.fd = self.process.stdout.fileno()
        self.events = queue.Queue()
        self.seen = []
        self.rss_kb = []
        self._started = time.monotonic()
        self._stop_reading = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()


# --- Unplugging -------------------------------------------------------------------------------

def case_disconnected_once(binary, root):
    """On Linux a camera that goes away is reported once: one "camera_disconnected" line."""
    inbox = os.path.join(root, "inbox")
    cards = [os.path.join(root, f"card-{c}") for c in range(2)]
    mounts = [os.path.join(root, f"mnt-{c}") for c in range(2)]
    agent = Agent(binary, inbox, root)
    try:
        for card, mount_point in zip(cards, mounts):
            write_photo(os.path.join(card, "DCIM/100TEST/OLD_0001.JPG"), 1000)
            plug(card, mount_point)
        agent.wait_for("two ready cameras", event("camera_ready", name=CAMERA), count=2)
        unplug(mounts[0])
        agent.wait_for("a camera gone", event("camera_disconnected", name=CAMERA))
        agent.drain(2.0)
        assert len(agent.of("camera_disconnected")) == 1, agent.of("camera_disconnected")
        unplug(mounts[1])
        agent.wait_for("both cameras gone", event("camera_disconnected", name=CAMERA), count=2)
        agent.drain(2.0)
        assert len(agent.of("camera_disconnected")) == 2, agent.of("camera_disconnected")
        print("PASS: each of two unplugged cameras gave exactly one camera_disconnected line")
    finally:
        agent.stop()


CASES = {
    "stop_before_run": case_stop_before_run,
    "full_output": case_full_output,
    "inbox_fat": case_inbox_on("fat"),
    "inbox_exfat": case_inbox_on("exfat"),
    "inbox_ntfs": case_inbox_on("ntfs"),
    "sigterm_mid_transfer": case_sigterm_mid_transfer,
    "day_folder_synced": case_day_folder_synced,
    "disconnected_once": case_disconnected_once,
}


def main():
    run_case_from_command_line(CASES, "e2e-agent-out")


if __name__ == "__main__":
    main()
