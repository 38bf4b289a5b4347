"""Locks shared with every other checkout and script on the machine: flock on a file beside what
it guards, released however the block is left."""

import contextlib
import fcntl
import os
from collections.abc import Iterator


@contextlib.contextmanager
def locked(path: str) -> Iterator[None]:
    """Holds an exclusive flock on PATH (created if missing) for the block; waits for it."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield
    finally:
        # Closing releases the lock.
        os.close(descriptor)
