"""Each command reads each time file and its facts file once, whatever number of its tables,
pictures, history rows and changes show the set: every open of the nightly runs' files is
counted while the command runs in this process. And none changes the working directory: a
run's files are named as its manifest names them by passing the name beside the path."""

import builtins
import collections
import glob
import os

import pytest

NIGHTLY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nightly_runs")
RUNS = sorted(glob.glob(os.path.join(NIGHTLY, "*")))

# (the case, the command's words, the runs it reads); OUT is the scratch directory's page.
CASES = [
    ("html of one run", ["html", "-o", "OUT"], RUNS[:1]),
    ("html of two runs", ["html", "-o", "OUT"], RUNS[:2]),
    ("html of the 12 runs", ["html", "-o", "OUT"], RUNS),
    ("history of the 12 runs", ["history"], RUNS),
    ("history of the 12 runs as JSON", ["history", "--format", "json"], RUNS),
    ("changes of the 12 runs", ["changes"], RUNS),
    ("compare of a run", ["compare"], RUNS[:1]),
    ("compare of a run, paired", ["compare", "--paired"], RUNS[:1]),
    ("export of a run", ["export", "--format", "gbench"], RUNS[:1]),
]


def run_files(runs):
    """The time files and facts files of the runs, by their real paths."""
    return {os.path.realpath(path) for run in runs
            for path in glob.glob(os.path.join(run, "*.txt"))
            + glob.glob(os.path.join(run, "*.facts.jsonl"))}


@pytest.mark.parametrize("words, runs", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_each_file_is_read_once(report, scratch, monkeypatch, capsys, words, runs):
    assert len(RUNS) == 12
    files = run_files(runs)
    opened = collections.Counter()
    real_open = builtins.open

    def counting_open(file, *args, **kwargs):
        if isinstance(file, (str, bytes, os.PathLike)):
            path = os.path.realpath(os.fsdecode(file))
            if path in files:
                opened[path] += 1
        return real_open(file, *args, **kwargs)
    monkeypatch.setattr(builtins, "open", counting_open)

    def no_chdir(path):
        raise AssertionError(f"the working directory changed to {path}")
    monkeypatch.setattr(os, "chdir", no_chdir)
    arguments = [os.path.join(scratch, "page.html") if word == "OUT" else word for word in words]
    assert report.main([*arguments, *runs]) == 0, capsys.readouterr().err
    capsys.readouterr()
    assert {os.path.relpath(path, NIGHTLY): count for path, count in opened.items()
            if count != 1} == {}
    # Every set of the runs is shown, so every file is read.
    assert set(opened) == files
