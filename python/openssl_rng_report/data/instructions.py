"""Instructions per call: the counted starts of a set (X.counts.jsonl beside its time file X.txt),
summarized, compared between sets and followed across runs.

A count does not move with the host: every counted start of one build on one machine gave the
same median of the calls after the first (docs/counts.md), so two sets' counts compare by their
exact ratio, with no interval: there is no spread of repeated counts to make one from. What
repeated counts of one build did show is a first call that moves by some hundred instructions
with the environment; the steady call's median did not move at all. TOLERANCE is the
difference in that median below which two counts are taken as one build's; it leaves room
above the zero measured for what was not (another path of the checkout, another environment).

No numpy here: counts files are small, one line a counted start, and read line by line.
"""

import json
import math
import statistics
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass

from .counts import COUNTS_SUFFIX, counts_path
from .errors import ReportError

# A relative difference of the steady call's median that repeated counts of one build stay
# within: measured 0 (docs/counts.md), 0.1% (some 50 instructions at 16 KiB) kept as margin.
TOLERANCE = 0.001
MORE, FEWER, SAME = "more", "fewer", "equivalent"
# What every table with counts says of them.
NOTE = ("Instructions per call: the median over the counted starts of each start's steady call "
        "(the median of its calls after the first), under valgrind. Counts of one build gave "
        "the same steady call in every counted start measured (docs/counts.md), so two sets "
        "compare by their exact ratio, with no interval; a verdict counts more or fewer "
        "beyond the threshold.")
# The label of the records whose calls a counted start counts: RAND_bytes's.
COUNTED_LABEL = "RAND_bytes:"
# The cache simulation's misses, in the order callgrind's caches go.
MISSES = ("i1", "d1", "ll")
# The longest line read whole: a counted start's line is some 2 KB of facts and counts.
LONGEST_LINE = 1 << 20


@dataclass(frozen=True)
class SetCounts:
    """The counted starts of one set: each start's first call, its steady call (the median of
    its calls after the first) and its median misses per call in valgrind's simulated caches;
    the set's figures are the medians over its starts."""

    path: str
    first_calls: tuple[int, ...]
    steady_calls: tuple[int, ...]
    start_misses: tuple[Mapping[str, float], ...]
    valgrind: tuple[str, ...]

    @property
    def counts(self) -> int:
        return len(self.steady_calls)

    @property
    def first_call(self) -> float:
        return statistics.median(self.first_calls)

    @property
    def per_call(self) -> float:
        return statistics.median(self.steady_calls)

    @property
    def misses(self) -> dict[str, float]:
        kinds = sorted({kind for found in self.start_misses for kind in found})
        return {kind: statistics.median([found[kind] for found in self.start_misses
                                         if kind in found]) for kind in kinds}

    def record(self) -> dict[str, object]:
        """The JSON fields, under names that say they are instructions."""
        return {"counts_file": self.path, "counted_starts": self.counts,
                "instructions_first_call": whole(self.first_call),
                "instructions_per_call": whole(self.per_call),
                "instructions_per_call_min": min(self.steady_calls),
                "instructions_per_call_max": max(self.steady_calls),
                "misses_per_call": {kind: whole(value) for kind, value in self.misses.items()},
                "valgrind": list(self.valgrind)}


@dataclass(frozen=True)
class CountComparison:
    """A contender's steady-call median against its baseline's: their exact ratio, and the
    verdict at the threshold (more or fewer beyond it, equivalent within)."""

    baseline: SetCounts
    contender: SetCounts
    ratio: float
    verdict: str

    def record(self) -> dict[str, object]:
        return {"instructions_per_call_baseline": whole(self.baseline.per_call),
                "instructions_per_call_contender": whole(self.contender.per_call),
                "instructions_ratio": self.ratio, "instructions_verdict": self.verdict}


def whole(value: float) -> float | int:
    return int(value) if value == int(value) else value


def is_counts_file(path: str) -> bool:
    return path.endswith(COUNTS_SUFFIX)


def count_of(value: object) -> int | None:
    """A whole number of instructions (JSON may give 50163 or 50163.0), else None."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    if isinstance(value, float) and (not math.isfinite(value) or value != int(value)):
        return None
    return int(value) if value >= 0 else None


def read_lines(path: str) -> Iterable[tuple[int, dict]]:
    try:
        stream = open(path, "rb")
    except OSError as error:
        raise ReportError(f"{path}: {error.strerror or error}") from None
    with stream:
        number = 0
        while True:
            raw = stream.readline(LONGEST_LINE + 1)
            if not raw:
                return
            number += 1
            if len(raw) > LONGEST_LINE:
                raise ReportError(f"{path}:{number}: a line of more than {LONGEST_LINE:,} bytes: "
                                  "not a counted start's")
            if not raw.strip():
                continue
            try:
                line = json.loads(raw)
            except ValueError:
                # A line cut short by a count that was stopped while it wrote.
                if not raw.endswith(b"\n"):
                    return
                line = None
            if not isinstance(line, dict):
                raise ReportError(f"{path}:{number}: expected a JSON object of a counted start")
            yield number, line


def read_counts(path: str) -> SetCounts:
    """The counted starts of a counts file. A line without its counts is an error that names
    it; an empty file is one too, since nothing can be said of it."""
    first: list[int] = []
    steady: list[int] = []
    misses: list[dict[str, float]] = []
    versions: list[str] = []
    for number, line in read_lines(path):
        start = count_of(line.get("instructions_first_call"))
        per_call = line.get("instructions_per_call")
        median = count_of(per_call.get("median")) if isinstance(per_call, dict) else None
        if start is None or median is None:
            raise ReportError(f"{path}:{number}: no instructions_first_call and "
                              "instructions_per_call's median: not a counted start's line")
        first.append(start)
        steady.append(median)
        found = line.get("misses_per_call")
        misses.append({str(kind): float(value)
                       for kind, value in (found.items() if isinstance(found, dict) else ())
                       if isinstance(value, (int, float)) and not isinstance(value, bool)})
        version = line.get("valgrind")
        if isinstance(version, str) and version not in versions:
            versions.append(version)
    if not steady:
        raise ReportError(f"{path}: no counted start in it")
    return SetCounts(path, tuple(first), tuple(steady), tuple(misses), tuple(versions))


def beside(time_file: str) -> SetCounts | None:
    """The counts of the set whose time file this is, where it was counted."""
    path = counts_path(time_file)
    try:
        open(path, "rb").close()
    except FileNotFoundError:
        return None
    except OSError as error:
        raise ReportError(f"{path}: {error.strerror or error}") from None
    return read_counts(path)


def of_files(files: Sequence[str],
             read: Callable[[str], SetCounts | None] = beside) -> SetCounts | None:
    """The counts of a set of time files (a,b): one file's beside it (as READ gives them); a
    group's, where every file of it was counted, its starts taken together as for times."""
    found = [read(name) for name in files]
    counted = [counts for counts in found if counts is not None]
    if not counted or len(counted) < len(found):
        return None
    if len(counted) == 1:
        return counted[0]
    return SetCounts(",".join(c.path for c in counted),
                     tuple(n for c in counted for n in c.first_calls),
                     tuple(n for c in counted for n in c.steady_calls),
                     tuple(m for c in counted for m in c.start_misses),
                     tuple(dict.fromkeys(v for c in counted for v in c.valgrind)))


def verdict(ratio: float, threshold: float) -> str:
    """More or fewer instructions beyond the threshold (a percentage, as for times), else
    equivalent: an exact ratio needs no test."""
    bound = 1 + threshold / 100
    if ratio > bound:
        return MORE
    if ratio < 1 / bound:
        return FEWER
    return SAME


def compare(baseline: SetCounts, contender: SetCounts, threshold: float) -> CountComparison:
    ratio = contender.per_call / baseline.per_call if baseline.per_call else math.inf
    return CountComparison(baseline, contender, ratio, verdict(ratio, threshold))


def grouped(value: float | int | None) -> str:
    if value is None:
        return "-"
    return f"{int(value):,}" if value == int(value) else f"{value:,.1f}"


def summary_rows(sets: Sequence[SetCounts]) -> list[list[str]]:
    """The rows of a table of counted sets, one column each."""
    return [
        ["counted starts"] + [str(c.counts) for c in sets],
        ["instructions per call (median)"] + [grouped(c.per_call) for c in sets],
        ["smallest to largest of the starts"]
        + [f"{grouped(min(c.steady_calls))} to {grouped(max(c.steady_calls))}" for c in sets],
        ["first call (instructions)"] + [grouped(c.first_call) for c in sets],
    ] + [[f"{kind.upper()} misses per call"] + [grouped(c.misses.get(kind)) for c in sets]
         for kind in dict.fromkeys([*MISSES, *sorted({k for c in sets for k in c.misses})])
         if any(kind in c.misses for c in sets)]


@dataclass(frozen=True)
class CountChange:
    """A run whose steady-call median differs from the level before it by more than TOLERANCE:
    the level before, the run's, their ratio."""

    index: int
    before: float
    after: float

    @property
    def ratio(self) -> float:
        return self.after / self.before if self.before else math.inf


def count_changes(history: Sequence[SetCounts | None],
                  tolerance: float = TOLERANCE) -> list[CountChange]:
    """Every run (by index) whose count differs from the level of the runs before it. A run
    without a count leaves the level as it was."""
    indexes = [index for index, counts in enumerate(history) if counts is not None]
    found = count_levels([counts.per_call for counts in history if counts is not None],
                         tolerance)
    return [CountChange(indexes[change.index], change.before, change.after) for change in found]


def count_levels(values: Sequence[float], tolerance: float = TOLERANCE) -> list[CountChange]:
    """Every place whose count differs from the level before it by more than the tolerance: the
    level is the first count's, and each change sets a new one."""
    found: list[CountChange] = []
    level: float | None = None
    for index, value in enumerate(values):
        if level is not None and abs(value / level - 1) > tolerance:
            found.append(CountChange(index, level, value))
            level = value
        elif level is None:
            level = value
    return found
