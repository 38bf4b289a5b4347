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


def test_copies_of_one_run_in_two_folders_are_two_runs(report, scratch, capsys):
    # The same run's name in two folders, the second's control 10% faster: each run keeps its
    # own control, and each is named by its path.
    first = run_directory(os.path.join(scratch, "here"))
    second = run_directory(os.path.join(scratch, "there"), control_shift=0.90)
    assert report.main(["history", "--format", "json", first, second]) == 0
    runs = json.loads(capsys.readouterr().out)
    assert [run["directory"] for run in runs] == [os.path.realpath(first),
                                                  os.path.realpath(second)]
    assert [run["run"] for run in runs] == [run["directory"] for run in runs]
    controls = [[(row["comparison"], row["verdict"]) for row in run["sets"]
                 if row["role"] == "control"] for run in runs]
    assert controls == [[("libraries, openssl_rng (cpuid)", "equivalent"),
                         ("the control alone", "equivalent")],
                        [("libraries, openssl_rng (cpuid)", "faster"),
                         ("the control alone", "faster")]]
    assert [len(run["sets"]) for run in runs] == [3, 3]
    assert report.main(["history", first, second]) == 0
    out = capsys.readouterr().out
    assert out.count(os.path.realpath(second)) == 2


def test_a_glob_of_runs_leaves_a_scaling_run_out(report, three_runs, scratch, capsys):
    # docs/report.md's `history results/matrix/2*/`, where a scaling run is one of the runs.
    assert report.main(["history", *three_runs]) == 0
    alone = capsys.readouterr().out
    scaling = run_directory(scratch, "20261205-100000", kind="scaling", comparisons=[])
    assert report.main(["history", three_runs[0], scaling, *three_runs[1:]]) == 0
    out, err = capsys.readouterr()
    assert out == alone
    assert err == f"report: warning: {os.path.realpath(scaling)}: a scaling run, which lists " \
        "no comparisons: left out of the history\n"


def test_runs_that_cannot_be_in_a_history(report, scratch, capsys):
    scaling = run_directory(scratch, kind="scaling", comparisons=[])
    assert report.main(["history", scaling]) == 2
    assert "a scaling run lists no comparisons" in capsys.readouterr().err
    other = run_directory(scratch, "20261219-100000", kind="scaling", comparisons=[])
    assert report.main(["history", scaling, other]) == 2
    err = capsys.readouterr().err
    assert "expected a run that compares sets in one of the 2 directories" in err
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
                                         "lfence_serialising": True, "constant_tsc": True})
    second = run_directory(scratch, "20261208-100000", started="2026-12-08T10:00:00Z",
                           machine_facts={"tsc_step_ticks": 27, "cpuid_after_effect_ticks": 108,
                                          "cpu_family": 25, "cpu_model": 1,
                                          "lfence_serialising": False,
                                          "constant_tsc": False})
    assert report.main(["history", "--format", "json", first, second]) == 0
    runs = json.loads(capsys.readouterr().out)
    # In the order of a start's line, each a fact of the machine as facts.FACTS defines it.
    assert runs[1]["changes"] == ["tsc_step_ticks: 1 -> 27", "cpu_family: 6 -> 25",
                                  "cpu_model: 85 -> 1", "lfence_serialising: True -> False",
                                  "constant_tsc: True -> False"]


def test_the_picture_s_legend_leaves_the_axes_the_width(three_runs):
    # Each run's rows, as the history draws them: the ratios get the figure's width, and the
    # legend lies below them, over none of them.
    from openssl_rng_report import history, history_rows
    from openssl_rng_report.comparisons import Comparisons
    from openssl_rng_report.data.runs import load_runs
    rows = [row for run in load_runs(three_runs, [])
            for row in history_rows.run_rows(run, 1.0, Comparisons())]
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    figure = history.draw_history(rows, 1.0)
    canvas = FigureCanvasAgg(figure)
    canvas.draw()
    renderer = canvas.get_renderer()
    axes = figure.axes[0]
    legend, = [found for other in figure.axes if (found := other.get_legend()) is not None]
    width = figure.bbox.width
    assert axes.get_window_extent(renderer).width >= 0.75 * width
    assert legend.get_window_extent(renderer).y1 <= axes.xaxis.get_tightbbox(renderer).y0 + 1
    assert 0 <= legend.get_window_extent(renderer).x0 <= legend.get_window_extent(renderer).x1 \
        <= width


def test_many_runs_keep_the_picture_s_width(report, scratch, capsys):
    # Two thirds of a year of nightly runs, as points a step each, where a slot a run made the
    # picture some 300 inches wide (of 700 runs, too wide to draw). The change in level at run
    # 150 is still marked.
    from many_runs import nightly_runs, png_size
    runs = nightly_runs(scratch, 240, step_at=150)
    picture = os.path.join(scratch, "history.png")
    assert report.main(["history", "-o", picture, *runs]) == 0
    out = capsys.readouterr().out
    assert "from run 20250531-070000 on" in out
    width, height = png_size(picture)
    assert width <= 1300 and height <= 450


@pytest.mark.parametrize("count, named", [(1, 1), (3, 3), (20, 20), (21, 12), (2000, 12)])
def test_the_runs_named_under_the_picture(count, named):
    from openssl_rng_report import history
    runs = [f"run{number}" for number in range(count)]
    ticks, names = history.run_ticks(runs)
    assert len(ticks) == len(names) == named
    # The first and the last always, evenly between.
    assert names[0] == runs[0] and names[-1] == runs[-1] and ticks == sorted(set(ticks))
    assert names == [runs[tick] for tick in ticks]
    gaps = {later - earlier for earlier, later in zip(ticks, ticks[1:])}
    assert max(gaps, default=0) - min(gaps, default=0) <= 1


def test_the_picture_of_many_runs_is_one_size_whatever_their_count(three_runs):
    # Rows as draw_history takes them, of 21 runs and of 2000: the same width and height, the
    # axis' ends at the first and the last run, and the count of runs in its label.
    from openssl_rng_report import history, history_rows
    from openssl_rng_report.comparisons import Comparisons
    from openssl_rng_report.data.runs import load_runs
    rows = [row for run in load_runs(three_runs[:1], [])
            for row in history_rows.run_rows(run, 1.0, Comparisons())]
    sizes = []
    for count in (21, 2000):
        many = [dict(row, run=f"2025{number:06d}") for number in range(count) for row in rows]
        figure = history.draw_history(many, 1.0, ["2025000010"])
        axes = figure.axes[0]
        assert axes.get_xlim() == (-0.5, count - 0.5)
        assert f"{count} runs" in axes.get_xlabel()
        assert len(axes.get_xticklabels()) == 12
        sizes.append(tuple(figure.get_size_inches()))
    assert sizes[0] == sizes[1] == (history.WIDE, sizes[0][1])
