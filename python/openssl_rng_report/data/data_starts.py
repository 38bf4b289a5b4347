"""Where each start's bytes lie in a data file: where the time file's facts sit beside it, from
the offset and length each start recorded; else, as before starts recorded them, one whole start
after another from the file's first byte. A failed or killed start leaves fewer bytes than a
whole start's, and every later start's bytes then begin elsewhere than a count of whole starts
would put them."""

import bisect
import os
from dataclasses import dataclass

from .facts import START_DATA_BYTES, failure, read_facts
from ..stats.results import Unplaced

# The program's data file, and the time file that it writes beside it, in the same directory.
DATA_FILE = "RAND_bytes.bin"
TIME_FILE = "osslRb1b.txt"


@dataclass(frozen=True)
class Layout:
    """The whole starts in one data file, by offset: each start's first byte and its number
    (its record's, from 0), in the order of their offsets; and the bytes that no whole start
    holds."""

    offsets: tuple[int, ...]
    numbers: tuple[int, ...]
    unplaced: tuple[Unplaced, ...]

    def start_of(self, offset: int) -> tuple[int, int] | None:
        """The number and first byte of the whole start that holds byte OFFSET, if one does."""
        index = bisect.bisect_right(self.offsets, offset) - 1
        if index < 0 or offset >= self.offsets[index] + START_DATA_BYTES:
            return None
        return self.numbers[index], self.offsets[index]


# A recorded start: its first byte, its record's number (from 0), its length and its line.
Placed = tuple[int, int, int, dict[str, object]]


def count(value: object) -> int | None:
    """A count of bytes that a facts line holds: a whole number of 0 or more, else None."""
    return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 \
        else None


def layout(path: str, size: int) -> Layout | None:
    """The starts of the data file at PATH, SIZE bytes, as the facts beside it place them; None
    where there are no facts, or none of their lines records a place (a file from before starts
    recorded them, read as whole starts one after another), and for a file of another name than
    the program's data file: other bytes beside a time file are not its starts'."""
    if os.path.basename(path) != DATA_FILE:
        return None
    lines = read_facts(os.path.join(os.path.dirname(path), TIME_FILE))
    if lines is None:
        return None
    placed: list[Placed] = [
        (offset, number, length, line) for number, line in enumerate(lines)
        if (offset := count(line.get("data_offset"))) is not None
        and (length := count(line.get("data_bytes"))) is not None]
    if not placed:
        return None
    placed.sort(key=lambda entry: entry[:2])
    offsets: list[int] = []
    numbers: list[int] = []
    end = 0
    for offset, number, _, line in placed:
        # A start's bytes past the file's end are gone (the file cut short or replaced), and
        # bytes already a start's cannot be another's.
        if failure(line) is None and offset >= end and offset + START_DATA_BYTES <= size:
            offsets.append(offset)
            numbers.append(number)
            end = offset + START_DATA_BYTES
    unplaced: list[Unplaced] = []
    unrecorded = len(placed) < len(lines)
    edge = 0
    for first in offsets + [size]:
        if first > edge:
            unplaced += gaps(path, edge, first, placed, unrecorded)
        edge = first + START_DATA_BYTES
    return Layout(tuple(offsets), tuple(numbers), tuple(unplaced))


def gaps(path: str, first: int, end: int, placed: list[Placed],
         unrecorded: bool) -> list[Unplaced]:
    """Bytes FIRST to END (exclusive) that no whole start holds, split where the facts say whose
    they are: each failed start's bytes that lie there, and between them bytes that no line
    records (a killed start's, which left no record and no facts)."""
    found: list[Unplaced] = []
    edge = first
    for offset, number, length, line in placed:
        why = failure(line)
        low, high = max(offset, edge), min(offset + length, end)
        if why is None or low >= high:
            continue
        if low > edge:
            found.append(Unplaced(file=path, first=edge, last=low - 1,
                                  why=unknown(unrecorded)))
        found.append(Unplaced(file=path, first=low, last=high - 1,
                              why=f"the failed start of record {number + 1}: {why}"))
        edge = high
    if end > edge:
        found.append(Unplaced(file=path, first=edge, last=end - 1, why=unknown(unrecorded)))
    return found


def unknown(unrecorded: bool) -> str:
    return "a killed start's, or a failed one's" + (
        ", or starts' whose facts do not record their place" if unrecorded else "")


def unplaced_text(gap: Unplaced) -> str:
    return (f"{gap['file']}: bytes {gap['first']}-{gap['last']} belong to no whole start "
            f"({gap['why']})")
