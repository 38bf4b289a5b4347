import csv
import io
import json
import math

import numpy as np
import pytest
from scipy import stats

from openssl_rng_report.stats import estimates, ranksum
from support import time_file

# A spread of MEDIANs like a real machine's: 20 distinct values, not in order.
BASELINE = [17300, 17150, 18900, 17450, 22600, 17250, 17600, 19400, 17200, 17800,
            20500, 17350, 17500, 17700, 21000, 17400, 18000, 17550, 19900, 17650]


@pytest.mark.parametrize("starts, rank", [(0, 0), (1, 0), (5, 0), (6, 1), (10, 2), (20, 6),
                                          (100, 40), (2_000_000, 998_614)])
def test_median_interval_rank(starts, rank):
    assert estimates.median_interval_rank(starts) == rank
    if rank:
        assert stats.binom.cdf(rank - 1, starts, 0.5) <= 0.025 < stats.binom.cdf(rank, starts, 0.5)


def test_summary_of_20_starts(report, scratch, capsys):
    medians = [100 * n for n in (7, 3, 12, 20, 1, 15, 9, 18, 5, 11, 2, 14, 8, 19, 4, 16, 10,
                                 6, 17, 13)]
    path = time_file(scratch, "times.txt", medians, executed=0.5)
    assert report.main(["summary", "--format", "json", "--tsc-mhz", "2000", path]) == 0
    [summary] = json.loads(capsys.readouterr().out)
    drift = summary.pop("drift")
    assert summary == {
        "label": "RAND_bytes:", "files": [path], "starts": 20,
        "median": 1050.0, "median_ci": [600, 1500], "min": 100, "max": 2000,
        "average": 1050.0 + 11_000_000 // 1024, "first_call": 11_000_000.0, "executed": 0.5,
        "excluded": 0,
        "ns_per_call": 525.0, "ns_per_call_ci": [300.0, 750.0], "mb_per_s": 16384 / 525 * 1e3,
    }
    expected = stats.kendalltau(range(20), medians)
    assert drift == {"tau": pytest.approx(expected.statistic), "trend": False,
                     "p_value": pytest.approx(expected.pvalue)}


def test_summary_below_6_starts_has_no_interval(report, scratch, capsys):
    path = time_file(scratch, "times.txt", [17000, 17100, 17200, 17300, 17400])
    assert report.main(["summary", path]) == 0
    out = capsys.readouterr().out
    assert "RAND_bytes: 5 starts give no 95% interval for the median; 6 starts or more give " \
        "one." in out
    assert report.main(["summary", "--format", "json", path]) == 0
    assert json.loads(capsys.readouterr().out)[0]["median_ci"] is None


# --- the pairwise differences, exactly ---------------------------------------------------------

RANDOM = np.random.default_rng(7)
SAMPLES = {
    "one against one": ([17250], [17290]),
    "small, distinct": ([17300, 17150, 18900, 17450], [17000, 17600, 19400]),
    "tied": (RANDOM.integers(17000, 17010, 40), RANDOM.integers(17005, 17015, 33)),
    "all equal against two values": ([17250] * 30, [17250] * 15 + [17290] * 15),
    "skewed": (np.round(RANDOM.lognormal(9.8, 0.02, 45) * (1 + 0.6 * (RANDOM.random(45) < 0.3))),
               np.round(RANDOM.lognormal(9.8, 0.5, 38))),
    "far apart in size": ([1, 2, 3], [2**62, 2**62 + 1, 2**40]),
}


@pytest.mark.parametrize("baseline, contender", SAMPLES.values(), ids=SAMPLES.keys())
def test_every_pairwise_difference_is_found_exactly(baseline, contender):
    a = np.log(np.asarray(contender, dtype=np.float64))
    b = np.log(np.asarray(baseline, dtype=np.float64))
    everything = np.sort(np.subtract.outer(a, b).ravel())
    differences = estimates.PairwiseDifferences(a, b)
    # A small window makes even these few pairs go through the search over values.
    differences.CUTOFF = 2
    differences.SAMPLE = 16
    assert [differences.kth(k) for k in range(1, len(everything) + 1)] == list(everything)


@pytest.mark.parametrize("baseline, contender", SAMPLES.values(), ids=SAMPLES.keys())
def test_the_ratio_and_its_interval_are_the_pairwise_definition(baseline, contender):
    result = estimates.compare_medians(baseline, contender)
    pairs = np.sort(np.subtract.outer(np.log(np.asarray(contender, dtype=np.float64)),
                                      np.log(np.asarray(baseline, dtype=np.float64))).ravel())
    assert result["ratio"] == math.exp(np.median(pairs))
    m, n = len(baseline), len(contender)
    if result["exact"]:
        rank = estimates.exact_interval_rank(m, n)
    else:
        rank = estimates.normal_interval_rank(
            m, n, estimates.tie_sum(baseline) + estimates.tie_sum(contender))
    assert result["ratio_ci"] == ((math.exp(pairs[rank - 1]), math.exp(pairs[-rank]))
                                  if rank else None)


# --- the exact distribution --------------------------------------------------------------------

@pytest.mark.parametrize("m, n", [(1, 1), (3, 5), (7, 7), (12, 20), (49, 49)])
def test_the_exact_distribution_is_the_count_of_orderings(m, n):
    counts = estimates.mann_whitney_counts(m, n)
    assert len(counts) == m * n + 1
    assert sum(counts) == math.comb(m + n, m)
    assert counts == counts[::-1] and min(counts) >= 1
    assert counts == estimates.mann_whitney_counts(n, m)
    if m * n <= 35:
        # Every way of placing the m baseline starts among the m + n.
        from itertools import combinations
        brute = [0] * (m * n + 1)
        for places in combinations(range(m + n), m):
            brute[sum(place - index for index, place in enumerate(places))] += 1
        assert counts == tuple(brute)


# Tiny tied samples, every split of their values enumerated.
TINY = {
    "constant, 1 against 4": ([10800], [11000] * 4),
    "constant, 3 against 3": ([10800] * 3, [11000] * 3),
    "two levels, 4 against 5": ([1, 1, 2, 2], [1, 2, 2, 2, 2]),
    "three levels, 5 against 4": ([1, 2, 2, 3, 3], [2, 3, 3, 3]),
    "quantised, 6 against 6": ([3, 1, 4, 1, 5, 9], [2, 6, 5, 3, 5, 8]),
    "one value, 3 against 2": ([7, 7, 7], [7, 7]),
}


def twice_u(baseline, contender):
    return sum(2 * (c > b) + (c == b) for b in baseline for c in contender)


@pytest.mark.parametrize("baseline, contender", TINY.values(), ids=TINY.keys())
def test_the_conditional_distribution_is_the_count_of_splits(baseline, contender):
    from itertools import combinations
    values = baseline + contender
    m, n = len(baseline), len(contender)
    brute = np.zeros(2 * m * n + 1)
    for chosen in combinations(range(m + n), n):
        rest = [values[i] for i in range(m + n) if i not in chosen]
        brute[twice_u(rest, [values[i] for i in chosen])] += 1
    brute /= math.comb(m + n, n)
    probabilities = ranksum.distribution(np.log(baseline), np.log(contender))
    assert probabilities == pytest.approx(brute, abs=1e-15)
    observed = twice_u(baseline, contender)
    expected = sum(brute[v] for v in range(len(brute)) if abs(v - m * n) >= abs(observed - m * n))
    result = estimates.compare_medians(baseline, contender)
    assert result["exact"] is True
    assert result["p_value"] == pytest.approx(1.0 if observed == m * n else expected, rel=1e-12)


# --- the interval of the shift: every shift the test keeps ------------------------------------

# Integer values, so that every shifted value and every tie is exact.
SHIFTS = {
    "all equal, 5 against 5": ([7] * 5, [7] * 5),
    "two equal, 4 against 5": ([1, 3, 3, 8], [2, 4, 6, 9, 11]),
    "one step apart, 6 against 6": ([10, 10, 10, 11, 11, 11], [11, 11, 11, 11, 12, 12]),
    "unequal sizes, 3 against 7": ([5, 5, 6], [5, 6, 6, 7, 7, 7, 8]),
    "unequal sizes, 8 against 3": ([1, 2, 2, 3, 3, 3, 4, 6], [3, 4, 4]),
    "quantised by 27, 7 against 7": ([8451, 8478, 8478, 8505, 8532, 8532, 8559],
                                     [8478, 8505, 8505, 8532, 8559, 8559, 8586]),
    "tied across the sides only, 5 against 6": ([1, 3, 5, 7, 9], [2, 3, 6, 7, 10, 11]),
    "constant, 3 against 3": ([8613, 8613, 8559], [8613, 8613, 8559]),
    "one step apart, 3 against 3": ([8559, 8586, 8586], [8586, 8586, 8613]),
}


def enumerated_interval(baseline, contender, alpha):
    """The hull of the shifts d at which the test of (baseline, contender - d), every split of
    the shifted values enumerated with their mid-ranks, keeps p >= alpha: (low, high, low open,
    high open), or None where it is unbounded."""
    from itertools import combinations
    m, n = len(baseline), len(contender)
    splits = np.array(list(combinations(range(m + n), n)))
    differences = sorted({c - b for b in baseline for c in contender})
    # Each place: below every difference, each difference, each gap, above them all.
    places = [("gap", differences[0] - 1)]
    for k, value in enumerate(differences):
        places.append(("point", value))
        after = differences[k + 1] if k + 1 < len(differences) else value + 2
        places.append(("gap", (value + after) / 2))

    def kept(shift):
        ranks = stats.rankdata(list(baseline) + [c - shift for c in contender])
        twice = 2 * ranks[splits].sum(axis=1) - n * (n + 1)
        observed = 2 * ranks[m:].sum() - n * (n + 1)
        far = np.abs(twice - m * n) >= abs(observed - m * n) - 1e-9
        return (far.mean() if observed != m * n else 1.0) >= alpha - 1e-12
    found = [kept(shift) for _, shift in places]
    if found[0] or found[-1] or not any(found):
        return None
    first, last = found.index(True), len(found) - 1 - found[::-1].index(True)

    def end(index, step):
        kind, shift = places[index]
        return (shift, False) if kind == "point" else (places[index + step][1], True)
    (low, low_open), (high, high_open) = end(first, -1), end(last, 1)
    return low, high, low_open, high_open


@pytest.mark.parametrize("alpha", [0.05, 0.2])
@pytest.mark.parametrize("baseline, contender", SHIFTS.values(), ids=SHIFTS.keys())
def test_the_interval_is_every_shift_the_test_keeps(baseline, contender, alpha):
    found = ranksum.shift_interval(np.array(baseline, dtype=float),
                                   np.array(contender, dtype=float), alpha)
    expected = enumerated_interval(baseline, contender, alpha)
    assert (None if found is None else tuple(found)) == expected


def quantised(random, size, steps, offset=8451, step=27):
    return offset + step * random.integers(0, steps, size)


def enumerated_comparison(baseline, contender):
    """compare's 95% interval as the exact test's enumeration gives it, on the logarithms compare
    works on: at each place of the shift d (below every pairwise difference c - b, at each, in
    each gap between two, above them all) a contender value lies above, on or below a baseline
    value as c - b lies above, at or below d, every split of the N values is dealt with its
    doubled mid-ranks, and the place is kept where at least 5% of the splits lie as far from the
    centre as the observed one, counted in integers. (ratio_ci, ratio_ci_open) as compare gives
    them, or (None, None) where the kept places are unbounded or none."""
    from itertools import combinations
    before, after = estimates.log_medians(baseline), estimates.log_medians(contender)
    m, n = len(before), len(after)
    splits = np.array(list(combinations(range(m + n), n)))
    pairwise = after[None, :] - before[:, None]
    values = np.unique(pairwise)
    # Each place as the sign of c - b against it: (kind, index of its difference, signs).
    places = [("gap", -1, np.ones_like(pairwise))]
    for k, value in enumerate(values):
        places.append(("point", k, np.sign(pairwise - value)))
        places.append(("gap", k, np.where(pairwise > value, 1.0, -1.0)))

    def kept(signs):
        base_less = (before[None, :] < before[:, None]).sum(axis=1) + (signs < 0).sum(axis=1)
        base_equal = (before[None, :] == before[:, None]).sum(axis=1) + (signs == 0).sum(axis=1)
        own_less = (after[None, :] < after[:, None]).sum(axis=1) + (signs > 0).sum(axis=0)
        own_equal = (after[None, :] == after[:, None]).sum(axis=1) + (signs == 0).sum(axis=0)
        ranks = 2 * np.concatenate((base_less, own_less)) + np.concatenate(
            (base_equal, own_equal)) + 1
        observed = abs(int(ranks[m:].sum()) - n * (n + 1) - m * n)
        if observed == 0:
            return True
        far = int(np.sum(np.abs(ranks[splits].sum(axis=1) - n * (n + 1) - m * n) >= observed))
        return 20 * far >= len(splits)
    found = [kept(signs) for _, _, signs in places]
    if found[0] or found[-1] or not any(found):
        return None, None
    first, last = found.index(True), len(found) - 1 - found[::-1].index(True)
    (low_kind, low), (high_kind, high) = places[first][:2], places[last][:2]
    return ((math.exp(values[low]), math.exp(values[high if high_kind == "point" else high + 1])),
            {"low": low_kind == "gap", "high": high_kind == "gap"})


# Fixed cases first, then seeded random ones below the normal approximation's sizes, with every
# MEDIAN distinct and with ties, since compare takes a different road to each.
ENUMERATED = {
    "6 against 4, no ties, the test rejects both ends": (
        [11610, 11394, 11367, 11556, 11475, 11583], [11664, 11718, 11772, 11826]),
    "1 against 39, no ties, p exactly 0.05 beyond": ([10800], [11340 + 27 * k for k in range(39)]),
    "1 against 39, two equal, p exactly 0.05 beyond": (
        [10800], [11340 + 27 * k for k in range(39) if k != 20] + [11340 + 27 * 19]),
    "1 against 40, no ties": ([10800], [11340 + 27 * k for k in range(40)]),
    "1 against 40, two equal": ([10800], [11340 + 27 * k for k in range(40) if k != 20]
                                + [11340 + 27 * 19]),
}
ENUMERATED_RANDOM = np.random.default_rng(36)
for case in range(120):
    # Mostly sizes that can give an interval; every tenth 1 or 2 starts against many.
    m, n = (int(size) for size in ENUMERATED_RANDOM.integers(3, 9, 2))
    if case % 10 == 9:
        m, n = int(ENUMERATED_RANDOM.integers(1, 3)), int(ENUMERATED_RANDOM.integers(8, 46))
    kind = ("distinct", "every tick", "stepping by 27")[case % 3]
    if kind == "distinct":
        pool = ENUMERATED_RANDOM.permutation(np.arange(11000, 11600))[:m + n]
        sides = (pool[:m], pool[m:] + int(ENUMERATED_RANDOM.integers(0, 200)))
    elif kind == "every tick":
        sides = (ENUMERATED_RANDOM.integers(11000, 11012, m),
                 ENUMERATED_RANDOM.integers(11000, 11012, n) + int(ENUMERATED_RANDOM.integers(0, 8)))
    else:
        sides = (quantised(ENUMERATED_RANDOM, m, 5),
                 quantised(ENUMERATED_RANDOM, n, 5, 8451 + 27 * int(ENUMERATED_RANDOM.integers(0, 4))))
    ENUMERATED[f"random {case}, {kind}, {m} against {n}"] = tuple(
        [int(v) for v in side] for side in sides)


@pytest.mark.parametrize("baseline, contender", ENUMERATED.values(), ids=ENUMERATED.keys())
def test_compare_s_interval_is_every_shift_the_enumerated_test_keeps(baseline, contender):
    """Whatever road compare takes below 50 starts a side, ties or not, its interval and which of
    its ends are open are the enumeration's."""
    result = estimates.compare_medians(baseline, contender)
    assert result["exact"] is True
    found = (None if result["ratio_ci"] is None else tuple(result["ratio_ci"]),
             result["ratio_ci_open"])
    assert found == enumerated_comparison(baseline, contender)


WALKS = {
    "quantised by 27, 30 against 25": (quantised(RANDOM, 30, 7), quantised(RANDOM, 25, 7)),
    "a few ties, 25 against 25": (RANDOM.integers(10000, 10300, 25),
                                  RANDOM.integers(10000, 10300, 25)),
    "pairs of equal values, 24 against 22": (np.repeat(RANDOM.integers(10000, 10100, 12), 2),
                                             np.repeat(RANDOM.integers(10000, 10100, 11), 2)),
    "tied across the sides only, 20 against 30": (np.arange(10000, 10020),
                                                  np.arange(10010, 10040)),
    "shifted by 0.3%, 20 against 20": (quantised(RANDOM, 20, 12), quantised(RANDOM, 20, 12, 8478)),
}


@pytest.mark.parametrize("baseline, contender", WALKS.values(), ids=WALKS.keys())
def test_the_walk_that_moves_its_table_finds_what_counting_afresh_finds(baseline, contender):
    """Dividing the values that meet out of the table and multiplying them in again gives the
    ends that counting every place afresh gives, on the logarithms the report compares."""
    before, after = estimates.log_medians(baseline), estimates.log_medians(contender)
    walk = ranksum.TieWalk(before, after, 0.05)
    ends = walk.ends(incremental=True)
    assert ends is not None and walk.confirmed(ends)
    assert ends == walk.ends(incremental=False)


def test_the_bound_rejects_only_what_every_tie_rejects():
    """Beyond rejected_beyond, the test rejects with no ties, and with one group holding every
    value but one, the most a split can tie."""
    for m, n in [(3, 3), (7, 5), (20, 20), (1, 39)]:
        beyond = ranksum.rejected_beyond(m, n, 0.05)
        for counts in [(1,) * (m + n), (m + n - 1, 1), (1, m + n - 1), (2,) * ((m + n) // 2)]:
            if sum(counts) != m + n:
                continue
            probabilities = ranksum.twice_u_distribution(counts, m, n)
            for twice in np.flatnonzero(probabilities):
                if abs(twice - m * n) >= beyond:
                    assert ranksum.p_value(int(twice), probabilities, m, n) < 0.05


# The 3-start cases of a counter that steps by 27 ticks: the smallest two-sided p is 0.1, so no
# shift is rejected and no interval exists.
@pytest.mark.parametrize("baseline, contender", [([8613, 8613, 8559], [8613, 8613, 8559]),
                                                 ([8559, 8586, 8586], [8586, 8586, 8613])])
def test_three_tied_starts_give_no_interval_and_no_verdict(report, scratch, capsys, baseline,
                                                           contender):
    paths = (time_file(scratch, "baseline.txt", baseline),
             time_file(scratch, "contender.txt", contender))
    result = compare(report, capsys, *paths)
    assert (result["ratio_ci"], result["ratio_ci_open"], result["verdict"]) == (
        None, None, "inconclusive")
    assert report.main(["compare", *paths]) == 0
    out = capsys.readouterr().out
    assert "RAND_bytes:: no 95% interval of the ratio: with so few starts, or so many of them " \
        "tied, the test rejects no shift, however large" in out


def test_five_paired_rounds_give_no_interval_and_say_why(report, scratch, capsys):
    """Paired, the interval is the median's, which 5 rounds cannot give: the note says so in
    rounds, not in ties."""
    paths = (time_file(scratch, "baseline.txt", [8613, 8559, 8586, 8613, 8640]),
             time_file(scratch, "contender.txt", [8640, 8586, 8613, 8640, 8667]))
    assert report.main(["compare", "--paired", *paths]) == 0
    out = capsys.readouterr().out
    assert "RAND_bytes:: 5 rounds give no 95% interval of the ratio, and so no verdict; 6 " \
        "rounds or more give one." in out
    assert "ties" not in out


# 20 against 20 MEDIANs on a counter that steps by 27 ticks: the test rejects no difference
# (p 0.041), yet every shift up to it, however close, it keeps.
OPEN_END = ([8478, 8478, 8532, 8586, 8613, 8613, 8613, 8613, 8640, 8640, 8640, 8667, 8694, 8694,
             8721, 8721, 8721, 8721, 8748, 8748],
            [8451, 8451, 8478, 8478, 8505, 8505, 8505, 8505, 8532, 8532, 8559, 8586, 8613, 8613,
             8667, 8694, 8694, 8721, 8748, 8748])


def test_an_end_the_test_rejects_is_shown_open(report, scratch, capsys):
    paths = (time_file(scratch, "baseline.txt", OPEN_END[0]),
             time_file(scratch, "contender.txt", OPEN_END[1]))
    result = compare(report, capsys, *paths, "--threshold", "0.5")
    assert (result["verdict"], result["ratio_ci_open"]) == ("faster", {"low": False, "high": True})
    assert result["ratio_ci"][1] == 1.0 and result["p_value"] == pytest.approx(0.0412, abs=1e-4)
    assert report.main(["compare", "--threshold", "0.5", *paths]) == 0
    [line] = [line for line in capsys.readouterr().out.splitlines()
              if line.startswith("95% interval of the ratio")]
    assert line.split()[-3:] == ["0.984", "to", "<1.000"]
    assert report.main(["compare", "--format", "csv", "--threshold", "0.5", *paths]) == 0
    [row] = list(csv.DictReader(io.StringIO(capsys.readouterr().out)))
    assert (row["ratio_ci_open_low"], row["ratio_ci_open_high"]) == ("false", "true")


@pytest.mark.parametrize("name, shown, ends", [
    ("6 against 4, no ties, the test rejects both ends", ">1.009 to <1.036",
     {"low": True, "high": True}),
    ("1 against 39, no ties, p exactly 0.05 beyond", "-", None),
    ("1 against 39, two equal, p exactly 0.05 beyond", "-", None),
    ("1 against 40, no ties", "1.050 to 1.147", {"low": False, "high": False}),
])
def test_the_command_shows_the_exact_ends(report, scratch, capsys, name, shown, ends):
    """With no ties among the starts as with them: an end the test rejects is shown open, and p
    of exactly 0.05 beyond every difference leaves no interval, a tie or not."""
    paths = (time_file(scratch, "baseline.txt", ENUMERATED[name][0]),
             time_file(scratch, "contender.txt", ENUMERATED[name][1]))
    result = compare(report, capsys, *paths)
    assert result["ratio_ci_open"] == ends
    assert report.main(["compare", *paths]) == 0
    [line] = [line for line in capsys.readouterr().out.splitlines()
              if line.startswith("95% interval of the ratio")]
    assert line.split("ratio", 1)[1].split() == shown.split()


def test_a_p_value_below_the_smallest_double_is_a_bound(report, scratch, capsys):
    baseline = time_file(scratch, "baseline.txt", [10800] * 3000)
    contender = time_file(scratch, "contender.txt", [11000] * 3000)
    result = compare(report, capsys, baseline, contender)
    assert (result["p_value"], result["p_value_bound"], result["verdict"]) == (1e-300, True,
                                                                               "slower")
    assert report.main(["compare", baseline, contender]) == 0
    [line] = [line for line in capsys.readouterr().out.splitlines() if line.startswith("p (")]
    assert line.split()[-3:] == ["<", "1e-300", "(normal)"]
    # Above the bound, a tiny p-value is a number, from the log of the normal tail.
    result = estimates.compare_medians([10800] * 60 + [11000] * 10, [11000] * 60 + [10800] * 10)
    assert result["p_value_bound"] is False and 1e-300 < result["p_value"] < 1e-10


def test_near_2_to_the_62_the_test_and_the_ratio_see_the_same_values():
    """20 against 20 MEDIANs 2^62 + 1000 k, the contender's 30,000 higher: their float64
    logarithms fall on a few values only (on an Intel Xeon with numpy's vector log, two: 23 on
    the lower, the baseline's 20 and 3 of the contender's, and 17 on the upper; where the log
    rounds its last bit otherwise, as on aarch64, 20 and 20). The test ranks those values, as
    the ratio's pairwise differences see them, not the 40 distinct integers."""
    baseline = [2**62 + 1000 * k for k in range(20)]
    contender = [value + 30_000 for value in baseline]
    logs = estimates.log_medians(baseline + contender)
    values, counts = np.unique(logs, return_counts=True)
    assert len(values) <= 4
    twice_u = sum(2 * int(after > before) + int(after == before)
                  for before in logs[:20] for after in logs[20:])
    result = estimates.compare_medians(baseline, contender, threshold=0)
    probabilities = ranksum.twice_u_distribution(tuple(counts.tolist()), 20, 20)
    assert result["exact"] is True
    assert result["p_value"] == ranksum.p_value(twice_u, probabilities, 20, 20)
    # The ratio and its interval are ratios of those values, not of the integers.
    ratios = {math.exp(after - before) for before in values for after in values}
    assert all(any(math.isclose(bound, ratio, rel_tol=1e-15, abs_tol=0) for ratio in ratios)
               for bound in (result["ratio"], *result["ratio_ci"]))
    if counts.tolist() == [23, 17]:
        assert result["ratio_ci"] == (math.exp(values[1] - values[0]),) * 2 == \
            (result["ratio"],) * 2


# Lower critical values of the two-sided Mann-Whitney U test at 5% from the exact tables: the
# interval's rank is one more. With one start against 39 the shifts beyond every difference have
# p exactly 0.05, which the test keeps, so there is none; against 40 there is one.
@pytest.mark.parametrize("m, n, rank", [(10, 10, 24), (12, 12, 38), (15, 15, 65), (20, 20, 128),
                                        (14, 14, 56), (1, 40, 1), (1, 39, 0), (1, 38, 0), (2, 8, 1),
                                        (2, 7, 0), (3, 3, 0), (4, 4, 1), (2, 48, 10)])
def test_the_exact_interval_rank(m, n, rank):
    assert estimates.exact_interval_rank(m, n) == rank


def test_the_smallest_starts_for_an_interval():
    assert estimates.starts_for_shift_interval() == 4
    assert estimates.starts_for_median_interval() == 6


# --- verdicts ----------------------------------------------------------------------------------

def compare(report, capsys, baseline, contender, *options):
    assert report.main(["compare", "--format", "json", *options, baseline, contender]) == 0
    [result] = json.loads(capsys.readouterr().out)
    return result


# (name, baseline, contender, threshold, verdict)
VERDICTS = [
    ("20% faster", BASELINE, [round(m * 0.8) for m in BASELINE], "1", "faster"),
    ("25% slower", BASELINE, [round(m * 1.25) for m in BASELINE], "1", "slower"),
    ("25% slower, within a threshold of 30%", BASELINE, [round(m * 1.25) for m in BASELINE], "30",
     "equivalent"),
    ("5% slower, every start equal", [17000] * 20, [17850] * 20, "1", "slower"),
    ("the same starts", BASELINE, BASELINE, "1", "inconclusive"),
    ("the same starts, at a threshold of 20%", BASELINE, BASELINE, "20", "equivalent"),
    ("every start equal", [17000] * 20, [17000] * 20, "0", "equivalent"),
    ("one start each", [17000], [17000], "1", "inconclusive"),
    # Tied across the sides only: at any shift off the pairwise differences no tie is left, and
    # 3 against 3 with no ties never rejects, so there is no interval, however close the starts.
    ("the same 3 starts, within 1%", [17000, 17050, 17100], [17100, 17000, 17050], "1",
     "inconclusive"),
    ("the same 49 against 1, within 1%", [17000], [17000] * 49, "1", "equivalent"),
    ("2% slower, too few starts", BASELINE[:8], [round(m * 1.02) for m in BASELINE[8:16]], "1",
     "inconclusive"),
    ("a shift of 0.2%, within the threshold", [17250] * 200, [17250] * 100 + [17290] * 100, "1",
     "equivalent"),
    ("a shift of 0.2%, at a threshold of 0", [17250] * 200, [17250] * 100 + [17290] * 100, "0",
     "slower"),
    ("a shift of 0.2% the other way, at a threshold of 0", [17250] * 100 + [17290] * 100,
     [17250] * 200, "0", "faster"),
]


@pytest.mark.parametrize("baseline, contender, threshold, verdict",
                         [case[1:] for case in VERDICTS], ids=[case[0] for case in VERDICTS])
def test_verdicts(report, scratch, capsys, baseline, contender, threshold, verdict):
    result = compare(report, capsys, time_file(scratch, "baseline.txt", baseline),
                     time_file(scratch, "contender.txt", contender), "--threshold", threshold)
    assert result["verdict"] == verdict
    assert result["threshold"] == float(threshold)
    low, high = estimates.bounds(float(threshold))
    if verdict in ("faster", "slower"):
        assert result["p_value"] < 0.05 and not low <= result["ratio"] <= high
    if verdict == "equivalent":
        assert low <= result["ratio_ci"][0] <= result["ratio_ci"][1] <= high
    assert result["starts_needed"] is None or verdict == "inconclusive"


def test_a_block_of_equal_ratios_does_not_hide_a_difference(report, scratch, capsys):
    """All 200 at 17,250 against half at 17,250 and half at 17,290: every other pairwise ratio
    is exactly 1, and so is the interval's lower end, yet the test shows the difference."""
    baseline = time_file(scratch, "baseline.txt", [17250] * 200)
    contender = time_file(scratch, "contender.txt", [17250] * 100 + [17290] * 100)
    result = compare(report, capsys, baseline, contender, "--threshold", "0")
    assert result["ratio_ci"][0] == 1.0
    assert result["ratio"] == math.sqrt(17290 / 17250)
    assert result["p_value"] < 1e-20 and result["exact"] is False
    for gate, status in (("0", 1), ("0.1", 1), ("0.2", 0)):
        assert report.main(["compare", "--threshold", "0", "--fail-if-slower", gate, baseline,
                            contender]) == status
        capsys.readouterr()


def test_the_text_says_the_verdict_and_what_would_settle_it(report, scratch, capsys):
    baseline = time_file(scratch, "baseline.txt", BASELINE[:8])
    contender = time_file(scratch, "contender.txt", [round(m * 1.02) for m in BASELINE[8:16]])
    assert report.main(["compare", baseline, contender]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert any(line.split()[:3] == ["verdict", "at", "1%"] and line.endswith("inconclusive")
               for line in lines)
    assert any(line.startswith("p (Mann-Whitney U)") and line.endswith("(exact)")
               for line in lines)
    assert any(line.startswith("starts per side to settle it") for line in lines)


def test_a_median_of_0_has_no_ratio(report, scratch, capsys):
    baseline = time_file(scratch, "baseline.txt", BASELINE)
    contender = time_file(scratch, "contender.txt", [0] + BASELINE[1:])
    result = compare(report, capsys, baseline, contender)
    assert (result["ratio"], result["ratio_ci"], result["verdict"]) == (None, None, "inconclusive")
    assert 0 < result["p_value"] <= 1


# (shift, standard error, chance a rerun settles at a threshold of 1%): all within, all beyond,
# on a bound (half slower), none with the interval as wide as the room (only the 5% of tests
# that reject).
SETTLES = [(0.0, 0.0001, 1.0), (0.05, 0.001, 1.0), (math.log(1.01), 0.0001, 0.5),
           (0.0, math.log(1.01) / 1.959964, 0.05)]


@pytest.mark.parametrize("shift, spread, chance", SETTLES)
def test_how_likely_a_rerun_settles(shift, spread, chance):
    assert estimates.settles(shift, spread, 1.0) == pytest.approx(chance, abs=0.03)


def test_the_starts_to_settle_are_the_smallest_that_settle_80_percent():
    # A shift known to be 0 with a standard error of 1% at one start a side: the interval must
    # fit within +-1%, the smallest N with P(|E| + 1.96 s <= 1%) >= 0.8, s = 1% / sqrt(N).
    def chance(size):
        return estimates.settles(0.0, 0.01 / math.sqrt(size), 1.0)
    needed = estimates.settle_size(chance, 4)
    assert chance(needed) >= 0.8 > chance(needed - 1)
    assert needed == pytest.approx((1.959964 + 1.281552) ** 2, abs=1)
    # A difference on the bound itself never settles: past the limit, no number.
    assert estimates.settle_size(lambda size: estimates.settles(math.log(1.01), 0.01 / size, 1.0),
                                 4) is None
    # Not knowing the shift: the mean over its normal law.
    for shift, unknown in [(0.0, 0.05), (0.008, 0.003), (-0.02, 0.01)]:
        assert estimates.settles(shift, 0.002, 1.0, unknown) == pytest.approx(stats.norm.expect(
            lambda truth: estimates.settles(truth, 0.002, 1.0), loc=shift, scale=unknown,
            lb=shift - 12 * unknown, ub=shift + 12 * unknown,
            points=[math.log(1.01), -math.log(1.01)]), abs=1e-6)


def test_past_the_limit_the_text_says_so(report, scratch, capsys, monkeypatch):
    # 200 starts a side, the contender 0.99% slower, give or take 0.1%: on the threshold, about
    # 2,700 starts a side settle it; past a limit of 1,000, a phrase says so.
    medians = [17000 + 3 * k for k in range(200)]
    baseline = time_file(scratch, "baseline.txt", medians)
    contender = time_file(scratch, "contender.txt", [round(m * 1.0099) for m in medians])
    assert 2000 < compare(report, capsys, baseline, contender)["starts_needed"] < 4000
    monkeypatch.setattr(estimates, "SETTLE_LIMIT", 1000)
    assert report.main(["compare", baseline, contender]) == 0
    [line] = [line for line in capsys.readouterr().out.splitlines()
              if line.startswith("starts per side to settle it")]
    assert line.endswith("more than 1,000: too close to the threshold to settle")
    result = compare(report, capsys, baseline, contender)
    assert (result["verdict"], result["starts_needed"]) == ("inconclusive", None)


@pytest.mark.parametrize("factor, percent, status", [
    (1.25, "10", 1), (1.25, "30", 0), (0.8, "0", 0), (1.0, "0", 0)])
def test_fail_if_slower(report, scratch, capsys, factor, percent, status):
    baseline = time_file(scratch, "baseline.txt", BASELINE)
    contender = time_file(scratch, "contender.txt", [round(m * factor) for m in BASELINE])
    assert report.main(["compare", "--fail-if-slower", percent, baseline, contender]) == status
    assert "verdict" in capsys.readouterr().out


def test_six_contenders_and_groups(report, scratch, capsys):
    first = time_file(scratch, "first.txt", BASELINE[:10])
    second = time_file(scratch, "second.txt", BASELINE[10:])
    factors = [1.25, 1.0, 0.8, 1.1, 0.9, 1.5]
    contenders = [time_file(scratch, f"c{n}.txt", [round(m * f) for m in BASELINE])
                  for n, f in enumerate(factors)]
    assert report.main(["compare", "--format", "json", f"{first},{second}", *contenders]) == 0
    results = json.loads(capsys.readouterr().out)
    assert [r["contender"]["files"] for r in results] == [[c] for c in contenders]
    assert [r["verdict"] for r in results] == [
        "slower", "inconclusive", "faster", "slower", "faster", "slower"]
    assert all(r["baseline"]["files"] == [first, second] and r["baseline"]["starts"] == 20
               for r in results)
    for output_format in ("text", "markdown"):
        assert report.main(["compare", "--format", output_format, f"{first},{second}",
                            *contenders]) == 0
        lines = capsys.readouterr().out.splitlines()
        cells = [line.count(" | ") for line in lines if line.startswith("| verdict")]
        assert output_format == "text" or cells == [7]


# --- the control and drift ---------------------------------------------------------------------

@pytest.mark.parametrize("control_factor, trusted", [(1.0, True), (1.1, False)])
def test_the_control(report, scratch, capsys, control_factor, trusted):
    baseline = time_file(scratch, "baseline.txt", BASELINE)
    control = time_file(scratch, "control.txt", [round(m * control_factor) for m in BASELINE])
    contender = time_file(scratch, "contender.txt", [round(m * 1.25) for m in BASELINE])
    options = ["--control", control, baseline, contender]
    assert report.main(["compare", "--format", "json", *options]) == 0
    first, second = json.loads(capsys.readouterr().out)
    assert (first["role"], first["contender"]["files"]) == ("control", [control])
    assert (second["role"], second["verdict"]) == ("contender", "slower")
    assert first["verdict"] == ("inconclusive" if trusted else "slower")
    assert first["trusted"] == second["trusted"] == trusted
    assert report.main(["compare", *options]) == 0
    out = capsys.readouterr().out
    assert f"{control} (control)" in out.splitlines()[0]
    assert out.splitlines()[0].index("(control)") < out.splitlines()[0].index(contender)
    assert ("slower, not to be trusted" in out) == (not trusted)
    assert ("no verdict of RAND_bytes: in it is to be trusted" in out) == (not trusted)
    assert report.main(["compare", "--format", "csv", *options]) == 0
    out = capsys.readouterr().out
    header, *rows = out.splitlines()
    columns = header.split(",")
    assert "role" in columns
    assert [row.split(",")[columns.index("trusted")] for row in rows] == [str(trusted).lower()] * 2
    # The control is no contender: the gate looks at the contenders only.
    assert report.main(["compare", "--fail-if-slower", "30", *options]) == 0
    capsys.readouterr()


def test_drift_is_warned_of(report, scratch, capsys):
    steady = time_file(scratch, "steady.txt", BASELINE)
    drifting = time_file(scratch, "drifting.txt", sorted(BASELINE))
    assert report.main(["compare", "--format", "json", steady, drifting]) == 0
    out, err = capsys.readouterr()
    [result] = json.loads(out)
    assert result["baseline"]["drift"]["trend"] is False
    assert result["contender"]["drift"]["trend"] is True
    assert result["contender"]["drift"]["tau"] == pytest.approx(1.0)
    assert err == (f"report: warning: {drifting} RAND_bytes:: the MEDIANs trend with the start "
                   f"number (Kendall's tau +1.00, p = {result['contender']['drift']['p_value']:.2g}"
                   "): the machine was not steady, and every interval assumes it was\n")
    assert report.main(["summary", drifting]) == 0
    assert "DRIFT" in capsys.readouterr().out


# --- windows -----------------------------------------------------------------------------------

def test_windows_count_the_verdicts(report, scratch, capsys):
    baseline = time_file(scratch, "baseline.txt", BASELINE * 3)
    contender = time_file(scratch, "contender.txt", BASELINE * 2 + [m * 2 for m in BASELINE])
    assert report.main(["windows", "--starts", "20", "--format", "json", baseline,
                        contender]) == 0
    [result] = json.loads(capsys.readouterr().out)
    assert (result["windows"], result["starts"], result["step"]) == (3, 20, 20)
    assert result["verdicts"] == {"faster": 0, "slower": 1, "equivalent": 0, "inconclusive": 2}
    assert [w["first"] for w in result["each"]] == [1, 21, 41]
    assert report.main(["windows", "--starts", "20", "--step", "10", baseline, contender]) == 0
    assert capsys.readouterr().out.splitlines()[1].split() == [
        "RAND_bytes:", "5", "20", "0", "2", "0", "3"]


def test_paired_rounds(report, scratch, capsys):
    # A slow spell over rounds 10 to 19 slows both sides: paired, it cancels.
    spell = [1.0] * 10 + [1.3] * 10 + [1.0] * 10
    baseline = [round(17000 * s + 7 * (k % 5)) for k, s in enumerate(spell)]
    contender = [round(v * 1.03) for v in baseline]
    files = (time_file(scratch, "baseline.txt", baseline),
             time_file(scratch, "contender.txt", contender))
    result = compare(report, capsys, *files, "--paired")
    assert result["verdict"] == "slower" and result["exact"] is True
    assert result["p_value"] == pytest.approx(2 * 0.5**30)
    assert report.main(["compare", "--paired", *files]) == 0
    assert "p (sign test, paired rounds)" in capsys.readouterr().out
    short = time_file(scratch, "short.txt", contender[:29])
    assert report.main(["compare", "--paired", files[0], short]) == 2
    error = capsys.readouterr().err.splitlines()
    assert len(error) == 1 and "30 starts and this 29" in error[0]
    # A record left out (MEDIAN >= 2^63) takes its whole round with it, on either side: the
    # rounds after it still pair with their own, and the ratio stays exactly 1.03.
    wrapped = 2**64 - 5
    holes = (time_file(scratch, "holes-baseline.txt",
                       [wrapped if k == 3 else v for k, v in enumerate(baseline)]),
             time_file(scratch, "holes-contender.txt",
                       [wrapped if k == 12 else v for k, v in enumerate(contender)]))
    assert report.main(["compare", "--format", "json", "--paired", *holes]) == 0
    out, err = capsys.readouterr()
    [result] = json.loads(out)
    assert result["ratio"] == pytest.approx(1.03, abs=1e-4)
    assert result["ratio_ci"] == pytest.approx([1.03, 1.03], abs=1e-4)
    assert result["p_value"] == pytest.approx(2 * 0.5**28)
    assert "2 of 30 rounds left out of the paired comparison" in err


@pytest.mark.parametrize("values", [
    [1, 2, 3, 4, 100],
    [0.01, -0.02, 0.005, 0.03],
    [5] * 7,
    [-3.5],
])
def test_the_scaled_mad_is_the_normal_consistent_one(values):
    # The median absolute deviation over the normal distribution's own, 1 / 0.6744897...; a
    # constant rounded to 1.4826 is 1.5 parts per million off.
    from statistics import NormalDist, median
    centre = median(values)
    expected = median(abs(v - centre) for v in values) / NormalDist().inv_cdf(0.75)
    assert estimates.scaled_mad(np.array(values)) == pytest.approx(expected, rel=1e-12)
    assert estimates.scaled_mad(np.array([])) == 0.0
