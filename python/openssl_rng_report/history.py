"""history RUN_DIR...: the runs side by side by date, each contender's ratio to its baseline
with its interval and verdict, the control's, the facts that changed from one run to the next
and the changes in level (changes), in text, JSON, CSV and a picture. The rows are
history_rows'."""

import argparse
import math
from collections.abc import Mapping, Sequence
from typing import Any

from . import history_rows
from .present.arguments import formats_option, threshold_option
from .changes import changes_lines, level_changes
from .comparisons import Comparisons
from .data.errors import OneLineParser
from .present.plots import new_figure, plot_output_format, save_picture
from .present.render import Table, number, ratio_interval, render, render_markdown, render_text
from .stats.results import HistoryRow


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


def counted_line(axes: Any, rows: Sequence[Mapping[str, Any]], key: tuple[str, str], label: str,
                 place: Mapping[str, int], color: str, markers: bool) -> None:
    """A series' ratio of instructions per call by run, where its sets were counted: its own
    line, dotted, in the series' colour, with no band (a count has no interval)."""
    counted = [row for row in rows if (row["comparison"], row["series"]) == key
               and row.get("instructions_ratio") is not None]
    if counted:
        axes.plot([place[row["run"]] for row in counted],
                  [row["instructions_ratio"] for row in counted], linestyle=":", linewidth=1.2,
                  marker="x" if markers or len(counted) == 1 else None, markersize=5,
                  color=color, label=f"{label}, instructions")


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
    counted = [f"{label}, instructions" for key, label in zip(series, labels)
               if any((row["comparison"], row["series"]) == key
                      and row.get("instructions_ratio") is not None for row in rows)]
    shown = labels + counted + ([MARK] if marks else [])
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
            bars = axes.errorbar(x, y, yerr=[low, high], marker="o", markersize=4, capsize=3,
                                 linestyle="--" if control else "-", linewidth=1,
                                 label=label)
            counted_line(axes, rows, key, label, place, bars.lines[0].get_color(), True)
            continue
        # A bar and a marker for each of hundreds of runs would be a solid smear, and the
        # page's SVG some kilobytes a run: a line and one band a series say the same.
        x = [place[row["run"]] for row in chosen]
        line, = axes.plot(x, y, linestyle="--" if control else "-", linewidth=0.8,
                          marker="o" if len(chosen) == 1 else None, markersize=3, label=label)
        axes.fill_between(x, [value - down for value, down in zip(y, low)],
                          [value + up for value, up in zip(y, high)],
                          color=line.get_color(), alpha=0.2, linewidth=0)
        counted_line(axes, rows, key, label, place, line.get_color(), False)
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
    axes.set_title(f"Each set against its run's baseline, threshold {threshold:g}% dotted"
                   + ("; instructions per call, a dotted line with crosses" if counted else ""))
    axes.grid(alpha=0.3)
    legend_axes.axis("off")
    legend_axes.legend(*axes.get_legend_handles_labels(), fontsize="small", loc="center",
                       ncols=columns, frameon=False)
    return figure


def run_history(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    output_format = plot_output_format(args.output) if args.output else None
    unique = history_rows.history_runs(args.runs, warnings)
    names = history_rows.run_names(unique)
    compare = Comparisons()
    by_run = [history_rows.run_rows(run, args.threshold, compare, names[run.directory])
              for run in unique]
    changed = {names[run.directory]: history_rows.changes(before, after)
               for run, before, after in zip(unique[1:], by_run, by_run[1:])}
    rows = [row for found in by_run for row in found]
    level = level_changes(unique, by_run, compare.data)
    if output_format:
        save_picture(draw_history(rows, args.threshold,
                                  [names[change["run"]] for change in level.found]),
                     args.output, output_format)
    if args.format in ("json", "csv"):
        records = [{key: value for key, value in row.items()
                    if key not in ("baseline_facts", "facts")}
                   | {"changes": changed.get(row["run"], [])} for row in rows]
        if args.format == "json":
            records = [{"run": names[run.directory], "directory": run.directory,
                        "started": run.started, "command": list(run.command),
                        "changes": changed.get(names[run.directory], []),
                        "sets": [{key: value for key, value in record.items()
                                  if key not in ("run", "directory", "started", "changes")}
                                 for record in records if record["directory"] == run.directory]}
                       for run in unique]
        return render(args.format, records, None), 0
    return history_text(args.format, rows, changed, args.threshold,
                        changes_lines(level, names)), 0


def add_history_command(commands: "argparse._SubParsersAction[OneLineParser]") -> None:
    command = commands.add_parser(
        "history", parents=[threshold_option(), formats_option()],
        help="runs of scripts/openssl-matrix side by side",
        description="Puts the runs in the RUN_DIRs side by side by date: for each comparison of "
        "each run, every contender's ratio of MEDIANs to its baseline with the 95% interval and "
        "the verdict, and the control's; below, the facts that changed from one run to the next "
        "(another host, a library upgrade). -o draws each ratio by run with its interval.")
    command.add_argument("-o", "--output", metavar="OUT.png|OUT.svg",
                         help="the picture of each ratio by run")
    command.add_argument("runs", nargs="+", metavar="RUN_DIR")
    command.set_defaults(run=run_history)

