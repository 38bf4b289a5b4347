"""The report's result types: what summary, compare, windows, history and scaling-collect give,
one typed definition each, read by every format (render.py) and by the page (html.py). They are
the JSON objects themselves (typed dicts), so that JSON keeps their keys in the order built;
docs/report.md documents each field."""

import enum
import typing
from typing import NamedTuple, NotRequired, TypedDict


class Verdict(enum.StrEnum):
    """What a comparison concludes at its threshold. The values are the words JSON, CSV and the
    tables print, so that a member compares and formats as that word."""

    FASTER = "faster"
    SLOWER = "slower"
    EQUIVALENT = "equivalent"
    INCONCLUSIVE = "inconclusive"


# The verdicts that say a difference was shown.
DIFFERENT = (Verdict.FASTER, Verdict.SLOWER)


class Interval(NamedTuple):
    """A 95% interval: [low, high] in JSON, KEY_low and KEY_high in CSV."""

    low: float
    high: float


class OpenEnds(TypedDict):
    """Which ends of an interval are open: the test rejects that end itself and keeps every
    value just inside it."""

    low: bool
    high: bool


class Drift(TypedDict):
    """Kendall's tau of MEDIAN against the start number, its p-value, and whether it is a
    trend (p below 0.01)."""

    tau: float
    p_value: float
    trend: bool


class Summary(TypedDict):
    """One label's starts in a set of files (summary, and each side of compare)."""

    label: str
    files: list[str]
    starts: int
    median: float | None
    median_ci: Interval | None
    min: int | None
    max: int | None
    average: float | None
    first_call: float | None
    executed: float | None
    excluded: int
    drift: Drift | None
    # With a counter's rate only.
    ns_per_call: NotRequired[float | None]
    ns_per_call_ci: NotRequired[Interval | None]
    mb_per_s: NotRequired[float | None]
    # Where the facts of any column hold the counter's step; ns with a counter's rate only.
    tsc_step_ticks: NotRequired[int | None]
    tsc_step_ns: NotRequired[float | None]
    tsc_step_share: NotRequired[float | None]
    # Where any file of the table has facts: its own, and (summary) the run's warnings.
    facts: NotRequired[dict[str, object] | None]
    warnings: NotRequired[list[str]]


class Estimate(TypedDict):
    """The contender's MEDIANs against the baseline's (estimates.compare_medians)."""

    ratio: float | None
    ratio_ci: Interval | None
    ratio_ci_open: OpenEnds | None
    p_value: float | None
    p_value_bound: bool
    exact: bool | None
    verdict: Verdict
    threshold: float
    starts_needed: int | None


class Comparison(Estimate):
    """One contender (or the control) against the baseline, for one label (compare)."""

    label: str
    role: str
    baseline: Summary
    contender: Summary
    trusted: bool
    # Where both sets were counted under valgrind (instructions.py): their steady calls'
    # instructions, the exact ratio and its verdict at the threshold.
    instructions_per_call_baseline: NotRequired[float | None]
    instructions_per_call_contender: NotRequired[float | None]
    instructions_ratio: NotRequired[float | None]
    instructions_verdict: NotRequired[str | None]
    # Where any file of the table has facts.
    warnings: NotRequired[list[str]]


class SlidingWindow(TypedDict):
    """One window of starts of each side (windows' "each")."""

    first: int
    ratio: float | None
    p_value: float | None
    p_value_bound: bool
    verdict: Verdict


class SlidingWindows(TypedDict):
    """The windows of one label (windows)."""

    label: str
    starts: int
    step: int
    threshold: float
    windows: int
    verdicts: dict[Verdict, int]
    each: NotRequired[list[SlidingWindow]]


class HistoryRow(TypedDict):
    """One contender's comparison in one run of the history."""

    run: str
    started: str | None
    comparison: str
    series: str
    role: str
    label: str
    version: object
    ratio: float | None
    ratio_ci: Interval | None
    ratio_ci_open: OpenEnds | None
    verdict: Verdict
    trusted: bool
    p_value: float | None
    baseline_facts: dict[str, object] | None
    facts: dict[str, object] | None
    directory: str
    # Where both sides were counted: the exact ratio of their instructions per call.
    instructions_ratio: NotRequired[float | None]


class Change(TypedDict):
    """A change of one set's level across runs (changes): the set, the figure that moved, the
    first run after the change (its directory), the figure's ratio after to before with its 95%
    interval, the split's permutation p-value, and each fact that changed between the last run
    before and the first after, as [before, after]."""

    series: str
    role: str
    label: str
    figure: str
    run: str
    ratio: float | None
    ratio_ci: Interval | None
    # None for a count of instructions: an exact figure, no test.
    p_value: float | None
    facts_changed: dict[str, list[object]]


class ScalingFigure(TypedDict):
    """One figure of scaling.json (scaling-collect)."""

    series: str
    version: str
    method: str
    generator: str
    bytes: int
    threads: int
    ns_per_call: float
    calls_per_s: float
    mb_per_s: float
    calls_per_s_ci: Interval | None
    calls_per_s_range: list[float]
    calls_per_s_samples: list[float]
    samples: int


class Place(TypedDict):
    """Where a 16-byte block lies: its file and byte offset, and the start and the 16 KiB buffer
    (from 0) it falls in, where that is known: where the facts beside the file place its starts,
    a whole start recorded there holds it; else the file is a whole number of the program's
    starts."""

    file: str
    offset: int
    start: int | None
    buffer: int | None


class Unplaced(TypedDict):
    """Bytes FIRST to LAST of a data file that no whole start recorded in the facts beside it
    holds, and what the facts say of them (randomness)."""

    file: str
    first: int
    last: int
    why: str


class Repeat(TypedDict):
    """A run of BYTES from at equal to the bytes from repeats, seen before (randomness)."""

    at: Place
    repeats: Place
    bytes: int


class RandomnessTest(TypedDict):
    """One test of the randomness battery: what it saw, its p-value, Holm's adjusted p-value
    and its result (pass, fail, or not run, with why)."""

    tool: str
    test: str
    seen: str
    p_value: float | None
    adjusted: float | None
    result: str


class Randomness(TypedDict):
    """The battery over the files taken together (randomness)."""

    files: list[str]
    bytes: int
    starts: int
    level: str
    alpha: float
    verdict: str
    failed: list[str]
    blocks: int
    repeated_blocks: int
    repeats: list[Repeat]
    # Where facts beside a data file place its starts: the bytes of it that no whole start holds.
    unplaced: list[Unplaced]
    entropy: float | None
    mean: float | None
    tests: list[RandomnessTest]


RESULT_TYPES: tuple[type, ...] = (Drift, Summary, Estimate, Comparison, SlidingWindow,
                                  SlidingWindows, HistoryRow, Change, ScalingFigure)


def interval_fields() -> frozenset[str]:
    """The fields of the result types that hold an Interval (or null where there is none): a
    null one is still two empty cells in CSV."""
    return frozenset(name for kind in RESULT_TYPES
                     for name, hint in typing.get_type_hints(kind).items()
                     if Interval in typing.get_args(hint) or hint is Interval)


INTERVAL_FIELDS = interval_fields()
