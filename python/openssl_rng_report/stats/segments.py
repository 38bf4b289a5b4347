"""The search for changes in level of histories of run values: circular binary segmentation with
a rank statistic, each change point refined once its neighbours are known, and one level for the
first change of every history at once (Holm).

A segment's statistic is the largest standardised Wilcoxon rank sum, over every split of it with
SIDE runs or more a side (a step: Lausen and Schumacher's maximally selected rank statistic) and
over every stretch of SIDE runs or more inside it with SIDE runs or more on each side (a level
that goes and comes back: the arcs of circular binary segmentation, Olshen, Venkatraman, Lucito
and Wigler 2004, Biostatistics 5:557), the stretch against the runs around it. A stretch scores a
hair under a split of the same Z: of two explanations as extreme, the one with fewer changes is
taken, so a perfect split keeps its own exact p-value. The p-value is a permutation one over the
segment's whole runs: exact where the segment has EXACT_RUNS runs or fewer and no stretch of its
ranks can reach its statistic (every order counted, by the subsets of runs before each split),
otherwise the share of PERMUTATIONS seeded permutations that reach it. In a segment of many runs
the stretches' lengths are LENGTHS evenly spaced on a log scale (the seeded intervals of Kovacs,
Li, Buhlmann and Munk 2023, Biometrika 110:249), which keeps a long history's search bounded.
"""

import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np
from scipy import stats

ALPHA = 0.05
# Runs on each side of a change: fewer is one odd run, which no rank of runs tells from a change.
SIDE = 3
PERMUTATIONS = 9999
SEED = 2014
# Every order of a segment's runs is counted up to this many runs: 2**16 subsets.
EXACT_RUNS = 16
# The stretches' lengths tried in a long segment.
LENGTHS = 48
# A stretch's statistic is scaled by this: below a split's of the same Z, far above rounding.
STRETCH_WEIGHT = 1 - 1e-9
# Sums of ranks in another order may round apart from the observed one's in the last bits.
ROUNDING = 1e-12
# Permutations scored at once: memory bounded whatever the number of runs.
CHUNK = 1000
# Passes of the refinement: each moves a change to the best place between its neighbours.
PASSES = 20


@dataclass(frozen=True)
class Split:
    """A change found: the index of the first run after it in the history, its p-value."""
    index: int
    p_value: float


@dataclass(frozen=True)
class Test:
    """A segment's test: where its largest statistic is (one split, or a stretch's two ends, as
    indices in the segment) and its p-value."""
    cuts: tuple[int, ...]
    p_value: float


def tie_sum(values: np.ndarray) -> float:
    counts = np.unique(values, return_counts=True)[1].astype(np.float64)
    return float(np.sum(counts ** 3 - counts))


def spread(sizes: np.ndarray, m: int, ties: float) -> np.ndarray:
    """The sd of the rank sum of SIZES runs of M, ties held."""
    return np.sqrt(sizes * (m - sizes) / 12 * ((m + 1) - ties / (m * (m - 1))))


def split_statistics(ranks: np.ndarray, ties: float) -> np.ndarray:
    """|Z| of the Wilcoxon rank sum of the runs before each split, SIDE or more a side, for each
    row of ranks (the segment's mid-ranks, or permutations of them); the variance holds the
    ties."""
    m = ranks.shape[-1]
    before = np.arange(SIDE, m - SIDE + 1)
    sums = np.cumsum(ranks, axis=-1)[..., before - 1]
    variance = spread(before, m, ties)
    if variance[0] <= 0:
        return np.zeros(sums.shape)
    return np.abs(sums - before * (m + 1) / 2) / variance


def stretch_lengths(m: int) -> np.ndarray:
    """The lengths of the stretches inside a segment of M runs that leave SIDE runs on each side."""
    longest = m - 2 * SIDE
    if longest < SIDE:
        return np.zeros(0, dtype=np.int64)
    if longest - SIDE + 1 <= LENGTHS:
        return np.arange(SIDE, longest + 1)
    return np.unique(np.round(np.geomspace(SIDE, longest, LENGTHS)).astype(np.int64))


def stretch_statistics(ranks: np.ndarray, ties: float) -> list[tuple[int, np.ndarray]]:
    """Per length, |Z| of the rank sum of each stretch of it (starting at SIDE, SIDE + 1, ...)
    against the rest of the segment, weighted below a split's."""
    m = ranks.shape[-1]
    sums = np.concatenate([np.zeros(ranks.shape[:-1] + (1,)), np.cumsum(ranks, axis=-1)],
                          axis=-1)
    found = []
    for length in stretch_lengths(m):
        sd = float(spread(np.asarray(length), m, ties))
        if sd <= 0:
            continue
        starts = np.arange(SIDE, m - SIDE - length + 1)
        inside = sums[..., starts + length] - sums[..., starts]
        found.append((int(length),
                      np.abs(inside - length * (m + 1) / 2) / sd * STRETCH_WEIGHT))
    return found


def largest(ranks: np.ndarray, ties: float) -> np.ndarray:
    """The segment's statistic for each row of ranks."""
    best = split_statistics(ranks, ties).max(axis=-1)
    for _, values in stretch_statistics(ranks, ties):
        best = np.maximum(best, values.max(axis=-1))
    return best


def stretch_bound(ranks: np.ndarray, ties: float) -> float:
    """The largest statistic any order of these ranks could give a stretch: its runs the
    highest ranks, or the lowest."""
    m = len(ranks)
    ordered = np.sort(ranks)
    top = np.concatenate([[0.0], np.cumsum(ordered[::-1])])
    bottom = np.concatenate([[0.0], np.cumsum(ordered)])
    bound = 0.0
    for length in stretch_lengths(m):
        sd = float(spread(np.asarray(length), m, ties))
        if sd > 0:
            centre = length * (m + 1) / 2
            bound = max(bound, max(top[length] - centre, centre - bottom[length]) / sd)
    return bound * STRETCH_WEIGHT


def exact_split_p(ranks: np.ndarray, ties: float, observed: float) -> float:
    """The share of all orders of the ranks whose largest split statistic reaches OBSERVED: the
    orders whose every prefix of SIDE to m - SIDE runs stays below it, counted over the subsets
    of runs (an order's prefixes are a chain of subsets)."""
    m = len(ranks)
    masks = np.arange(1 << m, dtype=np.int64)
    bits = (masks[:, None] >> np.arange(m)) & 1
    sizes = bits.sum(axis=1)
    sums = bits @ ranks
    sd = spread(sizes.astype(np.float64), m, ties)
    with np.errstate(divide="ignore", invalid="ignore"):
        z = np.abs(sums - sizes * (m + 1) / 2) / sd
    checked = (sizes >= SIDE) & (sizes <= m - SIDE)
    allowed = ~(checked & (z >= observed * (1 - ROUNDING)))
    # count[S]: the orders of S's runs whose every prefix is allowed (exact integers: 16! < 2**63).
    count = np.zeros(1 << m, dtype=np.int64)
    count[0] = 1
    for size in range(1, m + 1):
        layer = masks[sizes == size]
        total = np.zeros(len(layer), dtype=np.int64)
        for run in range(m):
            has = (layer >> run) & 1 == 1
            total[has] += count[layer[has] ^ (1 << run)]
        count[layer] = np.where(allowed[layer], total, 0)
    orders = math.factorial(m)
    return (orders - int(count[-1])) / orders


def permutation_p(ranks: np.ndarray, ties: float, observed: float,
                  statistic: Callable[[np.ndarray, float], np.ndarray],
                  beyond_alpha: bool = False) -> float:
    """The share of PERMUTATIONS seeded permutations of the ranks, and the ranks themselves, whose
    statistic reaches OBSERVED. With BEYOND_ALPHA, as soon as that share is sure to exceed ALPHA,
    the share so far, which is below the whole one and above ALPHA: no level of the search is above
    ALPHA, so such a segment is never split whatever its p-value, and most segments of a long
    history are such."""
    # One seed for every segment, so that a segment's p-value is the same whatever was tested
    # before it.
    random = np.random.default_rng(SEED)
    beyond = 0
    for done in range(0, PERMUTATIONS, CHUNK):
        rows = min(CHUNK, PERMUTATIONS - done)
        shuffled = random.permuted(np.tile(ranks, (rows, 1)), axis=1)
        beyond += int(np.count_nonzero(statistic(shuffled, ties) >= observed * (1 - ROUNDING)))
        if beyond_alpha and (1 + beyond) / (PERMUTATIONS + 1) > ALPHA:
            break
    return (1 + beyond) / (PERMUTATIONS + 1)


def ranked_splits(values: np.ndarray) -> tuple[np.ndarray, float, np.ndarray] | None:
    """The segment's ranks, its ties' sum and the statistic of every single split; None where
    it is too short to split."""
    if len(values) < 2 * SIDE:
        return None
    ranks = stats.rankdata(values)
    ties = tie_sum(values)
    return ranks, ties, split_statistics(ranks, ties)


def segment_test(values: np.ndarray) -> Test | None:
    """The segment's largest statistic, where it is, and its p-value; None where the segment is
    too short to split."""
    ranked = ranked_splits(values)
    if ranked is None:
        return None
    ranks, ties, splits = ranked
    m = len(values)
    observed = float(splits.max())
    cuts: tuple[int, ...] = (int(np.argmax(splits)) + SIDE,)
    for length, values_of in stretch_statistics(ranks, ties):
        at = int(np.argmax(values_of))
        if values_of[at] > observed:
            observed = float(values_of[at])
            cuts = (at + SIDE, at + SIDE + length)
    if observed <= 0:
        return Test(cuts, 1.0)
    if m <= EXACT_RUNS and stretch_bound(ranks, ties) < observed * (1 - ROUNDING):
        return Test(cuts, exact_split_p(ranks, ties, observed))
    return Test(cuts, permutation_p(ranks, ties, observed, largest, beyond_alpha=True))


def best_split(values: np.ndarray) -> Split | None:
    """The segment's best single split and its permutation p-value, over single splits alone
    (the statistic and p-value of R's coin::maxstat_test); None where it is too short."""
    ranked = ranked_splits(values)
    if ranked is None:
        return None
    ranks, ties, splits = ranked
    m = len(values)
    observed = float(splits.max())
    at = int(np.argmax(splits)) + SIDE
    if m <= EXACT_RUNS:
        return Split(at, exact_split_p(ranks, ties, observed))
    return Split(at, permutation_p(ranks, ties, observed,
                                   lambda rows, ties: split_statistics(rows, ties).max(axis=-1)))


def cost(values: np.ndarray) -> float:
    """The runs' absolute deviations from their median: a segment's misfit, which one odd run
    moves by its own distance only."""
    return float(np.sum(np.abs(values - np.median(values))))


def refine(values: np.ndarray, splits: list[Split]) -> list[Split]:
    """Each change moved to where the two segments between its neighbours fit best, until none
    moves: a change found in a segment that held another is placed once that one is known."""
    found = sorted(splits, key=lambda split: split.index)
    for _ in range(PASSES):
        moved = False
        for place, split in enumerate(found):
            low = found[place - 1].index if place else 0
            high = found[place + 1].index if place + 1 < len(found) else len(values)
            candidates = range(low + SIDE, high - SIDE + 1)
            if split.index not in candidates:
                continue
            misfit = [cost(values[low:k]) + cost(values[k:high]) for k in candidates]
            best = candidates[int(np.argmin(misfit))]
            # A tie keeps the change where the search put it.
            if misfit[split.index - low - SIDE] > min(misfit) * (1 + ROUNDING) + ROUNDING:
                found[place] = Split(best, split.p_value)
                moved = True
        if not moved:
            break
    return found


def difference(before: np.ndarray, after: np.ndarray) -> float:
    """The two-sided Mann-Whitney p-value of two runs of values; 1 where every value is one."""
    if np.all(before == before[0]) and np.all(after == before[0]):
        return 1.0
    return float(stats.mannwhitneyu(before, after, alternative="two-sided").pvalue)


def prune(values: np.ndarray, found: list[Split], level: float) -> list[Split]:
    """The changes less those that their neighbours, once placed, no longer bear out: while the
    weakest change's runs before it and after it, up to its neighbours, differ with a
    Mann-Whitney p-value above LEVEL, it is dropped and the others refined again (the pruning of
    circular binary segmentation). A change claimed before a neighbour was placed may have split
    off a few runs of that neighbour's level and a few odd runs. It only takes changes away."""
    while found:
        bounds = [0, *(split.index for split in found), len(values)]
        weakness = [difference(values[low:cut], values[cut:high])
                    for low, cut, high in zip(bounds, bounds[1:], bounds[2:])]
        weakest = int(np.argmax(weakness))
        if weakness[weakest] <= level:
            break
        found = refine(values, found[:weakest] + found[weakest + 1:])
    return found


def segment_history(values: np.ndarray, first: Test, level: float) -> list[Split]:
    """The changes of one history whose whole test FIRST was claimed: each further step tests every
    segment not yet split and claims the smallest p-value where it is at most LEVEL over the
    number of segments tested (Bonferroni). Every change is refined as soon as another is
    claimed, so that the segments tested next lie between changes where they are."""
    found = refine(values, [Split(cut, first.p_value) for cut in first.cuts])
    tested: dict[tuple[int, int], Test | None] = {}
    while True:
        bounds = [0, *(split.index for split in found), len(values)]
        segments = list(zip(bounds, bounds[1:]))
        for start, end in segments:
            if (start, end) not in tested:
                tested[start, end] = segment_test(values[start:end])
        candidates = [(test, segment) for segment in segments
                      if (test := tested[segment]) is not None]
        if not candidates:
            return prune(values, found, level)
        best, segment = min(candidates, key=lambda pair: pair[0].p_value)
        if best.p_value * len(candidates) > level:
            return prune(values, found, level)
        found = refine(values, found + [Split(segment[0] + cut, best.p_value)
                                        for cut in best.cuts])


def find_all_splits(histories: Sequence[Sequence[float] | np.ndarray]) -> list[list[Split]]:
    """The changes of each history, in run order. The histories' whole tests are one family:
    Holm's step-down claims the first change of a history only where its p-value, the k-th
    smallest of N, is at most ALPHA / (N - k + 1) and every smaller one was claimed, so that with
    no change anywhere at most ALPHA of such sets of histories claim any."""
    data = [np.asarray(values, dtype=np.float64) for values in histories]
    firsts = [segment_test(values) for values in data]
    order = sorted((test.p_value, place) for place, test in enumerate(firsts) if test is not None)
    found: list[list[Split]] = [[] for _ in data]
    for rank, (p_value, place) in enumerate(order):
        if p_value > ALPHA / (len(order) - rank):
            break
        first = firsts[place]
        assert first is not None
        found[place] = segment_history(data[place], first, ALPHA)
    return found


def find_splits(values: Sequence[float] | np.ndarray) -> list[Split]:
    """The changes of one history of run values, in run order."""
    return find_all_splits([values])[0]
