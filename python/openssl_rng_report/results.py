"""The words and shapes that every result of the report shares, whichever format shows it."""

import enum
from typing import NamedTuple


class Verdict(enum.StrEnum):
    """What a comparison concludes at its threshold. The values are the words JSON, CSV and the
    tables print, so that a str-valued member compares and formats as that word."""

    FASTER = "faster"
    SLOWER = "slower"
    EQUIVALENT = "equivalent"
    INCONCLUSIVE = "inconclusive"


# The verdicts that say a difference was shown.
DIFFERENT = (Verdict.FASTER, Verdict.SLOWER)


class Interval(NamedTuple):
    """A 95% interval, [low, high] in JSON and KEY_low, KEY_high in CSV, whatever its key."""

    low: float
    high: float


# The fields of the results that hold an Interval, or null where there is none: a null one is
# still two empty cells in CSV.
INTERVAL_FIELDS = frozenset({"median_ci", "ns_per_call_ci", "ratio_ci", "calls_per_s_ci"})
