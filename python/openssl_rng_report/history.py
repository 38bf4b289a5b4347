"""Runs side by side by date, each contender's ratio to its baseline with its interval and
verdict, the control's, and the facts that changed from one run to the next (the command, with
the changes in level, is history_command)."""

import argparse
import math
import os
from collections.abc import Mapping, Sequence
from typing import Any

from .errors import ReportError
from .results import HistoryRow
from .facts import FACTS, keys_of
from .plots import new_figure
from .render import Table, number, ratio_interval, render_markdown, render_text
from .run_tables import CompareSets, comparison_args, in_directory
from .runs import Run, RunSet, load_runs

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


def run_rows(run: Run, args: argparse.Namespace, compare_sets: CompareSets,
             name: str | None = None) -> list[HistoryRow]:
    """The run's comparisons as rows of the history: one per compared set and label, under the
    run's name (name, or its directory's own)."""
    sets = run_sets(run)
    rows: list[HistoryRow] = []
    for comparison in run.comparisons:
        # Each run's own warnings are compare RUN_DIR's to give; the history names the changes.
        one = comparison_args(run, comparison, argparse.Namespace(
            threshold=args.threshold, tsc_mhz=None, fail_if_slower=None, format="json"), [])
        with in_directory(run.directory):
            records, _, _ = compare_sets(one, [])
        for record in records:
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


def history_table(rows: Sequence[HistoryRow], threshold: float, several_labels: bool) -> Table:
    """One comparison's rows, a run after the other."""
    header = ["run", "series", "ratio", "95% interval", f"verdict at {threshold:g}%"]
    if several_labels:
        header.insert(2, "label")
    table = [header]
    previous = None
    for row in rows:
        first = row["run"] != previous
        previous = row["run"]
        verdict = row["verdict"] + ("" if row["trusted"] else ", not to be trusted")
        cells = [row["run"] if first else "",
                 row["series"] + (f" ({row['version']})" if row["version"] else ""),
                 number(row["ratio"], 3), ratio_interval(row), verdict]
        if several_labels:
            cells.insert(2, row["label"])
        table.append(cells)
    return Table(table)


def history_text(output_format: str, rows: Sequence[HistoryRow], changed: dict[str, list[str]],
                 threshold: float, level: Sequence[str] = ()) -> str:
    """A table per comparison (a heading above each), then the changes in level (LEVEL's lines)
    and what changed between the runs."""
    several_labels = len({row["label"] for row in rows}) > 1
    parts = []
    for title in dict.fromkeys(row["comparison"] for row in rows):
        table = history_table([row for row in rows if row["comparison"] == title], threshold,
                              several_labels)
        if output_format == "markdown":
            parts.append(f"### {title}\n\n{render_markdown(table)}")
        else:
            parts.append(f"{title}\n{'-' * len(title)}\n{render_text(table)}")
    if level:
        parts.append("Changes in level (report changes):\n" + "\n".join(level) + "\n")
    notes = [f"{run}: {'; '.join(found)}" for run, found in changed.items() if found]
    parts.append("Changed since the run before:\n" + "\n".join(notes) + "\n" if notes else
                 "Nothing changed from one run to the next in the facts compared.\n")
    return "\n".join(parts)


MARK = "a change in level before this run"
# Up to this many runs, each has a slot of its own with its name under it (the picture some 1.2
# inches wider a run); beyond, the runs are points on an axis of a fixed width, one step a run in
# date order, their intervals a shaded band and only some of them named.
SLOTS = 20
WIDE = 16.0
NAMED = 12


def run_ticks(runs: Sequence[str]) -> tuple[list[int], list[str]]:
    """The runs named under the axis: all of them as slots, else NAMED spread evenly from the
    first to the last."""
    if len(runs) <= SLOTS:
        return list(range(len(runs))), list(runs)
    places = sorted({round(place * (len(runs) - 1) / (NAMED - 1)) for place in range(NAMED)})
    return places, [runs[place] for place in places]


def draw_history(rows: Sequence[Mapping[str, Any]], threshold: float,
                 marks: Sequence[str] = ()) -> Any:
    """Each series' ratio to its baseline by run, with its interval; the runs in date order; a
    vertical line before each run of MARKS, the first after a change in level. Beyond SLOTS
    runs, the picture keeps its width: see SLOTS."""
    runs = list(dict.fromkeys(row["run"] for row in rows))
    place = {run: number_ for number_, run in enumerate(runs)}
    slots = len(runs) <= SLOTS
    series = dict.fromkeys((row["comparison"], row["series"]) for row in rows)
    several = len({comparison for comparison, _ in series}) > 1
    labels = [f"{key[0]}: {key[1]}" if several else key[1] for key in series]
    # The legend goes below the axes, in as many columns as fit the width (a small letter is
    # some 0.06 inches, its line and the gap 0.6), never over the intervals it names nor taking
    # the width they need. It has an empty axes of its own under them, which the layout puts
    # below the run names however tall their slant makes them.
    width = max(6.0, 1.2 * len(runs) + 3) if slots else WIDE
    shown = labels + ([MARK] if marks else [])
    columns = max(1, min(len(shown), int(width / (0.065 * max(map(len, shown), default=1)
                                                   + 0.6))))
    rows_of_legend = -(-len(shown) // columns)
    figure = new_figure(width, 4.5 + 0.2 * rows_of_legend)
    axes, legend_axes = figure.subplots(2, 1, height_ratios=(14, rows_of_legend))
    for number_, (key, label) in enumerate(zip(series, labels)):
        chosen = [row for row in rows if (row["comparison"], row["series"]) == key
                  and row["ratio"] is not None and math.isfinite(row["ratio"])]
        if not chosen:
            continue
        y = [row["ratio"] for row in chosen]
        low = [row["ratio"] - row["ratio_ci"][0] if row["ratio_ci"] else 0 for row in chosen]
        high = [row["ratio_ci"][1] - row["ratio"] if row["ratio_ci"] else 0 for row in chosen]
        control = chosen[0]["role"] == "control"
        if slots:
            # A small shift apart, so that the intervals of one run do not hide each other.
            x = [place[row["run"]] + 0.06 * (number_ - (len(series) - 1) / 2) for row in chosen]
            axes.errorbar(x, y, yerr=[low, high], marker="o", markersize=4, capsize=3,
                          linestyle="--" if control else "-", linewidth=1,
                          label=label)
            continue
        # A bar and a marker for each of hundreds of runs would be a solid smear, and the
        # page's SVG some kilobytes a run: a line and one band a series say the same.
        x = [place[row["run"]] for row in chosen]
        line, = axes.plot(x, y, linestyle="--" if control else "-", linewidth=0.8,
                          marker="o" if len(chosen) == 1 else None, markersize=3, label=label)
        axes.fill_between(x, [value - down for value, down in zip(y, low)],
                          [value + up for value, up in zip(y, high)],
                          color=line.get_color(), alpha=0.2, linewidth=0)
    axes.axhline(1.0, color="black", linewidth=0.8)
    for number_, mark in enumerate(sorted({place[mark] for mark in marks if mark in place})):
        axes.axvline(mark - 0.5, color="tab:red", linewidth=1, linestyle="-.",
                     label=MARK if number_ == 0 else None)
    for bound in (1 + threshold / 100, 1 / (1 + threshold / 100)):
        axes.axhline(bound, color="grey", linewidth=0.6, linestyle=":")
    ticks, names = run_ticks(runs)
    axes.set_xticks(ticks, names, rotation=20 if len(ticks) > 3 else 0)
    if slots:
        axes.set_xlabel("run (date and time, UTC)")
        axes.set_ylabel("ratio of MEDIANs to the baseline (95% interval)")
    else:
        axes.set_xlim(-0.5, len(runs) - 0.5)
        axes.set_xlabel(f"run (date and time, UTC): {len(runs)} runs, one step each in date "
                        f"order, {len(ticks)} of them named")
        axes.set_ylabel("ratio of MEDIANs to the baseline\n(95% interval shaded)")
    axes.set_title(f"Each set against its run's baseline, threshold {threshold:g}% dotted")
    axes.grid(alpha=0.3)
    legend_axes.axis("off")
    legend_axes.legend(*axes.get_legend_handles_labels(), fontsize="small", loc="center",
                       ncols=columns, frameon=False)
    return figure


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
