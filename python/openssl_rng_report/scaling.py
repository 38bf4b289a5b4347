"""The runs of scripts/openssl-matrix scaling (request sizes and threads): their figures, and the
tables and the plot of those figures.

What scripts/openssl-matrix scaling leaves in its run directory is described by an index,
scaling-runs.json: {"format": 1, "runs": [RUN, ...]}, each RUN an object with the keys kind,
file (relative to the index), series and version, and by kind:
  "rand_scaling"  bench/rand_scaling's Google Benchmark JSON, every repetition; its context names
                  the library it loaded (and round)
  "speed"         `openssl speed -elapsed -mr [-multi N] -bytes BYTES rand` of the system's
                  openssl, N processes at once (processes, bytes, round)
  "program"       the time file of the program's starts (fence: "cpuid", the program, or
                  "lfence", its twin)
"""

import argparse
import json
import math
import os
import re
import textwrap
from collections.abc import Callable, Iterable, Sequence
from typing import Any, cast

import numpy as np

from .stats import estimates
from .present.arguments import positive_number, threshold_option
from .data.errors import OneLineParser
from .present.plots import new_figure, save_picture, plot_output_format, write_atomically
from .data.records import BYTES_PER_CALL, SHOWN_BYTES, ReportError, read_json, read_starts
from .stats.results import Interval, ScalingFigure
from .data.output import printable, reading
from .data.runs import SCALING_FORMAT, SCALING_INDEX
from .present.render import Table, number, render_markdown, render_text
from .data.units import ticks_to_ns

RUNS_INDEX = SCALING_INDEX
RUN_KINDS = ("rand_scaling", "speed", "program")
FENCE_METHODS = {"cpuid": "program", "lfence": "program_lfence"}
# Text tables are split to fit a terminal of this many columns.
TEXT_WIDTH = 100
BENCHMARK_NAME = re.compile(
    r"(RAND_bytes|RAND_priv_bytes)/bytes:([1-9][0-9]*)/real_time(?:/threads:([1-9][0-9]*))?")
# The total over all processes; the children's own lines begin with "Got: ".
SPEED_RESULT = re.compile(rb"\+F:[0-9]+:rand:([0-9]+(?:\.[0-9]+)?)")
SCALING_KEYS = ("series", "version", "method", "generator", "bytes", "threads", "ns_per_call",
                "calls_per_s", "mb_per_s", "samples")
# rand_scaling: threads of one process; openssl speed: processes (-multi); the program (and its
# twin): its MEDIAN.
METHODS = ("threads", "processes", "program", "program_lfence")
GENERATORS = ("RAND_bytes", "RAND_priv_bytes")
BASE_SERIES = "3.0"
VERSION = re.compile(r"([0-9]+(?:\.[0-9]+)*)(.*)")


def scaling_figure(series: str, version: str, method: str, generator: str, size: int,
                   threads: int, calls: Sequence[float] | np.ndarray, samples: int) -> ScalingFigure:
    """One figure of scaling.json from the calls per second of its samples (runs,
    repetitions or starts): ns_per_call is one thread's (or process's) time per call, calls_per_s
    and mb_per_s are all threads' together, each the median over the samples (MB are 10^6 bytes);
    calls_per_s_ci is the median's 95% interval, as for the starts' MEDIAN (null below 6
    samples), calls_per_s_range the smallest and the largest sample's, and calls_per_s_samples
    every sample, in order, which the tables compare between versions."""
    ordered = np.sort(np.asarray(calls, dtype=np.float64))
    calls_per_s = float(np.median(ordered))
    rank = estimates.median_interval_rank(len(ordered))
    return {"series": series, "version": version, "method": method, "generator": generator,
            "bytes": size, "threads": threads, "ns_per_call": threads / calls_per_s * 1e9,
            "calls_per_s": calls_per_s, "mb_per_s": calls_per_s * size / 1e6,
            "calls_per_s_ci": (Interval(float(ordered[rank - 1]), float(ordered[-rank])) if rank
                               else None),
            "calls_per_s_range": [float(ordered[0]), float(ordered[-1])],
            "calls_per_s_samples": [float(value) for value in ordered],
            "samples": samples}


def benchmark_repetitions(path: str, series: str,
                          version: str) -> dict[tuple[str, int, int], list[tuple[float, float]]]:
    """{(generator, bytes, threads): [(thread seconds per call, calls per second)]} of one run of
    rand_scaling, which must have loaded libcrypto VERSION."""
    run = read_json(path)
    try:
        library = run["context"]["library"]
        benchmarks = run["benchmarks"]
        if not isinstance(library, str) or not isinstance(benchmarks, list):
            raise TypeError
    except (KeyError, TypeError):
        raise ReportError(f"{path}: expected rand_scaling's output, with the library in its "
                          "context, found something else") from None
    if f"OpenSSL {version} " not in library + " ":
        raise ReportError(f"{path}: expected a run against libcrypto {version}, found {library}")
    repetitions: dict[tuple[str, int, int], list[tuple[float, float]]] = {}
    for benchmark in benchmarks:
        if not isinstance(benchmark, dict) or benchmark.get("run_type") != "iteration":
            continue
        name = str(benchmark.get("run_name"))
        if benchmark.get("error_occurred"):
            raise ReportError(f"{path}: {name} failed: {benchmark.get('error_message')}")
        match = BENCHMARK_NAME.fullmatch(name)
        try:
            figures = (float(benchmark["thread_time"]), float(benchmark["items_per_second"]))
        except (KeyError, TypeError, ValueError):
            match = None
        if not match or not all(math.isfinite(v) and v > 0 for v in figures):
            raise ReportError(f"{path}: expected a run of rand_scaling's benchmarks, found "
                              f"{name[:SHOWN_BYTES]}")
        key = (match[1], int(match[2]), int(match[3] or 1))
        repetitions.setdefault(key, []).append(figures)
    if not repetitions:
        raise ReportError(f"{path}: expected the repetitions of rand_scaling, found none")
    return repetitions


def speed_bytes_per_second(path: str) -> float:
    try:
        with open(path, "rb") as stream:
            reading(stream)
            lines = stream.read().splitlines()
    except OSError as error:
        raise ReportError(f"{path}: cannot read: {error.strerror or error}") from None
    results = [match[1] for match in map(SPEED_RESULT.fullmatch, lines) if match]
    if len(results) != 1 or float(results[0]) <= 0:
        raise ReportError(f"{path}: expected one result line of openssl speed -mr "
                          "(+F:N:rand:BYTES_PER_SECOND), found "
                          f"{len(results) if results else 'none'}")
    return float(results[0])


def series_order(names: Iterable[str]) -> list[str]:
    """Series names in the order of their version numbers where they have one ("1.1.1", "3.0",
    "3.6.3-custom"), then the others in the order given."""
    unique = list(dict.fromkeys(names))

    def key(item: tuple[int, str]) -> tuple[int, tuple[int, ...], str, int]:
        position, name = item
        match = VERSION.fullmatch(name)
        if not match:
            return (1, (), "", position)
        return (0, tuple(int(part) for part in match[1].split(".")), match[2], position)
    return [name for _, name in sorted(enumerate(unique), key=key)]


def positive_integer(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value > 0


def is_run(run: object) -> bool:
    if not (isinstance(run, dict) and run.get("kind") in RUN_KINDS
            and all(isinstance(run.get(key), str) and run[key]
                    for key in ("file", "series", "version"))):
        return False
    if run["kind"] == "speed":
        return positive_integer(run.get("processes")) and positive_integer(run.get("bytes"))
    if run["kind"] == "program":
        return run.get("fence", "cpuid") in FENCE_METHODS
    return True


def every_item(path: str, items: Sequence[object], valid: Callable[[object], bool],
               expected: str) -> None:
    """A ReportError naming the first item that is not VALID: "expected " + EXPECTED with its
    number (from 1) in place of {}, and what was found."""
    for number_, item in enumerate(items, 1):
        if not valid(item):
            raise ReportError(f"{path}: expected {expected.format(number_)}, found "
                              f"{json.dumps(item)[:SHOWN_BYTES]}")


def read_index(path: str) -> tuple[str, list[dict[str, Any]]]:
    """The runs that an index describes (PATH, or PATH/scaling-runs.json for a run directory),
    and the directory their files are named from."""
    if os.path.isdir(path):
        path = os.path.join(path, RUNS_INDEX)
    index = read_json(path)
    runs = index.get("runs") if isinstance(index, dict) else None
    if not isinstance(runs, list):
        raise ReportError(f"{path}: expected an index of runs ({{\"runs\": [...]}}), found "
                          f"{json.dumps(index)[:SHOWN_BYTES]}")
    every_item(path, runs, is_run, "run {} to be an object with a kind of "
               f"{', '.join(RUN_KINDS)}, a file, a series and a version")
    if index.get("format") != SCALING_FORMAT:
        raise ReportError(f"{path}: format: expected {SCALING_FORMAT}, found "
                          f"{json.dumps(index.get('format'))[:SHOWN_BYTES]}")
    return os.path.dirname(path), runs


def collect_scaling(path: str, tsc_mhz: float, warnings: list[str]) -> list[ScalingFigure]:
    """Every figure of the runs an index describes: the median over all rounds' repetitions of
    each benchmark, over the rounds of each openssl speed, over the starts of the program."""
    directory, runs = read_index(path)
    benchmarks: dict[tuple, list] = {}
    speeds: dict[tuple, list] = {}
    figures: list[ScalingFigure] = []
    for run in runs:
        file = os.path.join(directory, run["file"])
        series, version = run["series"], run["version"]
        if run["kind"] == "rand_scaling":
            for key, values in benchmark_repetitions(file, series, version).items():
                benchmarks.setdefault((series, version) + key, []).extend(values)
        elif run["kind"] == "speed":
            speeds.setdefault((series, version, run["processes"], run["bytes"]), []).append(speed_bytes_per_second(file))
        else:
            starts = read_starts([file], warnings).get("RAND_bytes:")
            medians = starts.kept_medians() if starts is not None else np.zeros(0, np.int64)
            if len(medians):
                ns = ticks_to_ns(medians.astype(np.float64), tsc_mhz)
                figure = scaling_figure(series, version, FENCE_METHODS[run.get("fence", "cpuid")],
                                        "RAND_bytes", BYTES_PER_CALL, 1, 1e9 / ns, len(medians))
                # The median of the starts' own times, not a round trip through calls per second.
                figure["ns_per_call"] = float(np.median(ns))
                figures.append(figure)
    for (series, version, generator, size, threads), values in benchmarks.items():
        thread_seconds, calls = np.array(values).T
        figure = scaling_figure(series, version, "threads", generator, size, threads, calls,
                                len(values))
        # Each thread's own time per call, as rand_scaling measured it.
        figure["ns_per_call"] = float(np.median(thread_seconds)) * 1e9
        figures.append(figure)
    for (series, version, processes, size), values in speeds.items():
        figures.append(scaling_figure(series, version, "processes", "RAND_bytes", size,
                                      processes, np.array(values) / size, len(values)))
    if not any(figure["method"] == "threads" for figure in figures):
        raise ReportError(f"{path}: expected runs of rand_scaling (kind \"rand_scaling\"), "
                          "found none")
    order = {method: n for n, method in enumerate(METHODS)}
    ranks = {series: n for n, series in enumerate(series_order(f["series"] for f in figures))}
    figures.sort(key=lambda f: (ranks[f["series"]], order[f["method"]], f["generator"],
                                f["bytes"], f["threads"]))
    return figures


def is_figure(figure: Any) -> bool:
    def positive(value: object, kind: type | tuple[type, ...] = (int, float)) -> bool:
        return (isinstance(value, kind) and not isinstance(value, bool)
                and 0 < cast(float, value) < math.inf)

    def values(key: str, length: int | None = None) -> bool:
        found = figure.get(key)
        return found is None or isinstance(found, list) and (
            length is None or len(found) == length) and all(map(positive, found))

    return (isinstance(figure, dict) and all(key in figure for key in SCALING_KEYS)
            and all(isinstance(figure[key], str) for key in ("series", "version"))
            and figure["method"] in METHODS and figure["generator"] in GENERATORS
            and all(positive(figure[key], int) for key in ("bytes", "threads", "samples"))
            and all(positive(figure[key]) for key in ("ns_per_call", "calls_per_s", "mb_per_s"))
            and values("calls_per_s_ci", 2) and values("calls_per_s_samples"))


def read_scaling(path: str) -> list[ScalingFigure]:
    figures = read_json(path)
    if not isinstance(figures, list) or not figures:
        raise ReportError(f"{path}: expected an array of figures, found "
                          f"{'an empty array' if figures == [] else type(figures).__name__}")
    every_item(path, figures, is_figure, "figure {} to be an object with the keys "
               f"{', '.join(SCALING_KEYS)} (a method of {', '.join(METHODS)}, positive numbers)")
    return figures


class ScalingTables:
    """The figures of a scaling.json by what they measure, the series in version order."""

    def __init__(self, figures: list[ScalingFigure], base: str | None = None,
                 threshold: float = 1.0) -> None:
        self.all = figures
        self.threshold = threshold
        self.by_key = {(f["series"], f["method"], f["generator"], f["bytes"], f["threads"]): f
                       for f in figures}
        versions = dict.fromkeys((f["series"], f["version"]) for f in figures
                                 if f["method"] == "threads")
        ranks = {series: n for n, series in enumerate(series_order(f["series"] for f in figures))}
        self.versions = sorted(versions, key=lambda pair: ranks[pair[0]])
        self.speed = sorted(dict.fromkeys((f["series"], f["version"]) for f in figures
                                          if f["method"] == "processes"),
                            key=lambda pair: ranks[pair[0]])
        series = [s for s, _ in self.versions]
        if base is not None and base not in series:
            raise ReportError(f"--baseline {base}: expected a series of the figures "
                              f"({', '.join(series)}), found none of that name")
        self.base = base if base is not None else (
            BASE_SERIES if BASE_SERIES in series else series[0])

    def figure(self, series: str, method: str, generator: str, size: int,
               threads: int) -> ScalingFigure | None:
        return self.by_key.get((series, method, generator, size, threads))

    def get(self, series: str, method: str, generator: str, size: int, threads: int,
            key: str) -> Any:
        figure = self.figure(series, method, generator, size, threads)
        return None if figure is None else figure[key]  # type: ignore[literal-required]

    def values(self, method: str, generator: str, key: str) -> list[Any]:
        return sorted({f[key] for f in self.all  # type: ignore[literal-required]
                       if f["method"] == method and f["generator"] == generator})

    def against_base(self, figure: ScalingFigure | None, base: ScalingFigure | None) -> str:
        """The figure's calls per second over the baseline's, as "ratio" or, where both have
        their samples, "ratio (low to high) verdict": the starts' comparison of their seconds per
        call, whose ratio and interval are turned over into calls per second."""
        if figure is None or base is None:
            return "-"
        if figure is base:
            return "1.00"
        if not (figure.get("calls_per_s_samples") and base.get("calls_per_s_samples")):
            return number(figure["calls_per_s"] / base["calls_per_s"], 2)
        result = estimates.compare_medians(
            1 / np.asarray(base["calls_per_s_samples"]),
            1 / np.asarray(figure["calls_per_s_samples"]), self.threshold)
        if result["ratio"] is None:
            return "-"
        cell = number(1 / result["ratio"], 2)
        if result["ratio_ci"]:
            low, high = result["ratio_ci"]
            cell += f" ({number(1 / high, 2)} to {number(1 / low, 2)})"
        return f"{cell} {result['verdict']}"


def ratio(numerator: float | None, denominator: float | None) -> float | None:
    return None if numerator is None or not denominator else numerator / denominator


def rate(value: float | None) -> str:
    """Calls per second to three digits or so: 457k, 4.87M."""
    if value is None:
        return "-"
    if value >= 1e6:
        return f"{value / 1e6:.2f}M"
    return f"{value / 1e3:.0f}k" if value >= 1e4 else f"{value:.0f}"


def with_interval(figure: ScalingFigure | None, key: str,
                  show: Callable[[float], str]) -> str:
    """A figure's median with its 95% interval, as "median (low to high)"; the interval is given
    in calls per second and scaled as the key's figure is."""
    if figure is None:
        return "-"
    value: float = figure[key]  # type: ignore[literal-required]
    cell = show(value)
    interval = figure.get("calls_per_s_ci")
    if interval:
        scale = value / figure["calls_per_s"]
        low, high = (show(end * scale) for end in interval)
        cell += f" ({low} to {high})"
    return cell


def sizes_table(figures: ScalingTables, generator: str) -> list[list[str]]:
    versions = list(figures.versions)
    speed = list(figures.speed) if generator == "RAND_bytes" else []
    header = [f"{generator}, one thread: bytes"]
    for series, version in versions:
        header += [f"{series} ({version}) MB/s", f"{series} x {figures.base}"]
    for series, version in speed:
        header += [f"openssl speed {version} MB/s", f"{series} / speed"]
    rows = [header]

    def megabytes(value: float) -> str:
        return number(value, 1)
    for size in figures.values("threads", generator, "bytes"):
        base = figures.figure(figures.base, "threads", generator, size, 1)
        row = [str(size)]
        for series, _ in versions:
            figure = figures.figure(series, "threads", generator, size, 1)
            row += [with_interval(figure, "mb_per_s", megabytes),
                    figures.against_base(figure, base)]
        for series, _ in speed:
            figure = figures.figure(series, "processes", generator, size, 1)
            mine = figures.get(series, "threads", generator, size, 1, "mb_per_s")
            row += [with_interval(figure, "mb_per_s", megabytes),
                    number(ratio(mine, figure and figure["mb_per_s"]), 2)]
        rows.append(row)
    return rows


def threads_table(figures: ScalingTables, generator: str, size: int) -> list[list[str]]:
    versions = list(figures.versions)
    speed = list(figures.speed) if generator == "RAND_bytes" else []
    header = [f"{generator}, {size} bytes: threads"]
    for series, version in versions:
        header += [f"{series} ({version}) calls/s", f"{series} scaling"]
        if series != figures.base:
            header.append(f"{series} x {figures.base}")
    for _, version in speed:
        header += [f"processes, openssl speed {version} calls/s", "speed scaling"]
    rows = [header]
    counts = sorted(set(figures.values("threads", generator, "threads"))
                    | set(figures.values("processes", generator, "threads")))
    for threads in counts:
        row = [str(threads)]
        base = figures.figure(figures.base, "threads", generator, size, threads)
        for method, sources in (("threads", versions), ("processes", speed)):
            for series, _ in sources:
                figure = figures.figure(series, method, generator, size, threads)
                one = figures.get(series, method, generator, size, 1, "calls_per_s")
                row += [with_interval(figure, "calls_per_s", rate),
                        number(ratio(figure and figure["calls_per_s"],
                                     None if one is None else threads * one), 2)]
                if method == "threads" and series != figures.base:
                    row.append(figures.against_base(figure, base))
        if any(cell != "-" for cell in row[1:]):
            rows.append(row)
    return rows


def program_table(figures: ScalingTables) -> list[list[str]]:
    twin = any(f["method"] == "program_lfence" for f in figures.all)
    rows = [["series", "version", "program's MEDIAN (ns)", "one thread, 16384 bytes (ns)",
             "program / one thread", f"program x {figures.base}"]]
    if twin:
        rows[0] += ["twin's MEDIAN (ns)", "twin / one thread"]
    base = figures.figure(figures.base, "program", "RAND_bytes", BYTES_PER_CALL, 1)
    for series, version in figures.versions:
        program = figures.figure(series, "program", "RAND_bytes", BYTES_PER_CALL, 1)
        thread = figures.get(series, "threads", "RAND_bytes", BYTES_PER_CALL, 1, "ns_per_call")
        ns = program and program["ns_per_call"]
        row = [series, version, number(ns), number(thread), number(ratio(ns, thread), 3),
               figures.against_base(program, base)]
        if twin:
            lfence = figures.get(series, "program_lfence", "RAND_bytes", BYTES_PER_CALL, 1,
                                 "ns_per_call")
            row += [number(lfence), number(ratio(lfence, thread), 3)]
        rows.append(row)
    return rows


def threaded_sizes(figures: ScalingTables, generator: str) -> list[int]:
    """The request sizes measured on more than one thread (where the threads tables and the
    picture have something to show), else every size measured."""
    sizes = sorted({f["bytes"] for f in figures.all if f["method"] == "threads"
                    and f["generator"] == generator and f["threads"] > 1})
    return sizes or figures.values("threads", generator, "bytes")


def fit_columns(rows: Sequence[Sequence[str]], width: int = TEXT_WIDTH) -> list[list[list[str]]]:
    """A table split into tables of at most WIDTH columns of text, each with the first column:
    every column header names what it holds, so that a column can stand apart from its
    neighbours. A column wider than WIDTH alone gets a table of its own."""
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]))]
    parts: list[list[int]] = []
    used = width + 1
    for column in range(1, len(widths)):
        if used + 2 + widths[column] > width:
            parts.append([0])
            used = widths[0]
        parts[-1].append(column)
        used += 2 + widths[column]
    return [[[row[column] for column in part] for row in rows] for part in parts or [[0]]]


def draw_scaling(figures: ScalingTables) -> Any:
    generators = [g for g in GENERATORS if figures.values("threads", g, "threads")]
    sizes = threaded_sizes(figures, generators[0])
    picture = new_figure(10, 3.6 * len(generators))
    axes = picture.subplots(len(generators), len(sizes), squeeze=False)
    for row, generator in enumerate(generators):
        for column, size in enumerate(sizes):
            plot = axes[row][column]
            lines = [(f"{series} ({version}), threads", "threads", series, "-o")
                     for series, version in figures.versions]
            if generator == "RAND_bytes":
                lines += [(f"openssl speed {version}, processes", "processes", series, "--s")
                          for series, version in figures.speed]
            for label, method, series, style in lines:
                points = [(f["threads"], f["calls_per_s"]) for f in figures.all
                          if (f["series"], f["method"], f["generator"], f["bytes"])
                          == (series, method, generator, size)]
                if points:
                    plot.plot(*zip(*sorted(points)), style, markersize=4, label=label)
            plot.set_xscale("log", base=2)
            counts = figures.values("threads", generator, "threads")
            plot.set_xticks(counts, [str(count) for count in counts])
            plot.minorticks_off()
            plot.set_yscale("log")
            plot.set_title(f"{generator}, {size} bytes a call")
            plot.set_xlabel("threads (or processes) at once")
            plot.set_ylabel("calls per second, all together")
            plot.grid(alpha=0.3, which="both")
            plot.legend(fontsize="small")
    return picture


def run_scaling_collect(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    figures = collect_scaling(args.directory, args.tsc_mhz, warnings)
    text = json.dumps(printable(figures), indent=1, allow_nan=False) + "\n"
    write_atomically(args.output, lambda stream: stream.write(text.encode("ascii")))
    return "", 0


def scaling_tables(figures: ScalingTables) -> list[list[list[str]]]:
    """The rows of every table the figures fill, in the order they are shown."""
    tables = [sizes_table(figures, generator) for generator in GENERATORS
              if figures.values("threads", generator, "bytes")]
    for generator in GENERATORS:
        for size in threaded_sizes(figures, generator):
            if figures.get(figures.base, "threads", generator, size, 2, "calls_per_s") is not None:
                tables.append(threads_table(figures, generator, size))
    tables.append(program_table(figures))
    return tables


def run_scaling(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    figures = ScalingTables(read_scaling(args.file), args.baseline, args.threshold)
    tables = scaling_tables(figures)
    if args.format == "markdown":
        output = "\n".join(render_markdown(Table(rows)) for rows in tables)
    else:
        output = "\n".join(render_text(Table(part)) for rows in tables
                           for part in fit_columns(rows))
    note = (f"x {figures.base}: calls per second over {figures.base}'s; where both have their "
            "samples, the ratio's 95% interval and the verdict at a threshold of "
            f"{args.threshold:g}%.")
    output += "\n" + textwrap.fill(note, TEXT_WIDTH) + "\n"
    if args.plot:
        plot_format = plot_output_format(args.plot)
        save_picture(draw_scaling(figures), args.plot, plot_format)
    return output, 0


def add_scaling_commands(commands: "argparse._SubParsersAction[OneLineParser]") -> None:
    collect = commands.add_parser(
        "scaling-collect", help="scaling.json from the runs of openssl-matrix scaling",
        description="Reads the runs that the index RUNS describes (scaling-runs.json, or a run "
        "directory of scripts/openssl-matrix scaling that holds it: rand_scaling's Google "
        "Benchmark JSON, openssl speed -mr, the program's time files) and "
        "writes every figure, the median over the rounds' repetitions with the samples, as a "
        "JSON array to OUT.json.")
    collect.add_argument("--tsc-mhz", type=positive_number, metavar="MHZ", required=True,
                         help="the time-stamp counter's rate, for the program's MEDIAN")
    collect.add_argument("-o", "--output", required=True, metavar="OUT.json")
    collect.add_argument("directory", metavar="RUNS")
    collect.set_defaults(run=run_scaling_collect)

    tables = commands.add_parser(
        "scaling", parents=[threshold_option()], help="the tables of a scaling.json, and its plot",
        description="Prints, from the figures of FILE: one thread by request size, every version "
        "beside the baseline series and openssl speed; calls per second by number of threads "
        "(and of processes) with the scaling; the program's MEDIAN beside one thread at 16384 "
        "bytes. Every version is compared with the baseline where both have samples. --plot "
        "draws calls per second against threads, a line per version, into a PNG or SVG file.")
    tables.add_argument("--format", choices=("text", "markdown"), default="text")
    tables.add_argument("--baseline", metavar="SERIES",
                        help=f"the series the others are compared with (default "
                        f"{BASE_SERIES}, or the first series without one)")
    tables.add_argument("--plot", metavar="OUT.png|OUT.svg")
    tables.add_argument("file", metavar="FILE")
    tables.set_defaults(run=run_scaling)
