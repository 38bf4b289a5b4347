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
"""

import functools
import math

import numpy as np

# Quantiles allow for the rounding of the cumulative sums, as R's qwilcox does.
TOLERANCE = 1e-12


@functools.lru_cache(maxsize=64)
def twice_u_distribution(counts: tuple[int, ...], m: int, n: int) -> np.ndarray:
    """P(2 U = v), v = 0 .. 2 m n, for the contender's U when the N = m + n values fall into
    groups of `counts` equal values (in ascending order) and n of the N are the contender's."""
    sizes = np.asarray(counts, dtype=np.int64)
    total = m + n
    # The side with fewer values is drawn: fewer rows, the same distribution.
    drawn = min(m, n)
    scores = 2 * np.concatenate((np.zeros(1, dtype=np.int64), np.cumsum(sizes)[:-1])) + sizes + 1
    width = drawn * 2 * total + 1
    table = np.zeros((drawn + 1, width))
    table[0, 0] = 1.0
    for count, score in zip(sizes.tolist(), scores.tolist()):
        grown = table.copy()
        for k in range(1, min(count, drawn) + 1):
            shift = k * score
            if shift >= width:
                break
            grown[k:, shift:] += float(math.comb(count, k)) * table[:drawn + 1 - k, :width - shift]
        table = grown
    sums = table[drawn] / math.comb(total, drawn)
    # The doubled rank sum T of the drawn side is 2 U + drawn (drawn + 1) for its own U.
    own = sums[drawn * (drawn + 1):drawn * (drawn + 1) + 2 * m * n + 1]
    return own if drawn == n else own[::-1]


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


def quantile(probabilities: np.ndarray, level: float) -> int:
    """The smallest v with P(2 U <= v) >= level."""
    return int(np.searchsorted(np.cumsum(probabilities), level - TOLERANCE, side="left"))


def interval_ranks(probabilities: np.ndarray, m: int, n: int,
                   alpha: float) -> tuple[int, int] | None:
    """The ranks (lower, upper) of the interval of the shift: from the lower-th smallest to the
    upper-th smallest of the m n pairwise differences contender - baseline; None when no interval
    from the conditional distribution reaches 1 - alpha.

    At a shift d between two pairwise differences the contender's U is the number of differences
    above d, so the shifts the test at alpha does not reject are those where that number lies
    between the quantiles u_lo = q(alpha / 2) and u_hi = q(1 - alpha / 2) of the conditional
    distribution of U at the observed data: lower = ceil(m n - u_hi), upper = floor(m n - u_lo)
    + 1 (coin's confint, in order statistics). With no ties the distribution is symmetric and this
    is R's k-th smallest to k-th largest. Where a quantile is the end of the support (u_lo = 0 or
    u_hi = m n) the interval is the extreme difference when that end's probability is at most
    alpha / 2 (R's rule with one start against 39), otherwise none.

    The distribution at other shifts is not quite this one: ties between the sides vanish off
    the pairwise differences and the groups within them change places. Using the observed one
    throughout is coin's choice; compare_medians takes the exact one where it is known."""
    pairs = m * n
    low_q = quantile(probabilities, alpha / 2)
    high_q = quantile(probabilities, 1 - alpha / 2)
    lower = math.ceil((2 * pairs - high_q) / 2)
    upper = (2 * pairs - low_q) // 2 + 1
    if lower < 1:
        if probabilities[-1] > alpha / 2 + TOLERANCE:
            return None
        lower = 1
    if upper > pairs:
        if probabilities[0] > alpha / 2 + TOLERANCE:
            return None
        upper = pairs
    return (lower, upper) if lower <= upper else None
