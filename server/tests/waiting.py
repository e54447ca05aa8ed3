"""Waiting in the studio server's tests for what another process or thread does."""
import time


def wait_until(predicate, seconds, pause=0.02):
    """The first true value `predicate` gives within `seconds`, else its value at the end."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(pause)
    return predicate()
