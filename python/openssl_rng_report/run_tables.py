"""compare RUN_DIR: each comparison that a run's manifest lists, in order, under its heading."""

import os
import statistics
from collections.abc import Sequence

from .present import facts_table
from .comparisons import Compared, CompareRequest, compare_sets
from .data.errors import ReportError, named_under, read_at
from .data.records import TimeFiles
from .present.render import render, render_csv, render_markdown, render_text
from .data.runs import Run, RunComparison, RunSet, load_run

# The manifest's words for a set that the facts name: a set that differs from its baseline in
# these differs on purpose, as the run meant it to.
MEANT = (("libcrypto", ("library", "version")), ("program", ("program",)),
         ("fence", ("fence",)))


def in_run(run: Run, path: str) -> str:
    """A run's file by its name in the run's directory: its tables and warnings name its files
    so, as its manifest does (its heading names the run)."""
    return os.path.relpath(path, run.directory)


def read_path(run: Run, path: str) -> str:
    """Where a run's file is read: under the directory as seen from the working one, which is
    how an error of reading it names it."""
    return os.path.join(read_at(run.directory), in_run(run, path))


def meant(baseline: RunSet | None, other: RunSet | None) -> list[str]:
    """The facts in which the run's manifest says a set differs from its baseline."""
    if baseline is None or other is None:
        return []
    return [key for key, fields in MEANT
            if any(getattr(baseline, f) != getattr(other, f) for f in fields)]


def paired_by_round(run: Run, comparison: RunComparison, data: TimeFiles,
                    warnings: list[str]) -> bool:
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
        records = len(data.records(read_path(run, path)))
        if records != len(run.rounds):
            warnings.append(f"{name}: {records} records, and run.json lists {len(run.rounds)} "
                            f"rounds: the k-th record is not the k-th round's, so "
                            f"{comparison.title} is compared unpaired")
            return False
    return True


def comparison_request(run: Run, comparison: RunComparison, data: TimeFiles,
                       warnings: list[str], threshold: float, tsc_mhz: float | None = None,
                       fail_if_slower: float | None = None) -> CompareRequest:
    """The request of one comparison of the run, its files named in the run's directory:
    paired where its records are rounds, each set in its manifest's role, and the facts in
    which a set differs from its baseline on purpose."""
    sets = {s.time_file: s for s in run.sets}
    names = ([comparison.control] if comparison.control else []) + list(comparison.contenders)
    roles = ["control" if comparison.control else "contender"] + ["contender"] * (len(names) - 1)
    # A run of one library compares its control alone, as a contender of the comparison.
    roles = ["control" if getattr(sets.get(name), "role", None) == "control" else role
             for name, role in zip(names, roles)]
    return CompareRequest(
        baseline=in_run(run, comparison.baseline),
        control=comparison.control and in_run(run, comparison.control),
        contenders=tuple(in_run(run, name) for name in comparison.contenders),
        paired=paired_by_round(run, comparison, data, warnings), roles=tuple(roles),
        meant=tuple(tuple(meant(sets.get(comparison.baseline), sets.get(name)))
                    for name in names),
        threshold=threshold, tsc_mhz=tsc_mhz, fail_if_slower=fail_if_slower,
        # The machine's warnings are the run's, given once for all its sets.
        machine_warnings=False, directory=run.directory)


def run_warnings(run: Run, data: TimeFiles, warnings: list[str]) -> None:
    """The warnings of the machine that the facts of all the run's sets give, once: each
    comparison names its own sets, and would give them again for each."""
    names, columns, medians = [], [], []
    cache: dict[str, list[dict] | None] = {}
    # Read in the run's directory, as its comparisons are: an error names the file there.
    with named_under(run.directory):
        for run_set in run.sets:
            name = in_run(run, run_set.time_file)
            # The sets' own warnings (a record left out) are the comparisons' to give.
            by_label = data.starts([read_path(run, run_set.time_file)], [], [name])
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
                    sections: Sequence[tuple[str, Compared]]) -> str:
    if output_format == "json":
        return render("json", [{"title": title, "comparisons": found.records}
                               for title, found in sections], None)
    if output_format == "csv":
        return render_csv([{"comparison": title, **record}
                           for title, found in sections for record in found.records])
    if output_format == "markdown":
        return "\n".join([f"{run_line(run)}\n"] + [f"### {title}\n\n{render_markdown(found.table)}"
                                                   for title, found in sections])
    return "\n".join([f"{run_line(run)}\n"] + [f"{title}\n{'-' * len(title)}\n"
                                               f"{render_text(found.table)}"
                                               for title, found in sections])


def compare_run(directory: str, control: str | None, paired: bool, threshold: float,
                tsc_mhz: float | None, fail_if_slower: float | None, output_format: str,
                data: TimeFiles, warnings: list[str]) -> tuple[str, int]:
    """Every comparison of the run in DIRECTORY, as the run made it, each with the warnings
    that have come so far."""
    if control:
        raise ReportError(f"{directory}: a run directory names its own control; compare "
                          "RUN_DIR takes no --control")
    if not os.path.isdir(directory) and os.path.basename(directory) != "run.json":
        raise ReportError(f"{directory}: expected CONTENDER files after BASELINE, or a run "
                          "directory alone")
    run = load_run(directory)
    if not run.comparisons:
        raise ReportError(f"{directory}: a {run.kind} run lists no comparisons"
                          + (" (report scaling reads its scaling.json)"
                             if run.kind == "scaling" else ""))
    if paired and not run.paired:
        raise ReportError(f"{directory}: --paired: this run did not take its sets in turns "
                          "(run.json's paired is false), so its k-th records are no round")
    run_warnings(run, data, warnings)
    sections, status = [], 0
    for comparison in run.comparisons:
        request = comparison_request(run, comparison, data, warnings, threshold, tsc_mhz,
                                     fail_if_slower)
        found = compare_sets(request, data, warnings)
        sections.append((comparison.title, found))
        status = max(status, found.status)
    return render_sections(output_format, run, sections), status
