"""compare RUN_DIR: each comparison that a run's manifest lists, in order, under its heading."""

import argparse
import inspect
import os
from collections.abc import Callable, Sequence

import numpy as np

from . import estimates
from .errors import ReportError
from .render import render, render_csv, render_markdown, render_text
from .runs import Run, load_run

# What commands' compare gives for one table: its records, its Table and its exit status.
CompareSets = Callable[[argparse.Namespace, list[str]], tuple[list[dict], object, int]]
UNPAIRED = ("the run is paired (the k-th starts of every set ran in one round), but this report "
            "compares its sets unpaired")


def compared_medians(baseline: np.ndarray, contender: np.ndarray, threshold: float,
                     paired: bool, warnings: list[str]) -> dict:
    """The hook for paired comparison: the k-th start of one side beside the k-th of the other
    when the estimates can pair them, else unpaired, and said so."""
    if paired and "paired" in inspect.signature(estimates.compare_medians).parameters:
        return estimates.compare_medians(baseline, contender, threshold, paired=True)
    if paired and UNPAIRED not in warnings:
        warnings.append(UNPAIRED)
    return estimates.compare_medians(baseline, contender, threshold)


def shown_path(path: str) -> str:
    """A run's file as the user reaches it from here, or whole when it lies elsewhere."""
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


def run_line(run: Run) -> str:
    parts = [f"run {run.name}"]
    if run.command:
        parts.append(" ".join(run.command))
    if run.starts:
        parts.append(f"{run.starts} starts a set" + (", paired by round" if run.paired else ""))
    if run.started:
        parts.append(f"started {run.started}")
    return ": ".join(parts[:2]) + "".join(f"; {part}" for part in parts[2:])


def render_sections(output_format: str, run: Run,
                    sections: Sequence[tuple[str, list[dict], object]]) -> str:
    if output_format == "json":
        return render("json", [{"title": title, "comparisons": records}
                               for title, records, _ in sections], None)
    if output_format == "csv":
        return render_csv([{"comparison": title, **record}
                           for title, records, _ in sections for record in records])
    if output_format == "markdown":
        return "\n".join([f"{run_line(run)}\n"] + [f"### {title}\n\n{render_markdown(table)}"
                                                   for title, _, table in sections])
    return "\n".join([f"{run_line(run)}\n"] + [f"{title}\n{'-' * len(title)}\n"
                                               f"{render_text(table)}"
                                               for title, _, table in sections])


def compare_run(args: argparse.Namespace, warnings: list[str],
                compare_sets: CompareSets) -> tuple[str, int]:
    """Every comparison of the run in directory args.baseline, as the run made it."""
    if args.control:
        raise ReportError(f"{args.baseline}: a run directory names its own control; compare "
                          "RUN_DIR takes no --control")
    if not os.path.isdir(args.baseline) and os.path.basename(args.baseline) != "run.json":
        raise ReportError(f"{args.baseline}: expected CONTENDER files after BASELINE, or a run "
                          "directory alone")
    run = load_run(args.baseline)
    if not run.comparisons:
        raise ReportError(f"{args.baseline}: a {run.kind} run lists no comparisons"
                          + (" (report scaling reads its scaling.json)"
                             if run.kind == "scaling" else ""))
    sections, status = [], 0
    for comparison in run.comparisons:
        one = argparse.Namespace(**{
            **vars(args), "baseline": shown_path(comparison.baseline),
            "control": comparison.control and shown_path(comparison.control),
            "contenders": [shown_path(name) for name in comparison.contenders],
            "paired": run.paired})
        records, table, one_status = compare_sets(one, warnings)
        sections.append((comparison.title, records, table))
        status = max(status, one_status)
    return render_sections(args.format, run, sections), status
