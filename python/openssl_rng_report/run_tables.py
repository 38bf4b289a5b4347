"""compare RUN_DIR: each comparison that a run's manifest lists, in order, under its heading."""

import argparse
import contextlib
import os
from collections.abc import Callable, Iterator, Sequence


from .errors import ReportError
from .results import Comparison
from .render import Table, render, render_csv, render_markdown, render_text
from .runs import Run, load_run

# What commands' compare gives for one table: its records, its Table and its exit status.
CompareSets = Callable[[argparse.Namespace, list[str]], tuple[list[Comparison], Table, int]]
def in_run(run: Run, path: str) -> str:
    """A run's file by its name in the run's directory, where in_directory works."""
    return os.path.relpath(path, run.directory)


@contextlib.contextmanager
def in_directory(directory: str) -> Iterator[None]:
    """The run's own directory as the working one, so that its tables and warnings name its
    files as its manifest does (its heading names the run)."""
    before = os.getcwd()
    os.chdir(directory)
    try:
        yield
    finally:
        os.chdir(before)


def run_line(run: Run) -> str:
    """The run's heading: which run, where, and how it was made."""
    details = [" ".join(run.command)] if run.command else []
    if run.starts:
        details.append(f"{run.starts} starts a set" + (", paired by round" if run.paired else ""))
    if run.started:
        details.append(f"started {run.started}")
    return f"run {run.name}: {run.directory}" + ("\n" + "; ".join(details) if details else "")


def render_sections(output_format: str, run: Run,
                    sections: Sequence[tuple[str, list[Comparison], Table]]) -> str:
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
            **vars(args), "baseline": in_run(run, comparison.baseline),
            "control": comparison.control and in_run(run, comparison.control),
            "contenders": [in_run(run, name) for name in comparison.contenders],
            "paired": run.paired})
        with in_directory(run.directory):
            records, table, one_status = compare_sets(one, warnings)
        sections.append((comparison.title, records, table))
        status = max(status, one_status)
    return render_sections(args.format, run, sections), status
