"""Instructions per call of counted sets: counts files read, compared and followed by run."""

import json
import os
import shutil
import subprocess

import pytest

from openssl_rng_report.data import instructions
from openssl_rng_report.data.errors import ReportError
from support import HERE, REPORT


def counted(first, steady, misses=None, valgrind="valgrind-3.19.0"):
    return {"libcrypto": "OpenSSL 3.0.22", "valgrind": valgrind, "calls": 1024,
            "instructions_first_call": first,
            "instructions_per_call": {"min": steady, "median": steady, "max": steady + 13},
            "misses_per_call": misses or {"i1": 13, "d1": 64, "ll": 0}}


def write_counts(directory, name, lines, tail=""):
    path = directory / name
    path.write_text("".join(json.dumps(line) + "\n" for line in lines) + tail)
    return str(path)


def test_a_counts_file_gives_the_medians_over_its_starts(tmp_path):
    path = write_counts(tmp_path, "a.counts.jsonl",
                        [counted(8454735, 50163), counted(8454856, 50163, {"i1": 15, "d1": 60}),
                         counted(8454700, 50170)],
                        # A count stopped while it wrote its line leaves it torn: not a start.
                        tail='{"instructions_first_call": 84')
    found = instructions.read_counts(path)
    assert (found.counts, found.first_call, found.per_call) == (3, 8454735, 50163)
    assert found.misses == {"d1": 64, "i1": 13, "ll": 0}
    assert found.record()["instructions_per_call_max"] == 50170
    assert found.record()["valgrind"] == ["valgrind-3.19.0"]


@pytest.mark.parametrize("content, part", [
    ("", "no counted start in it"),
    ("[1, 2]\n", ":1: expected a JSON object"),
    ("not json\n", ":1: expected a JSON object"),
    (json.dumps({"instructions_first_call": 5}) + "\n", ":1: no instructions_first_call"),
    (json.dumps(counted(1, 2)) + "\n" + json.dumps(counted(1.5, 2)) + "\n",
     ":2: no instructions_first_call"),
    (json.dumps(counted(1, -2)) + "\n", ":1: no instructions_first_call"),
])
def test_lines_that_are_no_count_are_named(tmp_path, content, part):
    path = tmp_path / "a.counts.jsonl"
    path.write_text(content)
    with pytest.raises(ReportError, match=None) as error:
        instructions.read_counts(str(path))
    assert part in str(error.value) and str(path) in str(error.value)


def test_a_group_is_counted_only_where_every_file_was(tmp_path):
    for name, steady in (("a", 100), ("b", 110)):
        (tmp_path / f"{name}.txt").write_text("")
        write_counts(tmp_path, f"{name}.counts.jsonl", [counted(1000, steady)] * 2)
    (tmp_path / "c.txt").write_text("")
    both = instructions.of_files([str(tmp_path / "a.txt"), str(tmp_path / "b.txt")])
    assert both is not None and both.counts == 4 and both.per_call == 105
    assert instructions.of_files([str(tmp_path / "a.txt"), str(tmp_path / "c.txt")]) is None
    assert instructions.of_files([str(tmp_path / "c.txt")]) is None


@pytest.mark.parametrize("baseline, contender, threshold, verdict", [
    (50163, 50163, 1.0, "equivalent"),
    (50163, 50664, 1.0, "equivalent"),   # 0.9988% more: within 1%
    (50163, 50665, 1.0, "more"),
    (50163, 49667, 1.0, "equivalent"),   # just inside the inverse of 1.01
    (50163, 49666, 1.0, "fewer"),
    (50163, 50164, 0.0, "more"),         # a threshold of 0: any difference counts
    (46439, 50163, 5.0, "more"),
])
def test_the_verdict_is_the_exact_ratio_at_the_threshold(tmp_path, baseline, contender,
                                                          threshold, verdict):
    base = instructions.read_counts(write_counts(tmp_path, "a.counts.jsonl",
                                                 [counted(1, baseline)]))
    other = instructions.read_counts(write_counts(tmp_path, "b.counts.jsonl",
                                                  [counted(1, contender)]))
    result = instructions.compare(base, other, threshold)
    assert result.ratio == contender / baseline and result.verdict == verdict
    assert result.record()["instructions_ratio"] == contender / baseline


def history(tmp_path, steady_by_run):
    return [None if steady is None else instructions.read_counts(
        write_counts(tmp_path, f"{run}.counts.jsonl", [counted(8454735, steady)]))
        for run, steady in enumerate(steady_by_run)]


@pytest.mark.parametrize("steady, found", [
    # One build: the same count every run, and runs that were not counted.
    ([50163] * 12, []),
    ([50163, None, 50163, 50163, None] + [50163] * 7, []),
    # A step of 0.5% at the seventh run (index 6).
    ([50163] * 6 + [50414] * 6, [6]),
    # A step that goes and comes back, each found.
    ([50163] * 4 + [60196] * 4 + [50163] * 4, [4, 8]),
    # Within the tolerance: one build counted in two environments.
    ([50163] * 6 + [50170] * 6, []),
    # Small moves, each within the tolerance, that add up to more than it from the level.
    ([50163, 50180, 50200, 50210, 50230], [4]),
])
def test_a_count_changes_where_it_leaves_its_level(tmp_path, steady, found):
    changes = instructions.count_changes(history(tmp_path, steady))
    assert [change.index for change in changes] == found


# The report's commands with counts beside a run's time files: the nightly runs' copies, the
# baseline's and the control's sets counted.

NIGHTLY = os.path.join(HERE, "nightly_runs")
RUNS = sorted(os.listdir(NIGHTLY))


def counted_runs(scratch, steady_by_run):
    """Copies of the 12 nightly runs, the k-th with its two sets counted at steady_by_run[k]
    (the baseline) and the control at the baseline's first count."""
    copies = []
    for name, steady in zip(RUNS, steady_by_run):
        copy = os.path.join(scratch, name)
        shutil.copytree(os.path.join(NIGHTLY, name), copy)
        for stem, value in (("openssl-3.0.22", steady), ("control-3.0.22", steady_by_run[0])):
            with open(os.path.join(copy, f"{stem}.counts.jsonl"), "w") as stream:
                stream.write(json.dumps(counted(8454735, value)) + "\n")
        copies.append(copy)
    return copies


def report_json(*arguments):
    done = subprocess.run([REPORT, *arguments, "--format", "json"], capture_output=True,
                          text=True, check=False)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_compare_and_export_give_each_set_s_instructions(scratch):
    # The control does 0.5% more work per call than the baseline: beyond a threshold of 0.1%.
    run = counted_runs(scratch, [50414])[0]
    with open(os.path.join(run, "control-3.0.22.counts.jsonl"), "w") as stream:
        stream.write(json.dumps(counted(8454735, 50163)) + "\n")
    compared = report_json("compare", "--threshold", "0.1", run)[0]["comparisons"][0]
    assert compared["role"] == "control"
    assert compared["instructions_per_call_baseline"] == 50414
    assert compared["instructions_per_call_contender"] == 50163
    assert compared["instructions_ratio"] == 50163 / 50414
    assert compared["instructions_verdict"] == "fewer"
    text = subprocess.run([REPORT, "compare", run], capture_output=True, text=True,
                          check=True).stdout
    assert "instructions per call" in text and "50,414" in text and "0.9950" in text
    exported = subprocess.run([REPORT, "export", "--format", "gbench", run],
                              capture_output=True, text=True, check=True).stdout
    counters = {entry["name"]: entry.get("instructions")
                for entry in json.loads(exported)["benchmarks"]}
    assert set(counters.values()) == {50414, 50163}


def test_without_counts_no_instructions_field_appears(scratch):
    run = os.path.join(scratch, RUNS[0])
    shutil.copytree(os.path.join(NIGHTLY, RUNS[0]), run)
    compared = report_json("compare", run)[0]["comparisons"][0]
    assert not any(key.startswith("instructions") for key in compared)


@pytest.mark.parametrize("steady, found", [
    ([50163] * 12, []),
    # 0.5% more from the seventh run on.
    ([50163] * 6 + [50414] * 6, [RUNS[6]]),
])
def test_changes_finds_a_step_in_a_set_s_count_at_its_run(scratch, steady, found):
    runs = counted_runs(scratch, steady)
    changes = [change for change in report_json("changes", *runs)
               if change["figure"] == "instructions"]
    assert [os.path.basename(change["run"]) for change in changes] == found
    for change in changes:
        assert change["role"] == "baseline" and change["p_value"] is None
        assert change["ratio"] == 50414 / 50163
    text = subprocess.run([REPORT, "changes", *runs], capture_output=True, text=True,
                          check=True).stdout
    assert ("instructions per call: from run" in text) == bool(found)


def test_history_gives_each_run_s_ratio_of_instructions_and_draws_it(scratch):
    runs = counted_runs(scratch, [50163] * 6 + [50414] * 6)
    history = report_json("history", *runs)
    ratios = [one["instructions_ratio"] for run in history for one in run["sets"]]
    # The control stays at the first count, the baseline rises by 0.5%.
    assert ratios == [1.0] * 6 + [50163 / 50414] * 6
    from openssl_rng_report import history as history_module
    from openssl_rng_report import history_rows
    from openssl_rng_report.comparisons import Comparisons
    compare = Comparisons()
    rows = [row for run in history_rows.history_runs(runs, [])
            for row in history_rows.run_rows(run, 1.0, compare)]
    figure = history_module.draw_history(rows, 1.0)
    labels = figure.axes[0].get_legend_handles_labels()[1]
    assert "control 3.0, instructions" in labels


def test_the_page_shows_each_counted_set_with_a_bar(scratch):
    run = counted_runs(scratch, [50414])[0]
    with open(os.path.join(run, "control-3.0.22.counts.jsonl"), "w") as stream:
        stream.write(json.dumps(counted(8454735, 50163)) + "\n")
    page = os.path.join(scratch, "page.html")
    subprocess.run([REPORT, "html", "-o", page, run], capture_output=True, check=True)
    with open(page, encoding="utf-8") as stream:
        text = stream.read()
    section = text[text.index("<h3>Instructions per call</h3>"):]
    section = section[:section.index("</table>")]
    assert "50,414" in section and "50,163" in section and "0.9950" in section
    # The largest count's bar is the longest, the other's in proportion.
    assert 'style="width: 100.0%"' in section and 'style="width: 99.5%"' in section
    # A run without counts has no such section.
    plain = os.path.join(scratch, "plain")
    shutil.copytree(os.path.join(NIGHTLY, RUNS[0]), plain)
    subprocess.run([REPORT, "html", "-o", page, plain], capture_output=True, check=True)
    with open(page, encoding="utf-8") as stream:
        assert "Instructions per call" not in stream.read()
