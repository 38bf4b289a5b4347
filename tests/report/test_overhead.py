import json
import os

import pytest

from support import run_report


@pytest.fixture
def runs(scratch):
    def write(name, content):
        path = os.path.join(scratch, name)
        with open(path, "w") as stream:
            stream.write(content if isinstance(content, str) else json.dumps(content))
        return path
    stamp = write("stamp_overhead.json", {"benchmarks": [
        {"run_name": "one_cpuid", "aggregate_name": "mean", "real_time": 60.0},
        {"run_name": "one_cpuid", "aggregate_name": "best", "real_time": 50.0},
        {"run_name": "sample", "aggregate_name": "best", "real_time": 20.0}]})
    hyperfine = write("hyperfine.json", {"results": [
        {"min": 0.0412, "median": 0.0450}, {"min": 0.0400, "median": 0.0420},
        {"min": 0.0500, "median": 0.0600}]})
    # Three rounds of the shell's clock, before and after each command.
    rounds = write("rounds", "".join(
        f"{t} {t + a} {t + 1} {t + 1 + b} {t + 2} {t + 2 + c}\n"
        for t, a, b, c in ((100.0, 0.042, 0.040, 0.050), (200.0, 0.044, 0.041, 0.049),
                           (300.0, 0.060, 0.050, 0.055))))
    return stamp, hyperfine, rounds


def test_the_figures_of_whole_starts(runs):
    stamp, hyperfine, rounds = runs
    result = run_report("overhead", "--stamp-overhead", stamp, "--hyperfine", hyperfine)
    assert (result.returncode, result.stderr) == (0, "")
    lines = [line.rsplit(None, 2) if "ms" not in line else line for line in
             result.stdout.splitlines()]
    # 2048 fences of 50 ns: 0.1024 ms.
    assert lines[3][-1] == "0.10"
    assert lines[5][-2:] == ["1.030", "1.071"]
    assert lines[6][-2:] == [f"{41.2 / 40.1024:.3f}", f"{45 / 42.1024:.3f}"]
    assert lines[7][-2:] == ["0.824", "0.750"]

    result = run_report("overhead", "--stamp-overhead", stamp, "--rounds", rounds)
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[1].split()[-1] == "42.00" and lines[3].split()[-1] == "49.00"
    # The ratios of the rounds: 1.05, 1.073..., 1.2; their median is the second.
    assert lines[4].split()[-2:] == [f"{42 / 40:.3f}", f"{44 / 41:.3f}"]


def test_input_that_is_not_theirs(runs, scratch):
    stamp, hyperfine, rounds = runs
    for option, path in (("--hyperfine", rounds), ("--rounds", hyperfine)):
        result = run_report("overhead", "--stamp-overhead", stamp, option, path)
        assert (result.returncode, result.stdout) == (2, "")
        assert result.stderr.startswith(f"report: {path}: expected ")
    result = run_report("overhead", "--stamp-overhead", rounds, "--rounds", rounds)
    assert result.returncode == 2 and result.stderr.startswith(f"report: {rounds}: expected JSON")
