#!/usr/bin/env python3
"""The real camera-agent against the ways a card changes under it: a file written slowly, two
cards that look alike, a camera stuck in a transfer when it is pulled, a photo added within one
tick of the folder's clock, and an error that passes.

Cameras are mass-storage cameras that libgphoto2 itself finds (a folder, or a loop-mounted card,
with a DCIM tree, plugged in by mounting it), in a private mount namespace as root, as in
e2e_agent_reliability.py, whose helpers this file shares.

Usage: e2e_agent_watch.py CAMERA_AGENT CASE
Cases: slow_writer, lookalike_cards, stuck_camera, same_tick, passing_error.
Exits 77 (skip) without root, or where the kernel lacks what a case needs.
"""
import os
import shutil
import subprocess
import time

from e2e_agent_reliability import (CAMERA, Agent, Skip, check_landed, digest_of, event, plug, run,
                                   run_case_from_command_line, throttled_reads, today_folder,
                                   unplug, write_photo)

# How long a photo may take from its file closed on the card to its "downloading" line before a
# case calls it missed. Generous for a loaded machine; the benchmark measures the real figure.
NOTICED_S = 10


def ready_card(root, name="card", mount="mnt"):
    """A card with one old photo, plugged in; returns (card folder, mount point)."""
    card, mount_point = os.path.join(root, name), os.path.join(root, mount)
    write_photo(os.path.join(card, "DCIM/100TEST/OLD_0001.JPG"), 1000)
    plug(card, mount_point)
    return card, mount_point


def case_slow_writer(binary, root):
    """A photo written in two parts with a pause between them, longer than two looks of a poll:
    it is reported once, whole, only after its writer closed it."""
    inbox = os.path.join(root, "inbox")
    card, mount_point = ready_card(root)
    agent = Agent(binary, inbox, root)
    try:
        agent.wait_for("a ready camera", event("camera_ready", name=CAMERA))
        data = os.urandom(400_000)
        path = os.path.join(mount_point, "DCIM/100TEST/SLOW_0001.JPG")
        with open(path, "wb") as photo:
            photo.write(data[:100_000])
            photo.flush()
            pause_until = time.monotonic() + 3
            while time.monotonic() < pause_until:
                agent.drain(quiet_s=0.1)
            saved = [(e["filename"], os.path.getsize(e["path"])) for e in agent.of("downloaded")]
            assert not saved, f"reported saved while its writer paused (name, bytes): {saved}"
            photo.write(data[100_000:])
        closed = time.monotonic()
        agent.wait_for("the download", event("downloaded", filename="SLOW_0001.JPG"),
                       deadline_s=NOTICED_S)
        noticed = time.monotonic() - closed
        agent.drain(quiet_s=1.5)
        wanted = {digest_of(path): "SLOW_0001.JPG"}
        check_landed(agent, today_folder(inbox), wanted)
        assert len(agent.of("downloading")) == 1, agent.of("downloading")
        assert not agent.of("download_error"), agent.of("download_error")
        print(f"PASS: a photo written with a 3 s pause landed whole ({len(data)} bytes) "
              f"{noticed:.2f} s after it was closed, and only then")
    finally:
        agent.stop()


def case_lookalike_cards(binary, root):
    """Two cards without serial numbers (two folders of one file system, bind-mounted): pulling
    one leaves the other downloading."""
    inbox = os.path.join(root, "inbox")
    first = ready_card(root, "card-a", "mnt-a")
    second = ready_card(root, "card-b", "mnt-b")
    agent = Agent(binary, inbox, root)
    try:
        agent.wait_for("two ready cameras", event("camera_ready", name=CAMERA), count=2)
        unplug(first[1])
        agent.wait_for("the first camera gone", event("camera_disconnected", name=CAMERA))
        staging = os.path.join(root, "staging")
        digest = write_photo(os.path.join(staging, "KEEP_0001.JPG"), 120_000)
        os.rename(os.path.join(staging, "KEEP_0001.JPG"),
                  os.path.join(second[0], "DCIM/100TEST/KEEP_0001.JPG"))
        agent.wait_for("the second camera's photo", event("downloaded", filename="KEEP_0001.JPG"),
                       deadline_s=NOTICED_S)
        agent.drain()
        check_landed(agent, today_folder(inbox), {digest: "KEEP_0001.JPG"})
        print("PASS: with one of two look-alike cards pulled, the other one's photo landed")
    finally:
        agent.stop()


def case_stuck_camera(binary, root):
    """A camera pulled while its transfer is stuck (reads of its card held to a trickle) does not
    hold up the agent: the other camera's photo lands, and the stuck download gets its error."""
    if shutil.which("losetup") is None or shutil.which("mkfs.ext4") is None:
        raise Skip("needs losetup and mkfs.ext4")
    image = os.path.join(root, "card.img")
    with open(image, "wb") as f:
        f.truncate(24 << 20)
    run("mkfs.ext4", "-q", image)
    made = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
    if made.returncode != 0:
        raise Skip("no loop device: " + made.stderr.strip())
    device = made.stdout.strip()
    slow_mount = os.path.join(root, "mnt-slow")
    inbox = os.path.join(root, "inbox")
    day = today_folder(inbox)
    group = None
    agent = None
    try:
        throttle = throttled_reads(device, 16 << 10, f"korvane-agentwatch-{os.getpid()}")
        if throttle is None:
            raise Skip("the kernel offers no I/O throttling to make a transfer stall")
        group, enter_group = throttle
        os.makedirs(slow_mount)
        run("mount", device, slow_mount)
        write_photo(os.path.join(slow_mount, "DCIM/100TEST/OLD_0001.JPG"), 1000)
        write_photo(os.path.join(slow_mount, "OUTSIDE/BIG_0001.JPG"), 4 << 20)
        # Mounted again, so that the photo must come from the card, not from memory.
        unplug(slow_mount)
        run("mount", device, slow_mount)
        card, _ = ready_card(root, "card-ok", "mnt-ok")

        agent = Agent(binary, inbox, root, preexec_fn=enter_group)
        agent.wait_for("two ready cameras", event("camera_ready", name=CAMERA), count=2)
        os.rename(os.path.join(slow_mount, "OUTSIDE/BIG_0001.JPG"),
                  os.path.join(slow_mount, "DCIM/100TEST/BIG_0001.JPG"))
        agent.wait_for("the stuck transfer under way", event("downloading", filename="BIG_0001.JPG"),
                       deadline_s=NOTICED_S)
        deadline = time.monotonic() + 30
        while not agent.open_files_under(day):
            assert time.monotonic() < deadline, "the transfer never began"
            time.sleep(0.05)
        # Pulled while the transfer crawls: the mount goes at once, the reads go on.
        run("umount", "-l", slow_mount)
        pulled = time.monotonic()
        agent.wait_for("the stuck camera gone", event("camera_disconnected", name=CAMERA))
        staging = os.path.join(root, "staging")
        digest = write_photo(os.path.join(staging, "FINE_0001.JPG"), 50_000)
        os.rename(os.path.join(staging, "FINE_0001.JPG"),
                  os.path.join(card, "DCIM/100TEST/FINE_0001.JPG"))
        agent.wait_for("the other camera's photo", event("downloaded", filename="FINE_0001.JPG"),
                       deadline_s=NOTICED_S)
        landed_s = time.monotonic() - pulled
        error = agent.wait_for("the stuck download's error",
                               event("download_error", filename="BIG_0001.JPG"),
                               deadline_s=NOTICED_S)[0]
        assert error["message"], error
        agent.drain()
        assert all(e["filename"] != "BIG_0001.JPG" for e in agent.of("downloaded")), agent.seen
        check_landed(agent, day, {digest: "FINE_0001.JPG"})
        print(f"PASS: a camera stuck in a transfer was pulled; the other camera's photo landed "
              f"{landed_s:.2f} s later and the stuck one reported {error['message']!r}")
    finally:
        if agent is not None:
            agent.stop()
        subprocess.run(["umount", "-l", slow_mount], capture_output=True)
        subprocess.run(["losetup", "-d", device], capture_output=True)
        if group is not None:
            # The agent's threads may linger for a moment after it was killed.
            for _ in range(50):
                try:
                    os.rmdir(group)
                    break
                except OSError:
                    time.sleep(0.1)


def case_same_tick(binary, root):
    """A photo that leaves its folder's modification time as it was (as on FAT, whose clock
    moves in 2-second steps, when it comes within the tick of the last look) is still found."""
    inbox = os.path.join(root, "inbox")
    card, mount_point = ready_card(root)
    folder = os.path.join(card, "DCIM/100TEST")
    agent = Agent(binary, inbox, root)
    try:
        agent.wait_for("a ready camera", event("camera_ready", name=CAMERA))
        time.sleep(2.5)  # the agent has looked at the folder since it became ready
        wanted = {}
        for n in range(3):
            name = f"TICK_{n:04d}.JPG"
            before = os.stat(folder)
            staging = os.path.join(root, "staging")
            wanted[write_photo(os.path.join(staging, name), 60_000 + n)] = name
            os.rename(os.path.join(staging, name), os.path.join(folder, name))
            os.utime(folder, ns=(before.st_atime_ns, before.st_mtime_ns))
            agent.wait_for(f"the download of {name}", event("downloaded", filename=name),
                           deadline_s=NOTICED_S)
        agent.drain()
        check_landed(agent, today_folder(inbox), wanted)
        print("PASS: three photos that left their folder's time unchanged were each found")
    finally:
        agent.stop()


def case_passing_error(binary, root):
    """A card the agent cannot read when it is plugged in (a folder it may not enter) ends the
    session; once the folder is readable again, the agent opens the session again by itself and
    downloads new photos. Lines follow the catalogue: "session_closed", then "error" while it
    still fails, and "session_opened" once it does not."""
    inbox = os.path.join(root, "inbox")
    os.chmod(root, 0o755)
    card, mount_point = ready_card(root)
    os.makedirs(inbox)
    os.chown(inbox, 65534, 65534)
    locked = os.path.join(card, "DCIM/100TEST")
    os.chmod(locked, 0o000)

    # The program is run from a folder of its own, which that user may enter.
    runnable = os.path.join(root, "camera-agent")
    shutil.copy(binary, runnable)
    os.chmod(runnable, 0o755)

    def unprivileged():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    agent = Agent(runnable, inbox, root, preexec_fn=unprivileged)
    try:
        agent.wait_for("the session ended by the unreadable folder", event("session_closed"))
        time.sleep(1.5)
        os.chmod(locked, 0o755)
        agent.wait_for("the session opened again", event("session_opened"), count=2,
                       deadline_s=NOTICED_S + 30)
        agent.wait_for("a ready camera", event("camera_ready", name=CAMERA),
                       deadline_s=NOTICED_S)
        staging = os.path.join(root, "staging")
        digest = write_photo(os.path.join(staging, "BACK_0001.JPG"), 70_000)
        os.rename(os.path.join(staging, "BACK_0001.JPG"), os.path.join(locked, "BACK_0001.JPG"))
        agent.wait_for("the download", event("downloaded", filename="BACK_0001.JPG"),
                       deadline_s=NOTICED_S)
        agent.drain()
        check_landed(agent, today_folder(inbox), {digest: "BACK_0001.JPG"})
        kinds = [e["event"] for e in agent.seen
                 if e["event"] in ("session_opened", "session_closed", "error", "camera_ready")]
        closed = kinds.index("session_closed")
        # After the close, each attempt is an "error" until one opens the session.
        after = kinds[closed + 1:]
        reopened = after.index("session_opened")
        assert all(k == "error" for k in after[:reopened]), kinds
        assert after[reopened + 1] == "camera_ready", kinds
        print(f"PASS: an unreadable card closed the session; the agent tried again "
              f"({after[:reopened].count('error')} failed attempts), opened it once the card "
              f"was readable, and downloaded the next photo; lines: {kinds}")
    finally:
        agent.stop()
        os.chmod(locked, 0o755)


CASES = {
    "slow_writer": case_slow_writer,
    "lookalike_cards": case_lookalike_cards,
    "stuck_camera": case_stuck_camera,
    "same_tick": case_same_tick,
    "passing_error": case_passing_error,
}


def main():
    run_case_from_command_line(CASES, "e2e-agent-watch")


if __name__ == "__main__":
    main()
