"""The comparison against GNU R's wilcox.test and, for the exact conditional distribution with
ties, coin's wilcox_test, the independent implementations: one Rscript for the whole table of
cases."""

import math
import os
import shutil
import subprocess
import tempfile

import numpy as np
import pytest

from openssl_rng_report.stats import estimates, ranksum

RANDOM = np.random.default_rng(15)


def medians(size, low=17000, high=17040):
    return [int(v) for v in RANDOM.integers(low, high, size)]


def distinct(size, location=9.8, spread=0.05):
    values = np.unique(np.round(RANDOM.lognormal(location, spread, size * 3) * 1e6))
    return [int(v) for v in RANDOM.permutation(values)[:size]]


def skewed(size):
    # Most starts in one mode, some 40% slower, as a busy machine gives.
    values = RANDOM.lognormal(9.75, 0.01, size) * np.where(RANDOM.random(size) < 0.25, 1.4, 1.0)
    return [int(v) for v in RANDOM.permutation(np.unique(np.round(values * 1e4)))]


# name: (baseline, contender); every MEDIAN distinct within a case unless it has ties.
CASES = {
    "1 against 39": (distinct(1), distinct(39, 9.81)),
    "2 against 8": (distinct(2), distinct(8, 9.9)),
    "4 against 4": (distinct(4), distinct(4, 10.0)),
    "14 against 14": (distinct(14), distinct(14, 9.83)),
    "20 against 31, skewed": (skewed(20), skewed(31)),
    "49 against 49": (distinct(49), distinct(49, 9.81)),
    "tied, 40 against 45": (medians(40), medians(45, 17005, 17045)),
    "tied, 200 against 200": ([17250] * 200, [17250] * 100 + [17290] * 100),
    "50 against 60": (distinct(50), distinct(60, 9.79)),
    "skewed, 300 against 250": (skewed(300), skewed(250)),
    "large, 2000 against 1500": (distinct(2000, spread=0.01), distinct(1500, 9.8005, 0.01)),
    # Below 50 a side with ties: the exact conditional distribution, checked against coin.
    "tied, constant, 1 against 9": ([10800], [11000] * 9),
    "tied, constant, 1 against 20": ([10800], [11000] * 20),
    "tied, constant, 1 against 49": ([10800], [11000] * 49),
    "tied, constant, 3 against 3": ([10800] * 3, [11000] * 3),
    "tied, constant and equal, 5 against 5": ([10800] * 5, [10800] * 5),
    "tied, two levels, 10 against 12": (medians(10, 17250, 17252), medians(12, 17250, 17252)),
    "tied, two levels, 24 against 24": ([17250] * 12 + [17290] * 12, [17250] * 5 + [17290] * 19),
    "tied, quantised, 30 against 25": (medians(30, 17000, 17008), medians(25, 17003, 17011)),
    "tied, quantised, 49 against 49": (medians(49, 17000, 17006), medians(49, 17001, 17007)),
    "tied, quantised, 1 against 15": ([17004], medians(15, 17000, 17009)),
    "tied, quantised, 5 against 40": (medians(5, 17000, 17004), medians(40, 17002, 17012)),
    # No ties among the starts, but a tie at each end of the interval, which the test rejects.
    "open at both ends, 6 against 4": ([11610, 11394, 11367, 11556, 11475, 11583],
                                       [11664, 11718, 11772, 11826]),
    # Beyond every pairwise difference p is exactly 0.05, with the tie far from the ends or none.
    "27 apart, 1 against 39": ([10800], [11340 + 27 * k for k in range(39)]),
    "tied, 27 apart but two equal, 1 against 39": (
        [10800], [11340 + 27 * k for k in range(39) if k != 20] + [11340 + 27 * 19]),
}

# name: (baseline, contender) of paired rounds; binom.test gives the sign test's p-value.
PAIRED = {
    "paired, 6 rounds, all slower": ([100, 200, 150, 120, 130, 110], [101, 202, 152, 121, 133, 112]),
    "paired, 20 rounds, mixed": (distinct(20), distinct(20, 9.805)),
    "paired, 25 rounds, some equal": ([17000 + k for k in range(25)],
                                      [17000 + k + (k % 3) - 1 for k in range(25)]),
    "paired, 300 rounds, skewed": (skewed(300)[:300], skewed(300)[:300]),
    "paired, 2000 rounds": (distinct(2000, spread=0.01), distinct(2000, 9.8003, 0.01)),
}

R_SCRIPT = r"""
has_coin <- suppressMessages(require("coin", quietly = TRUE))
quiet <- function(expr) suppressWarnings(tryCatch(expr, error = function(e) c(NA, NA)))
arguments <- commandArgs(trailingOnly = TRUE)
lines <- readLines(arguments[1])
out <- character(0)
for (line in lines) {
    parts <- strsplit(line, ";")[[1]]
    if (length(parts) > 3 && parts[4] == "shifted") {
        # Logarithms already, shifted: coin's exact conditional p-value of that split alone.
        baseline <- as.numeric(strsplit(parts[2], ",")[[1]])
        contender <- as.numeric(strsplit(parts[3], ",")[[1]])
        v <- c(contender, baseline)
        g <- factor(rep(c("contender", "baseline"), c(length(contender), length(baseline))),
                    levels = c("contender", "baseline"))
        p <- suppressWarnings(tryCatch(coin::pvalue(coin::wilcox_test(
            v ~ g, distribution = "exact")), error = function(e) NA))
        out <- c(out, paste(parts[1], "shifted", sprintf("%.17g", p), "NA", "NA", "NA", sep = ";"))
        next
    }
    baseline <- log(as.numeric(strsplit(parts[2], ",")[[1]]))
    contender <- log(as.numeric(strsplit(parts[3], ",")[[1]]))
    if (length(parts) > 3) {
        d <- contender - baseline
        p <- if (any(d != 0)) binom.test(sum(d > 0), sum(d != 0))$p.value else 1
        out <- c(out, paste(parts[1], "paired", sprintf("%.17g", p), "NA", "NA", "NA", sep = ";"))
        next
    }
    for (exact in c("auto", "normal")) {
        wilcox <- function(conf.int) suppressWarnings(if (exact == "auto")
            wilcox.test(contender, baseline, conf.int = conf.int)
        else
            wilcox.test(contender, baseline, conf.int = conf.int, exact = FALSE, correct = TRUE))
        # R's root finder fails where every pairwise difference is one value.
        test <- tryCatch(wilcox(TRUE), error = function(e)
            c(wilcox(FALSE), list(estimate = NA, conf.int = c(NA, NA))))
        out <- c(out, paste(parts[1], exact, sprintf("%.17g", test$p.value),
                            sprintf("%.17g", test$estimate), sprintf("%.17g", test$conf.int[1]),
                            sprintf("%.17g", test$conf.int[2]), sep = ";"))
    }
    if (has_coin && length(baseline) < 50 && length(contender) < 50) {
        # The shift is the first level's values less the second's: contender - baseline.
        v <- c(contender, baseline)
        g <- factor(rep(c("contender", "baseline"), c(length(contender), length(baseline))),
                    levels = c("contender", "baseline"))
        test <- suppressWarnings(coin::wilcox_test(v ~ g, distribution = "exact",
                                                   conf.int = TRUE))
        ci <- quiet(as.numeric(confint(test)$conf.int))
        # coin has no p-value where every value is one: the statistic has no spread.
        p <- suppressWarnings(tryCatch(coin::pvalue(test), error = function(e) NA))
        out <- c(out, paste(parts[1], "coin", sprintf("%.17g", p), "NA",
                            sprintf("%.17g", ci[1]), sprintf("%.17g", ci[2]), sep = ";"))
    }
}
writeLines(out, arguments[2])
"""


@pytest.fixture(scope="module")
def r_results():
    if shutil.which("Rscript") is None:
        pytest.skip("Rscript is missing: the comparison with R needs Debian's r-base-core")
    directory = tempfile.mkdtemp(prefix="report-test-oracle-")
    try:
        cases, results, script = (os.path.join(directory, name)
                                  for name in ("cases.txt", "results.txt", "wilcox.R"))
        with open(script, "w") as stream:
            stream.write(R_SCRIPT)
        with open(cases, "w") as stream:
            for name, (baseline, contender) in CASES.items():
                stream.write(f"{name};{','.join(map(str, baseline))};"
                             f"{','.join(map(str, contender))}\n")
            for name, (baseline, contender) in PAIRED.items():
                stream.write(f"{name};{','.join(map(str, baseline))};"
                             f"{','.join(map(str, contender))};paired\n")
            for name, (baseline, shifted, _) in SHIFTED.items():
                stream.write(f"{name};{','.join(map(repr, baseline))};"
                             f"{','.join(map(repr, shifted))};shifted\n")
        subprocess.run(["Rscript", "--vanilla", script, cases, results], check=True,
                       timeout=120, capture_output=True)
        found = {}
        with open(results) as stream:
            for line in stream:
                name, exact, *values = line.rstrip("\n").split(";")
                found[name, exact] = [math.nan if value == "NA" else float(value)
                                      for value in values]

        return found
    finally:
        shutil.rmtree(directory)


def test_the_cases_are_what_they_say():
    for name, (baseline, contender) in CASES.items():
        tied = len(set(baseline + contender)) < len(baseline) + len(contender)
        assert tied == name.startswith("tied"), name
        assert f"{len(baseline)} against {len(contender)}" in name


def small(name):
    baseline, contender = CASES[name]
    return len(baseline) < 50 and len(contender) < 50


@pytest.mark.parametrize("name", CASES)
@pytest.mark.parametrize("exact", ["auto", "normal"])
def test_against_r(r_results, name, exact):
    baseline, contender = CASES[name]
    if exact == "auto" and name.startswith("tied") and small(name):
        pytest.skip("wilcox.test has no exact p-value with ties: coin's is checked below")
    result = estimates.compare_medians(baseline, contender, exact=None if exact == "auto" else False)
    p_value, estimate, low, high = r_results[name, exact]
    m, n = len(baseline), len(contender)
    assert result["exact"] == (exact == "auto" and small(name))
    if math.isnan(p_value):
        # R has no p-value where every value is one; nothing differs.
        assert len(set(baseline + contender)) == 1 and result["p_value"] == 1
        return
    assert result["p_value"] == pytest.approx(p_value, rel=1e-9)
    if math.isnan(estimate):
        assert len(np.unique(np.subtract.outer(np.log(contender), np.log(baseline)))) == 1
        return
    # R's exact estimate and interval are the order statistics too; its asymptotic ones come from
    # a root finder with a tolerance of 1e-4.
    tolerance = 1e-9 if result["exact"] else 1e-4
    if result["exact"]:
        assert result["ratio"] == pytest.approx(math.exp(estimate), rel=tolerance)
    else:
        # R's root lies anywhere between the two middle pairwise differences, which the
        # Hodges-Lehmann estimate is the midpoint of.
        pairs = estimates.PairwiseDifferences(np.log(np.asarray(contender, dtype=float)),
                                              np.log(np.asarray(baseline, dtype=float)))
        middle = [pairs.kth((m * n + 1) // 2), pairs.kth(m * n // 2 + 1)]
        assert middle[0] - 1e-4 <= estimate <= middle[1] + 1e-4
        assert math.log(result["ratio"]) == pytest.approx(sum(middle) / 2, rel=1e-12, abs=1e-15)
    if result["ratio_ci"] is None and result["exact"]:
        # Where the test keeps the shifts beyond every difference (p at least 0.05, the least it
        # can give), R gives an interval all the same.
        counts = estimates.mann_whitney_counts(m, n)
        assert 2 * counts[0] / math.comb(m + n, m) >= 0.05
    elif result["ratio_ci"] is None:
        # Where the normal approximation has no critical value, R's root finder gives up at the
        # smallest and the largest pairwise difference.
        assert [low, high] == pytest.approx([min(np.log(contender)) - max(np.log(baseline)),
                                             max(np.log(contender)) - min(np.log(baseline))],
                                            rel=1e-9)
    else:
        assert result["ratio_ci"] == pytest.approx([math.exp(low), math.exp(high)],
                                                   rel=tolerance)


@pytest.mark.parametrize("name", [name for name in CASES if small(name)])
def test_against_coin(r_results, name):
    """The exact conditional p-value and interval, ties or not, as coin's wilcox_test gives
    them."""
    baseline, contender = CASES[name]
    if (name, "coin") not in r_results:
        pytest.skip("R's coin is missing: the exact conditional check needs Debian's r-cran-coin")
    result = estimates.compare_medians(baseline, contender)
    p_value, _, low, high = r_results[name, "coin"]
    assert result["exact"] is True
    if math.isnan(p_value):
        assert len(set(baseline + contender)) == 1 and result["p_value"] == 1
    else:
        assert result["p_value"] == pytest.approx(p_value, rel=1e-9)


def shifted_places(name):
    """Where the interval of a case is decided, as coin is to judge it: each end's place
    and the place just outside it (or, with no interval, the two places beyond every pairwise
    difference), the contender's logarithms shifted into each, with whether the report's walk
    keeps it."""
    baseline, contender = (estimates.log_medians(side) for side in CASES[name])
    walk = ranksum.TieWalk(baseline, contender, 0.05)
    ends = walk.ends(incremental=False)
    if ends is None:
        chosen = [0, len(walk.places) - 1]
    else:
        low, high = (walk.places.index(end) for end in ends)
        chosen = [low - 1, low, high, high + 1]
    values = walk.differences
    found = {}
    for index in chosen:
        kind, k = walk.places[index]
        if kind == "point":
            shift = values[k]
        elif k < 0 or k + 1 == len(values):
            shift = values[0] - 1 if k < 0 else values[-1] + 1
        else:
            shift = (values[k] + values[k + 1]) / 2
        # At a point the values that tie are made equal, not left to the rounding of c - d.
        shifted = [next((b for b in np.unique(baseline) if c - b == shift), c - shift)
                   for c in contender]
        found[f"{name}, at {kind} {k}"] = (list(baseline), shifted, walk.fresh((kind, k)))
    return found


# Every case the exact test takes, ties or not: with none among the starts, a shift onto a
# pairwise difference still ties two values, and the test of that tie decides the end.
SHIFTED = {key: value for name in CASES if small(name)
           for key, value in shifted_places(name).items()}


@pytest.mark.parametrize("name", SHIFTED)
def test_the_interval_s_ends_as_coin_judges_them(r_results, name):
    """The interval holds every shift the exact conditional test keeps with the ties recomputed
    at it: coin's p-value, of the contender shifted to each end and just outside it, keeps the
    ends (or the open gap inside an open end) and rejects what lies outside."""
    if (name, "shifted") not in r_results:
        pytest.skip("R's coin is missing: the exact conditional check needs Debian's r-cran-coin")
    p_value = r_results[name, "shifted"][0]
    kept = SHIFTED[name][2]
    # A p-value of exactly 0.05 is kept, as the verdict keeps it; coin's may be a rounding off.
    assert (math.isnan(p_value) or p_value >= 0.05 - ranksum.TOLERANCE) == kept, p_value


@pytest.mark.parametrize("name, places", [
    # The ends and the places outside them: the ties at the ends are rejected, the gaps inside
    # kept.
    ("open at both ends, 6 against 4", [3 / 70, 1 / 15, 1 / 15, 3 / 70]),
    # The gaps beyond every difference, below and above: kept at 0.05 exactly.
    ("27 apart, 1 against 39", [0.05, 0.05]),
    ("tied, 27 apart but two equal, 1 against 39", [0.05, 0.05]),
])
def test_the_exact_ends_coin_gives(r_results, name, places):
    """The cases that decide the rule at the ends: coin's p at each place that decides them, and
    compare's interval, the same with the tie and without."""
    found = [r_results[key, "shifted"][0] for key in SHIFTED if key.startswith(name + ", at")]
    if any(math.isnan(p_value) for p_value in found):
        pytest.skip("R's coin is missing: the exact conditional check needs Debian's r-cran-coin")
    assert found == pytest.approx(places, rel=1e-9)
    result = estimates.compare_medians(*CASES[name])
    if len(places) == 2:
        assert (result["ratio_ci"], result["ratio_ci_open"], result["verdict"]) == (
            None, None, "inconclusive")
    else:
        assert result["ratio_ci_open"] == {"low": True, "high": True}
        assert result["ratio_ci"] == pytest.approx((11718 / 11610, 11772 / 11367), rel=1e-12)


# The table: constant 10,800 against constant 11,000, as coin gives it.
@pytest.mark.parametrize("name, p_value, verdict", [
    ("tied, constant, 1 against 9", 0.1, "inconclusive"),
    ("tied, constant, 1 against 20", 1 / 21, "slower"),
    ("tied, constant, 1 against 49", 1 / 50, "slower"),
    ("tied, constant, 3 against 3", 0.1, "inconclusive"),
])
def test_constant_sides(r_results, name, p_value, verdict):
    result = estimates.compare_medians(*CASES[name])
    assert result["p_value"] == pytest.approx(p_value, rel=1e-12)
    if (name, "coin") in r_results:
        assert result["p_value"] == pytest.approx(r_results[name, "coin"][0], rel=1e-9)
    assert result["verdict"] == verdict


@pytest.mark.parametrize("name", PAIRED)
def test_paired_against_r(r_results, name):
    """The sign test's p-value as R's binom.test gives it, and the interval the order statistics
    of the per-round ratios at the median's binomial ranks."""
    baseline, contender = PAIRED[name]
    result = estimates.compare_paired(baseline, contender)
    assert estimates.compare_medians(baseline, contender, paired=True) == result
    assert result["exact"] is True
    assert result["p_value"] == pytest.approx(r_results[name, "paired"][0], rel=1e-9)
    ratios = np.sort(np.log(np.asarray(contender, dtype=float))
                     - np.log(np.asarray(baseline, dtype=float)))
    rank = estimates.median_interval_rank(len(ratios))
    assert result["ratio"] == pytest.approx(math.exp(np.median(ratios)), rel=1e-15)
    assert result["ratio_ci"] == (math.exp(ratios[rank - 1]), math.exp(ratios[-rank]))
