"""Supervision of a program that writes JSON event lines (camera-agent, an FTP receiver).

EventLineSupervisor starts the program, reads its lines on one reader thread and hands each
event to a callback, starts it again with back-off when it ends, restarts it when the reader or
the callback fails, and stops it with SIGTERM (then SIGKILL). The program also gets a parent-death
signal, so it never outlives a server that was killed outright.
"""

import ctypes
import json
import logging
import queue
import signal
import subprocess
import threading
import time

LOG = logging.getLogger(__name__)

MAX_EVENT_LINE_BYTES = 1 << 16
STOP_SECONDS = 3.0
RESTART_DELAYS_SECONDS = (1.0, 2.0, 5.0, 10.0, 30.0)
# A program that ran this long before ending is restarted after the shortest delay again.
STEADY_RUN_SECONDS = 30.0


def parse_event_line(raw_line):
    """(event, None) for a line holding a JSON object with a string "event", else (None, why).

    Never raises: deep nesting, NUL, invalid UTF-8 and anything else JSON refuses are reasons.
    Bytes that are not UTF-8 survive as lone surrogates, so a path still names its file.
    """
    text = raw_line.decode("utf-8", errors="surrogateescape").strip()
    if not text:
        return None, None
    try:
        event = json.loads(text)
    except RecursionError:
        return None, "a line nested too deeply"
    except (ValueError, MemoryError) as error:
        return None, f"a line that is not JSON ({type(error).__name__})"
    if not isinstance(event, dict):
        return None, "a line that is not a JSON object"
    if not isinstance(event.get("event"), str):
        return None, "a line without an event name"
    return event, None


def _parent_death_signal():
    """A preexec function that ends the child when the thread that started it dies; None where
    prctl is unavailable."""
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None
    pr_set_pdeathsig = 1

    def set_signal():
        prctl(pr_set_pdeathsig, signal.SIGTERM, 0, 0, 0)

    return set_signal


def name_native_thread(name):
    """Names the calling thread as top -H and /proc/<pid>/task/*/comm show it."""
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
        pr_set_name = 15
        prctl(pr_set_name, ctypes.c_char_p(name.encode()[:15]), 0, 0, 0)
    except (OSError, AttributeError):
        pass


def describe_status(returncode):
    if returncode is None:
        return "status unknown"
    if returncode < 0:
        try:
            return f"ended by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"ended by signal {-returncode}"
    return f"exit status {returncode}"


class EventLineSupervisor(threading.Thread):
    """Runs one event-line program. Its own thread starts and stops every process (the
    parent-death signal is tied to the starting thread) and takes commands from a queue; one
    reader thread per process reads the lines and calls on_event(event) for each.

    source   the name the studio's state knows this program by ("usb", "ftp")
    label    how the page names it ("camera-agent")
    command  a callable giving the argument vector for the next start, or a str saying why it
             cannot start (shown on the page, retried with back-off)
    on_event called on the reader thread with each event (a dict); an exception in it is
             logged, shown, and restarts the program
    state    the StudioState the program's condition is shown through
    """

    def __init__(self, source, label, command, on_event, state):
        super().__init__(name=f"{source}-supervisor", daemon=True)
        self.source = source
        self.label = label
        self._command = command
        self._on_event = on_event
        self._state = state
        self._commands = queue.Queue()
        self._process = None
        self._preexec = _parent_death_signal()
        self._waiting_restart = None  # (reason, idle predicate, deadline, after-text)
        self.stopped = threading.Event()

    # Commands, from any thread.
    def stop(self, timeout=STOP_SECONDS + 2):
        self._commands.put(("stop",))
        self.stopped.wait(timeout)

    def restart(self, reason, when_idle=None, max_wait_seconds=120.0, after=None):
        """Ends the running program and starts it again at once. With when_idle, waits until
        when_idle() is true (or max_wait_seconds passed); after is noted once it runs again."""
        self._commands.put(("restart", reason, when_idle, max_wait_seconds, after))

    # The supervisor's thread.
    def run(self):
        try:
            while True:
                try:
                    self._loop()
                    return
                except Exception as error:  # noqa: BLE001 - shown, and supervision goes on
                    LOG.exception(f"{self.label}'s supervisor failed")
                    self._end_process()
                    self._state.set_agent(
                        self.source, "restarting",
                        f"Supervising {self.label} failed ({type(error).__name__}: {error}); "
                        "starting it again", "error")
                    time.sleep(RESTART_DELAYS_SECONDS[0])
        finally:
            self._end_process()
            self.stopped.set()

    def _loop(self):
        failures = 0
        retry_at = 0.0
        started_at = time.monotonic()
        after_start = None
        while True:
            if self._process is None and time.monotonic() >= retry_at:
                if self._start_process():
                    started_at = time.monotonic()
                    if after_start:
                        self._state.note(after_start)
                        after_start = None
                else:
                    failures += 1
                    retry_at = time.monotonic() + self._delay(failures)
            timeout = None if self._process is not None else max(0.0, retry_at - time.monotonic())
            if self._waiting_restart is not None:
                timeout = 0.2 if timeout is None else min(timeout, 0.2)
                reason, when_idle, deadline, after = self._waiting_restart
                if when_idle() or time.monotonic() >= deadline:
                    self._waiting_restart = None
                    self._end_process()
                    self._state.note(reason)
                    after_start = after
                    failures = 0
                    retry_at = 0.0
                    continue
            try:
                command = self._commands.get(timeout=timeout)
            except queue.Empty:
                continue
            if command[0] == "stop":
                return
            if command[0] == "restart":
                _, reason, when_idle, max_wait, after = command
                if when_idle is not None and not when_idle():
                    self._waiting_restart = (reason, when_idle, time.monotonic() + max_wait,
                                             after)
                    continue
                self._waiting_restart = None
                self._end_process()
                self._state.note(reason)
                after_start = after
                failures = 0
                retry_at = 0.0
            elif command[0] == "exited" and command[1] is self._process:
                _, process, status, why = command
                self._process = None
                self._state.agent_ended(self.source)
                ran_for = time.monotonic() - started_at
                failures = 1 if ran_for >= STEADY_RUN_SECONDS and why is None else failures + 1
                delay = self._delay(failures)
                retry_at = time.monotonic() + delay
                if why is None:
                    text = (f"{self.label} stopped ({describe_status(status)}); starting it "
                            f"again in {delay:g} s")
                else:
                    text = f"{why}; {self.label} starts again in {delay:g} s"
                self._state.set_agent(self.source, "restarting", text, "error")

    @staticmethod
    def _delay(failures):
        return RESTART_DELAYS_SECONDS[min(max(failures, 1), len(RESTART_DELAYS_SECONDS)) - 1]

    def _start_process(self):
        arguments = self._command()
        if isinstance(arguments, str):
            self._state.set_agent(self.source, "missing", arguments, "error")
            return False
        # A session of its own, unlike rclone's daemon (upload/rclone.py): where the kernel shares
        # the cores out by sessions (sched_autogroup), the studio's uploads and thumbnails then
        # never take the share of the program that brings the cameras' photos in.
        try:
            process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, start_new_session=True,
                                       preexec_fn=self._preexec)
        except OSError as error:
            self._state.set_agent(self.source, "missing",
                                  f"{self.label} could not be started: {error}", "error")
            return False
        self._process = process
        self._state.set_agent(self.source, "starting",
                              f"{self.label} started, waiting for it to be ready…")
        threading.Thread(target=self._read, args=(process,), name=f"{self.source}-reader",
                         daemon=True).start()
        return True

    def _end_process(self):
        process, self._process = self._process, None
        if process is None:
            return
        self._state.agent_ended(self.source)
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    # The reader's thread.
    def _read(self, process):
        name_native_thread(f"{self.source}-reader")
        why = None
        try:
            self._read_lines(process.stdout)
        except Exception as error:  # noqa: BLE001 - any fault restarts the program
            LOG.exception(f"{self.label}'s reader failed")
            why = f"Reading {self.label} failed ({type(error).__name__}: {error})"
            process.kill()
        finally:
            try:
                process.stdout.close()
            except OSError:
                pass
            self._commands.put(("exited", process, process.wait(), why))

    def _read_lines(self, stream):
        while True:
            line = stream.readline(MAX_EVENT_LINE_BYTES + 1)
            if not line:
                return
            if not line.endswith(b"\n") and len(line) > MAX_EVENT_LINE_BYTES:
                # Too long to be an event: skip the rest of it.
                while line and not line.endswith(b"\n"):
                    line = stream.readline(MAX_EVENT_LINE_BYTES)
                self._skipped("a line longer than 64 KiB")
                continue
            event, why = parse_event_line(line)
            if why is not None:
                self._skipped(why)
            if event is not None:
                self._on_event(event)

    def _skipped(self, why):
        LOG.warning("%s wrote %s; skipped", self.label, why)
        self._state.note(f"{self.label} wrote {why}; skipped it", "error")
