"""One page to share: a run of scripts/openssl-matrix (or a few time files) as one HTML file that
holds its style and pictures, fetches nothing, runs no script and reads the same from disk, in
a browser with no network or on paper.

Everything that comes from the input (file names, labels, facts, the command line) reaches the
page through escape(), as text: a name like "<i>x.txt" shows as that name.
"""

from __future__ import annotations

import argparse
import datetime
import html
import json
import math
import os
import re
import shlex
import statistics
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import cast

from . import changes, history, history_rows, scaling
from .data import instructions, runs
from .present.arguments import positive_number, threshold_option
from .comparisons import CompareRequest, Comparisons, settle_phrase
from .data.errors import OneLineParser
from .stats.estimates import CONFIDENCE
from .data.facts import RANGES, failure, keys_of
from .present.facts_table import (X86_64, applies, architectures, fact_name, files_rate,
                                  shown as range_text)
from .present.page_style import STYLE
from .data.output import printable, write_output
from .present.plots import draw, plot_series, svg_text
from .data.records import ReportError, TimeFiles
from .present.render import interval, number, ratio_interval, tested_p_value
from .stats.results import DIFFERENT, Estimate, HistoryRow, Verdict
from .run_tables import comparison_request, run_warnings
from .summary import SummaryRequest, summarize_sets

SCALING_FIGURES = "scaling.json"
# Facts of the machine, the same for every start of a run unless something changed under it,
# and of one set's program, the same for each of its starts.
MACHINE_FACTS, SET_FACTS = keys_of("machine"), keys_of("set")
DOCS, PAGE_DOCS = "docs/report.md", "docs/page.md"
UNDERSTANDING = "understanding"
# A page of this many runs or fewer gives each its own section. Of more, only the latest LATEST
# have one (their pictures are most of a page's size and of its making), the older ones
# summarised by month in the history, whose picture and changes in level cover every run: the
# page of two years of nightly runs stays the size of a month's.
LATEST = 20

# A set's time files, as compare's records list them.
Group = tuple[str, ...]


@dataclass
class RunPage:
    """What the page shows of one input: a run directory (run), or time files given by hand
    (run None), with the figures of its comparisons once they are made."""
    run: runs.Run | None
    sets: tuple[runs.RunSet, ...]
    comparisons: tuple[runs.RunComparison, ...]
    # The counter's rate given (--tsc-mhz, for time files); else each set's from its facts.
    rate: float | None = None
    results: list[list[dict]] = field(default_factory=list)
    summaries: list[dict] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)
    # The command's time files, each read once for the tables, the pictures and the facts.
    data: TimeFiles = field(default_factory=TimeFiles)

    @property
    def source(self) -> str:
        return self.run.directory if self.run else ""

    @property
    def paired(self) -> bool:
        """Whether its comparisons pair the k-th records as rounds, as compare RUN_DIR does."""
        return bool(self.run and self.run.paired)

    @property
    def kind(self) -> str:
        return self.run.kind if self.run else "time files"

    @property
    def started(self) -> str | None:
        return self.run.started if self.run else None

    def files(self, entry: runs.RunSet) -> list[str]:
        """A set's time files: a run's set is one file, whatever its path holds (a comma, say);
        time files given by hand are joined by commas into a set, as compare takes them."""
        return [entry.time_file] if self.run else entry.time_file.split(",")

    def name(self, time_file: str) -> str:
        """A set as the page names it: by its file in the run's directory, or as given."""
        if self.run and os.path.dirname(time_file) == self.run.directory:
            return os.path.basename(time_file)
        return time_file


# --- input -------------------------------------------------------------------------------------

def escape(value: object) -> str:
    return html.escape("-" if value is None else str(value), quote=True)


def run_page(run: runs.Run) -> RunPage:
    return RunPage(run, run.sets, run.comparisons)


def time_files_page(files: Sequence[str], control: str | None,
                    tsc_mhz: float | None) -> RunPage:
    """Time files as compare takes them: the first the baseline, the rest contenders; files
    joined by commas are one set."""
    roles = ["baseline"] + (["control"] if control else []) + ["contender"] * (len(files) - 1)
    groups = [files[0]] + ([control] if control else []) + list(files[1:])
    sets = tuple(runs.RunSet(group, None, None, None, None, role)
                 for group, role in zip(groups, roles))
    comparisons = (runs.RunComparison("the time files", files[0], control, tuple(files[1:])),) \
        if len(files) > 1 else ()
    return RunPage(None, sets, comparisons, rate=tsc_mhz)


def set_facts(run: RunPage) -> dict[str, list[dict]]:
    """{time file: its starts' known facts} for each file of the sets with a facts file; a
    start whose facts are not known (an empty object) is left out, and so is a failed one, as
    every count of starts leaves it out."""
    found = {}
    for entry in run.sets:
        for path in run.files(entry):
            known = [fact for fact in run.data.facts(path) or []
                     if fact and failure(fact) is None]
            if known:
                found[path] = known
    return found


# --- pieces of the page ------------------------------------------------------------------------

def table(header: Sequence[str], rows: Iterable[Sequence[str]], caption: str | None = None,
          classes: str = "") -> str:
    """A table of cells that are markup already (escape() them first): the first row the
    header, and each row's first cell the header of that row."""
    head = "".join(f'<th scope="col">{cell}</th>' for cell in header)
    body = []
    for row in rows:
        cells = [f'<th scope="row">{row[0]}</th>']
        cells += [cell if cell.startswith("<td") else f"<td>{cell}</td>" for cell in row[1:]]
        body.append("<tr>" + "".join(cells) + "</tr>")
    title = f"<caption>{caption}</caption>" if caption else ""
    kind = f' class="{classes}"' if classes else ""
    return (f"<table{kind}>{title}<thead><tr>{head}</tr></thead><tbody>"
            + "\n".join(body) + "</tbody></table>\n")


SVG_START = re.compile(r"\A.*?<svg\s[^>]*?(viewBox=\"[^\"]*\")[^>]*>", re.S)
SVG_DROPPED = re.compile(r"<metadata>.*?</metadata>|<!--.*?-->", re.S)
# Only numbers of 10 or more: a glyph's scale (0.0625) rounded would move its letters apart.
SVG_DIGITS = re.compile(r"(?<![0-9.])([1-9][0-9]+\.[0-9]{2})[0-9]+")
SVG_ID = re.compile(r'(id="|href="#|url\(#)([^")]+)')


def picture(svg: str, number_: int, description: str) -> str:
    """A matplotlib SVG made fit to sit inside the page: no XML prologue, metadata or comments
    (its size), its ids prefixed with the picture's number (several pictures define the same
    glyphs), its size from the page's width, and its description as its accessible name."""
    start = SVG_START.match(svg)
    if not start:
        raise ValueError("matplotlib wrote an SVG without a viewBox")
    # The root's own width and height would fix its size; the page's style sets it instead.
    body = SVG_DROPPED.sub("", svg[start.end():])
    body = SVG_ID.sub(lambda match: f"{match[1]}f{number_}-{match[2]}", body)
    body = re.sub(r"\s*\n\s*", "\n", body)
    # Hundredths of a unit are a seventh of a pixel at the widest the page draws a picture.
    body = SVG_DIGITS.sub(r"\1", body)
    # No wider than drawn (points are 4/3 pixels): a small figure blown up has huge letters.
    width = float(start[1].split('"')[1].split()[2]) * 4 / 3
    return (f'<figure><svg {start[1]} style="max-width:{width:.0f}px" role="img" '
            f'aria-labelledby="f{number_}-title">'
            f'<title id="f{number_}-title">{escape(description)}</title>{body}'
            f"<figcaption>{escape(description)}</figcaption></figure>\n")


class Pictures:
    """Numbers the page's pictures, so that their ids stay apart."""

    def __init__(self) -> None:
        self.count = 0

    def add(self, figure: object, description: str) -> str:
        self.count += 1
        return picture(svg_text(figure), self.count, description)


def short_name(name: str, directory: str) -> str:
    """A picture's series named by its file within the run directory, not by its whole path."""
    prefix = directory + os.sep if directory else ""
    return name.replace(prefix, "") if prefix else name


def verdict_cell(result: dict) -> str:
    verdict = str(result["verdict"])
    trusted = bool(result.get("trusted", True))
    words = verdict if trusted else f"{verdict}, not to be trusted"
    kind = verdict if trusted else "untrusted"
    return f'<td class="verdict {kind}"><data class="verdict" value="{escape(verdict)}">' \
        f"{escape(words)}</data></td>"


def ratio_cells(result: dict) -> list[str]:
    """The ratio and its interval as shown, each with its unrounded value (JSON) beside it."""
    ratio, ci = result["ratio"], result["ratio_ci"]
    shown = f'<data class="ratio" value="{escape(json.dumps(ratio))}">' \
        f"{escape(number(ratio, 3))}</data>"
    bounds = f'<data class="ratio-ci" value="{escape(json.dumps(ci or [None, None]))}">' \
        f"{escape(ratio_interval(result))}</data>"
    return [shown, bounds]


def verdict_table(title: str, results: Sequence[dict], paired: bool) -> str:
    """The control first, then the contenders, each against the baseline, per label; in
    nanoseconds where every set's counter rate is known; the test that gave p named as compare
    names it."""
    ordered = sorted(results, key=lambda result: result["role"] != "control")
    baseline = results[0]["baseline"]
    in_ns = all(result[side].get("ns_per_call") is not None
                for result in results for side in ("baseline", "contender"))
    unit = "ns per call" if in_ns else "MEDIAN (ticks)"
    key = "ns_per_call" if in_ns else "median"
    unsettled = any(result["verdict"] == Verdict.INCONCLUSIVE for result in results)
    rows = []
    for result in ordered:
        contender = result["contender"]
        rows.append([
            escape(",".join(contender["files"])),
            escape(result["role"]), escape(result["label"]),
            escape(f"{result['baseline']['starts']} / {contender['starts']}"),
            escape(f"{number(result['baseline'].get(key), 1)} / "
                   f"{number(contender.get(key), 1)}"),
            *ratio_cells(result), escape(tested_p_value(result)),
            verdict_cell(result)]
            + ([escape(settle_phrase(cast(Estimate, result)) or "-")] if unsettled else []))
    header = ["set", "role", "label", "starts (baseline / this)", f"{unit} (baseline / this)",
              "ratio to baseline", f"{CONFIDENCE:.0%} interval of the ratio",
              "p (sign test, paired rounds)" if paired else "p (Mann-Whitney U)",
              f"verdict at {results[0]['threshold']:g}%"]
    if unsettled:
        # As compare's table has it: what a rerun would take to settle an inconclusive one.
        header.append("rounds to settle it" if paired else "starts per side to settle it")
    name = ",".join(baseline["files"])
    return table([escape(cell) for cell in header], rows,
                 f"{escape(title)}: against the baseline {escape(name)}", "verdicts")


def counts_section(run: RunPage) -> str:
    """Each counted set's instructions per call, a row and a bar each (the bars to one scale,
    the largest count the longest), with the exact ratio to its baseline and the verdict at the
    threshold; nothing where no set of the run was counted."""
    rows: list[tuple[str, str, float, float | None, str | None]] = []
    seen: set[tuple[str, ...]] = set()
    for results in run.results:
        for result in results:
            if result.get("instructions_ratio") is None:
                continue
            for side, value, ratio, verdict, role in (
                    ("baseline", result["instructions_per_call_baseline"], None, None,
                     "baseline"),
                    ("contender", result["instructions_per_call_contender"],
                     result["instructions_ratio"], result["instructions_verdict"],
                     result["role"])):
                files = tuple(result[side]["files"])
                if files not in seen:
                    seen.add(files)
                    rows.append((group_name(files), role, float(value), ratio, verdict))
    if not rows:
        return ""
    longest = max(value for _, _, value, _, _ in rows) or 1.0
    cells = []
    for name, role, value, ratio, verdict in rows:
        width = f"{100 * value / longest:.1f}"
        bar = (f'<td class="count-bar"><span class="bar" style="width: {width}%"></span>'
               "</td>")
        cells.append([escape(short_name(name, run.source)), escape(role),
                      escape(instructions.grouped(value)), bar,
                      "" if ratio is None else escape(number(ratio, 4)),
                      escape(verdict or "")])
    return ("<h3>Instructions per call</h3>\n"
            + table(["set", "role", "instructions per call", "", "ratio to its baseline",
                     "verdict"], cells, None, "counts")
            + f'<p class="quiet">{escape(instructions.NOTE)}</p>\n')


def trend_words(drift: Mapping[str, object] | None) -> str:
    if drift is None:
        return "too few starts, or all equal: no test"
    figures = f"Kendall's tau {drift['tau']:+.2f}, p {drift['p_value']:.2g}"
    return f"DRIFT: MEDIAN trends with the start number ({figures})" if drift["trend"] \
        else f"no trend shown ({figures})"


def starts_table(summaries: Sequence[tuple[Group, dict]]) -> str:
    """Per set: its starts, MEDIAN with its interval (and in nanoseconds, with the counter's
    rate), the counter's step where the facts hold it, and the drift row."""
    def row(caption: str, cell: Callable[[dict], str]) -> list[str]:
        return [caption] + [escape(cell(summary)) for _, summary in summaries]

    def trend_cell(summary: dict) -> str:
        drifts = bool(summary["drift"] and summary["drift"]["trend"])
        return f'<td class="{"drift" if drifts else "steady"}">' \
            f"{escape(trend_words(summary['drift']))}</td>"
    rows = [row("starts", lambda s: s["starts"]),
            row("MEDIAN (ticks)", lambda s: number(s["median"])),
            row(f"{CONFIDENCE:.0%} interval", lambda s: interval(s["median_ci"]))]
    if all("ns_per_call" in summary for _, summary in summaries):
        rows += [row("ns per call", lambda s: number(s["ns_per_call"], 1)),
                 row(f"{CONFIDENCE:.0%} interval (ns)",
                     lambda s: interval(s["ns_per_call_ci"], 1))]
    rows.append(row("smallest to largest", lambda s: interval(
        None if s["min"] is None else [s["min"], s["max"]])))
    if any(summary.get("tsc_step_ticks") is not None for _, summary in summaries):
        # Every MEDIAN is an offset and a whole number of steps: what a figure can resolve.
        rows += [row("counter step (ticks)", lambda s: number(s.get("tsc_step_ticks"))),
                 row("counter step / MEDIAN", lambda s: "-" if s.get("tsc_step_share") is None
                     else f"{s['tsc_step_share']:.2%}")]
    rows.append(["trend with start number"] + [trend_cell(s) for _, s in summaries])
    header = [""] + [escape(f"{group_name(group)} {summary['label']}")
                     for group, summary in summaries]
    return table(header, rows, classes="starts")


def group_name(group: Group) -> str:
    return ",".join(group)


def comparison_sets(results: Sequence[dict]) -> list[tuple[Group, dict]]:
    """(files, summary) of the baseline and then each other set of a comparison, per label."""
    seen: dict[tuple[Group, str], dict] = {}
    for result in results:
        for side in ("baseline", "contender"):
            summary = result[side]
            seen.setdefault((tuple(summary["files"]), summary["label"]), summary)
    return [(files, summary) for (files, _), summary in seen.items()]


def fact_text(value: object) -> str:
    if value is None:
        return "not known"
    if isinstance(value, bool):
        return "yes" if value else "no"
    return str(value)


def facts_section(facts: Mapping[str, list[dict]], warnings: list[str]) -> str:
    """The machine's facts as its starts recorded them, named for people; a fact that changed
    is a warning. Those no start knew are named in one row, and those of another architecture
    than the starts' (aarch64's counter on x86-64) left out: they cannot be known there."""
    if not facts:
        return "<p>No facts files beside the time files: the machine's facts are not known.</p>\n"
    every = [(path, fact) for path, starts in facts.items() for fact in starts]
    machines = architectures([fact for _, fact in every])
    rows, unknown = [], []
    if len(machines) == 1:
        [machine] = machines
        rows.append(["counter read", escape("the time-stamp counter (x86-64)" if machine == X86_64
                                            else "CNTVCT_EL0, the generic timer (aarch64)")])
    for key in MACHINE_FACTS:
        values = list(dict.fromkeys(json.dumps(fact.get(key)) for _, fact in every))
        shown = [json.loads(value) for value in values]
        known = [value for value in shown if value is not None]
        ranged = key in RANGES and len(known) > 1
        if len(values) > 1 and not ranged:
            warnings.append(f"the machine's {key} changed during the run: "
                            + ", ".join(map(fact_text, shown)))
        if not known:
            if applies(key, machines):
                unknown.append(fact_name(key))
            continue
        # A measured fact (the counter's rate, CPUID's cost) differs a little at every
        # measurement: its range is shown, and compare's own warnings say when the rate itself
        # changed.
        text = range_text(key, known) if ranged else ", ".join(map(fact_text, shown))
        rows.append([escape(fact_name(key)), escape(text)])
    for path, starts in facts.items():
        for key in SET_FACTS:
            values = list(dict.fromkeys(str(fact.get(key)) for fact in starts))
            if len(values) > 1:
                warnings.append(f"{os.path.basename(path)}: its {key} changed from one start to "
                                f"the next: {', '.join(values)}")
    loads = [load for _, fact in every
             if isinstance(load := fact.get("load_average"), (int, float))]
    if loads:
        rows.append([escape(fact_name("load_average")),
                     escape(f"{min(loads):.2f} to {max(loads):.2f}")])
    started = sorted(str(fact["started"]) for _, fact in every if fact.get("started"))
    if started:
        rows.append(["first and last start", escape(f"{started[0]} to {started[-1]}")])
    if unknown:
        rows.append(["not recorded by these starts", escape("; ".join(unknown))])
    return table(["fact", "value"], rows, "The machine, as its starts recorded it",
                 "facts")


def sets_table(run: RunPage, facts: Mapping[str, list[dict]]) -> str:
    rows = []
    for entry in run.sets:
        first = [facts[path][0] for path in run.files(entry) if facts.get(path)]
        known = first[0] if first else {}
        recorded = sum(len(facts.get(path, [])) for path in run.files(entry))
        rows.append([escape(run.name(entry.time_file)), escape(entry.role),
                     escape(f"{entry.library} ({entry.version})"
                            if entry.library and entry.version else entry.library or entry.version),
                     escape(entry.debian_source or "-"),
                     escape(entry.program or known.get("program")),
                     escape(entry.fence or known.get("fence")),
                     escape(known.get("libcrypto")),
                     escape(recorded if first else "-")])
    return table(["time file", "role", "library", "Debian source", "program", "fence",
                  "libcrypto loaded", "starts with facts"], rows, "The sets of starts", "sets")


def what_was_run(run: RunPage, facts: Mapping[str, list[dict]], warnings: list[str]) -> str:
    info = run.run
    if info:
        items = [("command", f"<code>{escape(shlex.join(info.command))}</code>"),
                 ("directory", escape(info.directory)),
                 ("kind", escape(info.kind)),
                 ("started", escape(info.started)),
                 ("finished", escape(info.finished)),
                 ("starts a set", escape(info.starts)),
                 ("fence", escape(info.fence)),
                 ("sets in turns, round by round", "yes" if info.paired else "no")]
    else:
        items = [("time files", escape(", ".join(run.name(entry.time_file)
                                                 for entry in run.sets)))]
    listing = "".join(f"<dt>{name}</dt><dd>{value}</dd>" for name, value in items)
    parts = [f"<dl>{listing}</dl>\n"]
    if run.sets and run.kind != "scaling":
        parts.append(sets_table(run, facts))
    parts.append(facts_section(facts, warnings))
    return "".join(parts)


def warnings_list(warnings: Sequence[str]) -> str:
    if not warnings:
        return '<p class="quiet">No warnings.</p>\n'
    return '<ul class="warnings">' + "".join(f"<li>{escape(warning)}</li>"
                                             for warning in warnings) + "</ul>\n"


def scaling_section(run: RunPage, threshold: float, pictures: Pictures) -> str:
    figures = scaling.ScalingTables(scaling.read_scaling(os.path.join(run.source, SCALING_FIGURES)),
                              None, threshold)
    parts = [pictures.add(scaling.draw_scaling(figures),
                          "Calls per second, all threads together, against the number of "
                          "threads (or processes), a line per library; both axes logarithmic")]
    for rows in scaling.scaling_tables(figures):
        parts.append(table([escape(cell) for cell in rows[0]],
                           [[escape(cell) for cell in row] for row in rows[1:]],
                           classes="scaling"))
    parts.append(f"<p>x {escape(figures.base)}: calls per second over {escape(figures.base)}'s; "
                 f"where both have their samples, the ratio's {CONFIDENCE:.0%} interval and the "
                 f"verdict at a threshold of {threshold:g}%.</p>\n")
    return "".join(parts)


def month_rows(rows: Sequence[dict]) -> list[list[str]]:
    """The rows of one comparison's older runs by month of their start and set: the runs, the
    median ratio and the smallest and largest, and how many runs gave each verdict."""
    by_month: dict[tuple[str, str], list[dict]] = {}
    for row in rows:
        month = str(row["started"])[:7] if row["started"] else "not known"
        by_month.setdefault((month, row["series"]), []).append(row)
    cells = []
    for (month, series), found in by_month.items():
        ratios = sorted(row["ratio"] for row in found
                        if row["ratio"] is not None and math.isfinite(row["ratio"]))
        verdicts: dict[str, int] = {}
        for row in found:
            verdict = row["verdict"] + ("" if row["trusted"] else ", not to be trusted")
            verdicts[verdict] = verdicts.get(verdict, 0) + 1
        runs_of = list(dict.fromkeys(row["run"] for row in found))
        cells.append([escape(month), escape(series), escape(len(runs_of)),
                      escape(f"{runs_of[0]} to {runs_of[-1]}" if len(runs_of) > 1
                             else runs_of[0]),
                      escape(number(statistics.median(ratios), 3) if ratios else "-"),
                      escape(f"{number(ratios[0], 3)} to {number(ratios[-1], 3)}"
                             if ratios else "-"),
                      escape(", ".join(f"{verdict} {count}"
                                       for verdict, count in verdicts.items()))])
    return cells


def history_section(histories: Sequence[tuple[runs.Run, list[dict]]], threshold: float,
                    pictures: Pictures, data: TimeFiles,
                    older: Sequence[runs.Run] = ()) -> str:
    """report history's rows of the runs, oldest first: a table per comparison, what changed
    from one run to the next, and each set's ratio by run; the rows of the OLDER runs (those
    without a section of their own) by month in a table of their own."""
    histories = sorted(histories, key=lambda pair: (pair[0].started or "", pair[0].name,
                                                    pair[0].directory))
    names = history_rows.run_names([run for run, _ in histories])
    rows = [row for _, found in histories for row in found]
    if not rows:
        return "<p>No run compared anything.</p>\n"
    # A run that compares nothing (a scaling run) has no row, wherever it is.
    summarised = {run.directory for run in older} & {run.directory for run, _ in histories}
    level = changes.level_changes([run for run, _ in histories],
                                  [cast(list[HistoryRow], found) for _, found in histories], data)
    parts = [pictures.add(history.draw_history(rows, threshold,
                                               [names[change["run"]] for change in level.found]),
                          "Each set's ratio of MEDIANs to its run's baseline, with its "
                          "95% interval, run by run; a dash-dotted line before each run "
                          "after which a set's level changed")]
    # The changes lead, under the picture: they are what a reader of many runs looks for.
    parts.append("<p>Changes in level (report changes):</p><ul>" + "".join(
        f"<li>{escape(line)}</li>" for line in changes.changes_lines(level, names)) + "</ul>\n")
    changed = [(names[after[0].directory], history_rows.changes(before[1], after[1]))
               for before, after in zip(histories, histories[1:])]
    notes = [f"<li>{escape(name)}: {escape('; '.join(found))}</li>"
             for name, found in changed if found]
    parts.append("<p>Changed since the run before:</p><ul>" + "".join(notes) + "</ul>\n"
                 if notes else "<p>Nothing changed from one run to the next in the facts "
                 "compared.</p>\n")
    if summarised:
        parts.append(f"<p>The picture and the changes in level above cover all {len(histories)} "
                     f"runs; the tables below give each run of the latest "
                     f"{len(histories) - len(summarised)} (those with a section of their own "
                     f"below) and the {len(summarised)} before them by month: per set, the "
                     "median of the runs' ratios to their baseline, the smallest and the "
                     "largest, and how many runs gave each verdict.</p>\n")
    for title in dict.fromkeys(row["comparison"] for row in rows):
        older_rows = [row for row in rows if row["comparison"] == title
                      and row["directory"] in summarised]
        if older_rows:
            parts.append(table(["month (UTC)", "set", "runs", "first and last run",
                                "median ratio to baseline", "smallest to largest",
                                f"verdicts at {threshold:g}%"], month_rows(older_rows),
                               f"{escape(title)}: the {len(summarised)} older runs by month",
                               "history months"))
        cells = [[escape(row["run"]), escape(row["started"]),
                  escape(row["series"] + (f" ({row['version']})" if row["version"] else "")),
                  escape(row["role"]), escape(row["label"]), *ratio_cells(row),
                  verdict_cell(row)] for row in rows if row["comparison"] == title
                 and row["directory"] not in summarised]
        parts.append(table(["run", "started", "set", "role", "label", "ratio to baseline",
                            f"{CONFIDENCE:.0%} interval", f"verdict at {threshold:g}%"],
                           cells, escape(title) + (f": the latest "
                                                   f"{len(histories) - len(summarised)} runs"
                                                   if summarised else ""), "history"))
    return "".join(parts)


def understanding(commits: Sequence[str]) -> str:
    """What a newcomer needs to read the page, on the page itself: it is shared by itself,
    attached to a bug or printed, where no link into a checkout leads anywhere, so the docs
    are named by their place in the repository."""
    commit = (" (the commit of the checkout that ran the starts, as their facts name it: "
              f"{escape(', '.join(commits))})") if commits else ""
    return f"""<p>Each start of the program calls RAND_bytes 1,024 times for 16,384 bytes each
and times every call in ticks of the processor's counter (the time-stamp counter on x86-64,
CNTVCT_EL0 on aarch64), read between fences. Its MEDIAN is the steady cost of one call between
the appends of its buffers to the data file: the call's cost with the after-effects of the append
and the fences, by amounts the machine's facts measure. One start is not a measurement to act
on: starts of one build differ by more than most differences worth measuring, so the page
compares the MEDIANs of many starts.</p>
<ul>
<li><b>ratio to baseline</b>: by how much the set's MEDIANs sit above (above 1: slower) or below
(faster) the baseline's, with its {CONFIDENCE:.0%} interval.</li>
<li><b>verdict</b>: "faster" or "slower" when the test shows a difference beyond the threshold,
"equivalent" when the interval lies within it, "inconclusive" otherwise.</li>
<li><b>rounds to settle it</b> (or <b>starts per side to settle it</b>), beside an inconclusive
verdict: how many a rerun would need to settle it, one way or the other, in most cases.</li>
<li><b>the control</b> is the baseline's program run again from a copy of its binary: it shows
what this run can resolve. When it comes out faster or slower, no verdict of the run is to be
trusted.</li>
<li><b>trend with start number</b>: whether MEDIAN drifts over the run; with a drift the machine
was not steady, and every interval assumes it was.</li>
<li><b>warnings</b> say what may make the figures doubtful: a hypervisor that traps CPUID, other
work beside the starts, a fact of the machine that changed.</li>
</ul>
<p>Why, and how each figure is computed: <code>{DOCS}</code>, and this page's parts:
<code>{PAGE_DOCS}</code>, in the openssl_rng repository{commit}.</p>
"""


# --- the page ----------------------------------------------------------------------------------

def starts_picture(title: str, files: Sequence[Group], run: RunPage, pictures: Pictures) -> str:
    """The picture of a comparison's sets; a run's files are named as its manifest names them,
    in its directory."""
    paths = [os.path.join(run.source, path) for group in files for path in group]
    series = [(short_name(name, run.source), numbers, medians)
              for name, numbers, medians in plot_series(paths, [], run.data)]
    # The counter's rate as the tables take it: given (--tsc-mhz), else the starts' facts.
    figure = draw(series, run.rate or files_rate(paths, run.data))
    if len(series) > 3:
        # Beside each other at the plot's slant, the names of many sets overlap.
        for name in figure.axes[0].get_xticklabels():
            name.set(rotation=30, horizontalalignment="right")
    return pictures.add(figure, (
        f"{title or 'The starts'}: the spread of each set's MEDIANs, and MEDIAN by start number, for "
        f"{', '.join(map(group_name, files))}"))


def section_warnings(run: RunPage, warnings: list[str]) -> tuple[str, list[str]]:
    """What was run, and the run's warnings as its section shows them; those beyond its own
    reading's (run.warnings) also added to WARNINGS."""
    facts = set_facts(run)
    shown_warnings = list(run.warnings)
    first = what_was_run(run, facts, shown_warnings)
    expected = run.run.starts if run.run else None
    every_set = dict(pair for results in run.results for pair in comparison_sets(results))
    every_set.update((tuple(summary["files"]), summary) for summary in run.summaries)
    for group, summary in every_set.items():
        recorded = summary["starts"] + summary["excluded"]
        if isinstance(expected, int) and recorded < expected:
            shown_warnings.append(f"{group_name(group)}: {recorded} records of "
                                  f"{summary['label']}; the run asked for {expected} starts")
    for results in run.results:
        for result in results:
            if result["role"] == "control" and result["verdict"] in DIFFERENT:
                shown_warnings.append(
                    f"The control came out {result['verdict']} than the baseline for "
                    f"{result['label']} (ratio {number(result['ratio'], 3)}): the same program "
                    "differs in this run by more than the threshold, so no verdict of "
                    f"{result['label']} in it is to be trusted")
    warnings.extend(shown_warnings[len(run.warnings):])
    return first, shown_warnings


def run_sections(run: RunPage, heading: str, threshold: float, pictures: Pictures,
                 warnings: list[str], number_: int = 1) -> str:
    """A run's section, its answer first (the verdicts and the picture of the starts), so that
    a reader sees it on the first screen; then its warnings, what was run and on which
    machine."""
    first, shown_warnings = section_warnings(run, warnings)
    shown_warnings = list(dict.fromkeys(shown_warnings))
    anchor = f"warnings-{number_}"
    parts = [f"<section><h2>{escape(heading)}</h2>\n"]
    if run.results:
        parts.append("<h3>Verdicts</h3>\n")
        parts += [verdict_table(comparison.title, results, run.paired)
                  for comparison, results in zip(run.comparisons, run.results) if results]
    if run.results:
        parts.append(counts_section(run))
    if shown_warnings:
        count = len(shown_warnings)
        parts.append(f'<p class="pointer">{count} warning{"s" if count > 1 else ""} '
                     f'<a href="#{anchor}">below</a> say{"" if count > 1 else "s"} what may '
                     "make these figures doubtful.</p>\n")
    groups = [(comparison.title, comparison_sets(results))
              for comparison, results in zip(run.comparisons, run.results)]
    if run.summaries:
        # Compared with nothing: the sets alone, under the section's own heading.
        groups.append(("", [(tuple(s["files"]), s) for s in run.summaries]))
    if groups:
        parts.append("<h3>The starts</h3>\n")
    drawn: dict[Group, str] = {}
    for title, sets in groups:
        files = list(dict.fromkeys(group for group, _ in sets))
        if title:
            parts.append(f"<h4>{escape(title)}</h4>\n")
        if all(group in drawn for group in files):
            # With both fences a run compares the same sets again, in other pairs: each is
            # drawn once.
            parts.append("<p>The starts of these sets are drawn above, in " + ", ".join(
                dict.fromkeys(escape(drawn[group]) for group in files)) + ".</p>\n")
        else:
            parts.append(starts_picture(title, files, run, pictures))
            drawn.update((group, title) for group in files if group not in drawn)
        parts.append(starts_table(sets))
    if run.kind == "scaling":
        parts.append("<h3>Request sizes and threads</h3>\n")
        parts.append(scaling_section(run, threshold, pictures))
    parts += [f'<h3 id="{anchor}">Warnings</h3>\n{warnings_list(shown_warnings)}',
              f"<h3>What was run, and on which machine</h3>\n{first}", "</section>\n"]
    return "".join(parts)


def latest_pages(pages: Sequence[RunPage]) -> tuple[list[RunPage], list[RunPage]]:
    """The pages that get a section of their own, in the order given: all of LATEST or fewer,
    else the latest LATEST by their start; and the older ones, oldest first."""
    if len(pages) <= LATEST:
        return list(pages), []
    by_date = sorted(pages, key=lambda run: (run.started or "", run.run.name if run.run else "",
                                             run.source))
    older = by_date[:-LATEST]
    # By identity: two pages of copies of one run are equal, and each is its own.
    left_out = {id(run) for run in older}
    return [run for run in pages if id(run) not in left_out], older


def older_section(shown: Sequence[RunPage], older: Sequence[RunPage]) -> str:
    """What the page leaves out of many runs, and where it says what they gave."""
    def span(found: Sequence[RunPage]) -> str:
        dates = sorted(run.started for run in found if run.started)
        return f", started {dates[0]} to {dates[-1]}" if dates else ""
    return (f"<section><h2>{len(shown) + len(older)} runs</h2>\n<p>A section of its own for "
            f"each of the latest {len(shown)} runs{escape(span(shown))}; the {len(older)} "
            f"older ones{escape(span(older))} are summarised by month in the history below, "
            "whose picture and changes in level cover every run. Their warnings are on "
            "standard error; a page of fewer runs (<code>report html</code> of those alone) "
            "shows any of them in full.</p>\n</section>\n")


def page(pages: Sequence[RunPage], histories: Sequence[tuple[runs.Run, list[dict]]],
         threshold: float) -> tuple[str, list[str]]:
    """The page, and the warnings it shows beyond those of reading the files. Its answer
    comes first: of one run, the run's verdicts; of several, their history and its changes,
    the runs below."""
    pictures = Pictures()
    extra: list[str] = []
    several = len(pages) > 1
    shown, older = latest_pages(pages)
    sections = [older_section(shown, older)] if older else []
    if several:
        summarised = [run.run for run in older if run.run]
        sections.append("<section><h2>History</h2>\n"
                        + history_section(histories, threshold, pictures, pages[0].data,
                                          summarised) +
                        "</section>\n")
    left_out = {id(run) for run in older}
    for run in pages:
        if id(run) in left_out:
            # Its warnings still reach standard error, as they would from its section.
            section_warnings(run, extra)
            continue
        heading = f"{run.kind} run of {run.started}" if run.started else \
            f"{run.kind} run in {run.source}" if run.source else "The time files"
        sections.append(run_sections(run, heading, threshold, pictures, extra, len(sections)))
    commits = list(dict.fromkeys(str(fact["commit"]) for run in shown
                                 for starts in set_facts(run).values() for fact in starts
                                 if fact.get("commit")))
    sections.append(f'<section><h2 id="{UNDERSTANDING}">Understanding this report</h2>\n'
                    f"{understanding(commits)}</section>\n")
    title = "openssl_rng: " + ("several runs" if several else pages[0].kind + " run"
                               if pages[0].run else "time files")
    made = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    text = (f'<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">\n'
            f'<meta name="viewport" content="width=device-width, initial-scale=1">\n'
            f"<title>{escape(title)}</title>\n<style>{STYLE}</style></head>\n<body>\n"
            f"<header><h1>{escape(title)}</h1><p>How long a call of OpenSSL's RAND_bytes took, "
            "compared over many starts; what each word means: "
            f'<a href="#{UNDERSTANDING}">understanding this report</a>, at the end.</p>'
            f'<p class="quiet">This page was made at {made} by the report of openssl_rng.</p>'
            "</header>\n<main>\n"
            + "".join(sections) + "</main>\n</body></html>\n")
    return text, extra


def is_run(path: str) -> bool:
    return os.path.isdir(path) or os.path.basename(path) == runs.MANIFEST


def read_inputs(inputs: Sequence[str], control: str | None, tsc_mhz: float | None,
                warnings: list[str]) -> list[RunPage]:
    directories = [is_run(path) for path in inputs]
    if all(directories):
        if control or tsc_mhz:
            raise ReportError("--control and --tsc-mhz go with time files: a run directory "
                              "names its own control, and its facts the counter's rate")
        return [run_page(run) for run in runs.load_runs(inputs, warnings)]
    if any(directories):
        raise ReportError(f"{inputs[directories.index(True)]}: expected run directories or time "
                          "files, not both")
    return [time_files_page(inputs, control, tsc_mhz)]


def compared(run: RunPage, comparison: runs.RunComparison, threshold: float,
             compare: Comparisons, warnings: list[str]) -> list[dict]:
    """compare's records of one comparison: for a run, those of compare RUN_DIR, which name its
    files as its manifest does."""
    if run.run:
        request = comparison_request(run.run, comparison, compare.data, warnings, threshold,
                                     run.rate)
    else:
        request = CompareRequest(baseline=comparison.baseline, control=comparison.control,
                                 contenders=tuple(comparison.contenders), threshold=threshold,
                                 tsc_mhz=run.rate)
    # The page reads compare's Comparison records by their keys, as JSON has them.
    return cast(list[dict], compare(request, warnings).records)


def run_html(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    pages = read_inputs(args.inputs, args.control, args.tsc_mhz, warnings)
    compare = Comparisons()
    for run in pages:
        run.data = compare.data
        # Each run's own warnings, for its part of the page; standard error gets them all.
        found: list[str] = []
        if run.run and run.comparisons:
            run_warnings(run.run, compare.data, found)
        run.results = [compared(run, comparison, args.threshold, compare, found)
                       for comparison in run.comparisons]
        if not run.comparisons and run.kind != "scaling":
            run.summaries = [cast(dict, s) for entry in run.sets
                             for s in summarize_sets(SummaryRequest(tuple(run.files(entry)),
                                                                    run.rate),
                                                     compare.data, found).records]
        run.warnings = list(dict.fromkeys(found))
        warnings.extend(run.warnings)
    with_history = [run.run for run in pages if run.run and run.comparisons]
    names = history_rows.run_names(with_history)
    histories = [(run, cast(list[dict], history_rows.run_rows(run, args.threshold, compare,
                                                              names[run.directory])))
                 for run in with_history] if len(pages) > 1 else []
    text, extra = page(pages, histories, args.threshold)
    warnings.extend(extra)
    warnings[:] = list(dict.fromkeys(warnings))
    data = printable(text).encode("utf-8")
    write_output(args.output, lambda stream: stream.write(data))
    return "", 0


def add_html_command(commands: "argparse._SubParsersAction[OneLineParser]") -> None:
    page = commands.add_parser(
        "html", parents=[threshold_option()],
        help="one self-contained HTML page of runs or time files, to share",
        description="Writes OUT.html, its answer first: for several runs their history and its "
        "changes; then for each run directory of scripts/openssl-matrix (or for time files, "
        "taken as compare takes them: the first the baseline, the others contenders) the "
        "verdicts with the control first and what would settle an inconclusive one, the "
        "starts' picture and drift, the tables and picture of a scaling run, every warning, "
        "and what was run on which machine; last, how to read it. The page holds its style "
        "and pictures, fetches nothing, runs no script and links only within itself.")
    page.add_argument("-o", "--output", required=True, metavar="OUT.html")
    page.add_argument("--control", metavar="FILE",
                      help="with time files: the baseline's program run again from a copy of its "
                      "binary, compared first")
    page.add_argument("--tsc-mhz", type=positive_number, metavar="MHZ",
                      help="with time files: the counter's rate (a run directory holds its own)")
    page.add_argument("inputs", nargs="+", metavar="RUN_DIR|FILE")
    page.set_defaults(run=run_html)
