#!/usr/bin/env python3
"""The real camera-agent under hostile names, faults, load, and a reader that goes away.

Cameras are mass-storage cameras that libgphoto2 itself finds: a folder (or a loop-mounted card)
with a DCIM tree, plugged in by mounting it. Everything runs as root inside a private mount
namespace, so nothing is mounted outside the test. Each case checks what a photographer relies
on: every event line is one well-formed JSON line, every file lands whole inside the day folder
under the name that its "downloaded" line reports, nothing is replaced or lands elsewhere, and a
failure is an error line that leaves nothing half-written behind.

Usage: e2e_agent_reliability.py CAMERA_AGENT CASE
Cases: hostile_names, full_disk, unwritable_inbox, unplug_mid_download, burst, many_cameras,
       reader_gone.
KORVANE_E2E_LOAD_SCALE (default 1) scales the load cases down on a slow machine; with
KORVANE_E2E_SANITIZED=1 the memory figures are printed but not judged (sanitizers keep freed
memory in quarantine). Exits 77 (skip) without root, or where the kernel lacks what a case needs.
"""
import collections
import fcntl
import hashlib
import json
import os
import queue
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

from mount_namespace import SKIP, reexec_in_private_mount_namespace

DEADLINE_S = 30
CAMERA = "Mass Storage Camera"
LOAD_SCALE = float(os.environ.get("KORVANE_E2E_LOAD_SCALE", "1"))
SANITIZED = os.environ.get("KORVANE_E2E_SANITIZED") == "1"


class Skip(Exception):
    pass


# --- Event lines -------------------------------------------------------------------------------

def parse_event_line(raw):
    """The event that one raw line (with its line feed) holds; fails unless it is exactly one
    compact JSON object of text values (and the one count) in UTF-8, every solidus escaped."""
    assert raw.endswith(b"\n") and raw.count(b"\n") == 1, raw
    text = raw[:-1].decode("utf-8")  # strict: bytes that are not UTF-8 fail here
    assert "\r" not in text and "\ufeff" not in text, raw
    event = json.loads(text)
    assert isinstance(event, dict) and isinstance(event.get("event"), str), raw
    for key, value in event.items():
        if key == "existing_count":
            assert type(value) is int and value >= 0, raw
        else:
            assert isinstance(value, str), raw
    # Written compactly: the same object written compactly, solidus escaped, is the same line.
    canonical = json.dumps(event, ensure_ascii=False, separators=(",", ":")).replace("/", "\\/")
    assert canonical == text, f"not compact or escaped as agreed:\n{text}\n{canonical}"
    return event


class Agent:
    """One camera-agent process, the events of its standard output, and its memory over time."""

    def __init__(self, binary, inbox, cwd, preexec_fn=None):
        self.process = subprocess.Popen([binary, inbox], stdout=subprocess.PIPE, cwd=cwd,
                                        preexec_fn=preexec_fn, bufsize=0)
        self.fd = self.process.stdout.fileno()
        self.events = queue.Queue()
        self.seen = []
        self.rss_kb = []  # (seconds since start, VmRSS in kB)
        self._started = time.monotonic()
        self._stop_reading = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        threading.Thread(target=self._sample_memory, daemon=True).start()

    def _read(self):
        pending = b""
        while not self._stop_reading.is_set():
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                continue
            chunk = os.read(self.fd, 1 << 16)
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                self.events.put(line + b"\n")
        if pending:
            self.events.put(pending)  # a last line without its line feed: malformed

    def _sample_memory(self):
        while self.process.poll() is None:
            try:
                with open(f"/proc/{self.process.pid}/status") as status:
                    for line in status:
                        if line.startswith("VmRSS:"):
                            self.rss_kb.append((time.monotonic() - self._started,
                                                int(line.split()[1])))
            except (FileNotFoundError, ProcessLookupError, ValueError):
                return
            time.sleep(0.05)

    def _take(self, timeout):
        raw = self.events.get(timeout=timeout)
        try:
            event = parse_event_line(raw)
        except (AssertionError, ValueError) as problem:
            raise AssertionError(f"malformed event line {raw!r}: {problem}") from None
        self.seen.append(event)

    def wait_for(self, description, predicate, count=1, deadline_s=DEADLINE_S):
        """Waits until `count` events satisfy `predicate`; returns them."""
        deadline = time.monotonic() + deadline_s
        matches = []
        looked_at = 0
        while True:
            matches += [e for e in self.seen[looked_at:] if predicate(e)]
            looked_at = len(self.seen)
            if len(matches) >= count:
                return matches
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no {description} within {deadline_s} s ({len(matches)} of "
                                     f"{count}); last events: "
                                     + json.dumps(self.seen[-30:], indent=1, ensure_ascii=False))
            if self.process.poll() is not None and self.events.empty():
                raise AssertionError(f"the agent ended ({self.process.returncode}) before "
                                     f"{description}")
            try:
                self._take(min(remaining, 0.2))
            except queue.Empty:
                continue

    def drain(self, quiet_s=0.3):
        """Reads what the agent wrote until it has been quiet for `quiet_s`."""
        while True:
            try:
                self._take(quiet_s)
            except queue.Empty:
                return

    def of(self, kind):
        return [e for e in self.seen if e.get("event") == kind]

    def close_reader(self):
        """Stops reading and closes the read end of the agent's standard output."""
        self._stop_reading.set()
        self._reader.join()
        self.process.stdout.close()

    def open_files_under(self, folder):
        """Paths (as the kernel names them) of the agent's open files inside `folder`."""
        found = []
        fds = f"/proc/{self.process.pid}/fd"
        for fd in os.listdir(fds):
            try:
                target = os.readlink(os.path.join(fds, fd))
            except OSError:
                continue
            if target.startswith(folder + "/"):
                found.append((os.path.join(fds, fd), target))
        return found

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        if not self._stop_reading.is_set():
            self._stop_reading.set()
            self._reader.join()


def event(kind, **fields):
    return lambda e: e.get("event") == kind and all(e.get(k) == v for k, v in fields.items())


def memory_figures(agent, start_s, end_s):
    """Baseline (last sample before `start_s`), peak and median VmRSS during the transfer, kB."""
    before = [kb for t, kb in agent.rss_kb if t < start_s] or [agent.rss_kb[0][1]]
    during = [kb for t, kb in agent.rss_kb if start_s <= t <= end_s] or before[-1:]
    second_half = [kb for t, kb in agent.rss_kb if (start_s + end_s) / 2 <= t <= end_s]
    return {"baseline_kb": before[-1], "peak_kb": max(during),
            "steady_kb": int(statistics.median(second_half or during)), "samples": len(during)}


# --- Cameras, cards and the inbox --------------------------------------------------------------

def write_photo(path, size):
    """Writes `size` random bytes (so that every photo differs); returns their SHA-256."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = os.urandom(size)
    with open(path, "wb") as f:
        f.write(data)
    return hashlib.sha256(data).hexdigest()


def digest_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run(*command):
    subprocess.run(list(command), check=True)


def plug(card, mount_point):
    os.makedirs(mount_point, exist_ok=True)
    run("mount", "--bind", card, mount_point)


def unplug(mount_point):
    run("umount", mount_point)


def today_folder(inbox):
    return os.path.join(inbox, time.strftime("%Y-%m-%d"))


def tree(root, skip=()):
    """Every path under `root` (as bytes), not looking into the folders in `skip`."""
    skip = {os.fsencode(s) for s in skip}
    paths = set()
    for folder, dirs, files in os.walk(os.fsencode(root)):
        dirs[:] = [d for d in dirs if os.path.join(folder, d) not in skip]
        paths.update(os.path.join(folder, name) for name in dirs + files)
    return paths


def assert_safe_component(name):
    raw = name.encode("utf-8")
    assert raw and len(raw) <= 255 and b"/" not in raw and b"\0" not in raw, name
    assert not name.startswith((".", "-")), f"{name!r} is hidden or looks like an option"
    assert not any(ord(c) < 0x20 or ord(c) == 0x7F for c in name), f"{name!r} holds a control"


def check_landed(agent, day, wanted, may_land=(), preexisting=None):
    """Every "downloaded" line names a whole file of the camera inside `day` under exactly the
    reported name; every photo of `wanted` (SHA-256 digests) landed exactly once, photos of
    `may_land` at most once; `day` holds nothing else besides `preexisting` (name: bytes), which
    is unchanged. Returns the number of bytes that landed."""
    preexisting = preexisting or {}
    landed = {}
    moved = 0
    for line in agent.of("downloaded"):
        name = line["filename"]
        assert line["camera"] == CAMERA, line
        assert line["path"] == os.path.join(day, name), f"reported path outside {day}: {line}"
        assert_safe_component(name)
        digest = digest_of(line["path"])
        assert digest in wanted or digest in may_land, f"{name!r} is not a whole camera file"
        assert digest not in landed, f"{name!r} and {landed[digest]!r} hold the same photo"
        landed[digest] = name
        moved += os.path.getsize(line["path"])
    missing = set(wanted) - set(landed)
    assert not missing, f"{len(missing)} photos never landed"
    on_disk = sorted(os.listdir(os.fsencode(day)))
    expected = sorted([n.encode() for n in landed.values()] + [n.encode() for n in preexisting])
    assert on_disk == expected, f"the day folder holds more or less: {set(on_disk) ^ set(expected)}"
    for name, content in preexisting.items():
        with open(os.path.join(day, name), "rb") as f:
            assert f.read() == content, f"{name} was replaced"
    return moved


# --- Cases -------------------------------------------------------------------------------------

# Names a camera may put on its card, by folder. libgphoto2 lists a card's files by name and
# fetches them by the same name, so each of these must arrive whole under a safe name.
HOSTILE_NAMES = {
    b"100HOST": [
        b"bad\xff\xfe\xc3.jpg",  # not UTF-8
        b"\xc0\xaf\xed\xa0\x80overlong-and-surrogate.jpg",
        b"ctl\x01\x1b[31m\x7fchars.jpg",
        b"line\nfeed.jpg",
        b"carriage\rreturn.JPG",
        b"tab\there.jpeg",
        b"L" * 240 + b".jpg",  # 244 bytes
        b"M" * 247 + b".JPG",  # 251 bytes: no room left for a "-1"
        "\u00e9".encode() * 123 + b".jpg",  # 250 bytes of two-byte characters
        b"-rf.jpg",
        b"--help.jpg",
        b"-.jpg",
        b"a..b.jpg",
        b"dots..in..name...jpg",
        b"x..jpg",
        b'quote"d.jpg',
        b"back\\slash.jpg",
        b"it's.jpg",
        b"$(touch pwned).jpg",
        b"`touch pwned`.jpg",
        b"\xe2\x80\xaegpj.exe.jpg",  # right-to-left override
        b"IMG_0001.JPG",  # taken in the inbox already
        b"img_0001.jpg",  # differs only in case
        b"Img_0001.Jpg",
    ],
    b"101HOST": [b"IMG_0001.JPG", b"-rf.jpg", b"M" * 247 + b".JPG"],  # the same names again
    b"102HOST": [b"IMG_0001.JPG"],
}
# Hidden names, which libgphoto2's disk driver does not list at all; if one ever is listed, it
# must land as safely as the others.
HIDDEN_NAMES = [b".hidden.jpg", b"..jpg", b"...JPG", b".-.jpg"]


def case_hostile_names(binary, root):
    inbox = os.path.join(root, "inbox")
    card, mount_point, staging = (os.path.join(root, n) for n in ("card", "mnt", "staging"))
    write_photo(os.path.join(card, "DCIM/100OLD/OLD_0001.JPG"), 1000)
    day = today_folder(inbox)
    os.makedirs(day)
    preexisting = {"IMG_0001.JPG": b"keep me", "_rf.jpg": b"keep me too"}
    for name, content in preexisting.items():
        with open(os.path.join(day, name), "wb") as f:
            f.write(content)
    cwd = os.path.join(root, "cwd")
    os.makedirs(cwd)
    before = tree(root, skip=[card, mount_point, staging])

    agent = Agent(binary, inbox, cwd)
    try:
        plug(card, mount_point)
        agent.wait_for("a ready camera", event("camera_ready", name=CAMERA, existing_count=1))

        # The new photos appear at once, whole folders moved onto the card.
        wanted, hidden = {}, {}
        size = 1000
        for folder, names in HOSTILE_NAMES.items():
            for name in names + HIDDEN_NAMES:
                size += 37
                digest = write_photo(os.path.join(os.fsencode(staging), folder, name), size)
                (hidden if name in HIDDEN_NAMES else wanted)[digest] = (folder, name)
        for folder in HOSTILE_NAMES:
            os.rename(os.path.join(os.fsencode(staging), folder),
                      os.path.join(os.fsencode(card), b"DCIM", folder))

        agent.wait_for("every photo downloaded", event("downloaded"), count=len(wanted))
        agent.drain()
        assert not agent.of("download_error"), agent.of("download_error")
        offered = agent.of("downloading")
        assert len(offered) in range(len(wanted), len(wanted) + len(hidden) + 1), offered
        # What "downloading" reports is the camera's file name, with bytes that are not UTF-8 replaced.
        reported = collections.Counter(e["filename"].replace("\ufffd", "") for e in offered)
        for folder, name in wanted.values():
            text = name.decode("utf-8", errors="ignore")
            assert reported[text] > 0, f"no downloading line for {name!r}"
            reported[text] -= 1
        check_landed(agent, day, wanted, may_land=hidden, preexisting=preexisting)

        after = tree(root, skip=[card, mount_point, staging])
        landed = {os.path.join(os.fsencode(day), e["filename"].encode())
                  for e in agent.of("downloaded")}
        assert after - before == landed, f"something landed elsewhere: {after - before - landed}"
        assert before <= after, "something in the inbox went missing"
        print(f"PASS: {len(wanted)} hostile names in {len(HOSTILE_NAMES)} folders landed whole "
              f"under their reported names, {len(agent.of('downloaded')) - len(wanted)} of "
              f"{len(hidden)} hidden names were listed; {len(agent.seen)} well-formed lines")
    finally:
        agent.stop()


def used_bytes(path):
    status = os.statvfs(path)
    return (status.f_blocks - status.f_bfree) * status.f_frsize


def case_full_disk(binary, root):
    inbox = os.path.join(root, "inbox")
    card, mount_point, staging = (os.path.join(root, n) for n in ("card", "mnt", "staging"))
    write_photo(os.path.join(card, "DCIM/100TEST/OLD_0001.JPG"), 1000)
    os.makedirs(inbox)
    run("mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", inbox)
    # A full inbox: 3 MB of 4 are taken, so a 1.5 MB photo does not fit.
    filler = os.path.join(inbox, "other-work.bin")
    write_photo(filler, 3 << 20)
    day = today_folder(inbox)
    os.makedirs(day)
    used_before = used_bytes(inbox)

    agent = Agent(binary, inbox, root)
    try:
        plug(card, mount_point)
        agent.wait_for("a ready camera", event("camera_ready", name=CAMERA))
        lost = {}
        for name in ("IMG_0001.JPG", "IMG_0002.JPG"):
            lost[write_photo(os.path.join(staging, name), 1536 << 10)] = name
            os.rename(os.path.join(staging, name), os.path.join(card, "DCIM/100TEST", name))
        errors = agent.wait_for("two download errors", event("download_error"), count=2)
        assert sorted(e["filename"] for e in errors) == sorted(lost.values()), errors
        assert all(e["camera"] == CAMERA and e["message"] for e in errors), errors
        assert "full" in errors[0]["message"], errors[0]
        agent.drain()
        assert not agent.of("downloaded"), agent.of("downloaded")
        # Nothing of them is left: no partial file, not even space held by a hidden one.
        assert os.listdir(day) == [], os.listdir(day)
        assert used_bytes(inbox) == used_before, (used_bytes(inbox), used_before)
        assert not agent.open_files_under(day), agent.open_files_under(day)

        # Space returns; the next photos arrive whole.
        os.remove(filler)
        wanted = {}
        for name in ("IMG_0003.JPG", "IMG_0004.JPG"):
            wanted[write_photo(os.path.join(staging, name), 1536 << 10)] = name
            os.rename(os.path.join(staging, name), os.path.join(card, "DCIM/100TEST", name))
        agent.wait_for("two downloads", event("downloaded"), count=2)
        agent.drain()
        assert len(agent.of("download_error")) == 2, agent.of("download_error")
        check_landed(agent, day, wanted)
        assert agent.process.poll() is None, "the agent ended"
        print(f"PASS: 2 photos on a full inbox gave 2 download_error lines and left nothing; "
              f"once space returned 2 photos landed whole")
    finally:
        agent.stop()


def case_unwritable_inbox(binary, root):
    card, mount_point, staging = (os.path.join(root, n) for n in ("card", "mnt", "staging"))
    write_photo(os.path.join(card, "DCIM/100TEST/OLD_0001.JPG"), 1000)
    plug(card, mount_point)

    def blocked_by_a_file():
        blocker = os.path.join(root, "blocked")
        with open(blocker, "w") as f:
            f.write("a file where the inbox's parent folder should be")
        return os.path.join(blocker, "inbox"), lambda: os.remove(blocker)

    def read_only():
        inbox = os.path.join(root, "read-only-inbox")
        os.makedirs(inbox)
        run("mount", "--bind", inbox, inbox)
        run("mount", "-o", "remount,bind,ro", inbox)
        return inbox, lambda: unplug(inbox)

    cases = {"cannot be created": blocked_by_a_file, "is read-only": read_only}
    for number, (what, make) in enumerate(cases.items()):
        inbox, mend = make()
        agent = Agent(binary, inbox, root)
        try:
            agent.wait_for("the ready line", event("ready", output_dir=inbox))
            agent.wait_for("a ready camera", event("camera_ready", name=CAMERA))
            failing = f"FAIL_{number}.JPG"
            write_photo(os.path.join(staging, failing), 20_000)
            os.rename(os.path.join(staging, failing), os.path.join(card, "DCIM/100TEST", failing))
            error = agent.wait_for(f"a download error when the inbox {what}",
                                   event("download_error", filename=failing))[0]
            assert error["message"], error
            assert agent.process.poll() is None, f"the agent ended when the inbox {what}"

            mend()
            fine = f"FINE_{number}.JPG"
            digest = write_photo(os.path.join(staging, fine), 30_000)
            os.rename(os.path.join(staging, fine), os.path.join(card, "DCIM/100TEST", fine))
            agent.wait_for(f"a download once the inbox no longer {what}", event("downloaded"))
            agent.drain()
            check_landed(agent, today_folder(inbox), {digest: fine})
            assert len(agent.of("download_error")) == 1, agent.of("download_error")
            print(f"PASS: an inbox that {what}: {error['message']!r}; the agent went on and "
                  f"downloaded once it was mended")
        finally:
            agent.stop()


EXT4_IOC_SHUTDOWN = 0x8004587D  # _IOR('X', 125, __u32)
EXT4_GOING_FLAGS_NOLOGFLUSH = 2


def throttled_reads(device, bytes_per_second, tag):
    """A control group whose reads from `device` are held to `bytes_per_second`, and a function
    that moves the calling process into it; None where the kernel has no I/O throttling."""
    st = os.stat(device)
    rule = f"{os.major(st.st_rdev)}:{os.minor(st.st_rdev)}"
    # The blkio hierarchy of control groups v1, else the io controller of v2.
    for base, marker, limit_file, value in (
            ("/sys/fs/cgroup/blkio", "blkio.throttle.read_bps_device",
             "blkio.throttle.read_bps_device", f"{rule} {bytes_per_second}"),
            ("/sys/fs/cgroup", "cgroup.subtree_control", "io.max",
             f"{rule} rbps={bytes_per_second}")):
        if not os.path.exists(os.path.join(base, marker)):
            continue
        group = os.path.join(base, tag)
        try:
            if marker == "cgroup.subtree_control":
                with open(os.path.join(base, marker), "w") as f:
                    f.write("+io")
            os.mkdir(group)
            with open(os.path.join(group, limit_file), "w") as f:
                f.write(value)
        except OSError:
            if os.path.isdir(group):
                os.rmdir(group)
            continue

        def enter():
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
        return group, enter
    return None


def case_unplug_mid_download(binary, root):
    """A card pulled in the middle of a large download, played by a loop-mounted ext4 card whose
    file system is shut down (every later read fails with EIO, as when the device is gone) while
    the agent reads it slowly through a throttled control group."""
    if shutil.which("losetup") is None or shutil.which("mkfs.ext4") is None:
        raise Skip("needs losetup and mkfs.ext4")
    image = os.path.join(root, "card.img")
    with open(image, "wb") as f:
        f.truncate(48 << 20)
    run("mkfs.ext4", "-q", image)
    made = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
    if made.returncode != 0:
        raise Skip("no loop device: " + made.stderr.strip())
    device = made.stdout.strip()
    mount_point = os.path.join(root, "mnt")
    inbox = os.path.join(root, "inbox")
    day = today_folder(inbox)
    group = None
    agent = None
    try:
        throttle = throttled_reads(device, 1 << 20, f"korvane-agentrel-{os.getpid()}")
        if throttle is None:
            raise Skip("the kernel offers no I/O throttling to make a download slow")
        group, enter_group = throttle
        os.makedirs(mount_point)
        run("mount", device, mount_point)
        write_photo(os.path.join(mount_point, "DCIM/100TEST/OLD_0001.JPG"), 1000)
        big = write_photo(os.path.join(mount_point, "OUTSIDE/BIG_0001.JPG"), 6 << 20)
        # Unmounted and mounted again, so that the photo must come from the card, not from memory.
        unplug(mount_point)
        run("mount", device, mount_point)

        agent = Agent(binary, inbox, root, preexec_fn=enter_group)
        agent.wait_for("a ready camera", event("camera_ready", name=CAMERA))
        os.rename(os.path.join(mount_point, "OUTSIDE/BIG_0001.JPG"),
                  os.path.join(mount_point, "DCIM/100TEST/BIG_0001.JPG"))
        agent.wait_for("the download under way", event("downloading", filename="BIG_0001.JPG"))
        deadline = time.monotonic() + DEADLINE_S
        partial = 0
        while partial < (256 << 10):
            assert time.monotonic() < deadline, "the download never got under way"
            assert not agent.of("downloaded"), "the download ended before the card was pulled"
            # The agent holds its unnamed file twice (its own descriptor and libgphoto2's).
            for fd, _ in agent.open_files_under(day):
                try:
                    partial = max(partial, os.stat(fd).st_size)
                except FileNotFoundError:
                    pass
            time.sleep(0.02)

        # Pulled: the card's file system fails every read from now on.
        card = os.open(mount_point, os.O_RDONLY)
        try:
            fcntl.ioctl(card, EXT4_IOC_SHUTDOWN, struct.pack("I", EXT4_GOING_FLAGS_NOLOGFLUSH))
        finally:
            os.close(card)
        error = agent.wait_for("a download error", event("download_error"))[0]
        assert error["filename"] == "BIG_0001.JPG", error
        # The camera stopped sending; the disk, with room to spare, is not to blame.
        assert "stopped sending" in error["message"] and "full" not in error["message"], error
        assert not agent.of("downloaded"), agent.of("downloaded")
        assert os.listdir(day) == [], f"a partial file was left: {os.listdir(day)}"
        assert not agent.open_files_under(day), agent.open_files_under(day)
        unplug(mount_point)
        agent.wait_for("the camera gone", event("camera_disconnected", name=CAMERA))

        # Plugged back in: the camera works again.
        run("mount", device, mount_point)
        agent.wait_for("the camera back", event("camera_ready", name=CAMERA), count=2)
        fresh = write_photo(os.path.join(mount_point, "OUTSIDE/NEW_0001.JPG"), 300_000)
        os.rename(os.path.join(mount_point, "OUTSIDE/NEW_0001.JPG"),
                  os.path.join(mount_point, "DCIM/100TEST/NEW_0001.JPG"))
        agent.wait_for("a download after the camera came back", event("downloaded"))
        agent.drain()
        check_landed(agent, day, {fresh: "NEW_0001.JPG"})
        assert len(agent.of("download_error")) == 1, agent.of("download_error")
        assert big not in {digest_of(os.path.join(day, n)) for n in os.listdir(day)}
        print(f"PASS: card pulled after {partial} of {6 << 20} bytes: {error['message']!r}; "
              f"nothing left behind; plugged back, the camera downloaded again")
    finally:
        if agent is not None:
            agent.stop()
        subprocess.run(["umount", mount_point], capture_output=True)
        subprocess.run(["losetup", "-d", device], capture_output=True)
        if group is not None:
            os.rmdir(group)


def stage_photos(staging, count, sizes, names=None):
    """`count` photos in `staging`; returns {digest: name}."""
    photos = {}
    for i in range(count):
        name = names(i) if names else f"IMG_{i:05d}.JPG"
        photos[write_photo(os.path.join(staging, name), sizes(i))] = name
    return photos


def print_memory(label, figures, moved):
    print(f"{label}: VmRSS baseline {figures['baseline_kb']} kB, peak {figures['peak_kb']} kB, "
          f"steady {figures['steady_kb']} kB over {figures['samples']} samples; "
          f"{moved / 1e6:.1f} MB moved")


def check_memory_flat(figures, moved, most_growth_kb):
    """The agent must not keep what it moved: its peak stays well below the bytes moved."""
    if SANITIZED:
        return
    assert most_growth_kb * 1024 < moved / 1.5, "too little moved to tell a leak"
    growth = figures["peak_kb"] - figures["baseline_kb"]
    assert growth < most_growth_kb, f"VmRSS grew by {growth} kB while moving {moved} bytes"


def case_burst(binary, root):
    count = max(100, int(10_000 * LOAD_SCALE))
    inbox = os.path.join(root, "inbox")
    card, mount_point, staging = (os.path.join(root, n) for n in ("card", "mnt", "staging"))
    write_photo(os.path.join(card, "DCIM/100TEST/OLD_0001.JPG"), 1000)
    photos = stage_photos(os.path.join(staging, "101BURST"), count,
                          lambda i: 2048 + (i * 997) % 8192)
    agent = Agent(binary, inbox, root)
    try:
        plug(card, mount_point)
        agent.wait_for("a ready camera", event("camera_ready", name=CAMERA))
        time.sleep(0.5)  # a baseline for the memory figures
        start = time.monotonic()
        started_s = start - agent._started
        os.rename(os.path.join(staging, "101BURST"), os.path.join(card, "DCIM/101BURST"))
        agent.wait_for(f"{count} downloads", event("downloaded"), count=count,
                       deadline_s=60 + count / 50)
        elapsed = time.monotonic() - start
        agent.drain()
        assert not agent.of("download_error"), agent.of("download_error")[:5]
        assert len(agent.of("downloading")) == count, len(agent.of("downloading"))
        moved = check_landed(agent, today_folder(inbox), photos)
        figures = memory_figures(agent, started_s, started_s + elapsed)
        print(f"PASS: a burst of {count} photos arrived exactly once and whole in {elapsed:.1f} s")
        print_memory("burst", figures, moved)
        # The agent and libgphoto2 remember each file on the card (about 2 kB each here); the
        # contents must not stay.
        check_memory_flat(figures, moved, most_growth_kb=32 * 1024)
    finally:
        agent.stop()


def case_many_cameras(binary, root):
    cameras = 8
    per_camera = max(4, int(24 * LOAD_SCALE))
    inbox = os.path.join(root, "inbox")
    agent = Agent(binary, inbox, root)
    photos = {}
    staged = []
    try:
        for c in range(cameras):
            card = os.path.join(root, f"card-{c}")
            write_photo(os.path.join(card, "DCIM/100TEST/OLD_0001.JPG"), 1000 + c)
            plug(card, os.path.join(root, f"mnt-{c}"))
            # Every camera numbers its photos the same way: the names clash in the inbox.
            staging = os.path.join(root, f"staging-{c}", "101LOAD")
            photos.update(stage_photos(staging, per_camera,
                                       lambda i, c=c: (64 << 10) + ((i * 7 + c) % 15) * (64 << 10)))
            staged.append((staging, os.path.join(card, "DCIM/101LOAD")))
        agent.wait_for("eight ready cameras", event("camera_ready", name=CAMERA), count=cameras)
        time.sleep(0.5)
        start = time.monotonic()
        started_s = start - agent._started
        for staging, target in staged:
            os.rename(staging, target)
        agent.wait_for("every download", event("downloaded"), count=len(photos), deadline_s=120)
        elapsed = time.monotonic() - start
        agent.drain()
        assert not agent.of("download_error"), agent.of("download_error")[:5]
        moved = check_landed(agent, today_folder(inbox), photos)
        numbered = sum(1 for e in agent.of("downloaded") if "-" in e["filename"])
        assert numbered == len(photos) - per_camera, numbered
        figures = memory_figures(agent, started_s, started_s + elapsed)
        print(f"PASS: {cameras} cameras at once, {len(photos)} photos with clashing names "
              f"arrived exactly once and whole in {elapsed:.1f} s")
        print_memory("eight cameras", figures, moved)
        check_memory_flat(figures, moved, most_growth_kb=32 * 1024)
    finally:
        agent.stop()


def case_reader_gone(binary, root):
    inbox = os.path.join(root, "inbox")
    day = today_folder(inbox)
    cards = [os.path.join(root, f"card-{c}") for c in range(2)]
    mounts = [os.path.join(root, f"mnt-{c}") for c in range(2)]
    for card in cards:
        write_photo(os.path.join(card, "DCIM/100TEST/OLD_0001.JPG"), 1000)
        plug(card, mounts[cards.index(card)])

    def close_and_time(agent, most_s, what):
        closed = time.monotonic()
        agent.close_reader()
        try:
            agent.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the agent outlived its reader ({what}) by 10 s") from None
        took = time.monotonic() - closed
        assert took < most_s, f"the agent took {took:.2f} s to end after its reader went ({what})"
        return took

    # Idle: two sessions open, nothing due to be written.
    agent = Agent(binary, inbox, root)
    try:
        agent.wait_for("two ready cameras", event("camera_ready", name=CAMERA), count=2)
        time.sleep(1)
        idle_s = close_and_time(agent, 1.5, "idle")
    finally:
        agent.stop()
    # Its cameras are free: nothing holds the cards, and the next agent opens both.
    for mount_point in mounts:
        unplug(mount_point)
    for card, mount_point in zip(cards, mounts):
        plug(card, mount_point)
    agent = Agent(binary, inbox, root)
    try:
        agent.wait_for("two ready cameras again", event("camera_ready", name=CAMERA), count=2)
        assert not agent.of("error"), agent.of("error")
        photos = {}
        for c, card in enumerate(cards):
            staging = os.path.join(root, f"staging-{c}", "101BUSY")
            photos.update(stage_photos(staging, 150, lambda i: 256 << 10,
                                       names=lambda i, c=c: f"C{c}_{i:04d}.JPG"))
            os.rename(staging, os.path.join(card, "DCIM/101BUSY"))
        # Busy: downloads in flight on both cameras when the reader goes.
        agent.wait_for("the downloads under way", event("downloading"))
        busy_s = close_and_time(agent, 2.5, "while downloading")
        # What landed before the end is whole; nothing half-written is left.
        landed = 0
        for name in os.listdir(day):
            assert digest_of(os.path.join(day, name)) in photos, f"{name} is not whole"
            landed += 1
        assert landed < len(photos), "every download finished before the reader went"
    finally:
        agent.stop()
    print(f"PASS: with no event due the agent ended {idle_s:.2f} s after its reader went, and the "
          f"next agent opened both cameras; in the middle of downloads it ended after "
          f"{busy_s:.2f} s, leaving {landed} whole photos and nothing partial")


CASES = {
    "hostile_names": case_hostile_names,
    "full_disk": case_full_disk,
    "unwritable_inbox": case_unwritable_inbox,
    "unplug_mid_download": case_unplug_mid_download,
    "burst": case_burst,
    "many_cameras": case_many_cameras,
    "reader_gone": case_reader_gone,
}


def run_case_from_command_line(cases, prefix):
    """Runs the case named on the command line against the agent named there, in a private mount
    namespace and a fresh folder; afterwards unmounts what the case mounted below that folder,
    detaches the loop devices it attached and removes the folder."""
    if len(sys.argv) != 3 or sys.argv[2] not in cases:
        sys.exit(f"usage: {sys.argv[0]} CAMERA_AGENT {{{','.join(cases)}}}")
    reexec_in_private_mount_namespace()
    binary = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix=f"{prefix}-{sys.argv[2]}-")
    try:
        cases[sys.argv[2]](binary, root)
    except Skip as why:
        print("SKIP:", why)
        sys.exit(SKIP)
    finally:
        # Inner mounts first, so that removing the tree never reaches into a mounted card.
        with open("/proc/self/mounts") as table:
            mounted = [line.split()[1].encode().decode("unicode_escape")
                       for line in table if line.split()[1].startswith(root)]
        for mount_point in sorted(mounted, key=len, reverse=True):
            subprocess.run(["umount", "-l", mount_point], capture_output=True)
        # Loop devices a case attached for a drive image.
        listed = subprocess.run(["losetup", "-n", "-O", "NAME,BACK-FILE", "-l"],
                                capture_output=True, text=True).stdout
        for line in listed.splitlines():
            parts = line.split(None, 1)
            if len(parts) == 2 and parts[1].startswith(root):
                subprocess.run(["losetup", "-d", parts[0]], capture_output=True)
        shutil.rmtree(root, ignore_errors=True)


def main():
    run_case_from_command_line(CASES, "e2e-agent-rel")


if __name__ == "__main__":
    main()
