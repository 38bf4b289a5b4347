"""history RUN_DIR...: the command, which sets the runs side by side (history) and marks where
each set's level changed (changes), in text, JSON, CSV and a picture."""

import argparse
import functools
from collections.abc import Sequence

from . import history
from .changes import changes_lines, level_changes
from .errors import OneLineParser
from .plots import plot_output_format, save_picture
from .render import render
from .run_tables import CompareSets


def run_history(args: argparse.Namespace, warnings: list[str],
                compare_sets: CompareSets) -> tuple[str, int]:
    output_format = plot_output_format(args.output) if args.output else None
    unique = history.history_runs(args.runs, warnings)
    names = history.run_names(unique)
    by_run = [history.run_rows(run, args, compare_sets, names[run.directory]) for run in unique]
    changed = {names[run.directory]: history.changes(before, after)
               for run, before, after in zip(unique[1:], by_run, by_run[1:])}
    rows = [row for found in by_run for row in found]
    level = level_changes(unique, by_run)
    if output_format:
        save_picture(history.draw_history(rows, args.threshold,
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
    return history.history_text(args.format, rows, changed, args.threshold,
                        changes_lines(level, names)), 0


def add_history_command(commands: "argparse._SubParsersAction[OneLineParser]",
                        parents: Sequence[OneLineParser],
                        compare_sets: CompareSets) -> None:
    command = commands.add_parser(
        "history", parents=list(parents), help="runs of scripts/openssl-matrix side by side",
        description="Puts the runs in the RUN_DIRs side by side by date: for each comparison of "
        "each run, every contender's ratio of MEDIANs to its baseline with the 95% interval and "
        "the verdict, and the control's; below, the facts that changed from one run to the next "
        "(another host, a library upgrade). -o draws each ratio by run with its interval.")
    command.add_argument("-o", "--output", metavar="OUT.png|OUT.svg",
                         help="the picture of each ratio by run")
    command.add_argument("runs", nargs="+", metavar="RUN_DIR")
    command.set_defaults(run=functools.partial(run_history, compare_sets=compare_sets))

