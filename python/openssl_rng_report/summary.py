"""summary FILE...: the starts of one set per label, the figures every table of a set shows
(compare's columns, the page's), and the command that prints them."""

import argparse
from collections.abc import Iterable, Sequence
from dataclasses import dataclass

import numpy as np

from .stats import estimates
from .present import facts_table
from .data import instructions
from .present.arguments import formats_option, tsc_option
from .data.errors import OneLineParser, ReportError
from .stats.estimates import CONFIDENCE
from .data.records import CALLS_PER_START, Starts, TimeFiles
from .stats.results import Drift, Interval, Summary
from .present.render import Table, interval, number, render
from .data.units import mb_per_s, ns_per_call, ticks_to_ns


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
            ns = summary["ns_per_call"] = ns_per_call(median, tsc_mhz)
            if median_ci:
                summary["ns_per_call_ci"] = Interval(*(ns_per_call(t, tsc_mhz)
                                                       for t in median_ci))
            summary["mb_per_s"] = mb_per_s(ns)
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


def drift_warnings(summaries: Sequence[Summary], names: Iterable[str],
                   warnings: list[str]) -> None:
    for summary, name in zip(summaries, names):
        drift = summary["drift"]
        if drift and drift["trend"]:
            warnings.append(
                f"{name}: the MEDIANs trend with the start number (Kendall's tau "
                f"{drift['tau']:+.2f}, p = {drift['p_value']:.2g}): the machine was not steady, "
                "and every interval assumes it was")


@dataclass(frozen=True)
class SummaryRequest:
    """What summary is asked: the files, read as one set, and the counter's rate given (else
    each label's from its facts)."""
    files: tuple[str, ...]
    tsc_mhz: float | None = None


@dataclass(frozen=True)
class Summarized:
    """summary's figures, a record per label, and its table."""
    records: list[Summary]
    table: Table


def summarize_sets(request: SummaryRequest, data: TimeFiles, warnings: list[str]) -> Summarized:
    by_label = data.starts(request.files, warnings)
    files = list(request.files)
    found = facts_table.column_facts_of(by_label)
    rates = [request.tsc_mhz or facts_table.set_rate(starts) for starts in by_label.values()]
    summaries = with_step([summarize(starts, rate, facts_table.step(column))
                           for starts, rate, column in zip(by_label.values(), rates, found)])
    names = [f"{','.join(files)} {label}" for label in by_label]
    facts_table.columns_warnings(names if len(names) > 1 else [",".join(files)], found,
                                 warnings, [s["median"] for s in summaries])
    drift_warnings(summaries, names, warnings)
    table = Table([[""] + list(by_label)]
                  + summary_rows(summaries, with_ns(summaries, facts_table.rates_caption(
                      request.tsc_mhz, rates))),
                  interval_notes(summaries, by_label),
                  facts_table.facts_above(list(by_label), found))
    facts_table.attach(found, summaries, summaries, warnings)
    return Summarized(summaries, table)


def run_summary(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    counted = [instructions.is_counts_file(name) for name in args.files]
    if any(counted):
        if not all(counted):
            raise ReportError(f"{args.files[counted.index(False)]}: expected counts files "
                              "(X.counts.jsonl) or time files, not both")
        return summarize_counts(args.files, args.format), 0
    found = summarize_sets(SummaryRequest(tuple(args.files), args.tsc_mhz), TimeFiles(), warnings)
    return render(args.format, found.records, found.table), 0


def summarize_counts(files: Sequence[str], output_format: str) -> str:
    """summary of counts files: each file's counted starts, a column each."""
    sets = [instructions.read_counts(name) for name in files]
    table = Table([[""] + list(files)] + instructions.summary_rows(sets),
                  [instructions.NOTE])
    return render(output_format, [counts.record() for counts in sets], table)


def add_summary_command(commands: "argparse._SubParsersAction[OneLineParser]") -> None:
    summary = commands.add_parser(
        "summary", parents=[tsc_option(), formats_option()],
        help="the starts of the files, per label",
        description="The records of all FILEs as one set of starts: per label, the median over "
        "the starts of MEDIAN with its 95% interval, and of AVERAGE, the first call's excess "
        "and EXECUTED; and whether MEDIAN trends with the start number (a warning on standard "
        "error when it does). Of counts files (X.counts.jsonl, of scripts/start --count), the "
        "instructions per call of their counted starts.")
    summary.add_argument("files", nargs="+", metavar="FILE")
    summary.set_defaults(run=run_summary)
