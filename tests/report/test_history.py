"""history RUN_DIR...: runs side by side by date, what changed between them, and the picture."""

import json
import os

import pytest

from runs_support import run_directory


@pytest.fixture
def three_runs(scratch):
    """A week apart: the contender 10% slower, then upgraded 3.6.0 to 3.6.1 and 5% slower, then
    on another host and as fast as the baseline."""
    return [
        run_directory(scratch, "20261201-100000", 1.10, started="2026-12-01T10:00:00Z"),
        run_directory(scratch, "20261208-100000", 1.05, started="2026-12-08T10:00:00Z",
                      contender_facts={"libcrypto": "3.6.1"}),
        run_directory(scratch, "20261215-100000", 1.00, started="2026-12-15T10:00:00Z",
                      contender_facts={"libcrypto": "3.6.1"},
                      machine_facts={"cpu": "AMD EPYC 7B13", "tsc_mhz": 2450.0}),
    ]


def test_a_row_per_run_and_what_changed(report, three_runs, capsys):
    # In any order given, by date shown.
    assert report.main(["history", three_runs[2], three_runs[0], three_runs[1]]) == 0
    out, err = capsys.readouterr()
    first = out.split("\n\n")[0].splitlines()
    assert first[:3] == ["libraries, openssl_rng (cpuid)", "-" * 30,
                         "run              series                ratio  95% interval    "
                         "verdict at 1%"]
    assert [line.split()[0] for line in first[3::2]] == [
        "20261201-100000", "20261208-100000", "20261215-100000"]
    assert [line.split()[-1] for line in first[4::2]] == ["slower", "slower", "equivalent"]
    assert "3.6 (3.6.1)           1.050" in out
    assert out.endswith("Changed since the run before:\n"
                        "20261208-100000: 3.6: 3.6.0 -> 3.6.1\n"
                        "20261215-100000: cpu: Intel(R) Xeon(R) Processor -> AMD EPYC 7B13; "
                        "tsc_mhz: 2600.0 -> 2450.0\n")
    assert err == "" and max(len(line) for line in out.splitlines()) <= 100
    # A run that stopped before its end wrote no run.json: a glob of the runs leaves it out.
    stopped = os.path.join(os.path.dirname(three_runs[0]), "20261210-100000")
    os.mkdir(stopped)
    assert report.main(["history", three_runs[0], stopped, *three_runs[1:]]) == 0
    again, err = capsys.readouterr()
    assert again == out
    assert err == f"report: warning: {stopped}: no run.json, a run that stopped before its end: " \
        "left out\n"


def test_json_csv_and_markdown(report, three_runs, capsys):
    assert report.main(["history", "--format", "json", *three_runs]) == 0
    runs = json.loads(capsys.readouterr().out)
    assert [run["run"] for run in runs] == ["20261201-100000", "20261208-100000",
                                            "20261215-100000"]
    assert runs[1]["changes"] == ["3.6: 3.6.0 -> 3.6.1"]
    contender = runs[0]["sets"][1]
    assert (contender["series"], contender["role"], contender["verdict"]) == (
        "3.6", "contender", "slower")
    assert contender["ratio"] == pytest.approx(1.1) and len(contender["ratio_ci"]) == 2
    assert report.main(["history", "--format", "csv", *three_runs]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("run,started,comparison,series,role,label,version,ratio,")
    assert len(lines) == 1 + 3 * 3
    assert report.main(["history", "--format", "markdown", *three_runs]) == 0
    assert "### the control alone\n\n| run | series |" in capsys.readouterr().out


@pytest.mark.parametrize("suffix, start", [(".png", b"\x89PNG"), (".svg", b"<?xml")])
def test_the_picture(report, three_runs, scratch, capsys, suffix, start):
    picture = os.path.join(scratch, "history" + suffix)
    assert report.main(["history", "-o", picture, *three_runs]) == 0
    with open(picture, "rb") as stream:
        assert stream.read().startswith(start)
    assert "20261215-100000" in capsys.readouterr().out


def test_runs_that_cannot_be_in_a_history(report, scratch, capsys):
    scaling = run_directory(scratch, kind="scaling", comparisons=[])
    assert report.main(["history", scaling]) == 2
    assert "a scaling run lists no comparisons" in capsys.readouterr().err
    assert report.main(["history", os.path.join(scratch, "missing")]) == 2
    err = capsys.readouterr().err
    assert "expected a run directory's manifest" in err and err.count("\n") == 1
    assert report.main(["history", "-o", "x.pdf", scaling]) == 2
    assert "expected an output file ending in .png or .svg" in capsys.readouterr().err


def test_the_counter_s_facts_between_runs(report, scratch, capsys):
    # The after-effect of a CPUID differs at every measurement, as CPUID's cost does: never a
    # change. The counter's step and the fence's nature are the machine's.
    first = run_directory(scratch, "20261201-100000", started="2026-12-01T10:00:00Z",
                          machine_facts={"tsc_step_ticks": 1, "cpuid_after_effect_ticks": 3000,
                                         "cpu_family": 6, "cpu_model": 85,
                                         "lfence_serialising": True})
    second = run_directory(scratch, "20261208-100000", started="2026-12-08T10:00:00Z",
                           machine_facts={"tsc_step_ticks": 27, "cpuid_after_effect_ticks": 108,
                                          "cpu_family": 25, "cpu_model": 1,
                                          "lfence_serialising": False})
    assert report.main(["history", "--format", "json", first, second]) == 0
    runs = json.loads(capsys.readouterr().out)
    assert runs[1]["changes"] == ["cpu_family: 6 -> 25", "cpu_model: 85 -> 1",
                                  "lfence_serialising: True -> False",
                                  "tsc_step_ticks: 1 -> 27"]
