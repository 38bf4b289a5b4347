"""What summary and compare make of the facts beside the time files: a column's facts, the
counter's rate for ns and MB/s, the facts block above the table and the warnings they give."""

from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field

from ..data.facts import (FACTS, KEYS, RANGES, RATE_KEYS, RATE_SPREAD, SIDES, STEP_KEYS,
                          start_counter, start_rate)
from ..data.records import Starts, TimeFiles
from .render import Table
from ..stats.results import Comparison, Summary

# On bare metal a CPUID costs some 100 to 250 ticks; a trapped one thousands.
TRAPPED_CPUID = 1000
SHOWN_VALUES = 3
# The request of machine_facts' calls around a CPUID, which give its after-effect.
AFTER_EFFECT_BYTES = 32
# The request of its calls in a start's own order, each after the append of the one before.
START_CALL_BYTES = 16384
# Below this share of the MEDIAN, what the append adds to the call after it is not worth a
# warning: starts of one build differ by more.
APPEND_SHARE = 0.01
LFENCE_ADVICE = ("openssl_rng_lfence, fenced by LFENCE, gives the call's cost between appends "
                 "without it")


X86_64, AARCH64 = "x86-64", "aarch64"
# Each fact as the page names it for people, and the one architecture whose starts can know it
# (None: any): the helper measures the time-stamp counter, CPUID and LFENCE on x86-64 alone, and
# CNTVCT_EL0 and MIDR_EL1 on aarch64 alone, leaving the other's null. The one place a fact's
# key becomes words.
FACT_NAMES: dict[str, tuple[str, str | None]] = {
    "started": ("start time (UTC)", None),
    "program": ("program", None),
    "fence": ("fence around each call's stamps", None),
    "libcrypto": ("libcrypto version", None),
    "libcrypto_path": ("libcrypto file loaded", None),
    "libcrypto_source": ("libcrypto's Debian source", None),
    "cpu": ("processor", None),
    "logical_cpus": ("logical CPUs", None),
    "hypervisor": ("hypervisor", None),
    "tsc_mhz": ("counter rate (MHz)", X86_64),
    "cpuid_ticks": ("one CPUID (ticks)", X86_64),
    "tsc_step_ticks": ("counter step (ticks)", X86_64),
    "cpu_family": ("CPU family", X86_64),
    "cpu_model": ("CPU model", X86_64),
    "lfence_serialising": ("LFENCE waits for earlier instructions", X86_64),
    "cpuid_after_effect_ticks": ("CPUID's after-effect on a 32-byte call (ticks)", X86_64),
    "start_cpuid_effect_ticks": ("CPUID fences' extra on a start's call (ticks)", X86_64),
    "append_after_effect_ticks": ("append's after-effect on the next call (ticks)", X86_64),
    "cntvct_mhz": ("counter rate (MHz, CNTVCT_EL0)", AARCH64),
    "cntvct_step_ticks": ("counter step (ticks, CNTVCT_EL0)", AARCH64),
    "cpu_implementer": ("CPU implementer (MIDR_EL1)", AARCH64),
    "cpu_part": ("CPU part (MIDR_EL1)", AARCH64),
    "constant_tsc": ("counter at a constant rate (constant_tsc)", X86_64),
    "nonstop_tsc": ("counter runs in sleep states (nonstop_tsc)", X86_64),
    "clocksource": ("kernel's clock source", None),
    "kernel": ("kernel", None),
    "governor": ("frequency governor", None),
    "turbo": ("turbo boost", None),
    "instruction_counter": ("hardware instruction counter", None),
    "perf_event_paranoid": ("kernel.perf_event_paranoid", None),
    "load_average": ("load average (1 minute) before a start", None),
    "commit": ("commit of the checkout", None),
    "compiler": ("compiler", None),
}
# The architecture whose counter's rate a start's facts hold.
COUNTER_ARCHITECTURE = {"tsc_mhz": X86_64, "cntvct_mhz": AARCH64}


def fact_name(key: str) -> str:
    """A fact as people read it; a key without a name (a newer facts file's) as it is."""
    return FACT_NAMES[key][0] if key in FACT_NAMES else key


def architectures(lines: Sequence[Mapping[str, object]]) -> set[str]:
    """The architectures that these starts' facts show they ran on, by which counter's rate
    each recorded; empty where none recorded a rate."""
    return {COUNTER_ARCHITECTURE[found[0]] for line in lines
            if (found := start_counter(line)) is not None}


def applies(key: str, machines: set[str]) -> bool:
    """Whether a fact can be known on the machines the starts show (on any, where they show
    none): aarch64's counter is no fact of an x86-64 machine."""
    only = FACT_NAMES[key][1] if key in FACT_NAMES else None
    return only is None or not machines or only in machines


@dataclass
class ColumnFacts:
    """The facts of one column's records: how many records, how many have facts, and per key
    the distinct values among those that do, in the order they first came."""
    records: int
    with_facts: int
    values: dict[str, list[object]] = field(default_factory=dict)

    def one(self, key: str) -> object:
        """The key's value where every record with facts agrees on it, else None."""
        found = self.values.get(key, [])
        return found[0] if len(found) == 1 else None

    def numbers(self, key: str) -> list[float]:
        return [float(v) for v in self.values.get(key, [])
                if isinstance(v, (int, float)) and not isinstance(v, bool)]

    def as_json(self) -> dict[str, object]:
        """Per key its one value, or the list of its values where records differ."""
        shown: dict[str, object] = {"records": self.records, "with_facts": self.with_facts}
        for key in KEYS:
            found = self.values.get(key, [])
            shown[key] = None if not found else found[0] if len(found) == 1 else found
        return shown


def column_facts(starts: Starts, cache: dict[str, list[dict] | None]) -> ColumnFacts | None:
    """The facts of a column's records, from the facts files of its time files; None when none
    of them has one."""
    files = []
    for path, lines in zip(starts.files, starts.facts):
        if path not in cache:
            # read_starts read them already.
            cache[path] = lines
        files.append(cache[path])
    if all(found is None for found in files):
        return None
    column = ColumnFacts(records=len(starts), with_facts=0)
    for file, record in zip(starts.file, starts.record):
        lines = files[int(file)] or []
        facts = lines[int(record)] if int(record) < len(lines) else {}
        if not facts:
            continue
        column.with_facts += 1
        for key in KEYS:
            value = facts.get(key)
            if value is None:
                continue
            seen = column.values.setdefault(key, [])
            if value not in seen:
                seen.append(value)
    return column


def counter_rates(column: ColumnFacts | None) -> list[float]:
    """The counter's rates that the column's starts recorded, whichever counter they read (the
    time-stamp counter's tsc_mhz, aarch64's cntvct_mhz): the one place the report takes the
    counter's rate from."""
    return [r for key in RATE_KEYS for r in (column.numbers(key) if column else []) if r > 0]


def set_rate(starts: Starts) -> float | None:
    """The counter's rate of a set's starts: the median over its starts of each one's own
    (facts.start_rate), every start counted once, as the picture's (files_rate) is; None where
    no start's facts hold one."""
    rates = []
    for file, record in zip(starts.file, starts.record):
        lines = starts.facts[int(file)] or []
        line = lines[int(record)] if int(record) < len(lines) else None
        if line and (found := start_rate(line)) is not None:
            rates.append(found)
    return median(rates) if rates else None


def files_rate(paths: Sequence[str], data: TimeFiles) -> float | None:
    """The counter's rate that the facts of these time files hold, for a picture that draws
    them all on one axis: their starts' median rate where the rates agree as one measurement's
    do; None where the facts hold none, or rates that differ (the picture stays in ticks)."""
    rates = [rate for path in dict.fromkeys(paths) for line in data.facts(path) or []
             if (rate := start_rate(line)) is not None]
    if not rates or max(rates) > min(rates) * (1 + RATE_SPREAD):
        return None
    return median(rates)


def step(column: ColumnFacts | None) -> int | None:
    """The counter's step in ticks that the column's facts hold: the coarsest of its starts',
    which is what bounds its figures; None where they hold none."""
    steps = [v for key in STEP_KEYS for v in (column.values.get(key, []) if column else [])
             if isinstance(v, int) and not isinstance(v, bool) and v >= 1]
    return max(steps) if steps else None


def rates_caption(given: float | None, rates: Sequence[float | None]) -> float | str | None:
    """What the rows of ns per call are headed with: the rate given, the columns' one rate, or
    "each column's rate" where they differ."""
    if given is not None:
        return given
    known = [r for r in rates if r is not None]
    if not known:
        return None
    if max(known) <= min(known) * (1 + RATE_SPREAD) and len(known) == len(rates):
        return round(known[0], 1)
    return "each column's counter rate"


def shown(key: str, values: list[object]) -> str:
    if not values:
        return "-"
    if key in RANGES and len(values) > 1:
        return f"{min(values)} to {max(values)}"  # type: ignore[type-var]
    texts = ["yes" if v is True else "no" if v is False else str(v) for v in values]
    if len(texts) > SHOWN_VALUES:
        return f"{len(texts)} values: {', '.join(texts[:SHOWN_VALUES])}, ..."
    return ", ".join(texts)


def differ(key: str, values: Sequence[list[object]]) -> bool:
    """Whether the columns' values of a measured fact (the counter's rate) differ by more than a
    measurement does; the other ranges (times, load, CPUID's cost) vary from start to start by
    nature and are never marked."""
    spread = FACTS[key].spread
    if spread is None:
        return False
    rates = [median([float(v) for v in found if isinstance(v, (int, float))])
             for found in values if found]
    return bool(rates) and max(rates) > min(rates) * (1 + spread)


def facts_table(names: Sequence[str], columns: Sequence[ColumnFacts | None]) -> Table:
    """The facts block: a row per fact, its key marked with * where the columns differ."""
    known = [c for c in columns if c is not None]
    rows = [["facts"] + list(names),
            ["records with facts"] + [f"{c.with_facts} of {c.records}" if c else "-"
                                      for c in columns]]
    marked = False
    for key in KEYS:
        if not any(c.values.get(key) for c in known):
            continue
        cells = [shown(key, c.values.get(key, [])) if c else "-" for c in columns]
        differs = differ(key, [c.values.get(key, []) for c in known]) or \
            (key not in RANGES and len(set(cells)) > 1)
        marked = marked or differs
        rows.append([("* " if differs else "") + key] + cells)
    notes = ["* differs between the columns."] if marked and len(columns) > 1 else []
    return Table(rows, notes)


def trapped(column: ColumnFacts) -> bool:
    """Whether the column's starts were fenced by CPUID on a hypervisor that traps it."""
    cpuid = column.numbers("cpuid_ticks")
    return bool(column.values.get("hypervisor")) and bool(cpuid) and \
        max(cpuid) >= TRAPPED_CPUID and "cpuid" in column.values.get("fence", ["cpuid"])


def twin(column: ColumnFacts) -> bool:
    """Whether the column's starts were fenced by LFENCE (the twin, openssl_rng_lfence)."""
    return "lfence" in column.values.get("fence", []) or \
        "openssl_rng_lfence" in column.values.get("program", [])


def lfence_doubt(column: ColumnFacts) -> str | None:
    """Why the twin's LFENCE may not keep earlier work out of a sample: it is not dispatch
    serialising on the column's processor ("false"), or the facts do not say ("unknown"); None
    where they say it is."""
    found = column.values.get("lfence_serialising", [])
    if found == [True]:
        return None
    return "false" if False in found else "unknown"


def busy(column: ColumnFacts) -> bool:
    """Whether other work ran beside the column's starts. One runnable task is a start itself
    when starts run back to back; beyond it, an eighth of the processors busy with other work
    shares caches, memory bandwidth and boost with the starts."""
    loads, cpus = column.numbers("load_average"), column.numbers("logical_cpus")
    return bool(loads) and bool(cpus) and max(loads) > 1 + min(cpus) / 8


def median(values: Sequence[float]) -> float:
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def joined(names: Sequence[str]) -> str:
    return ", ".join(dict.fromkeys(names))


def shares_of(ticks: float, medians: Sequence[float | None]) -> str | None:
    """Ticks as a share of the columns' MEDIANs (the medians of their starts' MEDIANs): one
    share, or the range where the columns' differ."""
    shares = sorted(ticks / m for m in medians if m)
    if not shares:
        return None
    low, high = f"{shares[0]:.2%}", f"{shares[-1]:.2%}"
    return f"{low} of the MEDIAN" if low == high else f"{low} to {high} of the columns' MEDIANs"


def after_effect_words(concerned: Sequence[tuple[ColumnFacts, float | None]]) -> str:
    """What a trapped CPUID adds to the MEDIAN, as the facts measured it, beside the MEDIAN and
    the counter's step: in a start's own order where they measured that (a 16 KiB call after an
    append, CPUID fences against LFENCE), else on a small call alone, which overstates it (in a
    start the append's after-effect overlaps the CPUID's); where they measured neither (facts
    of an older helper), that it may add, without a figure."""
    in_start = [t for column, _ in concerned for t in column.numbers("start_cpuid_effect_ticks")]
    alone = [t for column, _ in concerned for t in column.numbers("cpuid_after_effect_ticks")]
    if not in_start and not alone:
        return ("The fences lie outside the timed span, but the call right after a trapped "
                "CPUID may pay for it, by how much these facts do not say: " + LFENCE_ADVICE)
    extra = median(in_start or alone)
    share = shares_of(extra, [m for _, m in concerned])
    if in_start:
        text = (f"The fences lie outside the timed span; in a start's order, a "
                f"{START_CALL_BYTES}-byte call after the append of the one before took "
                f"{extra:.0f} ticks more between CPUID fences than between LFENCE ones on the "
                "starts' machine")
    else:
        text = (f"The fences lie outside the timed span; a {AFTER_EFFECT_BYTES}-byte call "
                f"right after a CPUID took {extra:.0f} ticks more on the starts' machine")
    text += f", {share}" if share else ""
    if not in_start:
        text += (" (with no append before it: more than a start's calls pay, whose append "
                 "overlaps the CPUID's after-effect)")
    steps = [s for column, _ in concerned if (s := step(column)) is not None]
    if steps and extra < max(steps):
        return text + f": within the counter's resolution, one step of {max(steps)} ticks"
    return text + ": " + LFENCE_ADVICE


def side_by_side_words(cpuid: Sequence[tuple[ColumnFacts, float | None]],
                       twins: Sequence[tuple[ColumnFacts, float | None]]) -> str:
    """Where the twin's starts ran beside the program's with the same libcrypto, what their
    MEDIANs say of the CPUID's after-effect: what the facts' figure estimates, measured."""
    pairs = [(m, n) for column, m in cpuid for twin_column, n in twins
             if m and n and column.one("libcrypto") is not None
             and column.one("libcrypto") == twin_column.one("libcrypto")]
    if not pairs:
        return ""
    ratio = median([m / n for m, n in pairs])
    extra = median([m - n for m, n in pairs])
    return (f". Beside them, the twin's MEDIAN was {extra:.0f} ticks below the program's "
            f"(program / twin {ratio:.3f})")


def append_words(concerned: Sequence[tuple[ColumnFacts, float | None]]) -> str | None:
    """What the append before each call adds to it, as the facts measured it, where that is a
    share of the MEDIAN worth saying and more than one step of the counter; else None."""
    effects = [t for column, _ in concerned for t in column.numbers("append_after_effect_ticks")]
    medians = [m for _, m in concerned if m]
    if not effects or not medians:
        return None
    extra = median(effects)
    steps = [s for column, _ in concerned if (s := step(column)) is not None]
    if extra < max(medians) * APPEND_SHARE or (steps and extra <= max(steps)):
        return None
    return (f"a sample holds the append's after-effect: a {START_CALL_BYTES}-byte call after "
            f"the append of the one before took {extra:.0f} ticks more than alone on the "
            f"starts' machine, {shares_of(extra, medians)}: the MEDIAN is the call's cost "
            "between appends, not its cost alone")


def columns_warnings(names: Sequence[str], columns: Sequence[ColumnFacts | None],
                     warnings: list[str], medians: Sequence[float | None],
                     machine: bool = True) -> None:
    """The warnings the columns' facts give: those of a column's own starts for each, and
    (machine) those of the machine once for all the columns they concern. medians holds each
    column's MEDIAN (the median of its starts'), which the costs are set beside."""
    known = [(name, column) for name, column in zip(names, columns) if column is not None]
    for name, column in known:
        if column.with_facts < column.records:
            warn(warnings, f"{name}: facts for {column.with_facts} of {column.records} records")
        rates = counter_rates(column)
        if rates and max(rates) > min(rates) * (1 + RATE_SPREAD):
            warn(warnings, f"{name}: the counter's rate changed between starts, {min(rates):g} "
                 f"to {max(rates):g} MHz: ticks of different starts are not the same time")
        mixed = [f"{key} {shown(key, column.values[key])}" for key in ("program", "fence")
                 if len(column.values.get(key, [])) > 1]
        if mixed:
            warn(warnings, f"{name}: starts of different programs in one set "
                 f"({'; '.join(mixed)}): two kinds of sample mixed, whose figures are of "
                 "neither; scripts/start keeps their time files apart (results/ and "
                 "results/lfence/)")
    if machine:
        machine_warnings(names, columns, warnings, medians)


def machine_warnings(names: Sequence[str], columns: Sequence[ColumnFacts | None],
                     warnings: list[str], medians: Sequence[float | None]) -> None:
    """The warnings of the machine and the fences, once for all the columns they concern."""
    known = [(name, column) for name, column in zip(names, columns) if column is not None]
    medians_by_name = {name: m for name, column, m in zip(names, columns, medians) if column}
    cpuid = [(name, column) for name, column in known if trapped(column)]
    if cpuid:
        hypervisors = dict.fromkeys(str(h) for _, c in cpuid for h in c.values["hypervisor"])
        cost = median([t for _, c in cpuid for t in c.numbers("cpuid_ticks")])
        twins = [(c, medians_by_name[name]) for name, c in known if twin(c)]
        concerned = [(c, medians_by_name[name]) for name, c in cpuid]
        warn(warnings, f"{joined([name for name, _ in cpuid])}: CPUID traps to the hypervisor "
             f"({', '.join(hypervisors)}): one costs {cost:.0f} ticks. "
             + after_effect_words(concerned) + side_by_side_words(concerned, twins))
    appended = [(name, column) for name, column in known
                if append_words([(column, medians_by_name[name])])]
    words = append_words([(c, medians_by_name[name]) for name, c in appended])
    if words:
        warn(warnings, f"{joined([name for name, _ in appended])}: {words}")
    for doubt, why in (("false", "on their processor it is not dispatch serialising"),
                       ("unknown", "their facts do not say whether it is dispatch serialising "
                        "on their processor")):
        fenced = [name for name, column in known if twin(column) and lfence_doubt(column) == doubt]
        if fenced:
            warn(warnings, f"{joined(fenced)}: LFENCE fences these starts, and {why} "
                 f"(lfence_serialising {doubt}): it may not wait for earlier instructions, so "
                 "a sample may hold the tail of earlier work")
    loaded = [(name, column) for name, column in known if busy(column)]
    if loaded:
        load = max(v for _, c in loaded for v in c.numbers("load_average"))
        cpus = min(v for _, c in loaded for v in c.numbers("logical_cpus"))
        warn(warnings, f"{joined([name for name, _ in loaded])}: load average up to {load:g} "
             f"before the starts, on {cpus:.0f} logical CPUs: other work ran beside them")


def side_warnings(baseline_name: str, baseline: ColumnFacts | None, name: str,
                  column: ColumnFacts | None, warnings: list[str],
                  meant: Sequence[str] = ()) -> None:
    """Where a compared column differs from its baseline in what is compared; not in what its
    run meant it to differ in (meant: another library, the twin)."""
    if baseline is None or column is None:
        return
    for key in SIDES:
        if key in meant:
            continue
        before, after = baseline.values.get(key, []), column.values.get(key, [])
        if before and after and before != after:
            warn(warnings, f"{name} differs from the baseline {baseline_name} in {key}: "
                 f"{shown(key, before)} against {shown(key, after)}")


def warn(warnings: list[str], message: str) -> None:
    """A warning once, however many columns give it."""
    if message not in warnings:
        warnings.append(message)


def attach(columns: Sequence[ColumnFacts | None], summaries: Sequence[Summary],
           records: Sequence[Summary] | Sequence[Comparison], warnings: list[str]) -> None:
    """In JSON and CSV, the facts per column (its summary) and the warnings per record; nothing
    where no file has facts, so that the figures of files without them stay as they were."""
    if all(column is None for column in columns):
        return
    for summary, column in zip(summaries, columns):
        summary["facts"] = column.as_json() if column else None
    # A copy per record, each warning once: a run's later comparisons add to the list.
    for record in records:
        record["warnings"] = list(dict.fromkeys(warnings))


def facts_above(names: Sequence[str], columns: Sequence[ColumnFacts | None]) -> Table | None:
    """The facts block to print above the table, where any file has facts."""
    return None if all(c is None for c in columns) else facts_table(names, columns)


def column_facts_of(mapping: Mapping[str, Starts]) -> list[ColumnFacts | None]:
    """The facts of each label's column."""
    cache: dict[str, list[dict] | None] = {}
    return [column_facts(starts, cache) for starts in mapping.values()]
