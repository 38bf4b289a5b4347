"""Instructions per call of counted sets: counts files read, compared and followed by run."""

import json

import pytest

from openssl_rng_report import instructions
from openssl_rng_report.errors import ReportError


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
