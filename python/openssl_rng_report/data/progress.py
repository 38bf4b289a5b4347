"""Progress of long work, for the report's randomness battery and the matrix's runs alike: on a
terminal one line, rewritten in place, with what is done of the total (and the time left at the
pace so far); in a log (no terminal), a line per stage and one at each tenth of the work, so
that a log stays short, or nothing at all. No numpy here: the matrix shows it too."""

import sys
import time
from collections.abc import Callable
from typing import TextIO


def duration(seconds: float) -> str:
    seconds = max(0, round(seconds))
    if seconds < 60:
        return f"{seconds} s"
    minutes, seconds = divmod(seconds, 60)
    if minutes < 60:
        return f"{minutes} min {seconds:02d} s"
    hours, minutes = divmod(minutes, 60)
    return f"{hours} h {minutes:02d} min"


class Progress:
    """TOTAL steps of WHAT (starts, runs, parts done) of PROGRAM's work; step() after each,
    stage() when a new part begins. Steps of unequal length (a benchmark's run against a start)
    give step() their expected seconds, and WORK their sum, so that the time left is right from
    the first steps on. TOPIC comes before the count; ESTIMATE says the time left; LOG writes
    lines where the stream is no terminal; a terminal's line shows once the work has taken more
    than DELAY seconds."""

    def __init__(self, program: str, what: str, total: int, stream: TextIO | None = None,
                 clock: Callable[[], float] | None = None, work: float | None = None, *,
                 topic: str = "", estimate: bool = True, log: bool = True,
                 delay: float = 0.0) -> None:
        self.program = program
        self.what = what
        self.total = max(total, 1)
        self.done = 0
        self.work = work if work else float(self.total)
        self.worked = 0.0
        self.stream = stream or sys.stderr
        self.clock = clock or time.monotonic
        self.started = self.clock()
        self.terminal = self.stream.isatty()
        self.topic, self.estimate, self.log, self.delay = topic, estimate, log, delay
        self.shown_tenth = 0
        self.stage_name = ""
        self.line_open = False

    def left(self) -> str:
        if not self.worked:
            return "time left unknown"
        spent = self.clock() - self.started
        return f"about {duration(spent / self.worked * max(self.work - self.worked, 0))} left"

    def line(self) -> str:
        stage = f" ({self.stage_name})" if self.stage_name else ""
        left = f", {self.left()}" if self.estimate else ""
        return f"{self.program}: {self.topic}{self.done} of {self.total} {self.what}{stage}{left}"

    def write(self, text: str) -> bool:
        # Only a progress line: a terminal gone (hung up) must not end the work, nor take the
        # place of what did.
        try:
            self.stream.write(text)
            self.stream.flush()
        except OSError:
            return False
        return True

    def show(self) -> None:
        if self.terminal:
            # Erases what is left of a longer line before.
            self.line_open = self.write("\r" + self.line() + "\033[K")
        else:
            self.write(self.line() + "\n")

    def stage(self, name: str) -> None:
        self.stage_name = name
        if self.terminal:
            self.show()
        elif self.log:
            self.write(f"{self.program}: {name}: {self.done} of {self.total} {self.what} done, "
                       f"{self.left()}\n")

    def step(self, seconds: float = 1.0) -> None:
        self.done += 1
        self.worked += seconds
        if self.terminal:
            if self.clock() - self.started > self.delay:
                self.show()
            return
        tenth = self.done * 10 // self.total
        if self.log and tenth > self.shown_tenth:
            self.shown_tenth = tenth
            self.show()

    def end_line(self) -> None:
        """Ends the terminal's progress line, so that what is said next (a failure, an
        interrupt) starts a line of its own."""
        if self.line_open:
            self.write("\n")
            self.line_open = False

    def close(self) -> None:
        """Erases the terminal's progress line: the work's own output takes its place."""
        if self.line_open:
            self.write("\r\033[K")
            self.line_open = False

    def finish(self) -> None:
        self.end_line()
        self.write(f"{self.program}: {self.done} {self.what} in "
                   f"{duration(self.clock() - self.started)}\n")
