#!/usr/bin/env python3
"""studio-shell leaves nothing behind: the real shell in a real window under a private Xvfb screen
and D-Bus session, HOME and the XDG folders in a temporary folder, a fixture server where
server.py belongs and a port of the test's own.

Usage: e2e_shell_reliability.py <case> <studio-shell> <window_close_request>
Cases: never_listening, killed, port_held, late_listener.
Each case prints its figures on lines that start with "FIGURE". Exit status 77 (skipped) only when
no X server can be started at all.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
SERVER = os.path.join(FIXTURES, "shellrel_server.py")


class Failure(Exception):
    pass


def figure(text):
    print(f"FIGURE {text}", flush=True)


# ---------------------------------------------------------------- processes


def proc_stat(pid):
    """(state, parent id, start time in ticks) of a process, or None when there is none."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return fields[0], int(fields[1]), int(fields[19])


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except (FileNotFoundError, ProcessLookupError):
        return ""


def children_of(parent):
    """{pid: state} of every process whose parent is `parent`."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = proc_stat(int(entry))
            if stat is not None and stat[1] == parent:
                found[int(entry)] = stat[0]
    return found


def still_runs(pid, ticks):
    """True while the process that logged (pid, ticks) has not ended. A zombie has ended."""
    stat = proc_stat(pid)
    return stat is not None and stat[2] == ticks and stat[0] not in ("Z", "X")


def wait_for(seconds, predicate, pause=0.05):
    deadline = time.monotonic() + seconds
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(pause)


# ---------------------------------------------------------------- the fixture server's log


class ServerLog:
    def __init__(self, path):
        self.path = path

    def entries(self):
        """(time, pid, ticks, text) of every line."""
        with open(self.path, encoding="utf-8") as f:
            for line in f:
                stamp, pid, ticks, text = line.rstrip("\n").split(" ", 3)
                yield float(stamp), int(pid), int(ticks), text

    def processes(self, text="started"):
        """(time, pid, ticks) of each process that logged `text`, oldest first."""
        return [(t, pid, ticks) for t, pid, ticks, line in self.entries() if line == text]

    def lines_of(self, pid, ticks):
        return [line for _, p, k, line in self.entries() if (p, k) == (pid, ticks)]

    def has(self, text):
        return any(line == text for *_, line in self.entries())

    def text(self):
        with open(self.path, encoding="utf-8") as f:
            return f.read()


# ---------------------------------------------------------------- the shell


class Shell:
    def __init__(self, work, close_request):
        self.work = work
        self.close_request = close_request
        with open(f"{work}/shell.out", "wb") as out, open(f"{work}/shell.err", "wb") as err:
            self.process = subprocess.Popen([f"{work}/app/bin/studio-shell"],
                                            stdout=out, stderr=err)
        self.pid = self.process.pid

    def ended(self):
        return self.process.poll() is not None

    def window(self):
        found = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^Korvane Studio"],
            capture_output=True, text=True, check=False).stdout.split()
        return found[0] if found else None

    def wait_for_window(self, seconds=60):
        if not wait_for(seconds, lambda: self.window() is not None or self.ended(), 0.2):
            raise Failure("no window appeared")
        if self.ended():
            raise Failure(f"the shell ended before it showed a window: {self.errors()}")

    def close_window(self):
        subprocess.run([self.close_request, self.window()], check=True)

    def wait_until_ended(self, seconds=30):
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            raise Failure(f"the shell still runs {seconds} s after it was asked to quit") from None

    def errors(self):
        with open(f"{self.work}/shell.err", encoding="utf-8", errors="replace") as f:
            return f.read()

    def kill(self):
        if not self.ended():
            self.process.kill()
            self.process.wait()


def install_app(work):
    os.makedirs(f"{work}/app/bin")
    os.makedirs(f"{work}/app/Resources")
    shutil.copy2(os.environ["SHELLREL_SHELL_BINARY"], f"{work}/app/bin/studio-shell")
    shutil.copy2(SERVER, f"{work}/app/Resources/server.py")


def expect_all_ended(log, seconds):
    """Every fixture process that started ends within `seconds`; returns the seconds it took."""
    began = time.monotonic()
    processes = log.processes()
    if not wait_for(seconds, lambda: not any(still_runs(p, k) for _, p, k in processes), 0.01):
        left = [f"{p} ({cmdline(p)})" for _, p, k in processes if still_runs(p, k)]
        raise Failure(f"server processes still run {seconds} s later: {', '.join(left)}")
    return time.monotonic() - began


# ---------------------------------------------------------------- cases

# What one load retry cycle may take while the port stays silent: 0.3 s delay, 50 probes with
# 100 ms pauses, the failed load. The upper bounds leave room for a loaded machine and ASan, where
# building the window and starting the web view's processes alone has taken 12 s.
CYCLE_SECONDS = (5.25, 10.0)
FIRST_CYCLE_MAX_SECONDS = 45.0
FIRST_START_MAX_SECONDS = 20.0
LONGEST_ZOMBIE_SECONDS = 1.0
# How long past its crash delay a crashing child may take to log its end and be collected.
SETTLE_MARGIN_SECONDS = 1.0


def watch_children(shell, seconds):
    """Polls the shell's children for `seconds`; returns the longest any one stayed a zombie."""
    first_seen = {}
    longest = 0.0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not shell.ended():
        now = time.monotonic()
        zombies = {pid for pid, state in children_of(shell.pid).items() if state == "Z"}
        for pid in zombies:
            first_seen.setdefault(pid, now)
            longest = max(longest, now - first_seen[pid])
        for pid in set(first_seen) - zombies:
            del first_seen[pid]
        time.sleep(0.05)
    return longest


def case_never_listening(work, log, close_request):
    # A server that never answers, every second one of which crashes after a second: one child at
    # launch, one more each retry cycle, the crashed ones collected, the rest stopped at quit.
    os.environ["SHELLREL_MODE"] = "never"
    os.environ["SHELLREL_EXIT_AFTER"] = "1"
    shell = Shell(work, close_request)
    longest_zombie = watch_children(shell, 60)
    observed_until = time.monotonic()
    if shell.ended():
        raise Failure(f"the shell ended on its own: {shell.errors()}")

    # Pace from the kernel's start times, which Python's own start-up does not blur.
    tick = 1 / os.sysconf("SC_CLK_TCK")
    shell_ticks = proc_stat(shell.pid)[2]
    starts = [ticks * tick for _, _, ticks in log.processes()]
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    first = starts[0] - shell_ticks * tick
    figure(f"children started in 60 s: {len(starts)}")
    figure(f"first child {first:.2f} s after launch")
    figure(f"first to second start: {gaps[0]:.2f} s (builds the window)")
    figure(f"between later starts: {min(gaps[1:]):.2f} s to {max(gaps[1:]):.2f} s")
    figure(f"longest a child stayed a zombie: {longest_zombie:.2f} s")
    if first > FIRST_START_MAX_SECONDS:
        raise Failure(f"the first child started {first:.1f} s after launch")
    # The first cycle also builds the window and starts the web view's processes.
    if not CYCLE_SECONDS[0] <= gaps[0] <= FIRST_CYCLE_MAX_SECONDS:
        raise Failure(f"the second child started {gaps[0]:.2f} s after the first")
    for gap in gaps[1:]:
        if not CYCLE_SECONDS[0] <= gap <= CYCLE_SECONDS[1]:
            raise Failure(f"children started {gap:.2f} s apart; expected {CYCLE_SECONDS} s")
    last_logged = log.processes()[-1][0]
    if observed_until - last_logged > CYCLE_SECONDS[1]:
        raise Failure(f"no child started in the last {observed_until - last_logged:.1f} s")
    if longest_zombie > LONGEST_ZOMBIE_SECONDS:
        raise Failure(f"a child stayed a zombie for {longest_zombie:.2f} s")

    # A child that started less than its crash delay (and a margin for a loaded machine) before
    # the count may be one that is still to end on its own: it counts as neither crashed nor
    # running, so the result does not depend on where the retry cycle falls against the 60 s.
    counted_at = time.monotonic()
    settle = float(os.environ["SHELLREL_EXIT_AFTER"]) + SETTLE_MARGIN_SECONDS
    settled = [(p, k) for t, p, k in log.processes() if counted_at - t >= settle]
    crashed_ids = {(p, k) for _, p, k in log.processes("ending on its own")}
    crashed = [child for child in settled if child in crashed_ids]
    running = [child for child in settled if still_runs(*child)]
    figure(f"at the count: {len(settled)} settled children, {len(crashed)} crashed, "
           f"{len(running)} still run, {len(starts) - len(settled)} too young to tell")
    # The fixture makes every second child (2nd, 4th, ...) crash; settled children are the
    # oldest, so they are the first len(settled) of the start order.
    if len(crashed) != len(settled) // 2 or len(running) != len(settled) - len(crashed):
        raise Failure(f"{len(settled)} settled, {len(crashed)} crashed, {len(running)} still run")

    shell.close_window()
    quit_asked = time.monotonic()
    status = shell.wait_until_ended()
    figure(f"shell ended {time.monotonic() - quit_asked:.2f} s after its window was closed")
    if status != 0:
        raise Failure(f"the shell ended with status {status}: {shell.errors()}")
    took = expect_all_ended(log, 2)
    figure(f"children running at quit: {len(running)}, all ended {took:.2f} s after the shell")
    # Every child that had not ended on its own by the quit, the young ones included.
    crashed_ids = {(p, k) for _, p, k in log.processes("ending on its own")}
    for pid, ticks in [(p, k) for _, p, k in log.processes() if (p, k) not in crashed_ids]:
        if "signal SIGTERM" not in log.lines_of(pid, ticks):
            raise Failure(f"server {pid} ended without a SIGTERM")


def case_killed(work, log, close_request):
    # The shell killed outright, once with its server answering and once with several children
    # that never answer: none of them outlives it by more than a second.
    for mode, children in (("listen", 1), ("never", 2)):
        open(log.path, "w", encoding="utf-8").close()
        os.environ["SHELLREL_MODE"] = mode
        os.environ.pop("SHELLREL_EXIT_AFTER", None)
        shell = Shell(work, close_request)
        if mode == "listen":
            shell.wait_for_window()
            if not wait_for(60, lambda: log.has("POST /loaded")):
                raise Failure("the page did not load")
        elif not wait_for(60, lambda: len(log.processes()) >= children):
            raise Failure(f"fewer than {children} children started")
        helpers = [p for p in children_of(shell.pid) if "server.py" not in cmdline(p)]

        os.kill(shell.pid, signal.SIGKILL)
        took = expect_all_ended(log, 1)
        figure(f"{mode}: {children} server child(ren) ended {took:.2f} s after SIGKILL")
        shell.process.wait()
        helpers_left = lambda: [p for p in helpers if proc_stat(p) and proc_stat(p)[0] != "Z"]
        if not wait_for(10, lambda: not helpers_left()):
            raise Failure(f"toolkit helpers outlived the shell: {helpers_left()}")
        figure(f"{mode}: {len(helpers)} toolkit helper process(es) ended too")


def case_port_held(work, log, close_request):
    # Another program already serves on the port: the shell shows its page, starts nothing and,
    # whether its window is closed or it is told to terminate, signals nothing.
    port = int(os.environ["KORVANE_SHELL_TEST_PORT"])
    for quit_by in ("close", "SIGTERM"):
        open(log.path, "w", encoding="utf-8").close()
        holder = subprocess.Popen([sys.executable, SERVER],
                                  env=dict(os.environ, SHELLREL_MODE="listen"))
        try:
            if not wait_for(30, lambda: log.has("listening")):
                raise Failure("the holder of the port did not start")
            shell = Shell(work, close_request)
            shell.wait_for_window()
            if not wait_for(60, lambda: log.has("POST /loaded")):
                raise Failure(f"{quit_by}: the page did not load from the program on the port")
            started = [p for p in children_of(shell.pid) if "server.py" in cmdline(p)]
            if started or len(log.processes()) != 1:
                raise Failure(f"{quit_by}: the shell started a server: {started}")

            if quit_by == "close":
                shell.close_window()
            else:
                os.kill(shell.pid, signal.SIGTERM)
            status = shell.wait_until_ended()
            if status != 0:
                raise Failure(f"{quit_by}: the shell ended with status {status}")
            time.sleep(1)
            signals = [line for line in log.lines_of(holder.pid, log.processes()[0][2])
                       if line.startswith("signal")]
            if signals or holder.poll() is not None:
                raise Failure(f"{quit_by}: the program on the port got {signals or 'ended'}")
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as answer:
                if answer.status != 200:
                    raise Failure(f"{quit_by}: the program on the port answers {answer.status}")
            figure(f"port held, quit by {quit_by}: 0 children started, 0 signals to the holder")
        finally:
            holder.terminate()
            holder.wait()


def case_late_listener(work, log, close_request):
    # The first child is slow to open the port, so a retry starts a second; once the port opens
    # one of them serves and the other cannot bind and ends. That one is collected at once, not
    # left a zombie for the rest of the shell's life.
    os.environ["SHELLREL_MODE"] = "late"
    os.environ["SHELLREL_LISTEN_WHEN"] = f"{work}/open-the-port"
    shell = Shell(work, close_request)
    if not wait_for(60, lambda: len(log.processes()) >= 2):
        raise Failure("no retry started a second child")
    open(f"{work}/open-the-port", "w", encoding="utf-8").close()
    if not wait_for(60, lambda: log.has("POST /loaded")):
        raise Failure("the page never appeared")
    losers = [(p, k) for _, p, k, line in log.entries() if line.startswith("bind failed")]
    if not wait_for(10, lambda: len(log.processes()) - 1 == len(losers)
                    and all(not still_runs(p, k) for p, k in losers)):
        raise Failure(f"the children that could not bind did not end: {log.text()}")
    longest_zombie = watch_children(shell, 3)
    figure(f"late listener: {len(losers)} child(ren) could not bind; longest zombie "
           f"{longest_zombie:.2f} s")
    if longest_zombie > LONGEST_ZOMBIE_SECONDS:
        raise Failure(f"a child that could not bind stayed a zombie for {longest_zombie:.2f} s")
    shell.close_window()
    if shell.wait_until_ended() != 0:
        raise Failure("the shell did not end cleanly")
    expect_all_ended(log, 2)


CASES = {
    "never_listening": case_never_listening,
    "killed": case_killed,
    "port_held": case_port_held,
    "late_listener": case_late_listener,
}

# ---------------------------------------------------------------- set-up


def inside(case_name, close_request):
    work = os.environ["SHELLREL_WORK"]
    log = ServerLog(os.environ["SHELLREL_LOG"])
    try:
        CASES[case_name](work, log, close_request)
    except Failure as failure:
        print(f"FAIL ({case_name}): {failure}", file=sys.stderr)
        print(f"--- server log\n{log.text()}", file=sys.stderr)
        subprocess.run(["import", "-window", "root", f"{work}/failure.png"], check=False)
        return 1
    print(f"PASS ({case_name})")
    return 0


def start_xvfb(work):
    """(process, display) of a private X server, or None when none can be started."""
    if shutil.which("Xvfb") is None:
        return None
    read_end, write_end = os.pipe()
    with open(f"{work}/xvfb.log", "wb") as xvfb_log:
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24",
             "-nolisten", "tcp", "-noreset"],  # see private_screen.py
            pass_fds=(write_end,), stdout=xvfb_log, stderr=xvfb_log)
    os.close(write_end)
    with os.fdopen(read_end) as display_pipe:
        # The pipe closes without a number when Xvfb fails.
        number = display_pipe.readline().strip()
    if not number:
        xvfb.wait()
        return None
    return xvfb, f":{number}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cleanup(log_path):
    # What is left of the fixture servers, each by its own id and start time.
    if os.path.exists(log_path):
        for _, pid, ticks in ServerLog(log_path).processes():
            if still_runs(pid, ticks):
                os.kill(pid, signal.SIGKILL)


def main():
    if sys.argv[1] == "--inside":
        return inside(sys.argv[2], sys.argv[3])
    case_name, shell_binary, close_request = sys.argv[1], sys.argv[2], sys.argv[3]
    if case_name not in CASES:
        print(f"unknown case {case_name}", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="e2e_shell_reliability.")
    log_path = f"{work}/server.log"
    status = 1
    started = start_xvfb(work)
    if started is None:
        print("SKIP: Xvfb cannot start")
        return 77
    xvfb, display = started
    try:
        home = f"{work}/home"
        port = free_port()
        env = dict(
            os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=f"{home}/.config",
            XDG_DATA_HOME=f"{home}/.local/share", XDG_CACHE_HOME=f"{home}/.cache",
            XDG_STATE_HOME=f"{home}/.local/state", XDG_RUNTIME_DIR=f"{work}/runtime",
            LANG="C.UTF-8", LC_ALL="C.UTF-8", GDK_BACKEND="x11",
            # GTK, fontconfig and WebKit keep caches for the life of the process; leaks are
            # checked by the unit tests, not here.
            ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])),
            SHELLREL_WORK=work, SHELLREL_LOG=log_path,
            SHELLREL_SHELL_BINARY=os.path.realpath(shell_binary),
            KORVANE_SHELL_TEST_PORT=str(port), KORVANE_HTTP_PORT=str(port))
        env.pop("WAYLAND_DISPLAY", None)
        os.makedirs(home)
        os.makedirs(f"{work}/runtime", mode=0o700)
        open(log_path, "w", encoding="utf-8").close()
        os.environ.update(env)
        install_app(work)
        status = subprocess.run(
            ["dbus-run-session", f"--config-file={FIXTURES}/window_session_bus.conf", "--",
             sys.executable, os.path.abspath(__file__), "--inside", case_name,
             os.path.realpath(close_request)], env=env, check=False).returncode
    finally:
        cleanup(log_path)
        xvfb.terminate()
        xvfb.wait()
        if status == 0:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"kept {work}")
    return status


if __name__ == "__main__":
    sys.exit(main())
