"""windows BASELINE CONTENDER: sliding windows of K starts a side, compared one by one, and how
often each verdict comes (the command keeps its name, windows; the module says sliding so as
not to be taken for the Windows build)."""

import argparse
from typing import cast

from .stats import estimates
from .present.arguments import formats_option, threshold_option, whole_number
from .comparisons import split_group
from .data.errors import OneLineParser
from .data.records import ReportError, TimeFiles
from .present.render import Table, render
from .stats.results import SlidingWindow, SlidingWindows, Verdict


def run_sliding_windows(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    """Windows of K starts a side, K apart (or --step apart), compared one by one."""
    data = TimeFiles()
    groups = [split_group(args.baseline), split_group(args.contender)]
    baseline, contender = (data.starts(files, warnings) for files in groups)
    step = args.step or args.starts
    results: list[SlidingWindows] = []
    rows = [["label", "windows", "starts a side"] + list(estimates.VERDICTS)]
    for label in [label for label in baseline if label in contender]:
        before, after = baseline[label].kept_medians(), contender[label].kept_medians()
        if min(len(before), len(after)) < args.starts:
            raise ReportError(
                f"windows of {args.starts} starts a side: {label} has "
                f"{len(before)} in {args.baseline} and {len(after)} in {args.contender}")
        counts: dict[Verdict, int] = dict.fromkeys(estimates.VERDICTS, 0)
        windows: list[SlidingWindow] = []
        for first in range(0, min(len(before), len(after)) - args.starts + 1, step):
            result = estimates.compare_medians(before[first:first + args.starts],
                                               after[first:first + args.starts], args.threshold)
            counts[result["verdict"]] += 1
            windows.append({"first": first + 1, "ratio": result["ratio"],
                            "p_value": result["p_value"],
                            "p_value_bound": result["p_value_bound"], "verdict": result["verdict"]})
        results.append({"label": label, "starts": args.starts, "step": step,
                        "threshold": args.threshold, "windows": len(windows),
                        "verdicts": counts, "each": windows})
        rows.append([label, str(len(windows)), str(args.starts)]
                    + [str(counts[v]) for v in estimates.VERDICTS])
    if len(rows) == 1:
        raise ReportError(f"{args.contender}: expected records of a label that {args.baseline} "
                          "has, found none")
    notes = [f"Windows of {args.starts} starts a side, the first {step} starts apart; the "
             f"starts in file order, verdicts at a threshold of {args.threshold:g}%."]
    if args.format == "csv":
        results = [cast(SlidingWindows, {key: value for key, value in r.items() if key != "each"})
                   for r in results]
    return render(args.format, results, Table(rows, notes)), 0


def add_windows_command(commands: "argparse._SubParsersAction[OneLineParser]") -> None:
    windows = commands.add_parser(
        "windows", parents=[formats_option(), threshold_option()],
        help="how often windows of K starts a side give each verdict",
        description="Compares the starts of BASELINE and CONTENDER window by window: starts 1 "
        "to K of each, then K+1 to 2K (or from --step on), per label, and counts the verdicts. "
        "Run on two sets of starts of one build, it shows how often this machine makes a "
        "difference out of none.")
    windows.add_argument("--starts", type=whole_number, required=True, metavar="K")
    windows.add_argument("--step", type=whole_number, metavar="S",
                         help="starts from one window to the next (default K)")
    windows.add_argument("baseline", metavar="BASELINE")
    windows.add_argument("contender", metavar="CONTENDER")
    windows.set_defaults(run=run_sliding_windows)
