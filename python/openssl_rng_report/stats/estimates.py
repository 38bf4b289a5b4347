"""The statistics of many starts.

Exact: the median and its interval (order statistics at binomial ranks); the Hodges-Lehmann
estimate and the ends of its interval, which are order statistics of the pairwise differences
found without forming the pairs, so they are the very numbers of the pairwise definition; below
50 starts on each side, the Mann-Whitney p-value and the interval, from the exact distribution
of the statistic: without ties as R's wilcox.test takes it, with ties the exact distribution
given the ties (ranksum, as R's coin computes it), and the interval, ties or not, the shifts
that this test keeps with the ties recomputed at each (ranksum.shift_interval: a shift onto a
pairwise difference ties two values even where the starts have none); paired rounds' sign test.

Approximate: with 50 starts or more on a side, the p-value and the interval's rank come from the
normal approximation with continuity and tie correction; the starts needed to settle a comparison (a model of the
rerun, checked by bench/settle_simulation); the drift test's p-value when it is not exact
(scipy's Kendall tau).
"""

import functools
import math
from collections.abc import Callable, Sequence
from typing import Literal

import numpy as np
from scipy import stats

from . import ranksum
from .results import Drift, Estimate, Interval, Verdict

ALPHA = 0.05
CONFIDENCE = 1 - ALPHA
POWER = 0.8
# Below this many starts on each side the exact distribution is used, with ties the conditional
# one: at 49 against 49 with ties, ranksum counts it in about 0.09 s.
EXACT_BELOW = 50
# The smallest p-value stated as a number; a smaller one is stated as below it.
P_FLOOR = 1e-300
# A trend this unlikely on a steady machine is warned of; summary and compare test every set.
DRIFT_ALPHA = 0.01
VERDICTS: tuple[Verdict, ...] = tuple(Verdict)


def finite(value: object) -> float | None:
    number = float(value)  # type: ignore[arg-type]
    return number if math.isfinite(number) else None


# --- one set of starts -------------------------------------------------------------------------

def median_interval_rank(starts: int) -> int:
    """The rank j of the distribution-free interval for the median (the j-th smallest to the j-th
    largest): the largest j with P(B <= j - 1) <= ALPHA / 2, B binomial (starts, 1/2); 0 when no
    such interval exists."""
    if starts < 1:
        return 0
    below = int(stats.binom.ppf(ALPHA / 2, starts, 0.5))
    while below >= 0 and stats.binom.cdf(below, starts, 0.5) > ALPHA / 2:
        below -= 1
    while below + 1 < starts and stats.binom.cdf(below + 1, starts, 0.5) <= ALPHA / 2:
        below += 1
    return below + 1


@functools.lru_cache(maxsize=None)
def starts_for_median_interval() -> int:
    starts = 1
    while median_interval_rank(starts) == 0:
        starts += 1
    return starts


def drift(medians: Sequence[float] | np.ndarray) -> Drift | None:
    """Whether MEDIANs trend with their start order: Kendall's tau-b of (start number, MEDIAN)
    with its two-sided p-value (scipy's: exact for few starts without ties, otherwise the normal
    approximation with ties), and whether p < DRIFT_ALPHA. None below 3 starts or when every
    MEDIAN is the same."""
    values = np.asarray(medians)
    if len(values) < 3 or np.all(values == values[0]):
        return None
    result = stats.kendalltau(np.arange(len(values)), values)
    tau, p_value = finite(result.statistic), finite(result.pvalue)
    if tau is None or p_value is None:
        return None
    return {"tau": tau, "p_value": p_value, "trend": p_value < DRIFT_ALPHA}


# --- the exact Mann-Whitney distribution -------------------------------------------------------

@functools.lru_cache(maxsize=256)
def mann_whitney_counts(m: int, n: int) -> tuple[int, ...]:
    """How many of the C(m + n, m) orderings give each value 0 .. m n of the Mann-Whitney
    statistic: the coefficients of the Gaussian binomial [m + n, m]_q, in exact integers."""
    m, n = min(m, n), max(m, n)
    coefficients = [1] + [0] * (m * n + m)
    degree = 0
    for i in range(1, m + 1):
        step = n + i
        for k in range(degree + step, step - 1, -1):
            coefficients[k] -= coefficients[k - step]
        degree += step
        for k in range(i, degree + 1):
            coefficients[k] += coefficients[k - i]
        degree -= i
    return tuple(coefficients[:m * n + 1])


def exact_cdf(u: float, m: int, n: int) -> float:
    """P(U <= u) for the Mann-Whitney statistic of m and n starts with no ties."""
    counts = mann_whitney_counts(m, n)
    if u < 0:
        return 0.0
    return sum(counts[:int(u) + 1]) / math.comb(m + n, m)


def exact_p_value(u: float, m: int, n: int) -> float:
    """The two-sided exact p-value of U = u, as R's wilcox.test gives it."""
    if u > m * n / 2:
        tail = exact_cdf(m * n - u, m, n)
    else:
        tail = exact_cdf(u, m, n)
    return min(2 * tail, 1.0)


def exact_interval_rank(m: int, n: int) -> int:
    """The rank k of R's exact interval with no ties, the k-th smallest to the k-th largest of
    the m n pairwise differences: the smallest q with P(U <= q) >= ALPHA / 2. The exact test
    keeps every shift strictly between those two and rejects the gaps outside them; the ties
    that a shift onto them makes decide the ends themselves (ranksum.shift_interval). 0 where
    that q is 0: the shifts beyond every difference then have p >= ALPHA, which the test keeps
    (a p-value of exactly ALPHA is not a rejection, here as in the verdict and in
    ranksum.shift_interval, with the same allowance for rounding)."""
    counts = mann_whitney_counts(m, n)
    total = math.comb(m + n, m)
    target = ALPHA / 2 - ranksum.TOLERANCE / 2
    below = 0
    for q, count in enumerate(counts):
        below += count
        if below / total >= target:
            return q
    return 0


def normal_interval_rank(m: int, n: int, tie_sum: float = 0.0) -> int:
    """The rank k of the interval from the normal approximation with continuity correction: the
    lower critical value of U plus one, the spread corrected for the ties within each side
    (tie_sum is the sum of t^3 - t over their groups of t equal values); 0 when it gives none.
    It is where R's root finder lands: at a shift between two pairwise differences, only the ties
    within the sides are left."""
    pairs = m * n
    spread = math.sqrt(pairs / 12 * ((m + n + 1) - tie_sum / ((m + n) * (m + n - 1))))
    critical = math.floor(pairs / 2 - 0.5 - stats.norm.isf(ALPHA / 2) * spread)
    return max(critical + 1, 0)


@functools.lru_cache(maxsize=None)
def starts_for_shift_interval() -> int:
    starts = 1
    while exact_interval_rank(starts, starts) == 0:
        starts += 1
    return starts


# --- order statistics of the pairwise differences ----------------------------------------------

class PairwiseDifferences:
    """The m n differences a_i - b_j of two samples as a sorted multiset, without forming it:
    the k-th smallest is found by a search over values that counts the pairs below a value with
    one sorted search per distinct a (Floyd and Rivest's sampling to choose the values), in
    O((m + n) log(m + n)) time and O(m + n) memory. Every difference is the floating-point
    a_i - b_j itself, so the k-th smallest is exactly the k-th of the sorted pairwise array."""

    CUTOFF = 1 << 20
    SAMPLE = 2048

    def __init__(self, a: np.ndarray, b: np.ndarray) -> None:
        self.a, a_counts = np.unique(np.asarray(a, dtype=np.float64), return_counts=True)
        b_values, b_counts = np.unique(np.asarray(b, dtype=np.float64), return_counts=True)
        self.b = b_values
        # Columns in descending b: along a row, a_i - b_j then never decreases.
        self.columns = b_values[::-1]
        self.a_weights = a_counts.astype(np.int64)
        self.column_weights = np.concatenate(([0], np.cumsum(b_counts[::-1]))).astype(np.int64)
        self.size = int(a_counts.sum()) * int(b_counts.sum())
        self.random = np.random.default_rng(0)

    def positions(self, value: float, strict: bool) -> np.ndarray:
        """Per row, how many columns give a difference below value (strict) or at most value."""
        a, columns = self.a, self.columns
        count = len(columns)
        # The sorted search works on b >= a - value, which rounding can put a column or two off;
        # subtraction is monotonic, so stepping until the differences themselves agree is exact.
        side: Literal["left", "right"] = "right" if strict else "left"
        position = count - np.searchsorted(self.b, a - value, side=side)

        def inside(rows: np.ndarray, columns_: np.ndarray) -> np.ndarray:
            difference = a[rows] - columns[columns_]
            return difference < value if strict else difference <= value
        while True:
            rows = np.flatnonzero(position < count)
            step = rows[inside(rows, position[rows])]
            if not len(step):
                break
            position[step] += 1
        while True:
            rows = np.flatnonzero(position > 0)
            step = rows[~inside(rows, position[rows] - 1)]
            if not len(step):
                break
            position[step] -= 1
        return position

    def weight(self, position: np.ndarray) -> int:
        return int(np.dot(self.a_weights, self.column_weights[position]))

    def kth(self, k: int) -> float:
        """The k-th smallest difference, k from 1 to m n."""
        if not 1 <= k <= self.size:
            raise ValueError(f"no {k}-th of {self.size} differences")
        low = np.zeros(len(self.a), dtype=np.int64)
        high = np.full(len(self.a), len(self.columns), dtype=np.int64)
        while True:
            sizes = high - low
            cells = int(sizes.sum())
            below = self.weight(low)
            if cells <= self.CUTOFF:
                return self.kth_of_cells(low, sizes, k - below)
            window = self.weight(high) - below
            for value in self.pivots(low, high, (k - below) / window):
                lt = self.positions(value, strict=True)
                if k <= self.weight(lt):
                    high = np.minimum(high, lt)
                    break
                le = self.positions(value, strict=False)
                if k <= self.weight(le):
                    return value
                low = np.maximum(low, le)

    def pivots(self, low: np.ndarray, high: np.ndarray, fraction: float) -> tuple[float, float]:
        """Two differences from the window, drawn by weight, that likely bracket the wanted one:
        the lower first."""
        row_weights = self.a_weights * (self.column_weights[high] - self.column_weights[low])
        cumulative = np.cumsum(row_weights)
        draws = self.random.random(self.SAMPLE) * cumulative[-1]
        rows = np.minimum(np.searchsorted(cumulative, draws, side="right"), len(self.a) - 1)
        first, last = self.column_weights[low[rows]], self.column_weights[high[rows]]
        targets = first + self.random.random(self.SAMPLE) * (last - first)
        columns = np.searchsorted(self.column_weights, targets, side="right") - 1
        columns = np.clip(columns, low[rows], high[rows] - 1)
        sample = np.sort(self.a[rows] - self.columns[columns])
        spread = 3 * math.sqrt(self.SAMPLE)
        at = fraction * self.SAMPLE
        return (sample[max(int(at - spread), 0)],
                sample[min(int(at + spread), self.SAMPLE - 1)])

    def kth_of_cells(self, low: np.ndarray, sizes: np.ndarray, k: int) -> float:
        rows = np.repeat(np.arange(len(self.a)), sizes)
        starts = np.repeat(np.cumsum(sizes) - sizes, sizes)
        columns = low[rows] + np.arange(len(rows)) - starts
        values = self.a[rows] - self.columns[columns]
        weights = self.a_weights[rows] * np.diff(self.column_weights)[columns]
        order = np.argsort(values, kind="stable")
        index = int(np.searchsorted(np.cumsum(weights[order]), k, side="left"))
        return values[order][index]


# --- two sets of starts ------------------------------------------------------------------------

def tie_sum(values: np.ndarray) -> float:
    """The sum of t^3 - t over the groups of t equal values."""
    counts = np.unique(values, return_counts=True)[1].astype(np.float64)
    return float(np.sum(counts**3 - counts))


def mann_whitney(baseline: np.ndarray, contender: np.ndarray, exact: bool | None = None
                 ) -> tuple[float, float, bool, np.ndarray | None]:
    """The Mann-Whitney statistic of the contender, U = #(contender > baseline) + #(equal) / 2
    over the pairs, and the two-sided p-value: exact below EXACT_BELOW starts on each side
    (unless exact is False), from the distribution with no ties or, with ties, from the
    conditional one given them (ranksum); otherwise normal with continuity and tie correction
    (as R's wilcox.test computes it), on the log scale so that it never underflows to 0.
    Returns (U, p, exact, the distribution of 2 U or None)."""
    m, n = len(baseline), len(contender)
    ordered = np.sort(baseline)
    twice = int(np.sum(np.searchsorted(ordered, contender, side="left"), dtype=np.int64)
                + np.sum(np.searchsorted(ordered, contender, side="right"), dtype=np.int64))
    u = twice / 2
    ties = tie_sum(np.concatenate((baseline, contender)))
    if exact is not False and m < EXACT_BELOW and n < EXACT_BELOW:
        if ties == 0:
            return u, exact_p_value(twice // 2, n, m), True, None
        probabilities = ranksum.distribution(baseline, contender)
        return u, ranksum.p_value(twice, probabilities, m, n), True, probabilities
    pairs = m * n
    spread = math.sqrt(pairs / 12 * ((m + n + 1) - ties / ((m + n) * (m + n - 1))))
    if spread == 0:
        return u, 1.0, False, None
    z = u - pairs / 2
    z = (z - math.copysign(0.5, z) if z else 0.0) / spread
    return u, min(math.exp(math.log(2) + stats.norm.logsf(abs(z))), 1.0), False, None


def p_value_bound(p_value: float) -> tuple[float, bool]:
    """(p, whether p is only a bound): below P_FLOOR, which no double may hold, P_FLOOR and True,
    so that no figure says a p-value is 0."""
    if p_value < P_FLOOR:
        return P_FLOOR, True
    return float(p_value), False


def log_medians(medians: Sequence[float] | np.ndarray) -> np.ndarray:
    """The values both the test and the estimate work on: the float64 natural logarithm of each
    MEDIAN (of 0, -inf). It never decreases as the MEDIAN grows, so the ranks are the MEDIANs'
    own except where two MEDIANs round to one logarithm (values within about 2^-52 of each other,
    which near 2^62 means less than about 1,024 apart): those tie for the test exactly as their
    pairwise ratios tie for the estimate, and the test can show no difference the ratio does not
    hold."""
    with np.errstate(divide="ignore"):
        return np.log(np.asarray(medians).astype(np.float64))


def empty_result(threshold: float) -> Estimate:
    return {"ratio": None, "ratio_ci": None, "ratio_ci_open": None, "p_value": None,
            "p_value_bound": False,
            "exact": None, "verdict": Verdict.INCONCLUSIVE, "threshold": threshold,
            "starts_needed": None}


def compare_medians(baseline: Sequence[float] | np.ndarray, contender: Sequence[float] | np.ndarray,
                    threshold: float = 1.0, exact: bool | None = None,
                    paired: bool = False) -> Estimate:
    """The contender's MEDIANs against the baseline's, both as log_medians.

    ratio: the Hodges-Lehmann estimate of the shift of their logarithms (the median of all m n
    pairwise log(contender / baseline)), exp'd; ratio_ci: its 95% interval, the hull of the
    shifts the test does not reject: below 50 a side, ties or not, the ends of
    ranksum.shift_interval, none where that set is unbounded; otherwise order statistics of those
    pairwise ratios at the rank of the normal approximation; ratio_ci_open: which of its ends the
    test itself rejects (a p-value of exactly 5% is no rejection); p_value: the two-sided
    Mann-Whitney test (exact: whether it came from an exact distribution; p_value_bound: whether
    p_value is only an upper bound, P_FLOOR). The
    verdict, at threshold PERCENT:
      "slower" / "faster": the test rejects at 5% and the ratio lies beyond 1 + threshold/100 (or
        below 1 / (1 + threshold/100)); the test, not the interval, says whether a difference is
        shown, so a block of equal pairwise ratios at an end of the interval cannot hide one;
      "equivalent": the ratio's interval lies within those bounds;
      "inconclusive": otherwise, and always where there is no interval, with starts_needed, the starts per side that would settle it.
    A MEDIAN of 0, which no real start gives, has no logarithm: with one there is no ratio.
    exact=False takes the normal approximation even where an exact distribution applies;
    paired=True compares paired rounds instead (compare_paired)."""
    if paired:
        return compare_paired(baseline, contender, threshold)
    result = empty_result(threshold)
    m, n = len(baseline), len(contender)
    if not m or not n:
        return result
    before, after = log_medians(baseline), log_medians(contender)
    _, p_value, exact, _ = mann_whitney(before, after, exact)
    result["p_value"], result["p_value_bound"] = p_value_bound(p_value)
    result["exact"] = exact
    if not np.isfinite(before).all() or not np.isfinite(after).all():
        return result
    differences = PairwiseDifferences(after, before)
    pairs = m * n
    if pairs % 2:
        shift = differences.kth(pairs // 2 + 1)
    else:
        shift = (differences.kth(pairs // 2) + differences.kth(pairs // 2 + 1)) / 2
    result["ratio"] = math.exp(shift)
    if exact:
        # The interval is the shifts that the exact test itself keeps, the ties recomputed at
        # each: even with no ties among the starts, a shift onto a pairwise difference ties a
        # baseline and a contender value, and the test of that tie can reject the end that the
        # ranks of the untied distribution would close. Ends it rejects are open, and there is
        # none where no shift far enough out is rejected.
        ends = ranksum.shift_interval(before, after, ALPHA)
        if ends is not None:
            result["ratio_ci"] = Interval(math.exp(ends.low), math.exp(ends.high))
            result["ratio_ci_open"] = {"low": ends.low_open, "high": ends.high_open}
    else:
        # An approximate distribution has no exact test to hold at each place: R's rank of it,
        # where its root finder lands.
        rank = normal_interval_rank(m, n, tie_sum(before) + tie_sum(after))
        if rank:
            result["ratio_ci"] = Interval(math.exp(differences.kth(rank)),
                                          math.exp(differences.kth(pairs - rank + 1)))
            result["ratio_ci_open"] = {"low": False, "high": False}
    result["verdict"] = verdict(result["ratio"], result["ratio_ci"], p_value, threshold)
    if result["verdict"] == Verdict.INCONCLUSIVE:
        result["starts_needed"] = starts_to_settle(result, before, after)
    return result


def compare_paired(baseline: Sequence[float] | np.ndarray, contender: Sequence[float] | np.ndarray,
                   threshold: float = 1.0) -> Estimate:
    """The contender's MEDIANs against the baseline's when the k-th of each side come from one
    round (the programs of a round run one after the other, in a random order), with the result
    shape of compare_medians.

    ratio: the median of the per-round ratios contender / baseline (as differences of
    log_medians); ratio_ci: its distribution-free 95% interval, the order statistics at the
    binomial ranks of median_interval_rank; p_value: the exact two-sided sign test of the rounds
    whose logarithms differ (a round with equal ones counts for neither side), 1 when none do,
    from the binomial's log tail so that it never underflows to 0; exact: always. A slow spell of
    the machine slows both sides of its rounds and cancels in their ratios, which is why pairing
    narrows the interval. starts_needed: the rounds that would settle it. Raises ValueError when
    the sides have different numbers of starts."""
    if len(baseline) != len(contender):
        raise ValueError(f"paired rounds need as many starts on each side, found "
                         f"{len(baseline)} and {len(contender)}")
    result = empty_result(threshold)
    rounds = len(baseline)
    if not rounds:
        return result
    before, after = log_medians(baseline), log_medians(contender)
    with np.errstate(invalid="ignore"):
        ratios = after - before
    above, below = int(np.sum(ratios > 0)), int(np.sum(ratios < 0))
    differing = above + below
    if differing and above != below:
        log_tail = stats.binom.logcdf(min(above, below), differing, 0.5)
        p_value = min(math.exp(math.log(2) + log_tail), 1.0)
    else:
        p_value = 1.0
    result["p_value"], result["p_value_bound"] = p_value_bound(p_value)
    result["exact"] = True
    if not np.isfinite(ratios).all():
        return result
    ordered = np.sort(ratios)
    result["ratio"] = math.exp(np.median(ordered))
    rank = median_interval_rank(rounds)
    if rank:
        result["ratio_ci"] = Interval(math.exp(ordered[rank - 1]), math.exp(ordered[rounds - rank]))
        result["ratio_ci_open"] = {"low": False, "high": False}
    result["verdict"] = verdict(result["ratio"], result["ratio_ci"], p_value, threshold)
    if result["verdict"] == Verdict.INCONCLUSIVE:
        result["starts_needed"] = rounds_to_settle(result, ratios)
    return result


def bounds(threshold: float) -> tuple[float, float]:
    """The ratios beyond which a difference counts: 1 / (1 + t) and 1 + t, t = threshold / 100."""
    return 1 / (1 + threshold / 100), 1 + threshold / 100


def verdict(ratio: float | None, ratio_ci: Interval | None, p_value: float,
            threshold: float) -> Verdict:
    """The test, not the interval, says whether a difference is shown, so that a block of
    equal pairwise ratios at an end of the interval cannot hide one; but no verdict stands
    without an interval: where no shift far enough out is rejected the data can say nothing."""
    if ratio is None or ratio_ci is None:
        return Verdict.INCONCLUSIVE
    low, high = bounds(threshold)
    if p_value < ALPHA and ratio > high:
        return Verdict.SLOWER
    if p_value < ALPHA and ratio < low:
        return Verdict.FASTER
    if ratio_ci[0] >= low and ratio_ci[1] <= high:
        return Verdict.EQUIVALENT
    return Verdict.INCONCLUSIVE


# Past this many starts a side (or rounds) the report says no number: a rerun that size is no
# plan, and the figure would rest on a difference too close to the threshold to trust.
SETTLE_LIMIT = 10_000
Z = float(stats.norm.isf(ALPHA / 2))


def settles(shift: float, spread: float, threshold: float, unknown: float = 0.0) -> float:
    """How likely a rerun settles, if its estimate of the log shift falls normally about the true
    shift with standard error `spread`: it is "slower" or "faster" when the estimate lies beyond
    a bound and Z spreads from 0, "equivalent" when its interval of Z spreads either side lies
    within both bounds. The true shift is `shift`, or, with `unknown`, normal about it with that
    standard error: each of the three chances is then a normal tail of the estimate's law with
    the two spreads combined, since the mean of Phi((a - x) / s) over x normal (mu, u^2) is
    Phi((a - mu) / sqrt(s^2 + u^2)). Taking the estimate for the truth instead asks for more than
    10,000 starts whenever it lands near a bound, which on MEDIANs in modes or in a few values it
    often does for no difference at all (bench/settle_simulation)."""
    low, high = (math.log(bound) for bound in bounds(threshold))
    total = math.hypot(spread, unknown)
    if total == 0:
        return 1.0
    cdf = stats.norm.cdf
    slower = 1 - cdf((max(high, Z * spread) - shift) / total)
    faster = cdf((min(low, -Z * spread) - shift) / total)
    inside = max(cdf((high - Z * spread - shift) / total)
                 - cdf((low + Z * spread - shift) / total), 0.0) if high - low > 2 * Z * spread else 0.0
    return float(slower + faster + inside)


def settle_size(chance: Callable[[int], float], floor: int) -> int | None:
    """The smallest size, from `floor` up to SETTLE_LIMIT, whose chance(size) of settling is at
    least POWER, found by doubling and then bisection; None past SETTLE_LIMIT."""
    if chance(floor) >= POWER:
        return floor
    # Doubling brackets the size, then bisection: failing at `low`, settling at `high`.
    low = floor
    while True:
        high = min(2 * low, SETTLE_LIMIT)
        if chance(high) >= POWER:
            break
        if high == SETTLE_LIMIT:
            return None
        low = high
    while high - low > 1:
        middle = (low + high) // 2
        if chance(middle) >= POWER:
            high = middle
        else:
            low = middle
    return high


def spread_of(result: Estimate, fallback: float) -> float:
    """The standard error of the log shift now: from the 95% interval where there is one
    (a quarter of its width over Z / 2), else the fallback."""
    if result["ratio_ci"] is None:
        return fallback
    return (math.log(result["ratio_ci"][1]) - math.log(result["ratio_ci"][0])) / (2 * Z)


def scaled_mad(values: np.ndarray) -> float:
    """The median absolute deviation, scaled to estimate a normal distribution's standard
    deviation; 0 for no values."""
    values = np.asarray(values, dtype=np.float64)
    return float(stats.median_abs_deviation(values, scale="normal")) if len(values) else 0.0


def size_to_settle(result: Estimate, spread: float, factor: Callable[[int], float],
                   floor: int) -> int | None:
    """settle_size for a result whose log shift has standard error `spread` now and
    spread * factor(size) at a rerun of that size."""
    if result["ratio"] is None:
        # No ratio (a MEDIAN of 0): no shift to plan a rerun by.
        return None
    shift = math.log(result["ratio"])
    return settle_size(lambda size: settles(shift, spread * factor(size), result["threshold"],
                                            spread), floor)


def starts_to_settle(result: Estimate, before: np.ndarray, after: np.ndarray) -> int | None:
    """The starts per side that settle a rerun ("faster", "slower" or "equivalent") in at least
    POWER of cases, if the starts to come look like these: the estimate's standard error, from
    the interval's width (or, with none, from the spread of each side's logarithms and the
    Hodges-Lehmann estimate's efficiency, 3 / pi, under normal spreads), shrinks as
    sqrt((2 / N) / (1/m + 1/n)); the rerun's estimate falls normally about the true shift, which
    is this estimate give or take its standard error (settles). Never fewer than give
    an interval; None past SETTLE_LIMIT."""
    m, n = len(before), len(after)
    fallback = math.hypot(scaled_mad(before) / math.sqrt(m), scaled_mad(after) / math.sqrt(n))
    return size_to_settle(result, spread_of(result, fallback * math.sqrt(math.pi / 3)),
                          lambda size: math.sqrt((2 / size) / (1 / m + 1 / n)),
                          starts_for_shift_interval())


def rounds_to_settle(result: Estimate, ratios: np.ndarray) -> int | None:
    """starts_to_settle for paired rounds: the median's standard error, from its interval (or
    from the spread of the per-round log ratios, 1.2533 of it over the square root of the
    rounds), shrinks as the square root of the rounds."""
    rounds = len(ratios)
    return size_to_settle(result, spread_of(result, 1.2533 * scaled_mad(ratios) / math.sqrt(rounds)),
                          lambda size: math.sqrt(rounds / size), starts_for_median_interval())
