"""The comparison against GNU R's wilcox.test, the independent implementation: one Rscript for
the whole table of cases."""

import math
import os
import shutil
import subprocess
import tempfile

import numpy as np
import pytest

from openssl_rng_report import estimates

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
}

R_SCRIPT = r"""
arguments <- commandArgs(trailingOnly = TRUE)
lines <- readLines(arguments[1])
out <- character(0)
for (line in lines) {
    parts <- strsplit(line, ";")[[1]]
    baseline <- log(as.numeric(strsplit(parts[2], ",")[[1]]))
    contender <- log(as.numeric(strsplit(parts[3], ",")[[1]]))
    for (exact in c("auto", "normal")) {
        test <- suppressWarnings(if (exact == "auto")
            wilcox.test(contender, baseline, conf.int = TRUE)
        else
            wilcox.test(contender, baseline, conf.int = TRUE, exact = FALSE, correct = TRUE))
        out <- c(out, paste(parts[1], exact, sprintf("%.17g", test$p.value),
                            sprintf("%.17g", test$estimate), sprintf("%.17g", test$conf.int[1]),
                            sprintf("%.17g", test$conf.int[2]), sep = ";"))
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
        subprocess.run(["Rscript", "--vanilla", script, cases, results], check=True,
                       timeout=120, capture_output=True)
        found = {}
        with open(results) as stream:
            for line in stream:
                name, exact, *values = line.rstrip("\n").split(";")
                found[name, exact] = [float(value) for value in values]
        return found
    finally:
        shutil.rmtree(directory)


def test_the_cases_are_what_they_say():
    for name, (baseline, contender) in CASES.items():
        tied = len(set(baseline + contender)) < len(baseline) + len(contender)
        assert tied == name.startswith("tied"), name
        assert f"{len(baseline)} against {len(contender)}" in name


@pytest.mark.parametrize("name", CASES)
@pytest.mark.parametrize("exact", ["auto", "normal"])
def test_against_r(r_results, name, exact):
    baseline, contender = CASES[name]
    result = estimates.compare_medians(baseline, contender, exact=None if exact == "auto" else False)
    p_value, estimate, low, high = r_results[name, exact]
    m, n = len(baseline), len(contender)
    assert result["exact"] == (exact == "auto" and m < 50 and n < 50
                               and not name.startswith("tied"))
    assert result["p_value"] == pytest.approx(p_value, rel=1e-9)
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
        # Where no interval covers 95%, R gives one that covers less.
        counts = estimates.mann_whitney_counts(m, n)
        assert 2 * counts[0] / math.comb(m + n, m) > 0.05
    elif result["ratio_ci"] is None:
        # Where the normal approximation has no critical value, R's root finder gives up at the
        # smallest and the largest pairwise difference.
        assert [low, high] == pytest.approx([min(np.log(contender)) - max(np.log(baseline)),
                                             max(np.log(contender)) - min(np.log(baseline))],
                                            rel=1e-9)
    else:
        assert result["ratio_ci"] == pytest.approx([math.exp(low), math.exp(high)],
                                                   rel=tolerance)
