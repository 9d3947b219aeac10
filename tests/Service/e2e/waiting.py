"""Bounded waits of the end-to-end tests."""

import time


def wait_until(check, timeout: float, what: str, step: float = 0.05):
    """Calls check until it gives a true value, which it returns; fails after
    timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"not within {timeout}s: {what}")
        time.sleep(step)
