"""Comparing sets of starts: a typed request in, typed results out, and apart from both the
rendering. compare, the page, the history, changes and a run's tables all compare through
compare_sets; the command line turns its arguments into a CompareRequest at its edge, and a
run's manifest (run_tables) turns each of its comparisons into one.

A request names its files as the tables name them: by hand as given, a run's by their names in
its directory (DIRECTORY), where they are read; an error names them under the directory, as
the user can find them."""

import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import cast

import numpy as np

from .stats import estimates
from .present import facts_table
from .data import instructions
from .data.errors import ReportError, named_under, read_at
from .stats.estimates import CONFIDENCE
from .data.instructions import COUNTED_LABEL
from .data.records import Starts, TimeFiles
from .stats.results import DIFFERENT, Comparison, Estimate, Summary, Verdict
from .present.render import Table, number, ratio_interval, render, tested_p_value
from .summary import (drift_warnings, interval_notes, summarize, summary_rows, with_ns,
                      with_step)


@dataclass(frozen=True)
class CompareRequest:
    """One comparison: every other set against the baseline, per label in both.

    roles: each other set's ("control" or "contender"), the control first; by default the
    control's is --control's. meant: per other set, the facts in which it differs from the
    baseline on purpose (a run's manifest says so), which are then no warning. paired: the
    k-th start of each side is one round. tsc_mhz: the counter's rate given, else each set's
    from its facts. machine_warnings: whether the machine's warnings are this comparison's to
    give (a run gives them once for all its comparisons)."""
    baseline: str
    contenders: tuple[str, ...]
    control: str | None = None
    roles: tuple[str, ...] | None = None
    meant: tuple[tuple[str, ...], ...] | None = None
    paired: bool = False
    threshold: float = 1.0
    tsc_mhz: float | None = None
    fail_if_slower: float | None = None
    machine_warnings: bool = True
    directory: str = ""

    @property
    def others(self) -> list[str]:
        """The sets compared with the baseline, the control first."""
        return ([self.control] if self.control else []) + list(self.contenders)

    def set_roles(self) -> list[str]:
        return list(self.roles) if self.roles else \
            (["control"] if self.control else []) + ["contender"] * len(self.contenders)


@dataclass(frozen=True)
class Compared:
    """What a comparison gives: its JSON-ready records, its table and its exit status."""
    records: list[Comparison]
    table: Table
    status: int


def read_set(group: str, request: CompareRequest, data: TimeFiles,
             warnings: list[str]) -> dict[str, Starts]:
    """A set of the request (files joined by commas) by label, its files named as given and
    read in the request's directory."""
    names = split_group(group)
    where = read_at(request.directory)
    return data.starts([os.path.join(where, name) if where else name for name in names],
                       warnings, names)


def set_counts(group: str, request: CompareRequest,
               data: TimeFiles) -> "instructions.SetCounts | None":
    """The counts of a set of the request, where each of its files was counted."""
    where = read_at(request.directory)
    return instructions.of_files([os.path.join(where, name) if where else name
                                  for name in split_group(group)], data.counts)


def counted_rows(columns: Sequence[tuple[str, Summary, Comparison | None]],
                 counts: Sequence["instructions.SetCounts | None"],
                 threshold: float) -> list[list[str]]:
    """The table's rows of instructions per call, where any column's set was counted."""
    if not any(counts):
        return []
    cells = [instructions.grouped(c.per_call) if c else "-" for c in counts]
    ratios = ["" if result is None else
              number(result.get("instructions_ratio"), 4) for _, _, result in columns]
    verdicts = ["" if result is None else str(result.get("instructions_verdict") or "-")
                for _, _, result in columns]
    return [["instructions per call"] + cells,
            ["instructions ratio"] + ratios,
            [f"instructions verdict at {threshold:g}%"] + verdicts]


def add_counts(comparison: Comparison, before: "instructions.SetCounts | None",
               after: "instructions.SetCounts | None", threshold: float) -> None:
    """The comparison's instructions, where both sides were counted (RAND_bytes's records only:
    a count is of RAND_bytes calls)."""
    fields: dict[str, object] = dict.fromkeys(
        ("instructions_per_call_baseline", "instructions_per_call_contender",
         "instructions_ratio", "instructions_verdict"))
    if before is not None and after is not None and comparison["label"] == COUNTED_LABEL:
        fields = instructions.compare(before, after, threshold).record()
    cast(dict, comparison).update(fields)


def compare_sets(request: CompareRequest, data: TimeFiles, warnings: list[str]) -> Compared:
    """The comparisons of the request's sets with its baseline."""
    with named_under(request.directory):
        return compared_sets(request, data, warnings)


class Comparisons:
    """compare_sets over one command's TimeFiles, each request made once: the history's rows of
    a run are those of the page's own comparisons of it, asked again with the same request.
    The first asking gives the warnings; the history asks with none. (compare RUN_DIR calls
    compare_sets itself: each of its comparisons gives its warnings.)"""

    def __init__(self, data: TimeFiles | None = None) -> None:
        self.data = data or TimeFiles()
        self.made: dict[CompareRequest, Compared] = {}

    def __call__(self, request: CompareRequest, warnings: list[str]) -> Compared:
        if request not in self.made:
            self.made[request] = compare_sets(request, self.data, warnings)
        return self.made[request]


def render_compared(output_format: str, compared: Compared) -> str:
    return render(output_format, compared.records, compared.table)


UNTRUSTED = "not to be trusted"

def compared_sets(request: CompareRequest, data: TimeFiles, warnings: list[str]) -> Compared:
    names = request.others
    sets = [read_set(group, request, data, warnings) for group in [request.baseline] + names]
    baseline = sets[0]
    counted = [set_counts(group, request, data) for group in [request.baseline] + names]
    any_counted = any(counted)
    column_counts: list[instructions.SetCounts | None] = []
    # A run's manifest gives each set its role; by hand the control is --control's.
    roles = request.set_roles()
    meant: Sequence[Sequence[str]] = request.meant or [() for _ in names]
    comparisons: list[Comparison] = []
    columns: list[tuple[str, Summary, Comparison | None]] = []
    notes: list[str] = []
    baseline_columns: dict[str, Summary] = {}
    cache: dict[str, list[dict] | None] = {}
    contender_starts: list[Starts] = []

    def summarized(starts: Starts) -> Summary:
        # The rate given wins; else each set's own, from its facts.
        column = facts_table.column_facts(starts, cache)
        return summarize(starts, request.tsc_mhz or facts_table.set_rate(starts),
                         facts_table.step(column))
    contender_meant: list[Sequence[str]] = []
    for name, role, contender, purpose, counts in zip(names, roles, sets[1:], meant,
                                                      counted[1:]):
        labels = [label for label in baseline if label in contender]
        if not labels:
            raise ReportError(f"{name}: expected records of a label that {request.baseline} has "
                              f"({', '.join(baseline)}), found {', '.join(contender)}")
        for label in contender:
            if label not in baseline:
                notes.append(f"{name}: {label} is not in {request.baseline}; not compared.")
        for label in labels:
            before = baseline_columns.get(label) or summarized(baseline[label])
            after = summarized(contender[label])
            contender_starts.append(contender[label])
            contender_meant.append(purpose)
            sides = paired_sides(baseline[label], contender[label], request, name, warnings)
            result = estimates.compare_medians(*sides, request.threshold, paired=request.paired)
            comparison = cast(Comparison, {"label": label, "role": role, "baseline": before,
                                           "contender": after, **result, "trusted": True})
            if any_counted:
                add_counts(comparison, counted[0], counts, request.threshold)
            comparisons.append(comparison)
            column_counts.append(counts if label == COUNTED_LABEL else None)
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
        (f"{request.baseline} (baseline)", summary, None)
             for summary in baseline_columns.values()]
    columns = first + columns
    summaries = with_step([summary for _, summary, _ in columns])
    column_starts = [baseline[label] for label in baseline_columns] + contender_starts
    found = [facts_table.column_facts(starts, cache) for starts in column_starts]
    names = [name for name, _, _ in columns]
    facts_table.columns_warnings(names, found, warnings, [s["median"] for s in summaries],
                                 machine=request.machine_warnings)
    baseline_facts = dict(zip(baseline_columns, found))
    for name, starts, column, purpose in zip(names[len(first):], contender_starts,
                                             found[len(first):], contender_meant):
        facts_table.side_warnings(request.baseline, baseline_facts[starts.label], name, column,
                                  warnings, purpose)
    drift_warnings(summaries, [f"{name} {s['label']}" for name, s, _ in columns], warnings)
    rows = [[""] + [name for name, _, _ in columns],
            ["label"] + [summary["label"] for summary in summaries]]
    rates = [request.tsc_mhz or facts_table.set_rate(starts) for starts in column_starts]
    rows += summary_rows(summaries, with_ns(summaries, facts_table.rates_caption(request.tsc_mhz,
                                                                                 rates)))
    results = [result for _, _, result in columns]

    def row(caption: str, cell: Callable[[Comparison], str]) -> list[str]:
        return [caption] + ["" if result is None else cell(result) for result in results]

    def shown_verdict(result: Comparison) -> str:
        return result["verdict"] + ("" if result["trusted"] else f", {UNTRUSTED}")
    paired = request.paired
    rows += [
        row("ratio to baseline", lambda r: number(r["ratio"], 3)),
        row(f"{CONFIDENCE:.0%} interval of the ratio", ratio_interval),
        row("p (sign test, paired rounds)" if paired else "p (Mann-Whitney U)",
            tested_p_value),
        row(f"verdict at {request.threshold:g}%", shown_verdict),
    ]
    if any(result and result["verdict"] == Verdict.INCONCLUSIVE for result in results):
        rows.append(row("rounds to settle it" if paired else "starts per side to settle it",
                        settle_phrase))
    if any_counted:
        rows += counted_rows(columns, [counted[0] if label == COUNTED_LABEL else None
                                       for label in baseline_columns] + column_counts,
                             request.threshold)
        notes.append(instructions.NOTE)
    notes = interval_notes(summaries, [f"{name} {s['label']}" for name, s, _ in columns]) + notes
    notes += [no_interval_note(f"{name} {result['label']}", result, paired)
              for name, _, result in columns
              if result is not None and result["ratio"] is not None
              and result["ratio_ci"] is None]
    status = 0
    gate = request.fail_if_slower
    if gate is not None and any(
            c["role"] == "contender" and c["verdict"] == Verdict.SLOWER
            and (c["ratio"] or 0.0) > 1 + gate / 100 for c in comparisons):
        status = 1
    facts_table.attach(found, summaries, comparisons, warnings)
    return Compared(comparisons, Table(rows, notes, facts_table.facts_above(names, found)), status)


def settle_phrase(result: Estimate) -> str:
    if result["verdict"] != Verdict.INCONCLUSIVE or result["ratio"] is None:
        return ""
    if result["starts_needed"] is None:
        return f"more than {estimates.SETTLE_LIMIT:,}: too close to the threshold to settle"
    return str(result["starts_needed"])


def paired_sides(before: Starts, after: Starts, request: CompareRequest, name: str,
                 warnings: list[str]) -> tuple[np.ndarray, np.ndarray]:
    """The two sides' MEDIANs that count. Paired, the k-th record of each side is one round,
    so the sides must have as many records; a round whose record is left out on either side
    (a MEDIAN of 2^63 or more) is dropped whole, so that no pair joins two rounds."""
    if not request.paired:
        return before.kept_medians(), after.kept_medians()
    if len(before) != len(after):
        raise ReportError(f"{name}: --paired takes the k-th start of each side as one round, "
                          f"but {request.baseline} has {len(before)} starts and this "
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


def no_interval_note(name: str, result: Comparison, paired: bool) -> str:
    """Why a comparison has no interval of its ratio, and so no verdict."""
    if paired:
        rounds = result["contender"]["starts"]
        return (f"{name}: {rounds} {'round gives' if rounds == 1 else 'rounds give'} no "
                f"{CONFIDENCE:.0%} interval of the ratio, and so no verdict; "
                f"{estimates.starts_for_median_interval()} rounds or more give one.")
    return (f"{name}: no {CONFIDENCE:.0%} interval of the ratio: with so few starts, or so many "
            f"of them tied, the test rejects no shift, however large, so no verdict can be "
            f"given; more starts give one.")
