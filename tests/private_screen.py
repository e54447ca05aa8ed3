"""A private X screen for one window test, and a free loopback port for its shell."""

import os
import socket
import subprocess


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_private_screen(test, size="1600x1000x24"):
    """Starts Xvfb on a display number of its own, stopped when `test` ends; returns the display
    number as text, or "" when Xvfb did not start."""
    display_read, display_write = os.pipe()
    # -noreset: by default the screen resets whenever its last client leaves, and a client that
    # connects during the reset is refused.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(display_write), "-screen", "0", size,
                             "-nolisten", "tcp", "-noreset"], pass_fds=(display_write,),
                            stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(display_write)
    test.addCleanup(lambda: (xvfb.terminate(), xvfb.wait()))
    with os.fdopen(display_read) as display_out:
        return display_out.readline().strip()
