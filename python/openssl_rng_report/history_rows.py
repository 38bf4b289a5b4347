"""A run's comparisons as rows of the history, and what changed from one run to the next: what
history, changes and the page's history are made of."""

import os
from collections.abc import Mapping, Sequence
from typing import Any

from .comparisons import Comparisons
from .data.errors import ReportError
from .data.facts import FACTS, keys_of
from .stats.results import HistoryRow
from .run_tables import comparison_request
from .data.runs import Run, RunSet, load_runs

# The facts whose change from one run to the next the history names, the baseline's: those of
# the machine and its build and of the baseline's set, but for what differs at every
# measurement by nature. Each set's libcrypto is named with its series, as its version.
CHANGES = tuple(key for key in keys_of("machine") + keys_of("set")
                if key != "libcrypto" and (not FACTS[key].ranged or FACTS[key].spread))


def run_sets(run: Run) -> dict[str, RunSet]:
    return {s.time_file: s for s in run.sets}


def series_name(run_set: RunSet | None, path: str) -> str:
    """A contender by what stays the same from run to run: its library line (3.6), not the
    version it had then, and the program where it is not the plain one."""
    if run_set is None or run_set.library is None:
        return os.path.basename(path)
    name = run_set.library
    if run_set.role == "control":
        name = f"control {name}"
    if run_set.program and run_set.program != "openssl_rng":
        name += f" {run_set.program}"
    return name


def fact(facts: object, key: str) -> object:
    """One fact of a column's facts (a summary's "facts"), None where unknown or mixed."""
    if not isinstance(facts, dict):
        return None
    value = facts.get(key)
    return None if isinstance(value, list) else value


def same(key: str, before: object, after: object) -> bool:
    spread = FACTS[key].spread
    if spread and isinstance(before, (int, float)) and isinstance(after, (int, float)):
        return abs(after - before) <= spread * before
    return before == after


def run_names(runs: Sequence[Run]) -> dict[str, str]:
    """Each run's name in the history, by its directory: the directory's own name (a
    timestamp), or its whole path where another run has the same name (a copy elsewhere)."""
    counts: dict[str, int] = {}
    for run in runs:
        counts[run.name] = counts.get(run.name, 0) + 1
    return {run.directory: run.name if counts[run.name] == 1 else run.directory for run in runs}


def run_rows(run: Run, threshold: float, compare: Comparisons,
             name: str | None = None) -> list[HistoryRow]:
    """The run's comparisons as rows of the history: one per compared set and label, under the
    run's name (name, or its directory's own)."""
    sets = run_sets(run)
    rows: list[HistoryRow] = []
    for comparison in run.comparisons:
        # Each run's own warnings are compare RUN_DIR's to give; the history names the changes.
        request = comparison_request(run, comparison, compare.data, [], threshold)
        for record in compare(request, []).records:
            contender = record["contender"]
            path = os.path.join(run.directory, contender["files"][0])
            rows.append({
                "run": name or run.name, "started": run.started, "comparison": comparison.title,
                "series": series_name(sets.get(path), path), "role": record["role"],
                "label": record["label"], "version": fact(contender.get("facts"), "libcrypto")
                or getattr(sets.get(path), "version", None),
                "ratio": record["ratio"], "ratio_ci": record["ratio_ci"],
                "ratio_ci_open": record.get("ratio_ci_open"),
                "verdict": record["verdict"], "trusted": record["trusted"],
                "p_value": record["p_value"],
                "baseline_facts": record["baseline"].get("facts"),
                "facts": contender.get("facts"), "directory": run.directory})
            if "instructions_ratio" in record:
                rows[-1]["instructions_ratio"] = record["instructions_ratio"]
    return rows


def changed_facts(before: object, after: object, keys: Sequence[str] = CHANGES
                  ) -> list[tuple[str, object, object]]:
    """The facts of KEYS that differ between two columns' facts (summaries' "facts"), as (key,
    before, after): a fact unknown or mixed on either side is no change."""
    found = []
    for key in keys:
        old, new = fact(before, key), fact(after, key)
        if old is not None and new is not None and not same(key, old, new):
            found.append((key, old, new))
    return found


def changes(before: Sequence[Mapping[str, Any]], after: Sequence[Mapping[str, Any]]) -> list[str]:
    """What changed from one run to the next: the machine's and the build's facts (of the
    baseline), and each series' library version."""
    found = []
    if before and after:
        found = [f"{key}: {old} -> {new}" for key, old, new in
                 changed_facts(before[0]["baseline_facts"], after[0]["baseline_facts"])]
    versions = {(row["comparison"], row["series"]): row["version"] for row in before}
    for row in after:
        old = versions.get((row["comparison"], row["series"]))
        if old is not None and row["version"] is not None and old != row["version"]:
            change = f"{row['series']}: {old} -> {row['version']}"
            if change not in found:
                found.append(change)
    return found


def history_runs(paths: Sequence[str], warnings: list[str]) -> list[Run]:
    """The runs of the directories that compare sets, each once, oldest first; the others (a
    run that stopped, a scaling run) left out with a warning, an error where none is left."""
    runs = load_runs(paths, warnings)
    if len(runs) == 1 and not runs[0].comparisons:
        raise ReportError(f"{runs[0].directory}: a {runs[0].kind} run lists no comparisons: it "
                          "has no place in the history")
    compared = []
    for run in runs:
        if run.comparisons:
            compared.append(run)
        else:
            # In a glob of run directories, as a run that stopped is.
            warnings.append(f"{run.directory}: a {run.kind} run, which lists no comparisons: "
                            "left out of the history")
    if not compared:
        raise ReportError(f"{paths[0]}: expected a run that compares sets in one of the "
                          f"{len(paths)} directories, found none")
    if len({run.directory for run in compared}) < len(compared):
        warnings.append("a run named twice is shown once")
    # Runs are known by their own path: copies of one run in two folders are two runs.
    unique = list({run.directory: run for run in compared}.values())
    unique.sort(key=lambda run: (run.started or "", run.name, run.directory))
    return unique
