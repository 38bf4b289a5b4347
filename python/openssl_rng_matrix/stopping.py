"""Stopping a run from outside: SIGTERM (timeout, systemd, a CI's cancel) and SIGHUP (the
terminal gone) end the work as the terminal's interrupt does, through the same cleanup, so that
the run keeps its whole starts and says that it stopped."""

import contextlib
import signal
import subprocess
from collections.abc import Callable, Iterator
from types import FrameType
from typing import IO, Any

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


# How many deferring blocks the work is in, and the signals that came meanwhile, in order.
_depth = 0
_came: list[int] = []
Handler = Callable[[int, FrameType | None], Any]


class Deferring:
    """A signal's handler that holds the signal while a block defers it, and is the handler it
    replaced otherwise: Python runs a signal's handler in the main thread whichever thread the
    signal reached, so a handler that asks is what defers it for the whole process, where a
    blocked mask holds only for the thread that blocks it (a library's threads, such as those
    numpy starts, take the signal in its place)."""

    def __init__(self, handler: Handler) -> None:
        self.handler = handler

    def __call__(self, number: int, frame: FrameType | None) -> None:
        if _depth:
            _came.append(number)
        else:
            self.handler(number, frame)


def by_default(number: int, frame: FrameType | None) -> None:
    """What SIG_DFL does for the signal: the process ends by it."""
    signal.signal(number, signal.SIG_DFL)
    signal.raise_signal(number)


@contextlib.contextmanager
def deferred() -> Iterator[None]:
    """INT, TERM and HUP wait until the block has ended: the cleanup that keeps a run's whole
    starts is never cut short by a second signal; the first that came meanwhile acts after it,
    through the handler it had (one that is ignored stays ignored). No signal is blocked, so a
    child started in the block can be stopped as the run is."""
    global _depth
    for number in ENDING:
        # A handler wrapped in passing acts as it did: a signal meanwhile finds the one or the
        # other, and both do the same outside a block.
        handler = signal.getsignal(number)
        if handler is signal.SIG_DFL:
            signal.signal(number, Deferring(by_default))
        elif callable(handler) and not isinstance(handler, Deferring):
            signal.signal(number, Deferring(handler))
    _depth += 1
    try:
        yield
    finally:
        _depth -= 1
        if not _depth and _came:
            first = _came[0]
            _came.clear()
            signal.raise_signal(first)


# A child started in it must be stoppable as the run is, which deferred() leaves it.
held = deferred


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
