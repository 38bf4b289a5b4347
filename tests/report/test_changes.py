"""changes RUN_DIR...: the runs after which a set's level moved, on twelve real runs of one build
(nightly_runs/, `scripts/openssl-matrix benchmark 20 3.0` twelve times, one after another, on a
machine with little else to do) as they are and with a step put into copies of them, on twelve
taken while other work came and went (nightly_runs_loaded/), and the search itself on small
histories and against R."""

import csv
import datetime
import glob
import io
import itertools
import json
import math
import os
import shutil
import subprocess

import numpy as np
import pytest
from scipy import stats

from openssl_rng_report import changes, history, history_rows
from openssl_rng_report.stats import segments
from openssl_rng_report.comparisons import Comparisons
from openssl_rng_report.data.records import LABELS, format_record, read_records

HERE = os.path.dirname(os.path.abspath(__file__))
NIGHTLY = os.path.join(HERE, "nightly_runs")
LOADED = os.path.join(HERE, "nightly_runs_loaded")
STEP = 1.10
# The first run after the step, from 1.
STEP_RUN = 7
# The fixture's library, and the one its copies are upgraded to at the step.
VERSION, UPGRADE = "3.0.22", "3.0.23"


def nightly_runs(directory=NIGHTLY):
    return sorted(glob.glob(os.path.join(directory, "2*")))


def one(directory, prefix):
    found = glob.glob(os.path.join(directory, f"{prefix}-*.txt"))
    assert len(found) == 1, found
    return found[0]


def stepped(scratch):
    """The twelve runs copied, the baseline's MEDIANs 10% higher from run 7 on and libcrypto
    upgraded in every facts line there: a library upgrade that slowed the baseline and so
    made its control's ratio fall."""
    copies = []
    for number, source in enumerate(nightly_runs(), 1):
        target = os.path.join(scratch, os.path.basename(source))
        shutil.copytree(source, target)
        copies.append(target)
        if number < STEP_RUN:
            continue
        path = one(target, "openssl")
        records = read_records(path)
        with open(path, "w", newline="") as stream:
            for i in range(len(records.median)):
                stream.write(format_record(LABELS[records.label[i]], int(records.total[i]),
                                           round(int(records.median[i]) * STEP),
                                           int(records.average[i]), float(records.executed[i])))
        for facts in glob.glob(os.path.join(target, "*.facts.jsonl")):
            with open(facts) as stream:
                lines = [json.loads(line) for line in stream]
            assert {line["libcrypto"] for line in lines} == {VERSION}
            with open(facts, "w") as stream:
                stream.writelines(json.dumps(dict(line, libcrypto=UPGRADE)) + "\n"
                                  for line in lines)
    return copies


@pytest.mark.parametrize("directory", [NIGHTLY, LOADED])
def test_the_fixtures_are_twelve_runs_of_one_build(directory):
    runs = nightly_runs(directory)
    assert len(runs) == 12
    facts = set()
    for run in runs:
        for path in glob.glob(os.path.join(run, "*.facts.jsonl")):
            with open(path) as stream:
                facts |= {(line["libcrypto"], line["commit"], line["libcrypto_path"])
                          for line in map(json.loads, stream)}
    assert len(facts) == 1


def test_twelve_runs_of_one_build_claim_no_change(report, capsys):
    # Two of them, 8 and 9, ran while something else took the host: the baseline's run median
    # 15% and 6% above the others. One or two odd runs are not a level.
    runs = nightly_runs()
    assert report.main(["changes", "--format", "json", *runs]) == 0
    assert json.loads(capsys.readouterr().out) == []
    assert report.main(["changes", *runs]) == 0
    assert capsys.readouterr().out.startswith("No change in level in the 3 figures")


def test_a_machine_s_drift_moves_ns_per_call_and_not_the_ratio(report, capsys):
    # The machine's load fell from 11 to 7 over the first six runs (other work beside them):
    # each program's ns per call fell with it, which is a change of the machine's, named with no
    # fact changed; the control's ratio to the baseline, which the load moves alike, stays.
    runs = nightly_runs(LOADED)
    assert report.main(["changes", "--format", "json", *runs]) == 0
    found = json.loads(capsys.readouterr().out)
    assert found and [c for c in found if c["figure"] == "ratio"] == []
    assert all(c["facts_changed"] == {} and c["ratio"] < 1 for c in found)
    assert report.main(["changes", *runs]) == 0
    out, err = capsys.readouterr()
    assert len(out.splitlines()) == len(found) and err == ""
    assert all(line.endswith("at that boundary: no recorded fact changed")
               for line in out.splitlines())


@pytest.fixture
def step(scratch):
    return stepped(scratch)


def ratios(found):
    return [c for c in found if c["figure"] == "ratio"]


def test_a_step_at_run_7_is_found_there_and_names_the_library(report, step, capsys):
    # In any order given.
    assert report.main(["changes", "--format", "json", *step[::-1]]) == 0
    found = json.loads(capsys.readouterr().out)
    first = os.path.realpath(step[STEP_RUN - 1])
    assert [(c["series"], c["role"], c["figure"], c["run"]) for c in found] == [
        ("3.0", "baseline", "ns_per_call", first), ("control 3.0", "control", "ratio", first)]
    baseline, control = found
    for change, truth in ((baseline, STEP), (control, 1 / STEP)):
        low, high = change["ratio_ci"]
        assert low < truth < high and low < change["ratio"] < high
        assert change["p_value"] <= changes.ALPHA
    assert baseline["facts_changed"] == {"libcrypto": [VERSION, UPGRADE]}
    # A ratio moves with its baseline's library too.
    assert control["facts_changed"] == {"libcrypto": [VERSION, UPGRADE],
                                        "baseline libcrypto": [VERSION, UPGRADE]}
    assert report.main(["changes", *step]) == 0
    lines = capsys.readouterr().out.splitlines()
    name = os.path.basename(step[STEP_RUN - 1])
    assert len(lines) == 2
    assert lines[0].startswith(f"3.0 (baseline), ns per call: from run {name} on, 1.1")
    assert lines[0].endswith(f"at that boundary: libcrypto: {VERSION} -> {UPGRADE}")
    assert lines[1].startswith(f"control 3.0, ratio to the baseline: from run {name} on, 0.9")
    assert lines[1].endswith(f"at that boundary: libcrypto: {VERSION} -> {UPGRADE}; "
                             f"baseline libcrypto: {VERSION} -> {UPGRADE}")


def test_starts_of_aarch64_s_counter_give_the_same_changes(report, step, capsys):
    # The same runs as if their starts had read CNTVCT_EL0 at the same rate: ns per call from
    # each start's cntvct_mhz, with no time-stamp counter's rate anywhere to fall back on.
    assert report.main(["changes", "--format", "json", *step]) == 0
    expected = json.loads(capsys.readouterr().out)
    for run in step:
        manifest = os.path.join(run, "run.json")
        with open(manifest) as stream:
            data = json.load(stream)
        with open(manifest, "w") as stream:
            json.dump(dict(data, tsc_mhz=None), stream)
        for facts in glob.glob(os.path.join(run, "*.facts.jsonl")):
            with open(facts) as stream:
                lines = [json.loads(line) for line in stream]
            with open(facts, "w") as stream:
                stream.writelines(json.dumps(dict(line, tsc_mhz=None, tsc_step_ticks=None,
                                                  cntvct_mhz=line["tsc_mhz"],
                                                  cntvct_step_ticks=1)) + "\n"
                                  for line in lines)
    assert report.main(["changes", "--format", "json", *step]) == 0
    assert json.loads(capsys.readouterr().out) == expected


def test_json_and_csv_fields(report, step, capsys):
    assert report.main(["changes", "--format", "json", *step]) == 0
    found = json.loads(capsys.readouterr().out)
    assert ratios(found)
    for change in found:
        assert list(change) == ["series", "role", "label", "figure", "run", "ratio",
                                "ratio_ci", "p_value", "facts_changed"]
        assert change["figure"] in ("ns_per_call", "ratio") and change["label"] == "RAND_bytes:"
        assert os.path.isfile(os.path.join(change["run"], "run.json"))
        assert isinstance(change["ratio"], float) and isinstance(change["p_value"], float)
        assert len(change["ratio_ci"]) == 2 and all(isinstance(v, float)
                                                    for v in change["ratio_ci"])
        assert all(isinstance(pair, list) and len(pair) == 2
                   for pair in change["facts_changed"].values())
    assert report.main(["changes", "--format", "csv", *step]) == 0
    rows = list(csv.DictReader(io.StringIO(capsys.readouterr().out)))
    assert len(rows) == len(found)
    for row, change in zip(rows, found):
        assert list(row) == ["series", "role", "label", "figure", "run", "ratio", "ratio_ci_low",
                             "ratio_ci_high", "p_value", "facts_changed"]
        assert float(row["ratio_ci_low"]) == pytest.approx(change["ratio_ci"][0])
        assert float(row["p_value"]) == pytest.approx(change["p_value"])
        assert row["facts_changed"] == changes.facts_words(change)
    # No change: the header alone, as the rows would have it.
    assert report.main(["changes", "--format", "csv", *step[:changes.RUNS_NEEDED - 1]]) == 0
    assert capsys.readouterr().out == ",".join(rows[0]) + "\n"


def test_too_few_runs_claim_nothing(report, step, capsys):
    few = step[:changes.RUNS_NEEDED - 1]
    assert report.main(["changes", *few]) == 0
    out, err = capsys.readouterr()
    assert out.splitlines() == [
        f"{name}: 7 runs; a change needs 8 runs or more to be found: none claimed"
        for name in ("3.0 (baseline), ns per call", "control 3.0, ns per call",
                     "control 3.0, ratio to the baseline")] and err == ""
    assert report.main(["changes", "--format", "json", *few]) == 0
    out, err = capsys.readouterr()
    assert json.loads(out) == [] and err.count("\n") == 3 and "a change needs 8 runs" in err


def test_history_s_text_page_and_picture_show_the_change(report, step, scratch, capsys):
    assert report.main(["history", *step]) == 0
    out = capsys.readouterr().out
    name = os.path.basename(step[STEP_RUN - 1])
    section = out.split("Changes in level (report changes):\n")[1].split("\n\n")[0]
    assert [line.split(":")[0] for line in section.splitlines() if f"from run {name} on" in line
            ] == ["3.0 (baseline), ns per call", "control 3.0, ratio to the baseline"]
    page = os.path.join(scratch, "page.html")
    assert report.main(["html", "-o", page, *step]) == 0
    with open(page, encoding="utf-8") as stream:
        text = stream.read()
    assert "Changes in level" in text
    assert f"control 3.0, ratio to the baseline: from run {name} on" in text
    assert f"libcrypto: {VERSION} -&gt; {UPGRADE}" in text
    # The mark: one vertical line, between the last run before and the first after.
    runs = [history_rows.run_rows(run, 1.0, Comparisons())
            for run in history_rows.history_runs(step, [])]
    rows = [row for found in runs for row in found]
    figure = history.draw_history(rows, 1.0, [name, name])
    verticals = [line.get_xdata() for line in figure.axes[0].lines
                 if len(set(line.get_xdata())) == 1 and line.get_linestyle() == "-."]
    assert [list(x) for x in verticals] == [[STEP_RUN - 1.5, STEP_RUN - 1.5]]
    # Twelve runs' names slant, and stand taller: the legend still lies below them and the
    # axis' caption.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    canvas = FigureCanvasAgg(figure)
    canvas.draw()
    renderer = canvas.get_renderer()
    legend, = [found for other in figure.axes if (found := other.get_legend()) is not None]
    assert legend.get_window_extent(renderer).y1 <= \
        figure.axes[0].xaxis.get_tightbbox(renderer).y0 + 1
    assert len(history.draw_history(rows, 1.0).axes[0].lines) == len(figure.axes[0].lines) - 1


def test_user_errors_are_one_line(report, scratch, step, capsys):
    assert report.main(["changes"]) == 2
    err = capsys.readouterr().err
    assert err.startswith("report: changes: ") and err.count("\n") == 1
    assert report.main(["changes", os.path.join(scratch, "missing")]) == 2
    err = capsys.readouterr().err
    assert "expected a run directory's manifest" in err and err.count("\n") == 1
    stopped = os.path.join(scratch, "20261219-999999")
    os.mkdir(stopped)
    assert report.main(["changes", "--format", "json", stopped, *step]) == 0
    out, err = capsys.readouterr()
    assert len(ratios(json.loads(out))) == 1
    assert err == f"report: warning: {stopped}: no run.json, a run that stopped before its " \
        "end: left out\n"


LOW, HIGH = [1.00, 1.01, 0.99, 1.005], [1.10, 1.11, 1.09, 1.105]


@pytest.mark.parametrize("values, indices", [
    ([1.0] * 12, []),
    # The fewest runs that can show a step, and one fewer.
    ([0, 0, 0, 0, 1, 1, 1, 1], [4]),
    ([0, 0, 0, 0, 1, 1, 1], []),
    # A step near the end, with 4 runs after it; with 3, a stretch of 3 runs inside the 12 as
    # extreme is as likely, and 12 runs do not tell them apart at 5%.
    ([0.02, 0, 0.03, 0.01, 0.04, 0, 0.02, 0.01, 5, 5.03, 5.01, 5.02], [8]),
    ([0.02, 0, 0.03, 0.01, 0.04, 0, 0.02, 0.01, 0.03, 5, 5.01, 5.02], []),
    # A steady rise then a jump: the jump, placed where the values fit two levels best, and the
    # rise a change of its own, which no rank of runs tells from a step.
    ([0.01 * v for v in range(9)] + [5, 5.01, 5.02], [4, 9]),
    # Two steps, each found between its neighbours.
    (LOW + HIGH + [1.2 + v for v in LOW], [4, 8]),
    # One slow run is not a change.
    (LOW + [2.0] + LOW + [1.0, 1.0, 1.01], []),
])
def test_the_search(values, indices):
    found = segments.find_splits(np.log(np.asarray(values, dtype=float) + 1))
    assert [split.index for split in found] == indices
    assert all(split.p_value <= changes.ALPHA for split in found)
    # The same history, the same p-values.
    assert found == segments.find_splits(np.log(np.asarray(values, dtype=float) + 1))


R_MAXSTAT = """
suppressMessages(library(coin))
y <- as.numeric(strsplit(commandArgs(TRUE)[1], ",")[[1]])
m <- length(y)
test <- maxstat_test(y ~ run, data = data.frame(y = y, run = seq_len(m)),
                     ytrafo = function(data) trafo(data, numeric_trafo = rank_trafo),
                     minprob = SIDE / m, maxprob = 1 - SIDE / m,
                     distribution = approximate(nresample = 100000))
cat(sprintf("%.10f %.10f %s\\n", statistic(test), pvalue(test), test@estimates$estimate$cutpoint))
"""


def test_one_split_against_coin_s_maxstat_test(scratch, step):
    if shutil.which("Rscript") is None:
        pytest.skip("Rscript is missing: the comparison with R needs Debian's r-base-core and "
                    "r-cran-coin")
    # The baseline's ns per call of the stepped runs, as the search sees them.
    entry = next(e for e in changes.set_histories(
        history_rows.history_runs(step, []), [[] for _ in step], Comparisons().data)
        if e.role == "baseline")
    values = np.log(entry.values)
    script = os.path.join(scratch, "maxstat.R")
    with open(script, "w") as stream:
        stream.write(R_MAXSTAT.replace("SIDE", str(segments.SIDE)))
    result = subprocess.run(["Rscript", "--vanilla", script, ",".join(map(repr, values))],
                            capture_output=True, text=True, timeout=120, check=True)
    statistic, p_value, cut = result.stdout.split()
    ranks = np.argsort(np.argsort(values)) + 1.0
    ours = segments.split_statistics(ranks, 0.0)
    assert ours.max() == pytest.approx(float(statistic), rel=1e-9)
    split = segments.best_split(values)
    # coin's cut is the last run before the change, from 1.
    assert split is not None and split.index == int(float(cut))
    # Two Monte Carlo estimates, of 9,999 and 100,000 permutations: 5 of their joint standard
    # errors apart at most.
    error = math.sqrt(split.p_value * (1 - split.p_value) * (1 / 9999 + 1 / 100000))
    assert abs(split.p_value - float(p_value)) <= 5 * error


def copies(scratch, count, factor):
    """COUNT runs, copies of the twelve real ones in turn a day apart, the baseline's MEDIANs
    times factor(run) in run number RUN (from 1): no fact changes."""
    first = datetime.datetime(2027, 1, 1, tzinfo=datetime.timezone.utc)
    real = nightly_runs()
    found = []
    for number in range(1, count + 1):
        when = first + datetime.timedelta(days=number)
        target = os.path.join(scratch, when.strftime("%Y%m%d-%H%M%S"))
        shutil.copytree(real[(number - 1) % len(real)], target)
        manifest = os.path.join(target, "run.json")
        with open(manifest) as stream:
            data = json.load(stream)
        with open(manifest, "w") as stream:
            json.dump(dict(data, started=when.strftime("%Y-%m-%dT%H:%M:%SZ")), stream)
        if factor(number) != 1:
            path = one(target, "openssl")
            records = read_records(path)
            with open(path, "w", newline="") as stream:
                for i in range(len(records.median)):
                    stream.write(format_record(
                        LABELS[records.label[i]], int(records.total[i]),
                        round(int(records.median[i]) * factor(number)),
                        int(records.average[i]), float(records.executed[i])))
        found.append(target)
    return found


def change_runs(report, capsys, runs):
    """Per role and figure, the numbers (from 1) of the runs from which a change is claimed."""
    assert report.main(["changes", "--format", "json", *runs]) == 0
    number = {os.path.realpath(run): place for place, run in enumerate(runs, 1)}
    found = {}
    for change in json.loads(capsys.readouterr().out):
        found.setdefault((change["role"], change["figure"]), []).append(
            (number[change["run"]], change))
    return found


# A slowdown undone: the baseline 20% slower from the first run to the last given, back after.
SLOWDOWNS = [(12, 4, 8), (18, 7, 12), (24, 9, 16)]


@pytest.mark.parametrize("count, first, last", SLOWDOWNS)
def test_a_slowdown_that_is_undone_is_found_where_it_starts_and_ends(report, scratch, capsys,
                                                                     count, first, last):
    runs = copies(scratch, count, lambda run: 1.2 if first <= run <= last else 1.0)
    found = change_runs(report, capsys, runs)
    ratio = found.pop(("control", "ratio"))
    assert [run for run, _ in ratio] == [first, last + 1]
    for (_, change), truth in zip(ratio, (1 / 1.2, 1.2)):
        low, high = change["ratio_ci"]
        assert low < truth < high
    # The baseline's own ns per call moves too, where the ratio does or a run from it: the copies
    # of the real runs 8 and 9, slow on their own, look like the slowdown beside it.
    baseline = found.pop(("baseline", "ns_per_call"))
    assert baseline[0][0] in (first - 1, first) and baseline[-1][0] in (last + 1, last + 2)
    assert baseline[0][1]["ratio"] > 1 > baseline[-1][1]["ratio"]
    assert found == {}


def test_three_steps_in_200_runs_are_each_placed_at_their_run(report, scratch, capsys):
    steps = (51, 101, 151)
    runs = copies(scratch, 200, lambda run: 1.1 ** sum(run >= step for step in steps))
    found = change_runs(report, capsys, runs)
    for key in (("control", "ratio"), ("baseline", "ns_per_call")):
        assert [run for run, _ in found.pop(key)] == list(steps), key
    assert found == {}


def every_order_p(values):
    """The share of every order of the values whose largest split statistic reaches theirs: the
    permutation p-value by brute force."""
    ranks = stats.rankdata(values)
    ties = segments.tie_sum(np.asarray(values))
    observed = segments.split_statistics(ranks, ties).max()
    orders = np.array(list(itertools.permutations(ranks)))
    return float(np.mean(segments.split_statistics(orders, ties).max(axis=1)
                         >= observed * (1 - 1e-12)))


LOWS, HIGHS = (3, 0, 5, 1, 4, 2), (2, 5, 0, 3, 1, 4)


@pytest.mark.parametrize("values, p_value", [
    # Perfect splits: of 12 runs, the two of 924 (12 choose 6), not the 0.0032 of 9,999 draws.
    ([1 + 0.001 * v for v in LOWS] + [1.2 + 0.001 * v for v in HIGHS], 2 / 924),
    ([1 + 0.001 * v for v in LOWS[:4]] + [1.2 + 0.001 * v for v in HIGHS[:4]], "every order"),
    ([1 + 0.001 * v for v in LOWS[:3]] + [1.2 + 0.001 * v for v in HIGHS[:5]], "every order"),
    # Ties, and 7 runs: above 5%, so none is claimed.
    ([1, 1, 1.001, 1.2, 1.2, 1.201, 1.202, 1.202], "every order"),
    ([1 + 0.001 * v for v in LOWS[:3]] + [1.2 + 0.001 * v for v in HIGHS[:4]], "every order"),
])
def test_a_small_segment_has_its_exact_p_value(values, p_value):
    values = np.log(values)
    if p_value == "every order":
        p_value = every_order_p(values)
    split = segments.best_split(values)
    assert split is not None and split.p_value == pytest.approx(p_value, rel=1e-12)
    test = segments.segment_test(values)
    assert test is not None and test.p_value == pytest.approx(p_value, rel=1e-12)
    found = segments.find_splits(values)
    assert found == ([segments.Split(split.index, split.p_value)]
                     if p_value <= segments.ALPHA else [])


def test_the_first_change_of_every_figure_is_held_at_5_percent_together():
    # A perfect 4/4 split alone: p 2/70 = 0.029, claimed. Beside two figures that do not move,
    # the smallest of three p-values must be at most 5%/3 (Holm): no claim.
    step = [0.003, 0.0, 0.002, 0.001, 1.0, 1.003, 1.001, 1.002]
    flat = [0.0] * len(step)
    level = [0.002, 0.0, 0.003, 0.001, 0.0025, 0.0005, 0.0015, 0.0035]
    assert [[s.index for s in found] for found in segments.find_all_splits([step])] == [[4]]
    assert segments.find_all_splits([step, flat, level]) == [[], [], []]
    # Two 6/6 steps of p 2/924 each: the smaller at most 5%/3, the next at most 5%/2.
    six = [0.003, 0.0, 0.005, 0.001, 0.004, 0.002, 1.0, 1.003, 1.001, 1.005, 1.002, 1.004]
    found = segments.find_all_splits([six, [0.0] * 12, six[::-1]])
    assert [[s.index for s in history] for history in found] == [[6], [], [6]]


STRUCCHANGE = """
suppressMessages(library(strucchange))
y <- as.numeric(strsplit(commandArgs(TRUE)[1], ",")[[1]])
cat(breakpoints(breakpoints(y ~ 1, h = SIDE))$breakpoints, "\\n")
"""


@pytest.mark.parametrize("count, first, last", SLOWDOWNS)
def test_a_slowdown_undone_against_strucchange(scratch, count, first, last):
    if shutil.which("Rscript") is None or subprocess.run(
            ["Rscript", "--vanilla", "-e", "library(strucchange)"], capture_output=True
    ).returncode != 0:
        pytest.skip("the comparison with R needs Debian's r-base-core and r-cran-strucchange")
    runs = copies(scratch, count, lambda run: 1.2 if first <= run <= last else 1.0)
    loaded = history_rows.history_runs(runs, [])
    data = Comparisons()
    rows = [history_rows.run_rows(run, 1.0, data) for run in loaded]
    script = os.path.join(scratch, "breakpoints.R")
    with open(script, "w") as stream:
        stream.write(STRUCCHANGE.replace("SIDE", str(segments.SIDE)))
    for entry in changes.set_histories(loaded, rows, data.data):
        values = np.log(entry.values)
        result = subprocess.run(["Rscript", "--vanilla", script, ",".join(map(repr, values))],
                                capture_output=True, text=True, timeout=120, check=True)
        # R's breakpoint is the last run before a change, from 1; NA where it finds none.
        theirs = [int(v) for v in result.stdout.split() if v != "NA"]
        ours = [split.index for split in segments.find_splits(values)]
        if entry.figure == "ratio":
            assert ours == theirs == [first - 1, last], entry.label
        else:
            # BIC may take one of the odd runs for a change of its own too.
            assert set(ours) <= set(theirs), (entry.role, ours, theirs)
