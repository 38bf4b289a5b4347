"""changes RUN_DIR...: the runs after which a set's level moved, for its ns per call and for its
ratio to its run's baseline, each with its ratio after to before, its interval and p-value, and
the facts that changed at that boundary.

The run is the unit: the starts of one run share the machine's state of that hour, so what a
change must stand out from is how runs differ, not how starts do. Each run gives a figure one
value, the median over its starts (ns per call) or its comparison's ratio (the ratio): a run
counts once whatever its number of starts, and one slow start moves its median little.

The search (segments.py) is circular binary segmentation with a rank statistic: over a segment
of runs, the largest standardised Wilcoxon rank sum of the runs before a split, or of a stretch
of runs against the runs around it (a slowdown that is later undone), SIDE runs or more to each
part, its p-value a permutation one over the segment's whole runs (exact where that is cheap).
The first change of every figure of every set is one family (Holm), so that a set of histories
with no change claims one in at most ALPHA of cases, however many sets and figures it holds; a
figure with a change is then split further, and each change refined between its neighbours.
"""

import argparse
import math
from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np

from .stats import estimates
from .present import facts_table
from . import history_rows
from .data import instructions
from .comparisons import Comparisons
from .data.errors import OneLineParser
from .data.facts import FACTS, start_rate
from .data.records import TimeFiles
from .present.render import interval, number, render
from .stats.results import INTERVAL_FIELDS, Change, HistoryRow
from .data.runs import Run
from .data.units import ns_per_call
from .stats.segments import ALPHA, Split, find_all_splits

# The fewest runs in which a step can be claimed at ALPHA: with 7, even runs all below then all
# above a split give a p-value above 5% (the tests check both).
RUNS_NEEDED = 8
FIGURES = {"ns_per_call": "ns per call", "ratio": "ratio to the baseline",
           "instructions": "instructions per call"}
# A count is no sample of a spread: its changes are found by instructions.count_changes, beyond
# the tolerance that counts of one build stay within, apart from the search of the times.
COUNTED = "instructions"
# The facts named at a change: the machine's, the build's and the set's own library.
KEYS = tuple(key for key in FACTS if key == "libcrypto" or key in history_rows.CHANGES)
# The baseline's own facts that move every ratio of its run.
BASELINE_KEYS = tuple(key for key in KEYS if FACTS[key].kind == "set")


@dataclass
class SetHistory:
    """One figure of one set across the runs in which it has one: the runs, the values, and the
    facts of the set (and of its baseline, for the ratio) in each."""
    series: str
    role: str
    label: str
    figure: str
    runs: list[Run] = field(default_factory=list)
    values: list[float] = field(default_factory=list)
    facts: list[object] = field(default_factory=list)
    baseline_facts: list[object] = field(default_factory=list)


def set_ns_per_call(run: Run, path: str, data: TimeFiles) -> dict[str, tuple[float, object]]:
    """Per label, the median over the set's starts of each start's MEDIAN over the counter's
    rate in its facts (the run's where its line has none), and the set's facts."""
    found: dict[str, tuple[float, object]] = {}
    # The history warns of nothing a run holds: compare RUN_DIR does.
    by_label = data.starts([path], [])
    cache = {path: data.facts(path)}
    lines = cache[path] or []
    for label, starts in by_label.items():
        kept = starts.kept
        values = []
        for median, record in zip(starts.median[kept], starts.record[kept]):
            line = lines[int(record)] if int(record) < len(lines) else {}
            rate = start_rate(line) or run.tsc_mhz
            if rate:
                values.append(ns_per_call(median, float(rate)))
        column = facts_table.column_facts(starts, cache)
        if values and min(values) > 0:
            found[label] = (float(np.median(values)), column.as_json() if column else None)
    return found


def set_histories(runs: Sequence[Run], by_run: Sequence[Sequence[HistoryRow]],
                  data: TimeFiles) -> list[SetHistory]:
    """Every figure of every set, by what stays the same from run to run (history's series, the
    role and the label), in the order they first come."""
    found: dict[tuple[str, str, str, str], SetHistory] = {}

    def add(key: tuple[str, str, str, str], run: Run, value: float, facts: object,
            baseline: object) -> None:
        entry = found.setdefault(key, SetHistory(*key))
        entry.runs.append(run)
        entry.values.append(value)
        entry.facts.append(facts)
        entry.baseline_facts.append(baseline)
    for run, rows in zip(runs, by_run):
        sets = history_rows.run_sets(run)
        roles: dict[str, str] = {}
        for comparison in run.comparisons:
            roles.setdefault(comparison.baseline, "baseline")
            if comparison.control:
                roles.setdefault(comparison.control, "control")
            for contender in comparison.contenders:
                roles.setdefault(contender, "contender")
        for path, role in roles.items():
            run_set = sets.get(path)
            series = history_rows.series_name(run_set, path)
            timed = set_ns_per_call(run, path, data)
            for label, (value, facts) in timed.items():
                add((series, run_set.role if run_set else role, label, "ns_per_call"), run,
                    value, facts, None)
            counts = data.counts(path)
            if counts is not None:
                facts = timed.get(instructions.COUNTED_LABEL, (0.0, None))[1]
                add((series, run_set.role if run_set else role, instructions.COUNTED_LABEL,
                     COUNTED), run, counts.per_call, facts, None)
        # A set in two comparisons of a run has one ratio to its baseline: its first.
        seen = set()
        for row in rows:
            key = (row["series"], row["role"], row["label"], "ratio")
            ratio = row["ratio"]
            if key in seen or ratio is None or not math.isfinite(ratio) or ratio <= 0:
                continue
            seen.add(key)
            add(key, run, ratio, row["facts"], row["baseline_facts"])
    return list(found.values())


def facts_changed(entry: SetHistory, index: int) -> dict[str, list[object]]:
    """What changed between the last run before a change and the first after it: the set's own
    facts and, for a ratio, its baseline's."""
    changed = {key: [old, new] for key, old, new in history_rows.changed_facts(
        entry.facts[index - 1], entry.facts[index], KEYS)}
    if entry.figure == "ratio":
        for key, old, new in history_rows.changed_facts(entry.baseline_facts[index - 1],
                                                   entry.baseline_facts[index], BASELINE_KEYS):
            changed[f"baseline {key}"] = [old, new]
    return changed


def history_changes(entry: SetHistory, splits: Sequence[Split]) -> list[Change]:
    """The changes of one figure of one set, each measured between its neighbours."""
    bounds = [0] + [split.index for split in splits] + [len(entry.values)]
    found = []
    for place, split in enumerate(splits, 1):
        before = entry.values[bounds[place - 1]:split.index]
        after = entry.values[split.index:bounds[place + 1]]
        # The exact Mann-Whitney inversion over the runs' log values, ties and all.
        estimate = estimates.compare_medians(before, after)
        found.append(Change(series=entry.series, role=entry.role, label=entry.label,
                            figure=entry.figure, run=entry.runs[split.index].directory,
                            ratio=estimate["ratio"], ratio_ci=estimate["ratio_ci"],
                            p_value=split.p_value, facts_changed=facts_changed(entry,
                                                                               split.index)))
    return found


def count_changes(entry: SetHistory) -> list[Change]:
    """The changes of a set's instructions per call: each run whose count leaves the level
    before it by more than instructions.TOLERANCE, its exact ratio, no interval and no p."""
    return [Change(series=entry.series, role=entry.role, label=entry.label, figure=entry.figure,
                   run=entry.runs[change.index].directory, ratio=change.ratio, ratio_ci=None,
                   p_value=None, facts_changed=facts_changed(entry, change.index))
            for change in instructions.count_levels(entry.values)]


@dataclass
class Changes:
    """Every change of every set's figures; a line for each figure with too few runs; how many
    figures had enough."""
    found: list[Change]
    short: list[str]
    searched: int


def level_changes(runs: Sequence[Run], by_run: Sequence[Sequence[HistoryRow]],
                  data: TimeFiles) -> Changes:
    found: list[Change] = []
    short: list[str] = []
    searched: list[SetHistory] = []
    for entry in set_histories(runs, by_run, data):
        if entry.figure == COUNTED:
            found += count_changes(entry)
            continue
        if len(entry.values) < RUNS_NEEDED:
            short.append(f"{set_name(entry.series, entry.role, entry.label)}, "
                         f"{FIGURES[entry.figure]}: {len(entry.values)} "
                         f"{'run' if len(entry.values) == 1 else 'runs'}; a change needs "
                         f"{RUNS_NEEDED} runs or more to be found: none claimed")
            continue
        searched.append(entry)
    # Every figure of every set at once: one level for the history as a whole.
    for entry, splits in zip(searched, find_all_splits([np.log(e.values) for e in searched])):
        found += history_changes(entry, splits)
    return Changes(found, short, len(searched))


def set_name(series: str, role: str, label: str) -> str:
    name = f"{series} (baseline)" if role == "baseline" else series
    return name if label == "RAND_bytes:" else f"{name} {label}"


def facts_words(change: Change) -> str:
    return "; ".join(f"{key}: {old} -> {new}" for key, (old, new)
                     in change["facts_changed"].items())


def signed_percent(ratio: float) -> str:
    """A ratio as the change it is, in percent with its sign: 1.05 is +5.0%."""
    return f"{(ratio - 1) * 100:+.1f}%"


def change_line(change: Change, name: str) -> str:
    """A change in words, the run by its name in the history_rows."""
    ratio = change["ratio"]
    ci = change["ratio_ci"]
    shown = "-" if ratio is None else f"{number(ratio, 3)} ({signed_percent(ratio)})"
    within = (f"95% interval {interval(ci, 3)}, {signed_percent(ci[0])} to "
              f"{signed_percent(ci[1])}" if ci else "no 95% interval")
    if change["p_value"] is None:
        within = (f"an exact count, beyond the {instructions.TOLERANCE:.1%} that counts of one "
                  "build stay within")
    else:
        within += f"; p = {change['p_value']:.2g}"
    facts = facts_words(change) or "no recorded fact changed"
    return (f"{set_name(change['series'], change['role'], change['label'])}, "
            f"{FIGURES[change['figure']]}: from run {name} on, {shown} times the runs before "
            f"({within}); at that boundary: {facts}")


def changes_lines(changes: Changes, names: dict[str, str]) -> list[str]:
    """The changes, a line each, then the figures with too few runs; or that none moved."""
    lines = [change_line(change, names.get(change["run"], change["run"]))
             for change in changes.found]
    if not changes.found and changes.searched:
        lines.append(f"No change in level in the {changes.searched} figures of the sets with "
                     f"{RUNS_NEEDED} runs or more (at most {ALPHA:.0%} of histories with no "
                     "change claim one).")
    return lines + changes.short


def csv_fields() -> list[str]:
    """CSV's columns where there is no row to name them: an interval as its two ends."""
    return [name for key in Change.__annotations__
            for name in ((f"{key}_low", f"{key}_high") if key in INTERVAL_FIELDS else (key,))]


def run_changes(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    runs = history_rows.history_runs(args.runs, warnings)
    names = history_rows.run_names(runs)
    compare = Comparisons()
    by_run = [history_rows.run_rows(run, args.threshold, compare, names[run.directory])
              for run in runs]
    changes = level_changes(runs, by_run, compare.data)
    if args.format == "text":
        return "\n".join(changes_lines(changes, names)) + "\n", 0
    # The figures with too few runs are said beside the records, which stay the changes alone.
    warnings.extend(changes.short)
    if args.format == "json":
        return render("json", changes.found, None), 0
    rows = [dict(change, facts_changed=facts_words(change)) for change in changes.found]
    return render("csv", rows, None) if rows else ",".join(csv_fields()) + "\n", 0


def add_changes_command(commands: "argparse._SubParsersAction[OneLineParser]") -> None:
    command = commands.add_parser(
        "changes", help="the runs after which a set's cost changed, and the facts that did",
        description="Over the runs of the RUN_DIRs by date, for each set that recurs (its "
        "library line, role and program) and for its ns per call and its ratio to its run's "
        "baseline: the runs after which its level changed, each with its ratio after to before "
        f"and 95% interval, its permutation p-value and the facts that changed between that "
        f"run and the one before. Each run counts once; at most {ALPHA:.0%} of histories with "
        f"no change claim one; a set needs {RUNS_NEEDED} runs or more.")
    command.add_argument("--format", choices=("text", "json", "csv"), default="text")
    command.add_argument("runs", nargs="+", metavar="RUN_DIR")
    command.set_defaults(run=run_changes,
                         threshold=1.0)
