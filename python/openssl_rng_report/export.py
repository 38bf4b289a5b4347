"""export --format gbench RUN_DIR: a matrix run as Google Benchmark's JSON, which CI dashboards
and Google Benchmark's own compare.py read.

Each set of the run, per label, is one benchmark whose repetitions are its starts: real_time is
a start's MEDIAN in ns per call, from the counter's rate that the set's facts hold, as summary
gives it. Names are made of what stays the same from run to run (the label, the request, the
library line, the role and the program), so that two runs' benchmarks pair by name.
"""

import argparse
import datetime
import json
import os
from collections.abc import Mapping, Sequence

import numpy as np

from .present import facts_table
from .data.errors import OneLineParser, ReportError
from .data.facts import FACTS, facts_path, keys_of
from .data.instructions import COUNTED_LABEL
from .data.records import BYTES_PER_CALL, CALLS_PER_START, Starts, TimeFiles
from .data.output import printable, write_output
from .data.runs import MANIFEST, Run, RunSet, load_run
from .data.units import ns_per_call

FORMATS = ("gbench",)
# Google Benchmark's words for how a figure was made.
ITERATION, AGGREGATE = "iteration", "aggregate"
PLAIN_PROGRAM = "openssl_rng"
# The project's own part of the context, beside Google Benchmark's keys.
OWN = "openssl_rng"
CPU_TIME = ("a copy of real_time: the program measures no CPU time; each call runs on one "
            "thread, which the timed loop keeps busy")
MHZ_PER_CPU = "the time-stamp counter's rate in MHz (rounded), not a core clock"


def benchmark_name(label: str, run_set: RunSet) -> str:
    """Google Benchmark's style, parts joined by slashes and none with a space: what a set is
    from run to run (history.series_name's library line, role and program), not its version."""
    parts = [label.rstrip(":"), str(BYTES_PER_CALL), run_set.library or "unknown"]
    if run_set.role == "control":
        parts.append("control")
    if run_set.program and run_set.program != PLAIN_PROGRAM:
        parts.append(run_set.program)
    return "/".join(part.replace(" ", "_") for part in parts)


def gb_date(text: str | None) -> str | None:
    """A UTC time of the run's as Google Benchmark writes its date, 2026-12-19T06:53:35+00:00."""
    if text is None:
        return None
    try:
        moment = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return text
    return moment.isoformat(timespec="seconds")


def fact_values(lines: Sequence[Mapping[str, object]], key: str) -> object:
    """A fact over every start of the run: its one value, the range of a fact that differs a
    little at every measurement, or the distinct values in the order they came; None where no
    start holds it."""
    seen: list[object] = []
    for line in lines:
        value = line.get(key)
        if value is not None and value not in seen:
            seen.append(value)
    if not seen:
        return None
    if len(seen) == 1:
        return seen[0]
    numbers = [v for v in seen if isinstance(v, (int, float)) and not isinstance(v, bool)]
    if FACTS[key].ranged and len(numbers) == len(seen):
        return {"min": min(numbers), "max": max(numbers)}
    return seen


def build_type(compiler: object) -> str:
    """The build's type as Google Benchmark names its own (release, debug), from the compiler
    fact ("GNU 12.2.0 (/usr/bin/c++), Release"); empty where it is unknown."""
    if not isinstance(compiler, str) or ", " not in compiler:
        return ""
    return compiler.rsplit(", ", 1)[1].lower()


def shown_path(given: str, run: Run, path: str) -> str:
    """A file of the run under the directory as the user named it (latest, a relative path)."""
    return os.path.join(given, os.path.relpath(path, run.directory))


def set_starts(given: str, run: Run, run_set: RunSet, data: TimeFiles,
               warnings: list[str]) -> tuple[str, dict[str, Starts], float, list[dict]]:
    """A set's time file as the user names it, its starts by label, the counter's rate its facts
    hold and their lines."""
    path = shown_path(given, run, run_set.time_file)
    if not os.path.exists(path):
        raise ReportError(f"{path}: run.json lists it, and there is no such file")
    by_label = data.starts([path], warnings)
    lines = data.facts(path)
    if lines is None:
        raise ReportError(f"{path}: no facts file ({os.path.basename(facts_path(path))}): "
                          "export needs the counter's rate that the facts hold, for ns per call")
    rates = [facts_table.set_rate(starts) for starts in by_label.values()]
    known = [rate for rate in rates if rate is not None]
    if not known or len(known) < len(rates):
        raise ReportError(f"{facts_path(path)}: no counter rate (tsc_mhz or cntvct_mhz) in its "
                          "facts: export needs it, for ns per call")
    # One file, one rate: the median of its starts' rates, as summary takes it.
    return path, by_label, float(np.median(known)), lines


def repetitions(name: str, family: int, label_text: str, medians: np.ndarray,
                rate: float, counted: float | None = None) -> list[dict[str, object]]:
    """One set's starts as a benchmark's repetitions, and their median as its aggregate; where
    the set was counted, its instructions per call as a user counter of each (per iteration:
    an iteration is one call)."""
    counter = {} if counted is None else {"instructions": counted}
    count = len(medians)
    times = [ns_per_call(m, rate) for m in medians]
    common = {"family_index": family, "per_family_instance_index": 0, "run_name": name}
    entries: list[dict[str, object]] = []
    for index, (ticks, ns) in enumerate(zip(medians.tolist(), times)):
        entries.append({
            "name": name, **common, "run_type": ITERATION, "repetitions": count,
            "repetition_index": index, "threads": 1, "iterations": CALLS_PER_START,
            "real_time": ns, "cpu_time": ns, "time_unit": "ns",
            "bytes_per_second": BYTES_PER_CALL / ns * 1e9 if ns else 0.0,
            "median_ticks": int(ticks), **counter, "label": label_text})
    if count:
        ns = ns_per_call(float(np.median(medians)), rate)
        # Google Benchmark's aggregate over the repetitions: the median, as summary gives it.
        entries.append({
            "name": f"{name}_median", **common, "run_type": AGGREGATE, "repetitions": count,
            "threads": 1, "aggregate_name": "median", "aggregate_unit": "time",
            "iterations": count, "real_time": ns, "cpu_time": ns, "time_unit": "ns",
            "bytes_per_second": BYTES_PER_CALL / ns * 1e9 if ns else 0.0, **counter,
            "label": label_text})
    return entries


def export_run(given: str, warnings: list[str]) -> dict[str, object]:
    """The run in directory given as Google Benchmark's JSON object."""
    # A run that stopped before its end left no run.json: said as every reader of runs says it.
    run = load_run(given)
    if not run.sets:
        raise ReportError(f"{given}: a {run.kind} run whose {MANIFEST} lists no sets of starts: "
                          "nothing to export")
    benchmarks: list[dict[str, object]] = []
    libraries: list[dict[str, object]] = []
    every_line: list[dict] = []
    rates: list[float] = []
    names: dict[str, str] = {}
    data = TimeFiles()
    for run_set in run.sets:
        path, by_label, rate, lines = set_starts(given, run, run_set, data, warnings)
        rates.append(rate)
        every_line += lines
        found = fact_values(lines, "libcrypto") or run_set.version
        versions = ", ".join(map(str, found)) if isinstance(found, list) else found
        for label, starts in by_label.items():
            name = benchmark_name(label, run_set)
            if name in names:
                raise ReportError(f"{path}: its {label} starts would be named {name}, as "
                                  f"{names[name]}'s are: run.json lists two sets of one library "
                                  "line, role and program")
            names[name] = path
            medians = starts.kept_medians()
            label_text = (f"libcrypto {versions}, {run_set.program or PLAIN_PROGRAM} "
                          f"({run_set.fence or 'cpuid'}), {run_set.role}")
            counts = data.counts(run_set.time_file) if label == COUNTED_LABEL else None
            benchmarks += repetitions(name, len(libraries), label_text, medians, rate,
                                      None if counts is None else counts.per_call)
            libraries.append({
                "name": name, "library": run_set.library, "version": versions,
                "program": run_set.program, "fence": run_set.fence, "role": run_set.role,
                "time_file": os.path.relpath(run_set.time_file, run.directory),
                "starts": len(medians), "left_out": len(starts) - len(medians),
                "tsc_mhz": rate})
    machine = {key: fact_values(every_line, key) for key in keys_of("machine")}
    loads = [float(v) for line in every_line
             if isinstance(v := line.get("load_average"), (int, float))]
    governor = machine.get("governor")
    first_start = next((line["started"] for line in every_line
                        if isinstance(line.get("started"), str)), None)
    logical = machine.get("logical_cpus")
    context: dict[str, object] = {
        "date": gb_date(run.started or first_start),
        # The run's facts record no host name; Google Benchmark writes an empty one where it
        # cannot learn it.
        "host_name": "",
        "executable": ", ".join(dict.fromkeys(s.program or PLAIN_PROGRAM for s in run.sets)),
        "num_cpus": logical if isinstance(logical, int) else None,
        "mhz_per_cpu": round(float(np.median(rates))),
        "cpu_scaling_enabled": isinstance(governor, str) and governor != "performance",
        # Not among the facts a start records.
        "caches": [],
        # Google Benchmark's are the 1, 5 and 15 minute averages at one moment; the run holds a
        # 1-minute average per start (their range is under openssl_rng).
        "load_avg": [],
        "library_build_type": build_type(machine.get("compiler")),
        OWN: {
            "run": run.name, "kind": run.kind, "command": " ".join(run.command),
            "started": run.started, "finished": run.finished, "starts": run.starts,
            "fence": run.fence, "paired": run.paired,
            "real_time": "a start's MEDIAN (ticks) over the counter's rate (tsc_mhz) from its "
            "facts, in ns per call",
            "cpu_time": CPU_TIME, "mhz_per_cpu": MHZ_PER_CPU,
            "iterations": f"the calls of a start ({CALLS_PER_START}, of {BYTES_PER_CALL} bytes)",
            "load_average": {"min": min(loads), "max": max(loads)} if loads else None,
            "libraries": libraries, "machine": machine},
    }
    return {"context": context, "benchmarks": benchmarks}


def run_export(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    text = json.dumps(printable(export_run(args.directory, warnings)), indent=1,
                      allow_nan=False) + "\n"
    if args.output is None:
        return text, 0
    write_output(args.output, lambda stream: stream.write(text.encode("utf-8")))
    return "", 0


def add_export_command(commands: "argparse._SubParsersAction[OneLineParser]") -> None:
    export = commands.add_parser(
        "export", help="a run as Google Benchmark's JSON, for dashboards and compare.py",
        description="Writes the run in RUN_DIR (a directory of scripts/openssl-matrix) as Google "
        "Benchmark's JSON: per set and label one benchmark, named by what stays the same from "
        "run to run (RAND_bytes/16384/3.0, RAND_bytes/16384/3.0/control), whose repetitions "
        "are the starts, each its MEDIAN in ns per call; cpu_time is a copy of real_time (the "
        "program measures no CPU time). To standard output, or atomically to OUT.json.")
    export.add_argument("--format", choices=FORMATS, required=True)
    export.add_argument("-o", "--output", metavar="OUT.json")
    export.add_argument("directory", metavar="RUN_DIR")
    export.set_defaults(run=run_export)
