"""compare RUN_DIR: each comparison that a run's manifest lists, in order, under its heading."""

import argparse
import os
import statistics
from collections.abc import Callable, Sequence


from . import facts_table
from . import errors
from .errors import ReportError
from .facts import count_records
from .results import Comparison
from .records import read_starts
from .render import Table, render, render_csv, render_markdown, render_text
from .runs import Run, RunComparison, RunSet, load_run

# What commands' compare gives for one table: its records, its Table and its exit status.
CompareSets = Callable[[argparse.Namespace, list[str]], tuple[list[Comparison], Table, int]]
# The manifest's words for a set that the facts name: a set that differs from its baseline in
# these differs on purpose, as the run meant it to.
MEANT = (("libcrypto", ("library", "version")), ("program", ("program",)),
         ("fence", ("fence",)))


def in_run(run: Run, path: str) -> str:
    """A run's file by its name in the run's directory, where in_directory works."""
    return os.path.relpath(path, run.directory)


# The run's own directory as the working one, so that its tables and warnings name its files as
# its manifest does (its heading names the run); its errors name them under the directory.
in_directory = errors.in_directory


def meant(baseline: RunSet | None, other: RunSet | None) -> list[str]:
    """The facts in which the run's manifest says a set differs from its baseline."""
    if baseline is None or other is None:
        return []
    return [key for key, fields in MEANT
            if any(getattr(baseline, f) != getattr(other, f) for f in fields)]


def paired_by_round(run: Run, comparison: RunComparison, warnings: list[str]) -> bool:
    """Whether the comparison's k-th records are the k-th round's: the run took its sets in
    turns, every round holds each compared set once, and each has a record for every round."""
    if not run.paired:
        return False
    names = [comparison.baseline, *([comparison.control] if comparison.control else []),
             *comparison.contenders]
    for path in names:
        name = in_run(run, path)
        if not run.rounds or any(list(turns).count(path) != 1 for turns in run.rounds):
            warnings.append(f"{name}: run.json's rounds do not hold it once each: "
                            f"{comparison.title} compared unpaired")
            return False
        records = count_records(path)
        if records != len(run.rounds):
            warnings.append(f"{name}: {records} records, and run.json lists {len(run.rounds)} "
                            f"rounds: the k-th record is not the k-th round's, so "
                            f"{comparison.title} is compared unpaired")
            return False
    return True


def comparison_args(run: Run, comparison: RunComparison, given: argparse.Namespace,
                    warnings: list[str]) -> argparse.Namespace:
    """compare's options for one comparison of the run, its files named in the run's directory:
    paired where its records are rounds, each set in its manifest's role, and the facts in
    which a set differs from its baseline on purpose."""
    sets = {s.time_file: s for s in run.sets}
    names = ([comparison.control] if comparison.control else []) + list(comparison.contenders)
    roles = ["control" if comparison.control else "contender"] + ["contender"] * (len(names) - 1)
    # A run of one library compares its control alone, as a contender of the comparison.
    roles = ["control" if getattr(sets.get(name), "role", None) == "control" else role
             for name, role in zip(names, roles)]
    return argparse.Namespace(**{
        **vars(given), "baseline": in_run(run, comparison.baseline),
        "control": comparison.control and in_run(run, comparison.control),
        "contenders": [in_run(run, name) for name in comparison.contenders],
        "paired": paired_by_round(run, comparison, warnings), "roles": roles,
        "meant": [meant(sets.get(comparison.baseline), sets.get(name)) for name in names],
        # The machine's warnings are the run's, given once for all its sets.
        "machine_warnings": False})


def run_warnings(run: Run, warnings: list[str]) -> None:
    """The warnings of the machine that the facts of all the run's sets give, once: each
    comparison names its own sets, and would give them again for each."""
    names, columns, medians = [], [], []
    cache: dict[str, list[dict] | None] = {}
    # Read in the run's directory, as its comparisons are: an error names the file there.
    with in_directory(run.directory):
        for run_set in run.sets:
            # The sets' own warnings (a record left out) are the comparisons' to give.
            by_label = read_starts([in_run(run, run_set.time_file)], [])
            for label, starts in by_label.items():
                names.append(in_run(run, run_set.time_file)
                             + (f" {label}" if len(by_label) > 1 else ""))
                columns.append(facts_table.column_facts(starts, cache))
                kept = starts.kept_medians()
                medians.append(float(statistics.median(kept.tolist())) if len(kept) else None)
    facts_table.machine_warnings(names, columns, warnings, medians)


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
    if getattr(args, "paired", False) and not run.paired:
        raise ReportError(f"{args.baseline}: --paired: this run did not take its sets in turns "
                          "(run.json's paired is false), so its k-th records are no round")
    run_warnings(run, warnings)
    sections, status = [], 0
    for comparison in run.comparisons:
        one = comparison_args(run, comparison, args, warnings)
        with in_directory(run.directory):
            records, table, one_status = compare_sets(one, warnings)
        sections.append((comparison.title, records, table))
        status = max(status, one_status)
    return render_sections(args.format, run, sections), status
