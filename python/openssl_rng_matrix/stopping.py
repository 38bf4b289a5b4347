"""Stopping a run from outside: SIGTERM (timeout, systemd, a CI's cancel) and SIGHUP (the
terminal gone) end the work as the terminal's interrupt does, through the same cleanup, so that
the run keeps its whole starts and says that it stopped."""

import contextlib
import signal
import subprocess
from collections.abc import Iterator
from types import FrameType
from typing import IO

# SIGINT is Python's own KeyboardInterrupt.
STOPPING = (signal.SIGTERM, signal.SIGHUP)
ENDING = (signal.SIGINT, *STOPPING)


class Stopped(BaseException):
    """The work was asked to stop by signal NUMBER. A BaseException, as KeyboardInterrupt is,
    so that no handler of failures takes it for one."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number

    @property
    def name(self) -> str:
        return signal.Signals(self.number).name

    @property
    def status(self) -> int:
        # The shell's convention for a process that a signal ended.
        return 128 + self.number


def raise_stopped(number: int, frame: FrameType | None) -> None:
    raise Stopped(number)


@contextlib.contextmanager
def handled() -> Iterator[None]:
    """TERM and HUP raise Stopped in the block (a HUP that the parent ignores stays ignored, as
    under nohup)."""
    before = {number: signal.getsignal(number) for number in STOPPING}
    for number, handler in before.items():
        if handler is not signal.SIG_IGN:
            signal.signal(number, raise_stopped)
    try:
        yield
    finally:
        for number, handler in before.items():
            signal.signal(number, handler)


@contextlib.contextmanager
def deferred() -> Iterator[None]:
    """INT, TERM and HUP wait until the block has ended: the cleanup that keeps a run's whole
    starts is never cut short by a second signal; one that came meanwhile acts after it."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


@contextlib.contextmanager
def held() -> Iterator[None]:
    """INT, TERM and HUP that come in the block act at its end, through the handlers they had
    (one that is ignored stays ignored). Unlike deferred(), the signals stay unblocked: a child
    started in the block inherits the mask, and must be stoppable as the run is."""
    came: list[int] = []

    def hold(number: int, frame: FrameType | None) -> None:
        came.append(number)

    before = {number: handler for number in ENDING
              if (handler := signal.getsignal(number)) not in (signal.SIG_IGN, None)}
    # Each change of the handlers whole: a signal in the middle of one would leave a handler
    # that only holds, or raise before the block's end can undo the others.
    with deferred():
        for number in before:
            signal.signal(number, hold)
    try:
        yield
    finally:
        with deferred():
            for number, handler in before.items():
                signal.signal(number, handler)
        if came:
            signal.raise_signal(came[0])


def run_child(command: list[str], cwd: str | None = None, stdout: int | IO[bytes] | None = None,
              stderr: int | None = None) -> int:
    """COMMAND's exit status, its input empty. However this ends, the child has ended first: a
    stop that lands while subprocess starts it (the child forked, its Popen not yet returned)
    would otherwise leave it running, still writing into files that the run's end has already
    cut to its whole starts and moved into the run."""
    process: subprocess.Popen[bytes] | None = None
    try:
        with held():
            process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
                                       stderr=stderr)
        return process.wait()
    finally:
        # A signal meanwhile waits: the child is never left between the check and its end.
        with deferred():
            if process is not None and process.returncode is None:
                process.kill()
                process.wait()
