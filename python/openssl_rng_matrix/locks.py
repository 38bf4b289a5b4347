"""Locks shared with every other checkout and script on the machine: flock on a file beside what
it guards, released however the block is left."""

import contextlib
import fcntl
import os
from collections.abc import Iterator

from .messages import say


@contextlib.contextmanager
def locked(path: str, waiting: str | None = None) -> Iterator[None]:
    """Holds an exclusive flock on PATH (created if missing) for the block; waits for it, saying
    WAITING first where another holder has it."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            if waiting:
                say(waiting)
            fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield
    finally:
        # Closing releases the lock.
        os.close(descriptor)


def build_lock(build: str) -> str:
    return build + ".lock"


@contextlib.contextmanager
def build_locked(build: str) -> Iterator[None]:
    """A library's build directory BUILD, held while it is configured, built and tested and
    while a run copies its programs out: two runs of one checkout never build into one
    directory at once, and a run never copies a program half linked. A second run waits."""
    os.makedirs(os.path.dirname(build) or ".", exist_ok=True)
    with locked(build_lock(build), f"waiting for another run's use of {build}"):
        yield
