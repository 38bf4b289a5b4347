"""The command line: every subcommand of scripts/report, as docs/report.md lists them (cli.py
runs them, and says their exit statuses)."""

import argparse
import json
import math

from collections.abc import Callable, Iterable, Sequence
from typing import cast

import numpy as np

from . import estimates, facts_table, html, overhead, scaling
from .errors import OneLineParser
from .counts import add_counts_command
from .collect import add_facts_command
from .output import check_output, forget_inputs
from .changes import add_changes_command
from .gbench import add_export_command
from .history_command import add_history_command
from .randomness import add_randomness_command
from .estimates import CONFIDENCE
from .plots import draw, plot_output_format, plot_series, save_picture, ticks_to_ns
from .records import BYTES_PER_CALL, CALLS_PER_START, ReportError, Starts, read_starts
from .run_tables import compare_run
from .results import (DIFFERENT, Comparison, Drift, Estimate, Interval, Summary, Verdict,
                      Window, Windows)
from .render import FORMATS, Table, interval, number, ratio_interval, render, tested_p_value

# --- one set of starts -------------------------------------------------------------------------

def first_call_excess(starts: Starts, kept: np.ndarray) -> np.ndarray:
    """TOTAL - 1024 MEDIAN of each kept record, as float64, computed exactly before rounding."""
    totals, medians = starts.total[kept], starts.median[kept]
    if not len(totals) or (totals.max() < 2**63 and medians.max() < 2**52):
        return totals.astype(np.int64) - CALLS_PER_START * medians.astype(np.int64)
    return np.array([int(t) - CALLS_PER_START * int(m) for t, m in zip(totals, medians)],
                    dtype=np.float64)


def summarize(starts: Starts, tsc_mhz: float | None, step: int | None = None) -> Summary:
    """The summary of one label's starts; with the counter's step (from the facts), what a
    MEDIAN can resolve."""
    kept = starts.kept
    medians = starts.median[kept].astype(np.int64)
    count = len(medians)
    summary: Summary = {
        "label": starts.label, "files": list(starts.files), "starts": count, "median": None,
        "median_ci": None, "min": None, "max": None, "average": None, "first_call": None,
        "executed": None, "excluded": len(starts) - count, "drift": estimates.drift(medians)}
    if count:
        ordered = np.sort(medians)
        rank = estimates.median_interval_rank(count)
        summary["median"] = whole(estimates.finite(np.median(ordered)))
        summary["median_ci"] = (Interval(int(ordered[rank - 1]), int(ordered[count - rank]))
                                if rank else None)
        summary["min"] = int(ordered[0])
        summary["max"] = int(ordered[-1])
        summary["average"] = estimates.finite(np.median(starts.average[kept].astype(np.float64)))
        summary["first_call"] = estimates.finite(np.median(
            first_call_excess(starts, kept).astype(np.float64)))
        executed = estimates.finite(np.median(starts.executed[kept]))
        # The median of two six-decimal values needs seven.
        summary["executed"] = None if executed is None else round(executed, 7)
    if tsc_mhz is not None:
        summary["ns_per_call"] = None
        summary["ns_per_call_ci"] = None
        summary["mb_per_s"] = None
        median, median_ci = summary["median"], summary["median_ci"]
        if median is not None:
            ns = summary["ns_per_call"] = ticks_to_ns(median, tsc_mhz)
            if median_ci:
                summary["ns_per_call_ci"] = Interval(*(ticks_to_ns(t, tsc_mhz)
                                                       for t in median_ci))
            summary["mb_per_s"] = BYTES_PER_CALL / ns * 1e3 if ns else None
    if step is not None:
        summary["tsc_step_ticks"] = step
        summary["tsc_step_ns"] = ticks_to_ns(step, tsc_mhz) if tsc_mhz is not None else None
        summary["tsc_step_share"] = step / summary["median"] if summary["median"] else None
    return summary


def whole(value: float | None) -> float | None:
    """A median of whole ticks as an integer where it is one (an odd count, or two middle
    values that agree), beside the integer min and max; a float only for a true half."""
    return int(value) if value is not None and value == int(value) else value


def summary_rows(summaries: Sequence[Summary], tsc_mhz: float | str | None) -> list[list[str]]:
    """Table rows of summaries, one column each."""
    rows = [
        ["starts"] + [str(s["starts"]) for s in summaries],
        ["MEDIAN (ticks)"] + [number(s["median"]) for s in summaries],
        [f"{CONFIDENCE:.0%} interval"] + [interval(s["median_ci"]) for s in summaries],
        ["smallest"] + [number(s["min"]) for s in summaries],
        ["largest"] + [number(s["max"]) for s in summaries],
        ["AVERAGE (ticks)"] + [number(s["average"]) for s in summaries],
        ["first call's excess (ticks)"] + [number(s["first_call"]) for s in summaries],
        ["EXECUTED in (s)"] + [number(s["executed"], 6) for s in summaries],
    ]
    if tsc_mhz is not None:
        # A rate, or a caption where the columns' rates (from their facts) differ.
        rate = tsc_mhz if isinstance(tsc_mhz, str) else f"{tsc_mhz:g} MHz"
        rows += [
            [f"ns per call ({rate})"] + [number(s.get("ns_per_call"), 1) for s in summaries],
            [f"{CONFIDENCE:.0%} interval (ns)"]
            + [interval(s.get("ns_per_call_ci"), 1) for s in summaries],
            ["MB/s"] + [number(s.get("mb_per_s"), 1) for s in summaries],
        ]
    rows += step_rows(summaries, tsc_mhz is not None)
    rows.append(["left out (MEDIAN >= 2^63)"] + [str(s["excluded"]) for s in summaries])
    rows.append(["trend with start number"] + [trend(s["drift"]) for s in summaries])
    return rows


def step_rows(summaries: Sequence[Summary], rate: bool) -> list[list[str]]:
    """What the counter's step is beside the MEDIAN, where any column's facts hold it: every
    MEDIAN is an offset and a whole number of steps, so starts closer than a step tie."""
    if not any("tsc_step_ticks" in s for s in summaries):
        return []
    rows = [["counter step (ticks)"] + [number(s.get("tsc_step_ticks")) for s in summaries]]
    if rate:
        rows.append(["counter step (ns)"] + [number(s.get("tsc_step_ns"), 1) for s in summaries])
    rows.append(["counter step / MEDIAN"] + [share(s.get("tsc_step_share")) for s in summaries])
    return rows


def share(value: float | None) -> str:
    return "-" if value is None else f"{value:.2%}"


def with_step(summaries: list[Summary]) -> list[Summary]:
    """Where some columns' facts hold the counter's step and others' do not, theirs null beside
    the others', so that every record has the same fields."""
    if any("tsc_step_ticks" in s for s in summaries):
        for summary in summaries:
            summary.setdefault("tsc_step_ticks", None)
            summary.setdefault("tsc_step_ns", None)
            summary.setdefault("tsc_step_share", None)
    return summaries


def with_ns(summaries: Sequence[Summary], rate: float | str | None) -> float | str | None:
    """The rate's caption; where some columns had no rate, their ns and MB/s null beside the
    others'."""
    if rate is not None:
        for summary in summaries:
            summary.setdefault("ns_per_call", None)
            summary.setdefault("ns_per_call_ci", None)
            summary.setdefault("mb_per_s", None)
    return rate


def trend(drift: Drift | None) -> str:
    if drift is None:
        return "-"
    return f"tau {drift['tau']:+.2f}, p {drift['p_value']:.2g}" + (" DRIFT" if drift["trend"] else "")


def interval_notes(summaries: Sequence[Summary], names: Iterable[str]) -> list[str]:
    needed = estimates.starts_for_median_interval()
    return [f"{name} {s['starts']} {'start gives' if s['starts'] == 1 else 'starts give'} no "
            f"{CONFIDENCE:.0%} interval for the median; {needed} starts or more give one."
            for s, name in zip(summaries, names) if s["starts"] < needed]


def no_interval_note(name: str, result: Comparison, paired: bool) -> str:
    """Why a comparison has no interval of its ratio, and so no verdict."""
    if paired:
        rounds = result["contender"]["starts"]
        return (f"{name}: {rounds} {'round gives' if rounds == 1 else 'rounds give'} no "
                f"{CONFIDENCE:.0%} interval of the ratio, and so no verdict; "
                f"{estimates.starts_for_median_interval()} rounds or more give one.")
    return (f"{name}: no {CONFIDENCE:.0%} interval of the ratio: with these starts and their "
            f"ties the test rejects no shift, however large, so no verdict can be given; more "
            f"starts give one.")


def drift_warnings(summaries: Sequence[Summary], names: Iterable[str],
                   warnings: list[str]) -> None:
    for summary, name in zip(summaries, names):
        drift = summary["drift"]
        if drift and drift["trend"]:
            warnings.append(
                f"{name}: the MEDIANs trend with the start number (Kendall's tau "
                f"{drift['tau']:+.2f}, p = {drift['p_value']:.2g}): the machine was not steady, "
                "and every interval assumes it was")


def run_summary(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    by_label = read_starts(args.files, warnings)
    found = facts_table.column_facts_of(by_label)
    rates = [args.tsc_mhz or facts_table.rate(column) for column in found]
    summaries = with_step([summarize(starts, rate, facts_table.step(column))
                           for starts, rate, column in zip(by_label.values(), rates, found)])
    names = [f"{','.join(args.files)} {label}" for label in by_label]
    facts_table.columns_warnings(names if len(names) > 1 else [",".join(args.files)], found,
                                 warnings, [s["median"] for s in summaries])
    drift_warnings(summaries, names, warnings)
    table = Table([[""] + list(by_label)]
                  + summary_rows(summaries, with_ns(summaries, facts_table.rates_caption(
                      args.tsc_mhz, rates))),
                  interval_notes(summaries, by_label), facts_table.facts_above(list(by_label), found))
    facts_table.attach(found, summaries, summaries, warnings)
    return render(args.format, summaries, table), 0


# --- two sets of starts ------------------------------------------------------------------------

UNTRUSTED = "not to be trusted"


def run_compare(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    if not args.contenders:
        # One argument: a run directory, compared as its manifest says.
        return compare_run(args, warnings, compare_sets)
    records, table, status = compare_sets(args, warnings)
    return render(args.format, records, table), status


def compare_sets(args: argparse.Namespace,
                 warnings: list[str]) -> tuple[list[Comparison], Table, int]:
    """The comparisons of the contenders (and control) with the baseline: the JSON-ready
    records, the table and the exit status."""
    names = ([args.control] if args.control else []) + args.contenders
    groups = [split_group(name) for name in [args.baseline] + names]
    sets = [read_starts(files, warnings) for files in groups]
    baseline = sets[0]
    # A run's manifest gives each set its role; by hand the control is --control's.
    roles = getattr(args, "roles", None) or \
        (["control"] if args.control else []) + ["contender"] * len(args.contenders)
    meant = getattr(args, "meant", None) or [[] for _ in names]
    comparisons: list[Comparison] = []
    columns: list[tuple[str, Summary, Comparison | None]] = []
    notes: list[str] = []
    baseline_columns: dict[str, Summary] = {}
    cache: dict[str, list[dict] | None] = {}
    contender_starts: list[Starts] = []

    def summarized(starts: Starts) -> Summary:
        # The rate given wins; else each set's own, from its facts.
        column = facts_table.column_facts(starts, cache)
        return summarize(starts, args.tsc_mhz or facts_table.rate(column),
                         facts_table.step(column))
    contender_meant: list[Sequence[str]] = []
    for name, role, contender, purpose in zip(names, roles, sets[1:], meant):
        labels = [label for label in baseline if label in contender]
        if not labels:
            raise ReportError(f"{name}: expected records of a label that {args.baseline} has "
                              f"({', '.join(baseline)}), found {', '.join(contender)}")
        for label in contender:
            if label not in baseline:
                notes.append(f"{name}: {label} is not in {args.baseline}; not compared.")
        for label in labels:
            before = baseline_columns.get(label) or summarized(baseline[label])
            after = summarized(contender[label])
            contender_starts.append(contender[label])
            contender_meant.append(purpose)
            sides = paired_sides(baseline[label], contender[label], args, name, warnings)
            result = estimates.compare_medians(*sides, args.threshold,
                                               paired=getattr(args, "paired", False))
            comparison = cast(Comparison, {"label": label, "role": role, "baseline": before,
                                           "contender": after, **result, "trusted": True})
            comparisons.append(comparison)
            if label not in baseline_columns:
                baseline_columns[label] = before
            caption = f"{name} (control)" if role == "control" else name
            columns.append((caption, after, comparison))
    untrusted = {c["label"]: c for c in comparisons
                 if c["role"] == "control" and c["verdict"] in DIFFERENT}
    for comparison in comparisons:
        comparison["trusted"] = comparison["label"] not in untrusted
    for label, control in untrusted.items():
        notes.insert(0, f"The control came out {control['verdict']} than the baseline for {label} "
                     f"(ratio {number(control['ratio'], 3)}): the same program differs in this run "
                     f"by more than the threshold, so no verdict of {label} in it is to be "
                     "trusted.")
    first: list[tuple[str, Summary, Comparison | None]] = [
        (f"{args.baseline} (baseline)", summary, None)
             for summary in baseline_columns.values()]
    columns = first + columns
    summaries = with_step([summary for _, summary, _ in columns])
    column_starts = [baseline[label] for label in baseline_columns] + contender_starts
    found = [facts_table.column_facts(starts, cache) for starts in column_starts]
    names = [name for name, _, _ in columns]
    facts_table.columns_warnings(names, found, warnings, [s["median"] for s in summaries],
                                 machine=getattr(args, "machine_warnings", True))
    baseline_facts = dict(zip(baseline_columns, found))
    for name, starts, column, purpose in zip(names[len(first):], contender_starts,
                                             found[len(first):], contender_meant):
        facts_table.side_warnings(args.baseline, baseline_facts[starts.label], name, column,
                                  warnings, purpose)
    drift_warnings(summaries, [f"{name} {s['label']}" for name, s, _ in columns], warnings)
    rows = [[""] + [name for name, _, _ in columns],
            ["label"] + [summary["label"] for summary in summaries]]
    rates = [args.tsc_mhz or facts_table.rate(column) for column in found]
    rows += summary_rows(summaries, with_ns(summaries, facts_table.rates_caption(args.tsc_mhz,
                                                                                 rates)))
    results = [result for _, _, result in columns]

    def row(caption: str, cell: Callable[[Comparison], str]) -> list[str]:
        return [caption] + ["" if result is None else cell(result) for result in results]

    def shown_verdict(result: Comparison) -> str:
        return result["verdict"] + ("" if result["trusted"] else f", {UNTRUSTED}")
    paired = getattr(args, "paired", False)
    rows += [
        row("ratio to baseline", lambda r: number(r["ratio"], 3)),
        row(f"{CONFIDENCE:.0%} interval of the ratio", ratio_interval),
        row("p (sign test, paired rounds)" if paired else "p (Mann-Whitney U)",
            tested_p_value),
        row(f"verdict at {args.threshold:g}%", shown_verdict),
    ]
    if any(result and result["verdict"] == Verdict.INCONCLUSIVE for result in results):
        rows.append(row("rounds to settle it" if paired else "starts per side to settle it",
                        settle_phrase))
    notes = interval_notes(summaries, [f"{name} {s['label']}" for name, s, _ in columns]) + notes
    notes += [no_interval_note(f"{name} {result['label']}", result, paired)
              for name, _, result in columns
              if result is not None and result["ratio"] is not None
              and result["ratio_ci"] is None]
    status = 0
    if args.fail_if_slower is not None and any(
            c["role"] == "contender" and c["verdict"] == Verdict.SLOWER
            and c["ratio"] > 1 + args.fail_if_slower / 100 for c in comparisons):
        status = 1
    facts_table.attach(found, summaries, comparisons, warnings)
    return comparisons, Table(rows, notes, facts_table.facts_above(names, found)), status


def settle_phrase(result: Estimate) -> str:
    if result["verdict"] != Verdict.INCONCLUSIVE or result["ratio"] is None:
        return ""
    if result["starts_needed"] is None:
        return f"more than {estimates.SETTLE_LIMIT:,}: too close to the threshold to settle"
    return str(result["starts_needed"])


def paired_sides(before: Starts, after: Starts, args: argparse.Namespace, name: str,
                 warnings: list[str]) -> tuple[np.ndarray, np.ndarray]:
    """The two sides' MEDIANs that count. Paired, the k-th record of each side is one round,
    so the sides must have as many records; a round whose record is left out on either side
    (a MEDIAN of 2^63 or more) is dropped whole, so that no pair joins two rounds."""
    if not getattr(args, "paired", False):
        return before.kept_medians(), after.kept_medians()
    if len(before) != len(after):
        raise ReportError(f"{name}: --paired takes the k-th start of each side as one round, "
                          f"but {args.baseline} has {len(before)} starts and this "
                          f"{len(after)}")
    both = before.kept & after.kept
    dropped = int(np.count_nonzero(~both))
    if dropped:
        warnings.append(f"{name}: {dropped} of {len(both)} rounds left out of the paired "
                        "comparison: a record of one side or both was left out")
    return (before.median[both].astype(np.int64), after.median[both].astype(np.int64))


def split_group(group: str) -> list[str]:
    files = group.split(",")
    if not all(files):
        raise ReportError(f"{group}: expected files joined by commas, found an empty name")
    return files


def run_windows(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    """Windows of K starts a side, K apart (or --step apart), compared one by one."""
    groups = [split_group(args.baseline), split_group(args.contender)]
    baseline, contender = (read_starts(files, warnings) for files in groups)
    step = args.step or args.starts
    results: list[Windows] = []
    rows = [["label", "windows", "starts a side"] + list(estimates.VERDICTS)]
    for label in [label for label in baseline if label in contender]:
        before, after = baseline[label].kept_medians(), contender[label].kept_medians()
        if min(len(before), len(after)) < args.starts:
            raise ReportError(
                f"windows of {args.starts} starts a side: {label} has "
                f"{len(before)} in {args.baseline} and {len(after)} in {args.contender}")
        counts: dict[Verdict, int] = dict.fromkeys(estimates.VERDICTS, 0)
        windows: list[Window] = []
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
        results = [cast(Windows, {key: value for key, value in r.items() if key != "each"})
                   for r in results]
    return render(args.format, results, Table(rows, notes)), 0


def run_plot(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    output_format = plot_output_format(args.output)
    # The rate given wins; else the one the files' facts hold, as summary and compare take it.
    rate = args.tsc_mhz or facts_table.files_rate(args.files)
    save_picture(draw(plot_series(args.files, warnings), rate), args.output, output_format)
    return "", 0


def run_html(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    def summary(files: list[str], tsc_mhz: float | None, found: list[str]) -> list[Summary]:
        options = argparse.Namespace(files=files, tsc_mhz=tsc_mhz, format="json")
        return json.loads(run_summary(options, found)[0])
    return html.run_html(args, warnings, compare_sets, summary)


# --- the command line --------------------------------------------------------------------------

def positive_number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"expected a positive number, found {text!r}")
    return value


def percent(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"expected a percentage of 0 or more, found {text!r}")
    return value


def whole_number(text: str) -> int:
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of 1 or more, found {text!r}")
    return int(text)


def parsed(top: argparse.ArgumentParser, argv: Sequence[str] | None) -> argparse.Namespace:
    """The command line parsed. A CONTENDER after compare's options (BASELINE --control C
    CONTENDER) is left over by argparse once the optional CONTENDERs have matched none before
    them: it is still a contender."""
    args, extra = top.parse_known_args(argv)
    if extra and getattr(args, "command", None) == "compare" and not any(
            word.startswith("-") for word in extra):
        args.contenders = args.contenders + extra
    elif extra:
        command = getattr(args, "command", None)
        top.error(f"{command + ': ' if command else ''}unrecognized arguments: {' '.join(extra)}")
    return args


def parser(program: str) -> argparse.ArgumentParser:
    tsc = OneLineParser(add_help=False)
    tsc.add_argument("--tsc-mhz", type=positive_number, metavar="MHZ",
                     help="the time-stamp counter's rate: adds nanoseconds per call and MB/s")
    formats = OneLineParser(add_help=False)
    formats.add_argument("--format", choices=FORMATS, default="text")
    threshold = OneLineParser(add_help=False)
    threshold.add_argument(
        "--threshold", type=percent, default=1.0, metavar="PERCENT",
        help='the smallest difference that counts (default 1): "faster" or "slower" when the '
        "test shows a difference and the ratio lies beyond 1 + PERCENT/100 (or below its "
        'inverse), "equivalent" when the ratio\'s 95%% interval lies within both, otherwise '
        '"inconclusive"')

    top = OneLineParser(
        prog=program, description="Statistics over many starts of openssl_rng, read from its "
        "time files (osslRb1b.txt). Exit status: 0; 1 when the gate of compare "
        "--fail-if-slower fires, or the verdict of randomness is fail; 2 for any error, with one "
        "line on standard error.")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    summary = commands.add_parser(
        "summary", parents=[tsc, formats], help="the starts of the files, per label",
        description="The records of all FILEs as one set of starts: per label, the median over "
        "the starts of MEDIAN with its 95% interval, and of AVERAGE, the first call's excess "
        "and EXECUTED; and whether MEDIAN trends with the start number (a warning on standard "
        "error when it does).")
    summary.add_argument("files", nargs="+", metavar="FILE")
    summary.set_defaults(run=run_summary)

    compare = commands.add_parser(
        "compare", parents=[tsc, formats, threshold],
        help="whether the contenders' MEDIANs differ from the baseline's",
        description="Compares every CONTENDER with BASELINE, per label in both: the ratio of "
        "MEDIANs with its 95% interval, the Mann-Whitney U p-value and a verdict at the "
        "threshold. A group of files joined by commas (a,b) counts as one set of starts. With a "
        "run directory of scripts/openssl-matrix alone (results/matrix/latest), every "
        "comparison that its run.json lists, in order.")
    compare.add_argument("baseline", metavar="BASELINE|RUN_DIR")
    compare.add_argument("contenders", nargs="*", metavar="CONTENDER")
    compare.add_argument(
        "--control", metavar="FILE",
        help="the baseline's program run again from a copy of its binary, in the same rounds: "
        "compared first, it shows what the run can resolve; when it comes out faster or slower, "
        "no verdict of the run is to be trusted")
    compare.add_argument(
        "--paired", action="store_true",
        help="the k-th start of each side come from one round (taken in turns, as "
        "openssl-matrix benchmark takes them): the ratio is the median of the rounds' ratios "
        "with its distribution-free interval, the p-value the exact sign test; every side must "
        "have as many kept starts as the baseline")
    compare.add_argument("--fail-if-slower", type=percent, metavar="PERCENT",
                         help='exit with status 1 when a contender\'s verdict is "slower" and '
                         "its ratio exceeds 1 + PERCENT/100")
    compare.set_defaults(run=run_compare)

    windows = commands.add_parser(
        "windows", parents=[formats, threshold],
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
    windows.set_defaults(run=run_windows)

    plot = commands.add_parser(
        "plot", parents=[tsc], help="a picture of the MEDIANs of the files' starts",
        description="Draws, for each FILE, the spread of its starts' MEDIANs and MEDIAN by start "
        "number, into a PNG or SVG file: in nanoseconds per call with --tsc-mhz, or where the "
        "files' facts hold one counter rate, else in ticks.")
    plot.add_argument("-o", "--output", required=True, metavar="OUT.png|OUT.svg")
    plot.add_argument("files", nargs="+", metavar="FILE")
    plot.set_defaults(run=run_plot)

    collect = commands.add_parser(
        "scaling-collect", help="scaling.json from the runs of openssl-matrix scaling",
        description="Reads the runs that the index RUNS describes (scaling-runs.json, or a run "
        "directory of scripts/openssl-matrix scaling that holds it: rand_scaling's Google "
        "Benchmark JSON, openssl speed -mr, the program's time files) and "
        "writes every figure, the median over the rounds' repetitions with the samples, as a "
        "JSON array to OUT.json.")
    collect.add_argument("--tsc-mhz", type=positive_number, metavar="MHZ", required=True,
                         help="the time-stamp counter's rate, for the program's MEDIAN")
    collect.add_argument("-o", "--output", required=True, metavar="OUT.json")
    collect.add_argument("directory", metavar="RUNS")
    collect.set_defaults(run=scaling.run_scaling_collect)

    tables = commands.add_parser(
        "scaling", parents=[threshold], help="the tables of a scaling.json, and its plot",
        description="Prints, from the figures of FILE: one thread by request size, every version "
        "beside the baseline series and openssl speed; calls per second by number of threads "
        "(and of processes) with the scaling; the program's MEDIAN beside one thread at 16384 "
        "bytes. Every version is compared with the baseline where both have samples. --plot "
        "draws calls per second against threads, a line per version, into a PNG or SVG file.")
    tables.add_argument("--format", choices=("text", "markdown"), default="text")
    tables.add_argument("--baseline", metavar="SERIES",
                        help=f"the series the others are compared with (default "
                        f"{scaling.BASE_SERIES}, or the first series without one)")
    tables.add_argument("--plot", metavar="OUT.png|OUT.svg")
    tables.add_argument("file", metavar="FILE")
    tables.set_defaults(run=scaling.run_scaling)

    page = commands.add_parser(
        "html", parents=[threshold],
        help="one self-contained HTML page of runs or time files, to share",
        description="Writes OUT.html: for each run directory of scripts/openssl-matrix (or for "
        "time files, taken as compare takes them: the first the baseline, the others "
        "contenders), what was run on which machine and every warning, the verdicts with the "
        "control first, the starts' picture and drift, the tables and picture of a scaling "
        "run, and for several runs their history. The page holds its style and pictures, "
        "fetches nothing and runs no script.")
    page.add_argument("-o", "--output", required=True, metavar="OUT.html")
    page.add_argument("--control", metavar="FILE",
                      help="with time files: the baseline's program run again from a copy of its "
                      "binary, compared first")
    page.add_argument("--tsc-mhz", type=positive_number, metavar="MHZ",
                      help="with time files: the counter's rate (a run directory holds its own)")
    page.add_argument("inputs", nargs="+", metavar="RUN_DIR|FILE")
    page.set_defaults(run=run_html)

    costs = commands.add_parser(
        "overhead", help="bench/compare's figures of whole starts",
        description="The figures of bench/compare: from hyperfine's JSON of the program, the bare "
        "loop and openssl rand (--hyperfine), or from rounds of the three timed by the shell "
        "(--rounds, a line per round of each one's clock before and after, in seconds), with "
        "the fences' cost from stamp_overhead's JSON.")
    costs.add_argument("--stamp-overhead", required=True, metavar="JSON")
    source = costs.add_mutually_exclusive_group(required=True)
    source.add_argument("--hyperfine", metavar="JSON")
    source.add_argument("--rounds", metavar="FILE")
    costs.set_defaults(run=overhead.run_overhead)
    add_history_command(commands, [threshold, formats], compare_sets)
    add_changes_command(commands, compare_sets)
    add_facts_command(commands)
    add_counts_command(commands)
    add_randomness_command(commands)
    add_export_command(commands)
    return top


def check_outputs(args: argparse.Namespace) -> None:
    """Every output file the command will write (-o, scaling's --plot), checked before the
    inputs are read: what no output can go to fails at once, and the files read from here on
    are the inputs that no output may replace."""
    forget_inputs()
    for name in ("output", "plot"):
        path = getattr(args, name, None)
        if isinstance(path, str):
            check_output(path)
