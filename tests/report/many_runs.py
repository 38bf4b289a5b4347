"""Many small nightly runs, for the history and the page of a long stretch of them."""

import datetime

from runs_support import run_directory


def nightly_runs(parent, count, step_at=None):
    """COUNT runs a day apart from 2025-01-01, the contender 10% slower than the baseline and,
    from run STEP_AT on, 20%."""
    first = datetime.datetime(2025, 1, 1, 7, 0, tzinfo=datetime.timezone.utc)
    found = []
    for number in range(count):
        when = first + datetime.timedelta(days=number)
        shift = 1.20 if step_at is not None and number >= step_at else 1.10
        found.append(run_directory(parent, when.strftime("%Y%m%d-%H%M%S"), shift,
                                   started=when.strftime("%Y-%m-%dT%H:%M:%SZ")))
    return found


def png_size(path):
    """A PNG's width and height in pixels, from its header chunk."""
    with open(path, "rb") as stream:
        header = stream.read(24)
    assert header.startswith(b"\x89PNG")
    return int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")
