"""Entering another network namespace from a test's own thread."""

import ctypes
import os
from contextlib import contextmanager

CLONE_NEWNET = 0x40000000


@contextmanager
def in_namespace(path: str):
    """Runs the block (this thread) in another network namespace: sockets
    made there stay there."""
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        yield
    finally:
        libc.setns(own, CLONE_NEWNET)
        os.close(own)
        os.close(target)


def stopped(pid: int) -> bool:
    """Gone, or a zombie that nobody reaped yet (processes started through
    `ip netns exec` by a script are no children of the test)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True
