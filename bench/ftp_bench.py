#!/usr/bin/python3
"""The studio's FTP receiver against Debian's vsftpd, on loopback, with lftp as the camera.

    sudo bench/ftp_bench.py [--sets big,small] [--runs 3] [--work DIR]

Sets: "big" is 120 photos of 6 MB, "small" 1,500 photos of 50 kB. For each set and run, lftp
(`mirror -R`, one connection, as a camera sends) uploads the set to each server in turn:

- receiver: from lftp's start until the receiver has announced the last photo ("downloaded"),
  which it does only once the photo is on disk and linked into the day folder;
- vsftpd: from lftp's start until lftp ended plus one `sync -f` of vsftpd's folder, so that both
  end with the bytes on disk.

Then the delay from a transfer's end to its photo being announced: Python's ftplib sends each
photo of the set in turn and takes the moment the "226" reply reaches it as the transfer's end,
and the moment its "downloaded" line is read as the announcement.

vsftpd runs from a private folder with its own configuration (anonymous upload into that folder,
loopback only, a free port) and needs root: it starts as root and serves as the user "ftp".
"""

import argparse
import ftplib
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_DIR = os.path.normpath(os.path.join(HERE, "..", "server"))
sys.path.insert(0, SERVER_DIR)

from studio.ftp.security import set_new_password  # noqa: E402

SETS = {"big": (120, 6_000_000), "small": (1500, 50_000)}


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def make_set(folder, count, size):
    os.makedirs(folder)
    rng = random.Random(count * size)
    for index in range(count):
        with open(os.path.join(folder, "IMG_%05d.JPG" % index), "wb") as file:
            file.write(rng.randbytes(size))


class Receiver:
    def __init__(self, work):
        self.inbox = os.path.join(work, "inbox")
        config = os.path.join(work, "receiver", "ftp.json")
        os.makedirs(os.path.dirname(config))
        with open(config, "w") as file:
            json.dump({"port": 0, "listen": "127.0.0.1", "passive_ports": None, "tls": "off"}, file)
        credentials = os.path.join(work, "receiver", "ftp-credentials.json")
        self.password = set_new_password(credentials, "cam")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-m", "studio.ftp.receiver", self.inbox, "--config", config],
            cwd=SERVER_DIR,
            stdout=subprocess.PIPE,
        )
        self.lock = threading.Condition()
        self.downloaded = []  # (time read, event)
        self.ready = None
        threading.Thread(target=self._read, daemon=True).start()
        with self.lock:
            self.lock.wait_for(lambda: self.ready is not None, 10)
        self.port = self.ready["port"]

    def _read(self):
        for line in self.process.stdout:
            now = time.monotonic()
            event = json.loads(line)
            with self.lock:
                if event["event"] == "ready":
                    self.ready = event
                elif event["event"] == "downloaded":
                    self.downloaded.append((now, event))
                elif event["event"] == "download_error":
                    print("receiver: %s" % event, file=sys.stderr)
                self.lock.notify_all()

    def wait_downloaded(self, count, seconds=600):
        with self.lock:
            if not self.lock.wait_for(lambda: len(self.downloaded) >= count, seconds):
                raise RuntimeError("only %d of %d photos announced" % (len(self.downloaded), count))
            return self.downloaded[count - 1][0]

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Vsftpd:
    def __init__(self, work):
        self.root = os.path.join(work, "vsftpd")
        self.upload = os.path.join(self.root, "up")
        empty = os.path.join(work, "vsftpd-empty")
        os.makedirs(self.upload)
        os.makedirs(empty)
        os.chmod(self.root, 0o555)
        shutil.chown(self.upload, "ftp", "ftp")
        self.port = free_port()
        config = os.path.join(work, "vsftpd.conf")
        with open(config, "w") as file:
            file.write(
                "\n".join([
                    "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1",
                    "listen_port=%d" % self.port, "background=NO",
                    "anonymous_enable=YES", "local_enable=NO", "no_anon_password=YES",
                    "anon_root=%s" % self.root, "write_enable=YES", "anon_upload_enable=YES",
                    "anon_mkdir_write_enable=YES", "anon_umask=022",
                    "secure_chroot_dir=%s" % empty, "xferlog_enable=NO",
                    "pasv_enable=YES", "pasv_address=127.0.0.1", "seccomp_sandbox=NO",
                    "max_per_ip=0", "max_clients=0", "use_localtime=YES", "",
                ])
            )  # fmt: skip
        self.process = subprocess.Popen(["/usr/sbin/vsftpd", config])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                break
            except OSError:
                time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def lftp(port, user, password, source, target):
    script = (
        "set net:max-retries 1; set ftp:ssl-allow no; open -u %s,%s -p %d 127.0.0.1; "
        "mirror -R %s %s"
        % (user, password, port, source, target)
    )
    subprocess.run(["lftp", "-c", script], check=True, capture_output=True)


def send_with_ftplib(receiver, source, folder):
    """Delays from each 226 reply to the photo's "downloaded" line, in seconds."""
    client = ftplib.FTP()
    client.connect("127.0.0.1", receiver.port)
    client.login("cam", receiver.password)
    client.mkd(folder)
    client.cwd(folder)
    delays = []
    for name in sorted(os.listdir(source)):
        with receiver.lock:
            expected = len(receiver.downloaded) + 1
        with open(os.path.join(source, name), "rb") as file:
            client.storbinary("STOR " + name, file)
        ended = time.monotonic()
        delays.append(receiver.wait_downloaded(expected) - ended)
    client.quit()
    return delays


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sets", default="big,small")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", default=None,
                        help="folder to work in (default: a new one in /var/tmp)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("vsftpd needs root: run with sudo")
    work = tempfile.mkdtemp(prefix="korvane-ftp-bench-", dir=args.work or "/var/tmp")
    os.chmod(work, 0o755)
    receiver = Receiver(work)
    vsftpd = Vsftpd(work)
    results = []
    try:
        for set_name in args.sets.split(","):
            count, size = SETS[set_name]
            source = os.path.join(work, "source-" + set_name)
            make_set(source, count, size)
            for run in range(args.runs):
                target = "/%s-%d" % (set_name, run)
                with receiver.lock:
                    before = len(receiver.downloaded)
                started = time.monotonic()
                lftp(receiver.port, "cam", receiver.password, source, target)
                receiver_seconds = receiver.wait_downloaded(before + count) - started

                started = time.monotonic()
                lftp(vsftpd.port, "anonymous", "x", source, "/up" + target)
                sent = time.monotonic()
                subprocess.run(["sync", "-f", vsftpd.upload], check=True)
                vsftpd_seconds = time.monotonic() - started
                results.append((set_name, run, receiver_seconds, vsftpd_seconds))
                print(
                    "%-5s run %d: receiver %.2f s, vsftpd %.2f s + sync %.2f s = %.2f s, ratio %.2f"
                    % (set_name, run, receiver_seconds, sent - started,
                       vsftpd_seconds - (sent - started), vsftpd_seconds,
                       receiver_seconds / vsftpd_seconds),
                    flush=True,
                )
            delays = send_with_ftplib(receiver, source, "latency-" + set_name)
            delays.sort()
            print(
                "%-5s delay from 226 to \"downloaded\": median %.3f s, p95 %.3f s, max %.3f s"
                % (set_name, statistics.median(delays), delays[int(len(delays) * 0.95) - 1],
                   delays[-1]),
                flush=True,
            )
    finally:
        receiver.stop()
        vsftpd.stop()
        shutil.rmtree(work, ignore_errors=True)
    print()
    print("| set | receiver s (median) | vsftpd + sync s (median) | ratio |")
    print("|---|---:|---:|---:|")
    for set_name in args.sets.split(","):
        rows = [r for r in results if r[0] == set_name]
        ours = statistics.median(r[2] for r in rows)
        theirs = statistics.median(r[3] for r in rows)
        print("| %s | %.2f | %.2f | %.2f |" % (set_name, ours, theirs, ours / theirs))


if __name__ == "__main__":
    main()
