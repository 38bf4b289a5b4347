import json
import os

import pytest

from support import record

LIBRARIES = {"1.1.1w": "OpenSSL 1.1.1w  11 Sep 2023", "3.0.19": "OpenSSL 3.0.19 27 Jan 2026"}


def benchmark(generator, size, threads, thread_time, calls_per_s, run_type="iteration", **more):
    name = f"{generator}/bytes:{size}/real_time" + (f"/threads:{threads}" if threads > 1 else "")
    return {"name": name, "run_name": name, "run_type": run_type, "threads": threads,
            "thread_time": thread_time, "items_per_second": calls_per_s,
            "bytes_per_second": calls_per_s * size, **more}


def write(directory, name, content, run=None):
    """Writes a file of the run directory; with RUN (its kind and what it holds), describes it
    in the directory's index too."""
    path = os.path.join(directory, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as stream:
        stream.write(content if isinstance(content, str) else json.dumps(content))
    if run is not None:
        index = os.path.join(directory, "scaling-runs.json")
        runs = json.load(open(index))["runs"] if os.path.exists(index) else []
        with open(index, "w") as stream:
            json.dump({"format": 1, "runs": runs + [{"file": name, **run}]}, stream)
    return path


RUN_OF = {"rand_scaling": {"kind": "rand_scaling", "series": "3.0", "version": "3.0.19"},
          "speed": {"kind": "speed", "series": "3.0", "version": "3.0.19", "processes": 4,
                    "bytes": 32},
          "program": {"kind": "program", "series": "3.0", "version": "3.0.19"}}


def scaling_run(directory, series, version, round_, benchmarks, library=None):
    # Names that say nothing: what a file holds is the index's to say.
    return write(directory, f"raw/{series}-{round_}.json",
                 {"context": {"library": library or LIBRARIES[version], "series": series},
                  "benchmarks": benchmarks},
                 {"kind": "rand_scaling", "series": series, "version": version, "round": round_})


def speed_run(directory, processes, size, round_, bytes_per_second):
    children = "".join(f"Got: +F:27:rand:{bytes_per_second / processes:.2f} from {n}\n"
                       for n in range(processes)) if processes > 1 else ""
    return write(directory, f"raw/speed-{processes}-{size}-{round_}.txt",
                 f"+DT:rand:1:{size}\n+R:1000:rand:1.000000\n+H:{size}\n{children}"
                 f"+F:27:rand:{bytes_per_second:.2f}\n",
                 {"kind": "speed", "series": "3.0", "version": "3.0.19", "processes": processes,
                  "bytes": size, "round": round_})


@pytest.fixture
def runs(scratch):
    """Two rounds of two versions, openssl speed and the program's starts, with figures whose
    medians are easy to tell."""
    directory = os.path.join(scratch, "runs")
    for round_, (one, two) in enumerate([(1.0, 1.0), (3.0, 1.5)], 1):
        for series, version, factor in (("3.0", "3.0.19", 1.0), ("1.1.1", "1.1.1w", 0.5)):
            scaling_run(directory, series, version, round_, [
                benchmark("RAND_bytes", 32, 1, 2e-6 / factor, 5e5 * factor * one),
                benchmark("RAND_bytes", 32, 1, 0, 0, run_type="aggregate"),
                benchmark("RAND_bytes", 32, 2, 4e-6 / factor, 5e5 * factor * two),
                benchmark("RAND_bytes", 16384, 1, 1e-5 / factor, 1e5 * factor),
            ])
    for round_, scale in ((1, 1.0), (2, 3.0)):
        speed_run(directory, 1, 32, round_, 16e6 * scale)
        speed_run(directory, 2, 32, round_, 24e6 * scale)
    write(directory, "openssl-3.0.19.txt",
          record(20000) + record(2**63) + record(22000) + record(21000), RUN_OF["program"])
    return directory


def collected(report, capsys, scratch, runs):
    output = os.path.join(scratch, "scaling.json")
    assert report.main(["scaling-collect", "--tsc-mhz", "2000", "-o", output, runs]) == 0
    out, err = capsys.readouterr()
    assert out == ""
    with open(output) as stream:
        return output, json.load(stream), err


def by_key(figures):
    return {(f["series"], f["method"], f["generator"], f["bytes"], f["threads"]): f
            for f in figures}


def test_every_figure_is_the_median_of_its_runs(report, capsys, scratch, runs):
    _, figures, warnings = collected(report, capsys, scratch, runs)
    found = by_key(figures)
    assert len(found) == len(figures) == 9
    assert all(f["version"] == {"3.0": "3.0.19", "1.1.1": "1.1.1w"}[f["series"]]
               for f in figures)
    # Two rounds of one repetition each: the median is their mean.
    pair = found[("3.0", "threads", "RAND_bytes", 32, 2)]
    assert (pair["samples"], pair["calls_per_s"], pair["ns_per_call"], pair["mb_per_s"]) == \
        pytest.approx((2, 6.25e5, 4000, 20.0))
    assert pair["calls_per_s_range"] == pytest.approx([5e5, 7.5e5])
    one = found[("1.1.1", "threads", "RAND_bytes", 32, 1)]
    assert (one["calls_per_s"], one["ns_per_call"]) == pytest.approx((5e5, 4000))
    # openssl speed's total bytes per second of all processes.
    processes = found[("3.0", "processes", "RAND_bytes", 32, 2)]
    assert (processes["calls_per_s"], processes["mb_per_s"], processes["ns_per_call"]) == \
        pytest.approx((1.5e6, 48.0, 2 / 1.5e6 * 1e9))
    # The program's MEDIAN over its starts, the one of 2^63 left out: 21000 ticks at 2000 MHz.
    program = found[("3.0", "program", "RAND_bytes", 16384, 1)]
    assert (program["samples"], program["ns_per_call"]) == (3, pytest.approx(10500))
    assert "1 of 4 records left out" in warnings
    assert program["mb_per_s"] == pytest.approx(16384 / 10500 * 1e3)


def test_the_tables_and_the_plot(report, capsys, scratch, runs):
    figures, _, _ = collected(report, capsys, scratch, runs)
    plot = os.path.join(scratch, "scaling.png")
    assert report.main(["scaling", "--format", "markdown", "--plot", plot, figures]) == 0
    out, err = capsys.readouterr()
    assert err == ""
    lines = out.splitlines()
    assert lines[0] == ("| RAND_bytes, one thread: bytes | 1.1.1 (1.1.1w) MB/s | 1.1.1 x 3.0 "
                        "| 3.0 (3.0.19) MB/s | 3.0 x 3.0 | openssl speed 3.0.19 MB/s "
                        "| 3.0 / speed |")
    # Two samples a side give a ratio but no interval.
    assert "| 32 | 16.0 | 0.50 inconclusive | 32.0 | 1.00 | 32.0 | 1.00 |" in lines
    # 2 threads of 3.0: 625,000 calls/s against 2 x 1,000,000 of one thread.
    assert "| 2 | 312k | 0.31 | 0.50 inconclusive | 625k | 0.31 | 1.50M | 0.75 |" in lines
    assert "| 3.0 | 3.0.19 | 10500 | 10000 | 1.050 | 1.00 |" in lines
    assert "| 1.1.1 | 1.1.1w | - | 20000 | - | - |" in lines
    with open(plot, "rb") as stream:
        assert stream.read(4) == b"\x89PNG"


def test_six_samples_give_an_interval(report, capsys, scratch):
    runs = os.path.join(scratch, "runs")
    for round_, calls in enumerate([3e5, 1e5, 6e5, 2e5, 5e5, 4e5], 1):
        scaling_run(runs, "3.0", "3.0.19", round_,
                    [benchmark("RAND_bytes", 32, 1, 1 / calls, calls)])
    output, [figure], warnings = collected(report, capsys, scratch, runs)
    assert warnings == ""
    assert (figure["calls_per_s"], figure["calls_per_s_ci"], figure["calls_per_s_range"]) == \
        (3.5e5, [1e5, 6e5], [1e5, 6e5])
    assert figure["calls_per_s_samples"] == [1e5, 2e5, 3e5, 4e5, 5e5, 6e5]
    assert report.main(["scaling", "--format", "markdown", output]) == 0
    assert "| 32 | 11.2 (3.2 to 19.2) | 1.00 |" in capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("kind, content, part", [
    ("rand_scaling", {"context": {"library": LIBRARIES["1.1.1w"]},
                      "benchmarks": [benchmark("RAND_bytes", 32, 1, 1, 1)]},
     "expected a run against libcrypto 3.0.19, found OpenSSL 1.1.1w"),
    ("rand_scaling",
     {"context": {"library": LIBRARIES["3.0.19"]}, "benchmarks": [benchmark(
         "RAND_bytes", 32, 1, 1, 1, error_occurred=True, error_message="the generator failed")]},
     "RAND_bytes/bytes:32/real_time failed: the generator failed"),
    ("rand_scaling", "{", "expected JSON"),
    ("rand_scaling", {"benchmarks": []}, "expected rand_scaling's output"),
    ("speed", "+DT:rand:1:32\n", "expected one result line"),
    ("program", "RAND_bytes:\n", "expected \"TOTAL:"),
])
def test_runs_that_cannot_be_read(report, capsys, scratch, runs, kind, content, part):
    path = write(runs, "raw/bad", content, RUN_OF[kind])
    output = os.path.join(scratch, "scaling.json")
    assert report.main(["scaling-collect", "--tsc-mhz", "2000", "-o", output, runs]) == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith(f"report: {path}:") and err.count("\n") == 1
    assert part in err
    assert not os.path.exists(output)


@pytest.mark.parametrize("index, part", [
    ("not JSON", "expected JSON"),
    ('{"format": 1, "runs": {}}', "expected an index of runs"),
    ('{"format": 1, "runs": [{"kind": "guess", "file": "a", "series": "3.0", '
     '"version": "3.0.19"}]}',
     "expected run 1 to be an object with a kind of rand_scaling, speed, program"),
    ('{"format": 1, "runs": [{"kind": "speed", "file": "a", "series": "3.0", '
     '"version": "3.0.19"}]}',
     "expected run 1 to be"),
    ('{"format": 1, "runs": [{"kind": "program", "file": "a", "series": "3.0", '
     '"version": "3.0.19", "fence": "none"}]}', "expected run 1 to be"),
    # The index of another format, or of none.
    ('{"format": 2, "runs": []}', "format: expected 1, found 2"),
    ('{"format": null, "runs": []}', "format: expected 1, found null"),
    ('{"runs": []}', "format: expected 1, found null"),
])
def test_indexes_that_cannot_be_read(report, capsys, scratch, index, part):
    path = write(scratch, "runs/scaling-runs.json", index)
    output = os.path.join(scratch, "scaling.json")
    assert report.main(["scaling-collect", "--tsc-mhz", "2000", "-o", output,
                        os.path.dirname(path)]) == 2
    err = capsys.readouterr().err
    assert err.startswith(f"report: {path}: ") and err.count("\n") == 1
    assert part in err


def test_the_twins_starts_beside_the_programs(report, capsys, scratch, runs):
    write(runs, "openssl-3.0.19-lfence.txt", record(14000) * 3,
          {**RUN_OF["program"], "fence": "lfence"})
    figures, found, _ = collected(report, capsys, scratch, runs)
    twin = by_key(found)[("3.0", "program_lfence", "RAND_bytes", 16384, 1)]
    assert twin["ns_per_call"] == pytest.approx(7000)
    assert report.main(["scaling", "--format", "markdown", figures]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert "| 3.0 | 3.0.19 | 10500 | 10000 | 1.050 | 1.00 | 7000 | 0.700 |" in lines, lines


def test_text_tables_fit_in_100_columns(report, capsys, scratch):
    """Seven libraries: the tables are split, each part with the first column, every column
    header naming its library."""
    series = [("1.1.1", 0.5), ("3.0", 1.0), ("3.5", 1.1), ("3.6", 1.2), ("4.0", 1.3),
              ("4.0.2-custom", 1.3), ("mine", 0.9)]
    path = write(scratch, "scaling.json", json.dumps(figures_of(series)))
    assert report.main(["scaling", path]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert max(map(len, lines)) <= 100
    headers = [line for line in lines if line.startswith("RAND_bytes, one thread: bytes")]
    assert len(headers) > 1
    assert all(f"{name} ({name}) MB/s" in " ".join(headers) for name, _ in series)


def test_no_runs_of_rand_scaling(report, capsys, scratch):
    runs = os.path.join(scratch, "runs")
    speed_run(runs, 1, 32, 1, 16e6)
    output = os.path.join(scratch, "scaling.json")
    assert report.main(["scaling-collect", "--tsc-mhz", "2000", "-o", output, runs]) == 2
    assert "expected runs of rand_scaling" in capsys.readouterr().err


A_FIGURE = {"series": "3.0", "version": "3.0.19", "method": "threads", "generator": "RAND_bytes",
            "bytes": 32, "threads": 1, "ns_per_call": 2000.0, "calls_per_s": 5e5,
            "mb_per_s": 16.0, "samples": 12}


@pytest.mark.parametrize("content", [
    "[]", "{}", '[{"series": "3.0"}]', "not JSON",
    json.dumps([A_FIGURE, {**A_FIGURE, "calls_per_s": "many"}]),
    json.dumps([{**A_FIGURE, "threads": 0}]), json.dumps([{**A_FIGURE, "method": "guess"}]),
    json.dumps([{**A_FIGURE, "calls_per_s_ci": [1]}])])
def test_figures_that_cannot_be_read(report, capsys, scratch, content):
    figures = write(scratch, "scaling.json", content)
    plot = os.path.join(scratch, "scaling.png")
    assert report.main(["scaling", "--plot", plot, figures]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.count("\n") == 1
    assert err.startswith(f"report: {figures}: expected ")
    assert not os.path.exists(plot)


def figures_of(series_factors, samples=8, spread=0.01):
    """One-thread figures at 32 bytes of each series, with samples factor * 5e5 calls/s."""
    figures = []
    for series, factor in series_factors:
        calls = [5e5 * factor * (1 + spread * (n - samples / 2) / samples) for n in range(samples)]
        figure = {**A_FIGURE, "series": series, "version": series, "samples": samples,
                  "calls_per_s": float(sorted(calls)[samples // 2]),
                  "calls_per_s_samples": calls}
        figures.append(figure)
    return figures


def test_every_version_against_the_baseline(report, capsys, scratch):
    series = [("4.0", 1.5), ("3.6.3-custom", 1.0), ("nightly", 1.0), ("1.1.1", 0.5),
              ("3.0", 1.0), ("3.6", 1.002), ("mine", 0.98)]
    path = write(scratch, "scaling.json", json.dumps(figures_of(series)))
    assert report.main(["scaling", "--format", "markdown", path]) == 0
    header, _, row = capsys.readouterr().out.splitlines()[:3]
    # Version order where the names have one, then the others as they came.
    names = ["1.1.1", "3.0", "3.6", "3.6.3-custom", "4.0", "nightly", "mine"]
    assert header.split(" | ")[1::2] == [f"{name} ({name}) MB/s" for name in names]
    cells = row.removesuffix(" |").split(" | ")[2::2]
    assert [cell.split()[-1] for cell in cells] == [
        "slower", "1.00", "equivalent", "equivalent", "faster", "equivalent", "slower"]
    assert cells[0] == "0.50 (0.50 to 0.50) slower"

    assert report.main(["scaling", "--baseline", "3.6.3-custom", "--threshold", "0", "--format",
                        "markdown", path]) == 0
    header, _, row = capsys.readouterr().out.splitlines()[:3]
    assert header.count("x 3.6.3-custom") == len(names)
    assert row.split(" | ")[6] == "1.00 (1.00 to 1.01) inconclusive"
    assert row.split(" | ")[10] == "1.50 (1.49 to 1.51) faster"
    assert report.main(["scaling", "--baseline", "2.0", path]) == 2
    assert capsys.readouterr().err.startswith("report: --baseline 2.0: expected a series")


def test_the_index_is_written_whole_or_not_at_all(report, capsys, scratch):
    # The matrix writes its index with the report's own writer, which its reader reads back.
    from openssl_rng_report.data import runs as run_files
    entry = {"kind": "program", "file": "openssl-3.0.19.txt", "series": "3.0",
             "version": "3.0.19", "fence": "cpuid"}
    path = run_files.write_scaling_index(scratch, [entry])
    assert path == os.path.join(scratch, "scaling-runs.json")
    with open(path) as stream:
        assert json.load(stream) == {"format": 1, "runs": [entry]}
    with pytest.raises(TypeError):
        run_files.write_scaling_index(scratch, [{**entry, "round": object()}])
    # A write that fails halfway leaves the index as it was, and nothing beside it.
    with open(path) as stream:
        assert json.load(stream) == {"format": 1, "runs": [entry]}
    assert os.listdir(scratch) == ["scaling-runs.json"]
