"""The exact distribution of the Mann-Whitney statistic given the ties.

Under the hypothesis of no difference every way of splitting the N = m + n observed values into
the two sides is equally likely, ties and all, so the statistic's distribution is that of the sum
of n of the N mid-ranks drawn without replacement: the permutation (conditional) distribution.
It is counted exactly by the shift algorithm of Streitberg and Röhmel (Statistical Software
Newsletter 12, 1986, 10-17; the algorithm R's coin package uses): a table of how many subsets of
j of the values seen so far have each sum of scores, grown one group of equal values at a time,
a group of t equal values entering k of its members in C(t, k) ways.

The scores are doubled mid-ranks, 2 i + t + 1 for a group of t equal values after i smaller ones,
which are integers, so the sums, the statistic and the tail it is compared with are exact: only
the counts, which reach C(98, 49) ~ 2.5e28, are held as float64.

The interval of the shift inverts that test: the shifts at which it keeps the contender shifted
back, the ties recomputed at each (shift_interval).
"""

import functools
import math
from typing import NamedTuple

import numpy as np

# A p-value this close to alpha is taken as alpha: the counts' rounding cannot decide a case.
TOLERANCE = 1e-12


def table_width(drawn: int, total: int) -> int:
    """A row of the table of subsets: every doubled rank sum of up to `drawn` of `total` values,
    and room for the largest score past it, so that a row read shifted by a score never reaches
    a neighbouring row's values (multiply and divide treat the table as one flat array)."""
    return drawn * (2 * total - drawn + 1) + 2 * total + 2


def multiply(table: np.ndarray, count: int, score: int) -> None:
    """Adds a group of `count` equal values of doubled mid-rank `score` to the table of subsets
    (how many subsets of k of the values seen so far have each doubled rank sum), in place.

    The group enters k of its members in C(count, k) ways, each adding k scores: the generating
    function (1 + y x^score)^count, so it is `count` values of that score added one at a time.
    Each is one shifted add of the flat array: row k takes row k - 1 shifted by the score (numpy
    reads before it writes where the two overlap)."""
    width = table.shape[1]
    flat = table.reshape(-1)
    for _ in range(count):
        flat[width + score:] += flat[:-(width + score)]


def divide(table: np.ndarray, score: int) -> None:
    """Takes one value of doubled mid-rank `score` out of the table, in place: the inverse of
    multiply with count 1, row by row from the smallest subsets up. Each row loses only the row
    below it, shifted, so rounding errors add and never grow."""
    width = table.shape[1]
    for k in range(1, table.shape[0]):
        table[k, score:] -= table[k - 1, :width - score]


def subsets_table(counts: tuple[int, ...], drawn: int) -> np.ndarray:
    """The table of subsets of up to `drawn` of the values that fall into groups of `counts`
    equal values, in ascending order."""
    total = sum(counts)
    table = np.zeros((drawn + 1, table_width(drawn, total)))
    table[0, 0] = 1.0
    before = 0
    for count in counts:
        multiply(table, count, 2 * before + count + 1)
        before += count
    return table


def own_distribution(row: np.ndarray, m: int, n: int) -> np.ndarray:
    """P(2 U = v), v = 0 .. 2 m n, for the contender's U, from the table's row of the drawn side
    (the smaller, or the contender where they are equal) over C(m + n, drawn)."""
    drawn = min(m, n)
    sums = row / float(math.comb(m + n, drawn))
    # The doubled rank sum T of the drawn side is 2 U + drawn (drawn + 1) for its own U.
    own = sums[drawn * (drawn + 1):drawn * (drawn + 1) + 2 * m * n + 1]
    return own if drawn == n else own[::-1]


@functools.lru_cache(maxsize=64)
def twice_u_distribution(counts: tuple[int, ...], m: int, n: int) -> np.ndarray:
    """P(2 U = v), v = 0 .. 2 m n, for the contender's U when the N = m + n values fall into
    groups of `counts` equal values (in ascending order) and n of the N are the contender's."""
    # The side with fewer values is drawn: fewer rows, the same distribution.
    drawn = min(m, n)
    return own_distribution(subsets_table(counts, drawn)[drawn], m, n)


def distribution(baseline: np.ndarray, contender: np.ndarray) -> np.ndarray:
    """The conditional distribution of 2 U of the contender given the ties of both sides."""
    counts = np.unique(np.concatenate((baseline, contender)), return_counts=True)[1]
    return twice_u_distribution(tuple(counts.tolist()), len(baseline), len(contender))


def p_value(twice_u: int, probabilities: np.ndarray, m: int, n: int) -> float:
    """Two-sided: P(|2 U - m n| >= |observed - m n|), the probability of a split at least as far
    from the centre as the one observed (coin's definition; with no ties, where the
    distribution is symmetric, it is R's twice the smaller tail)."""
    distance = abs(twice_u - m * n)
    if distance == 0:
        return 1.0
    values = np.arange(len(probabilities))
    return min(float(np.sum(probabilities[np.abs(values - m * n) >= distance])), 1.0)


# --- the interval of the shift, by inverting the test ----------------------------------------

class Ends(NamedTuple):
    """The hull of the shifts the test does not reject: its ends, and whether each is open (the
    test rejects the end itself and keeps every shift just inside it)."""

    low: float
    high: float
    low_open: bool
    high_open: bool


Place = tuple[str, int]
# The largest group that TieWalk divides out of a table rather than counting the table afresh.
MOVED = 2


@functools.lru_cache(maxsize=256)
def rejected_beyond(m: int, n: int, alpha: float) -> int:
    """A distance |2 U - m n| from which the test at alpha rejects whatever the ties.

    With ties the contender's doubled mid-rank sum is the expectation, given which values are
    the contender's, of its rank sum with the ties broken at random, and that rank sum has the
    distribution with no ties: so the statistic with ties lies below the one without in convex
    order (Jensen), and for every s < t, P(|X| >= t) <= E[(|X| - s)+] / (t - s) <= E[(|Y| -
    s)+] / (t - s), with X = 2 U - m n with the ties and Y without (Markov's inequality on a
    convex function). The bound needs no table of the ties; inside it the test is counted."""
    probabilities = twice_u_distribution((1,) * (m + n), m, n)
    distance = np.abs(np.arange(len(probabilities)) - m * n)
    values = np.unique(distance)
    mass = np.bincount(distance, weights=probabilities)[values]
    # E[(|Y| - s)+] at each value s of |Y|: the first moment of the tail beyond s, less s times
    # its mass.
    tail_mass = np.cumsum(mass[::-1])[::-1]
    tail_moment = np.cumsum((mass * values)[::-1])[::-1]
    excess = np.concatenate((tail_moment[1:] - values[:-1] * tail_mass[1:], [0.0]))

    def bound(t: int) -> float:
        below = values < t
        return float(np.min(excess[below] / (t - values[below]))) if below.any() else 1.0
    # The bound falls as t grows; a margin keeps its rounding from deciding a case.
    low, high = 1, m * n + 1
    while low < high:
        middle = (low + high) // 2
        if bound(middle) < alpha * (1 - 1e-9):
            high = middle
        else:
            low = middle + 1
    return low


def shift_interval(baseline: np.ndarray, contender: np.ndarray, alpha: float) -> Ends | None:
    """The shifts d that the exact conditional test of (baseline, contender - d) does not reject
    at alpha, the ties recomputed at each d: the hull of that set, or None where it is unbounded
    (no shift far enough out is rejected) or empty.

    Let D be the pairwise differences contender - baseline. Between two neighbouring values of
    D the split of the values and their ties stay the same, and so does the p-value: the line
    of shifts falls into the open gaps between them and the points D themselves, where a
    baseline value and a contender value tie. Each end is found by walking those places from
    the outside in until one is kept: a point is a closed end, a gap an open one."""
    if not len(baseline) or not len(contender):
        return None
    walk = TieWalk(baseline, contender, alpha)
    ends = walk.ends(incremental=True)
    if ends is not None and not walk.confirmed(ends):
        ends = walk.ends(incremental=False)
    if ends is None:
        return None
    (low_kind, low), (high_kind, high) = ends
    values = walk.differences
    return Ends(float(values[low]), float(values[high if high_kind == "point" else high + 1]),
                low_kind == "gap", high_kind == "gap")


class TieWalk:
    """The places of the shift, from the smallest up: the gap below every pairwise difference,
    ("gap", -1); each distinct difference k, ("point", k); the gap above it, ("gap", k). At each
    place the groups of equal values, the statistic, and whether the test keeps it.

    The test is counted only where the bound of rejected_beyond leaves it open. From a gap to
    the point and the gap past it, only the groups that meet there change their ranks, so the
    walk divides their scores out of the gap's table and multiplies their new ones in, rather
    than counting the table again (where two single values meet, as most do unless the counter
    steps, the two gaps even have the same table). Larger groups, whose division would lose
    precision, are counted afresh. The places that decide each end are counted afresh too, and
    where they disagree the whole walk is counted afresh."""

    def __init__(self, baseline: np.ndarray, contender: np.ndarray, alpha: float) -> None:
        self.m, self.n, self.alpha = len(baseline), len(contender), alpha
        self.drawn = min(self.m, self.n)
        base_values, base_counts = np.unique(baseline, return_counts=True)
        values, counts = np.unique(contender, return_counts=True)
        self.base_counts: list[int] = base_counts.tolist()
        self.counts: list[int] = counts.tolist()
        # The same float64 subtraction as the estimate's pairwise differences.
        pairwise = values[None, :] - base_values[:, None]
        self.differences = np.unique(pairwise)
        self.rank = np.searchsorted(self.differences, pairwise)
        weights = (base_counts[:, None] * counts[None, :]).astype(np.int64)
        # The pairs at each difference, and those above it.
        self.at = np.bincount(self.rank.ravel(), weights=weights.ravel(),
                              minlength=len(self.differences)).astype(np.int64)
        self.above = np.concatenate((np.cumsum(self.at[::-1])[::-1][1:], [0]))
        self.beyond = rejected_beyond(self.m, self.n, alpha)
        self.places: list[Place] = [("gap", -1)] + [
            (kind, k) for k in range(len(self.differences)) for kind in ("point", "gap")]

    def twice(self, place: Place) -> int:
        """2 U of the contender shifted into the place: 2 per pair above, 1 per pair tied."""
        kind, k = place
        if k < 0:
            return 2 * self.m * self.n
        return int(2 * self.above[k] + (self.at[k] if kind == "point" else 0))

    def certain(self, place: Place) -> bool:
        """Whether the bound alone rejects the place."""
        return abs(self.twice(place) - self.m * self.n) >= self.beyond

    def groups(self, place: Place) -> tuple[int, ...]:
        """The sizes of the groups of equal values in ascending order: a contender value lies
        above a baseline value where their difference ranks above k, and with it where it ranks
        k at a point."""
        kind, k = place
        found: list[int] = []
        base = 0
        for j, count in enumerate(self.counts):
            below = int(np.sum(self.rank[:, j] > k))
            found += self.base_counts[base:below]
            base = max(base, below)
            if kind == "point" and base < len(self.base_counts) and self.rank[base, j] == k:
                found.append(self.base_counts[base] + count)
                base += 1
            else:
                found.append(count)
        return tuple(found + self.base_counts[base:])

    def table(self, place: Place) -> np.ndarray:
        return subsets_table(self.groups(place), self.drawn)

    def kept(self, place: Place, row: np.ndarray) -> bool:
        """Whether the test at alpha keeps the place, given the last row of its table."""
        probabilities = own_distribution(row, self.m, self.n)
        return p_value(self.twice(place), probabilities, self.m, self.n) >= \
            self.alpha - TOLERANCE

    def fresh(self, place: Place) -> bool:
        """Whether the test keeps the place, counted from nothing."""
        return not self.certain(place) and self.kept(place, self.table(place)[self.drawn])

    def ends(self, incremental: bool) -> tuple[Place, Place] | None:
        """The first place kept from each side; None where the gap beyond every difference is
        kept on either side (the set is unbounded) or no place is."""
        low = self.first_kept(self.places, incremental)
        high = self.first_kept(self.places[::-1], incremental)
        if low is None or high is None or low == self.places[0] or high == self.places[-1]:
            return None
        return low, high

    def confirmed(self, ends: tuple[Place, Place]) -> bool:
        """Whether, counted afresh, the test keeps each end and rejects the place outside it."""
        first, last = (self.places.index(end) for end in ends)
        return self.fresh(self.places[first]) and self.fresh(self.places[last]) and \
            not self.fresh(self.places[first - 1]) and not self.fresh(self.places[last + 1])

    def first_kept(self, places: list[Place], incremental: bool) -> Place | None:
        """The first of the places, in their order, that the test keeps."""
        rising = places[0] == self.places[0]
        gap: np.ndarray | None = None
        for place in places:
            kind, k = place
            if self.certain(place):
                gap = None
                continue
            if kind == "gap":
                if gap is None:
                    gap = self.table(place)
                if self.kept(place, gap[self.drawn]):
                    return place
                continue
            far: np.ndarray | None = None
            if incremental and gap is not None and self.movable(k):
                row, far = self.moved(gap, k, rising)
            else:
                row = self.table(place)[self.drawn]
            if self.kept(place, row):
                return place
            gap = far
        return None

    def meeting(self, k: int, rising: bool) -> list[tuple[int, int, int]]:
        """The groups that tie at difference k, as (size of the lower, size of the upper, values
        below both) in the gap the walk comes from: in the gap below k the contender's value
        lies just above the baseline's, in the gap above it just below."""
        pairs = []
        for i, j in zip(*np.nonzero(self.rank == k)):
            # No other contender value ties that baseline value at k: those below it are the
            # ones whose difference with it is smaller.
            below = sum(self.base_counts[:i]) + sum(
                count for jj, count in enumerate(self.counts) if self.rank[i, jj] < k)
            base, contender = self.base_counts[i], self.counts[j]
            pairs.append((base, contender, below) if rising else (contender, base, below))
        return pairs

    def movable(self, k: int) -> bool:
        """Whether the groups that tie at difference k can be divided out of a table: up to two
        equal values each, whose division loses at most about a thousand roundings' worth."""
        return all(lower <= MOVED and upper <= MOVED for lower, upper, _ in self.meeting(k, True))

    def moved(self, gap: np.ndarray, k: int, rising: bool
              ) -> tuple[np.ndarray, np.ndarray]:
        """The last row of the table at difference k and the table of the gap past it, from the
        table of the gap the walk comes from: each pair that meets there divided out and
        multiplied in again, tied and then in the other order."""
        rest = gap.copy()
        pairs = self.meeting(k, rising)
        for lower, upper, below in pairs:
            for _ in range(lower):
                divide(rest, 2 * below + lower + 1)
            for _ in range(upper):
                divide(rest, 2 * (below + lower) + upper + 1)
        # The point's last row needs only the rows that the tied values can fill up to it.
        joined = sum(lower + upper for lower, upper, _ in pairs)
        point = rest[max(self.drawn - joined, 0):].copy()
        for lower, upper, below in pairs:
            multiply(point, lower + upper, 2 * below + lower + upper + 1)
        if all(lower == upper == 1 for lower, upper, _ in pairs):
            # Two single values that pass each other keep the same two ranks.
            return point[-1], gap
        for lower, upper, below in pairs:
            multiply(rest, upper, 2 * below + upper + 1)
            multiply(rest, lower, 2 * (below + upper) + lower + 1)
        return point[-1], rest
