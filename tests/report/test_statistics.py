import json
import math

import pytest
from scipy import stats

from support import time_file

# A spread of MEDIANs like a real machine's: 20 distinct values, not in order.
BASELINE = [17300, 17150, 18900, 17450, 22600, 17250, 17600, 19400, 17200, 17800,
            20500, 17350, 17500, 17700, 21000, 17400, 18000, 17550, 19900, 17650]


@pytest.mark.parametrize("starts, rank", [(0, 0), (1, 0), (5, 0), (6, 1), (10, 2), (20, 6),
                                          (100, 40)])
def test_median_interval_rank(report, starts, rank):
    assert report.median_interval_rank(starts) == rank


def test_starts_for_a_median_interval(report):
    assert report.starts_for_median_interval() == 6


# Lower critical values of the two-sided Mann-Whitney U test at 5% from the exact tables: the
# interval's rank is one more.
@pytest.mark.parametrize("starts, critical", [(10, 23), (12, 37), (15, 64), (20, 127)])
def test_shift_interval_rank_matches_the_exact_tables(report, starts, critical):
    assert report.shift_interval_rank(starts, starts) == critical + 1


def test_shift_interval_rank_without_an_interval(report):
    assert report.shift_interval_rank(3, 3) == 0
    assert report.starts_for_shift_interval() == 4


def test_summary_of_20_starts(report, scratch, capsys):
    medians = [100 * n for n in (7, 3, 12, 20, 1, 15, 9, 18, 5, 11, 2, 14, 8, 19, 4, 16, 10,
                                 6, 17, 13)]
    path = time_file(scratch, "times.txt", medians, executed=0.5)
    assert report.main(["summary", "--format", "json", "--tsc-mhz", "2000", path]) == 0
    [summary] = json.loads(capsys.readouterr().out)
    assert summary == {
        "label": "RAND_bytes:", "files": [path], "starts": 20,
        "median": 1050.0, "median_ci": [600, 1500], "min": 100, "max": 2000,
        "average": 1050.0 + 11_000_000 // 1024, "first_call": 11_000_000.0, "executed": 0.5,
        "excluded": 0,
        "ns_per_call": 525.0, "ns_per_call_ci": [300.0, 750.0], "mb_per_s": 16384 / 525 * 1e3,
    }


def test_summary_below_6_starts_has_no_interval(report, scratch, capsys):
    path = time_file(scratch, "times.txt", [17000, 17100, 17200, 17300, 17400])
    assert report.main(["summary", path]) == 0
    out = capsys.readouterr().out
    assert "RAND_bytes: 5 starts give no 95% interval for the median; 6 starts or more give " \
        "one." in out
    assert report.main(["summary", "--format", "json", path]) == 0
    assert json.loads(capsys.readouterr().out)[0]["median_ci"] is None


def compare(report, capsys, baseline, contender, *options):
    assert report.main(["compare", "--format", "json", *options, baseline, contender]) == 0
    [result] = json.loads(capsys.readouterr().out)
    return result


@pytest.mark.parametrize("factor, verdict", [(0.8, "faster"), (1.25, "slower")])
def test_a_clear_difference(report, scratch, capsys, factor, verdict):
    baseline = time_file(scratch, "baseline.txt", BASELINE)
    contender = time_file(scratch, "contender.txt", [round(m * factor) for m in BASELINE])
    result = compare(report, capsys, baseline, contender)
    assert result["verdict"] == verdict
    assert result["ratio"] == pytest.approx(factor, rel=0.01)
    low, high = result["ratio_ci"]
    assert low < factor < high
    assert (high < 1) if factor < 1 else (low > 1)
    assert result["p_value"] < 0.05
    assert result["starts_needed"] is None
    assert result["baseline"]["starts"] == result["contender"]["starts"] == 20


@pytest.mark.parametrize("medians", [BASELINE, [17000] * 20, [17000]])
def test_identical_starts_are_no_difference(report, scratch, capsys, medians):
    path = time_file(scratch, "times.txt", medians)
    result = compare(report, capsys, path, path)
    assert result["verdict"] == "no difference"
    assert result["ratio"] == 1.0
    assert result["p_value"] == 1.0
    assert result["starts_needed"] is None


def test_equal_starts_on_each_side_still_differ(report, scratch, capsys):
    baseline = time_file(scratch, "baseline.txt", [17000] * 20)
    contender = time_file(scratch, "contender.txt", [17850] * 20)
    result = compare(report, capsys, baseline, contender)
    assert result["verdict"] == "slower"
    assert result["ratio"] == pytest.approx(1.05)
    assert result["ratio_ci"] == pytest.approx([1.05, 1.05])


def test_a_median_of_0_has_no_ratio(report, scratch, capsys):
    baseline = time_file(scratch, "baseline.txt", BASELINE)
    contender = time_file(scratch, "contender.txt", [0] + BASELINE[1:])
    result = compare(report, capsys, baseline, contender)
    assert (result["ratio"], result["ratio_ci"], result["verdict"]) == (None, None, "no difference")
    assert 0 < result["p_value"] <= 1


def test_a_difference_too_small_for_the_starts(report, scratch, capsys):
    baseline = time_file(scratch, "baseline.txt", BASELINE[:8])
    contender = time_file(scratch, "contender.txt", [round(m * 1.02) for m in BASELINE[8:16]])
    result = compare(report, capsys, baseline, contender)
    assert result["verdict"] == "no difference"
    assert result["starts_needed"] > 8
    assert report.main(["compare", baseline, contender]) == 0
    assert "starts per side to show it" in capsys.readouterr().out


def test_starts_needed(report, scratch, capsys):
    baseline = time_file(scratch, "baseline.txt", [1000, 2000, 3000, 4000])
    contender = time_file(scratch, "contender.txt", [2000, 3000, 4000, 5000])
    # The contender's MEDIAN is the larger in 10 of the 16 pairs and equal in 3.
    superiority = (10 + 3 / 2) / 16
    z = stats.norm.ppf(0.975) + stats.norm.ppf(0.8)
    expected = math.ceil(z**2 / (6 * (superiority - 0.5) ** 2))
    assert compare(report, capsys, baseline, contender)["starts_needed"] == expected == 28


@pytest.mark.parametrize("factor, percent, status", [
    (1.25, "10", 1), (1.25, "30", 0), (0.8, "0", 0), (1.0, "0", 0)])
def test_fail_if_slower(report, scratch, capsys, factor, percent, status):
    baseline = time_file(scratch, "baseline.txt", BASELINE)
    contender = time_file(scratch, "contender.txt", [round(m * factor) for m in BASELINE])
    assert report.main(["compare", "--fail-if-slower", percent, baseline, contender]) == status
    assert "verdict" in capsys.readouterr().out


def test_several_contenders_and_groups(report, scratch, capsys):
    first = time_file(scratch, "first.txt", BASELINE[:10])
    second = time_file(scratch, "second.txt", BASELINE[10:])
    slower = time_file(scratch, "slower.txt", [round(m * 1.25) for m in BASELINE])
    assert report.main(["compare", "--format", "json", f"{first},{second}", slower,
                        first]) == 0
    results = json.loads(capsys.readouterr().out)
    assert [r["contender"]["files"] for r in results] == [[slower], [first]]
    assert [r["verdict"] for r in results] == ["slower", "no difference"]
    assert all(r["baseline"]["files"] == [first, second] for r in results)
    assert results[0]["baseline"]["starts"] == 20
