"""The time files: every start appends one five-line record, read back here into arrays; and the
JSON that the benchmarks leave, read with the same one-line errors."""

import json
import os
import re
from collections.abc import Sequence
from typing import Any

import numpy as np

from . import instructions
from .errors import ReportError
from .facts import failure, read_facts
from .output import reading

CALLS_PER_START = 1024
BYTES_PER_CALL = 16384
UINT64_MAX = 2**64 - 1
# A sample whose two stamps came from cores with disagreeing counters wraps to near 2^64; a MEDIAN
# that high means most of that start's samples did.
MISMATCHED_COUNTERS = 2**63
LABELS = ("RAND_bytes:", "RAND_priv_bytes:")
SHOWN_BYTES = 60


def input_error(path: str, line: int, expected: str, found: str) -> ReportError:
    return ReportError(f"{path}:{line}: expected {expected}, found {found}")


# The four lines after a record's label, each a caption, a value and a unit, as the program writes
# them (src/record_format.h is its copy: tests/record_format_test.py checks that the two agree).
# EXECUTED's value (RECORD_FIELDS[EXECUTED_FIELD]) has EXECUTED_DECIMALS decimals; the others are
# integers.
RECORD_FIELDS = (
    ("TOTAL:      ", " cycles"),
    ("MEDIAN:     ", " cpucycles"),
    ("AVERAGE:    ", " cpucycles"),
    ("EXECUTED in ", " s"),
)
EXECUTED_DECIMALS = 6
EXECUTED_FIELD = 3
NUMBER = rb"(?:0|[1-9][0-9]*)"
SECONDS = NUMBER + rb"\.[0-9]{" + str(EXECUTED_DECIMALS).encode("ascii") + rb"}"


def format_record(label: str, total: int, median: int, average: int, executed: float) -> str:
    """A record as the program writes it."""
    values = (str(total), str(median), str(average), f"{executed:.{EXECUTED_DECIMALS}f}")
    return label + "\n" + "".join(caption + value + unit + "\n"
                                   for (caption, unit), value in zip(RECORD_FIELDS, values))


def _line_patterns(number: bytes) -> list[bytes]:
    """The patterns of the record's lines, without their line ends: the label's, then each field's
    with its value as group 1 (number for the integers)."""
    labels = b"|".join(re.escape(label.encode("ascii")) for label in LABELS)
    return [b"(" + labels + b")"] + [
        re.escape(caption.encode("ascii")) + b"(" + (SECONDS if index == EXECUTED_FIELD else number)
        + b")" + re.escape(unit.encode("ascii"))
        for index, (caption, unit) in enumerate(RECORD_FIELDS)]


def _expected(line: int) -> str:
    """How an error names the record's line that it expected (0 is the label's)."""
    if line == 0:
        return "a label, " + " or ".join(f'"{label}"' for label in LABELS)
    caption, unit = RECORD_FIELDS[line - 1]
    value = "S." + "S" * EXECUTED_DECIMALS if line - 1 == EXECUTED_FIELD else "N"
    return f'"{caption}{value}{unit}"'


RECORD_LINES = tuple((_expected(line), re.compile(pattern))
                     for line, pattern in enumerate(_line_patterns(NUMBER)))
# A whole record in one match: the way through files of millions of records. Anything it does not
# take goes through the line-by-line reader, which names the first line that is not right.
FAST_NUMBER = rb"(?:0|[1-9][0-9]{0,19})"
RECORD = re.compile(b"".join(line + rb"\r?\n" for line in _line_patterns(FAST_NUMBER)))


class Records:
    """The records of one time file, field by field, in file order: label (an index into LABELS),
    total, median and average (uint64), executed (float64, seconds)."""

    __slots__ = ("path", "label", "total", "median", "average", "executed")

    def __init__(self, path: str, labels: Any, totals: Any, medians: Any, averages: Any,
                 executed: Any) -> None:
        self.path = path
        self.label = np.asarray(labels, dtype=np.int8)
        self.total = np.asarray(totals, dtype=np.uint64)
        self.median = np.asarray(medians, dtype=np.uint64)
        self.average = np.asarray(averages, dtype=np.uint64)
        self.executed = np.asarray(executed, dtype=np.float64)

    def __len__(self) -> int:
        return len(self.label)

    def values(self) -> list[tuple[str, int, int, int, float]]:
        """The records as tuples (label, total, median, average, executed) of Python values."""
        return [(LABELS[label], int(total), int(median), int(average), float(executed))
                for label, total, median, average, executed in zip(
                    self.label, self.total, self.median, self.average, self.executed)]


def quoted(line: bytes) -> str:
    shown = repr(line[:SHOWN_BYTES])[2:-1].replace('"', '\\"')
    return f'"{shown}"' + ("..." if len(line) > SHOWN_BYTES else "")


def parse_records(path: str, data: bytes) -> Records:
    """The records of a time file's bytes; ReportError names the first line that is not one."""
    if not data:
        raise input_error(path, 1, RECORD_LINES[0][0], "an empty file")
    fields: tuple[list[Any], ...] = ([], [], [], [], [])
    position = 0
    for match in RECORD.finditer(data):
        if match.start() != position:
            break
        position = match.end()
        label, total, median, average, executed = match.groups()
        fields[0].append(label == b"RAND_priv_bytes:")
        fields[1].append(int(total))
        fields[2].append(int(median))
        fields[3].append(int(average))
        fields[4].append(float(executed))
    if position == len(data) and all(max(values, default=0) <= UINT64_MAX
                                     for values in fields[1:4]):
        return Records(path, *fields)
    return parse_lines(path, data)


def parse_lines(path: str, data: bytes) -> Records:
    lines = data.split(b"\n")
    if not lines[-1]:
        lines.pop()
        torn = None
    else:
        torn = len(lines) - 1
    fields: tuple[list[Any], ...] = ([], [], [], [], [])
    for index, raw in enumerate(lines):
        number = index + 1
        text = raw[:-1] if raw.endswith(b"\r") else raw
        kind = index % len(RECORD_LINES)
        expected, pattern = RECORD_LINES[kind]
        match = pattern.fullmatch(text)
        if not match:
            raise input_error(path, number, expected, quoted(text))
        value = match.group(1)
        if kind == 0:
            fields[0].append(value == b"RAND_priv_bytes:")
        elif kind == 4:
            fields[4].append(float(value))
        else:
            caption = text.split(b":")[0].decode("ascii")
            # Checked before int(), which refuses strings of thousands of digits.
            if len(value) > len(str(UINT64_MAX)) or int(value) > UINT64_MAX:
                raise input_error(path, number, f"a {caption} of at most {UINT64_MAX} (2^64 - 1)",
                                  quoted(value))
            fields[kind].append(int(value))
        if index == torn:
            raise input_error(path, number, "a line end (LF or CR LF)", "the end of the file")
    if len(lines) % len(RECORD_LINES):
        raise input_error(path, len(lines) + 1, RECORD_LINES[len(lines) % len(RECORD_LINES)][0],
                          "the end of the file")
    return Records(path, *fields)


def read_json(path: str) -> Any:
    try:
        with open(path, "rb") as stream:
            reading(stream)
            return json.load(stream)
    except IsADirectoryError:
        raise ReportError(f"{path}: expected a JSON file, found a directory") from None
    except OSError as error:
        raise ReportError(f"{path}: cannot read: {error.strerror or error}") from None
    except (ValueError, UnicodeDecodeError) as error:
        raise ReportError(f"{path}: expected JSON, found {error}") from None


def read_records(path: str) -> Records:
    try:
        with open(path, "rb") as stream:
            reading(stream)
            data = stream.read()
    except IsADirectoryError:
        raise input_error(path, 1, "a time file", "a directory") from None
    except OSError as error:
        reason = error.strerror or str(error)
        raise input_error(path, 1, "a readable time file", reason[:1].lower() + reason[1:]) \
            from None
    return parse_records(path, data)


class Starts:
    """The starts of one label in a set of files, in file order: the records' fields as arrays,
    with each record's file (an index into files), its number among that file's records of
    the label, from 1, and its place among all the file's records, from 0 (its facts' line);
    and each file's facts lines as read_starts read them (None for a file without), for the
    readers of the facts to take rather than read again."""

    def __init__(self, label: str, files: Sequence[str], parts: Sequence[Sequence[Any]],
                 facts: Sequence[list[dict[str, object]] | None]) -> None:
        self.label = label
        self.files = list(files)
        self.facts = list(facts)
        (self.total, self.median, self.average, self.executed, self.file, self.number,
         self.record) = (np.concatenate([part[field] for part in parts]) for field in range(7))

    def __len__(self) -> int:
        return len(self.median)

    @property
    def kept(self) -> np.ndarray:
        """Which records count: a MEDIAN below 2^63."""
        return self.median < np.uint64(MISMATCHED_COUNTERS)

    def kept_medians(self) -> np.ndarray:
        """The MEDIANs that count, in start order, as int64."""
        return self.median[self.kept].astype(np.int64)


# The failed starts named in a file's line of them; the count says how many there are.
FAILED_NAMED = 5


def failed_records(path: str, records: int, lines: list[dict[str, object]] | None,
                   warnings: list[str]) -> np.ndarray:
    """Which of the time file's records are of failed starts, as the facts beside it record
    (a nonzero status, or data of another length than a whole start's), with one warning that
    names them; none where the file has no facts, or lines from before starts recorded how they
    ended. Every count of starts leaves these out: their samples are of a start that did not do
    what a start does."""
    failed = np.zeros(records, dtype=bool)
    named = []
    for number, line in enumerate((lines or [])[:records]):
        why = failure(line)
        if why is not None:
            failed[number] = True
            named.append(f"record {number + 1}: {why}")
    if named:
        more = len(named) - FAILED_NAMED
        warnings.append(f"{path}: {len(named)} failed start{'s' if len(named) > 1 else ''} left "
                        f"out ({'; '.join(named[:FAILED_NAMED])}"
                        f"{f'; and {more} more' if more > 0 else ''})")
    return failed


class TimeFiles:
    """Each time file's records, facts and counts read once for the whole command, by the path
    it is read at: the tables, the pictures, the history and the page of one command all take a
    set's starts from here, so that a file is never parsed twice."""

    def __init__(self) -> None:
        self._records: dict[str, Records] = {}
        self._facts: dict[str, list[dict[str, object]] | None] = {}
        self._counts: dict[str, instructions.SetCounts | None] = {}

    def records(self, path: str) -> Records:
        # One file by any of its names: a run's set is read at its name in the run's directory
        # and at its path in the manifest.
        key = os.path.abspath(path)
        if key not in self._records:
            self._records[key] = read_records(path)
        return self._records[key]

    def facts(self, path: str) -> list[dict[str, object]] | None:
        key = os.path.abspath(path)
        if key not in self._facts:
            self._facts[key] = read_facts(path)
        return self._facts[key]

    def counts(self, path: str) -> "instructions.SetCounts | None":
        """The counts beside the time file PATH, where its set was counted."""
        key = os.path.abspath(path)
        if key not in self._counts:
            self._counts[key] = instructions.beside(path)
        return self._counts[key]

    def starts(self, paths: Sequence[str], warnings: list[str],
               names: Sequence[str] | None = None) -> dict[str, "Starts"]:
        return read_starts(paths, warnings, names, self)


def read_starts(paths: Sequence[str], warnings: list[str], names: Sequence[str] | None = None,
                files: TimeFiles | None = None) -> dict[str, "Starts"]:
    """The records of the files as one set of starts: {label: Starts}, labels in the order they
    first appear; the records of failed starts are left out (failed_records), numbers and
    places kept. NAMES are the files as the tables and warnings name them (a run's files by
    their names in its directory), where they are read at PATHS."""
    files = files or TimeFiles()
    shown = list(names) if names is not None else list(paths)
    parts: dict[str, list[Any]] = {}
    any_failed = False
    facts: list[list[dict[str, object]] | None] = []
    for index, (path, name) in enumerate(zip(paths, shown)):
        records = files.records(path)
        facts.append(files.facts(path))
        whole = ~failed_records(name, len(records), facts[-1], warnings)
        any_failed = any_failed or not whole.all()
        excluded = int(np.count_nonzero((records.median >= np.uint64(MISMATCHED_COUNTERS))
                                        & whole))
        if excluded:
            warnings.append(f"{name}: {excluded} of {len(records)} records left out: a MEDIAN of "
                            "2^63 or more (the two stamps of most samples came from counters "
                            "that disagree)")
        order = np.unique(records.label, return_index=True)
        for label in order[0][np.argsort(order[1])]:
            of_label = records.label == label
            numbers = np.cumsum(of_label)
            chosen = of_label & whole
            count = int(np.count_nonzero(chosen))
            if not count:
                continue
            parts.setdefault(LABELS[label], []).append((
                records.total[chosen], records.median[chosen], records.average[chosen],
                records.executed[chosen], np.full(count, index), numbers[chosen],
                np.flatnonzero(chosen)))
    if not parts and any_failed:
        raise ReportError(f"{', '.join(shown)}: every record is of a failed start, as the facts "
                          "beside them say: no start to count")
    return {label: Starts(label, shown, part, facts) for label, part in parts.items()}
