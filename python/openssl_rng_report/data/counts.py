"""Counted starts: the instructions of every RAND_bytes call, from callgrind's dumps.

scripts/start --count runs the program under callgrind with a dump on entering RAND_bytes and
one on leaving it (--dump-before and --dump-after), so that its dump directory holds
callgrind.out.1, .2, ... in their order, each the cost since the dump before it (and
callgrind.out, the part after the last call, at the program's end). Each dump's header names its
trigger ("desc: Trigger: --dump-before=RAND_bytes") and its events ("events: Ir Dr Dw I1mr D1mr
D1mw ILmr DLmr DLmw"), and its "totals:" (or "summary:") line their sums, the trailing zeros
left out. A call is every dump from its entry to its leaving at the same depth: a RAND_bytes
preloaded in front of libcrypto's (LD_PRELOAD) calls the real one inside it, and both are
counted as the one call the program made. Of these, one JSON line per counted start goes to
X.counts.jsonl beside the time file X.txt, with the start's facts (as report facts gives them)
ahead of its counts.

No numpy here, as in facts: the scripts run it around starts, and it must stay quick.
"""

import argparse
import json
import os
import re
import statistics
import sys
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass

from .errors import OneLineParser, ReportError
from .facts import Facts, printable

# What one start calls: the run's length (records.py has it too, with numpy beside it).
CALLS_PER_START = 1024
COUNTS_SUFFIX = ".counts.jsonl"
DUMP_NAME = re.compile(r"callgrind\.out\.([0-9]+)")
# The events a dump must hold: instructions, and the cache simulation's misses.
INSTRUCTIONS = "Ir"
MISSES = {"i1": ("I1mr",), "d1": ("D1mr", "D1mw"), "ll": ("ILmr", "DLmr", "DLmw")}
LIBCRYPTO = re.compile(r"libcrypto[^/]*\.so[^/]*")


class CountFailed(ReportError):
    """Dumps that do not make a count (too few, too many, no totals): a failed counted start,
    exit status 1, where a wrong argument is 2."""

    status = 1


@dataclass(frozen=True)
class Dump:
    """One dump: what made it ("before" entering the function, "after" leaving it, or "" for
    anything else: the program's end), its events' totals by name, the caches it simulated
    (their "desc:" lines, "I1" to its size and ways), and the objects it names by path."""
    trigger: str
    totals: Mapping[str, int]
    caches: Mapping[str, str]
    objects: frozenset[str]


def read_dump(path: str) -> Dump:
    """A dump's header and totals, line by line: a dump may be large, and only these count."""
    events: list[str] | None = None
    totals: list[int] | None = None
    summary: list[int] | None = None
    caches: dict[str, str] = {}
    objects: set[str] = set()
    trigger = ""
    name = os.path.basename(path)
    try:
        with open(path, "rb") as stream:
            for raw in stream:
                line = raw.decode("utf-8", "surrogateescape").rstrip("\n")
                key, _, value = line.partition(":")
                if key == "events" and events is None:
                    events = value.split()
                elif key in ("totals", "summary"):
                    try:
                        numbers = [int(word) for word in value.split()]
                    except ValueError:
                        raise CountFailed(f"{path}: its {key} line is not numbers: "
                                          f"{line[:60]!r}") from None
                    if key == "totals":
                        totals = numbers
                    else:
                        summary = numbers
                elif key == "desc" and value.startswith(" Trigger: --dump-"):
                    trigger = value.removeprefix(" Trigger: --dump-").partition("=")[0]
                elif key == "desc" and " cache" in value:
                    cache, _, size = value.strip().partition(" cache:")
                    caches[cache] = size.strip()
                elif line.startswith(("ob=", "cob=")):
                    # "ob=(5) /usr/lib/.../libcrypto.so.3" names it; "ob=(5)" refers back.
                    named = line.split(") ", 1)
                    if len(named) == 2 and named[1].startswith("/"):
                        objects.add(named[1])
    except OSError as error:
        raise CountFailed(f"{path}: cannot read: {error.strerror or error}") from None
    found = totals if totals is not None else summary
    if events is None or found is None:
        raise CountFailed(f"{path}: a dump without its {'events' if events is None else 'totals'}"
                          f" line: callgrind stopped before it finished {name}")
    if len(found) > len(events):
        raise CountFailed(f"{path}: {len(found)} totals for {len(events)} events")
    # Callgrind leaves out the trailing zeros.
    padded = found + [0] * (len(events) - len(found))
    return Dump(trigger, dict(zip(events, padded)), caches, frozenset(objects))


def dump_paths(directory: str) -> list[str]:
    """The numbered dumps in their order, callgrind.out.1, .2, ... with none missing."""
    try:
        names = os.listdir(directory)
    except OSError as error:
        raise CountFailed(f"{directory}: cannot read: {error.strerror or error}") from None
    parts = sorted(int(match.group(1)) for match in map(DUMP_NAME.fullmatch, names) if match)
    if not parts:
        raise CountFailed(f"{directory}: no dumps of RAND_bytes calls (callgrind.out.1, ...)")
    if parts != list(range(1, len(parts) + 1)):
        missing = min(set(range(1, parts[-1] + 1)) - set(parts))
        raise CountFailed(f"{directory}: callgrind.out.{missing} is missing of "
                          f"callgrind.out.1 to callgrind.out.{parts[-1]}")
    return [os.path.join(directory, f"callgrind.out.{part}") for part in parts]


def spread(values: Sequence[int]) -> dict[str, float | int]:
    """The smallest, the median and the largest (a whole number wherever the median is one)."""
    median = statistics.median(values)
    whole = int(median) if float(median).is_integer() else median
    return {"min": min(values), "median": whole, "max": max(values)}


def add_to(call: dict[str, int], totals: Mapping[str, int]) -> None:
    for event, number in totals.items():
        call[event] = call.get(event, 0) + number


@dataclass(frozen=True)
class Calls:
    """Each call's events, summed over its dumps from its entry to its leaving; the caches the
    first dump simulated, and the objects any dump names."""
    events: list[dict[str, int]]
    caches: Mapping[str, str]
    objects: frozenset[str]


def calls_of(paths: Sequence[str]) -> Calls:
    calls: list[dict[str, int]] = []
    depth = 0
    caches: Mapping[str, str] = {}
    objects: set[str] = set()
    for path in paths:
        dump = read_dump(path)
        caches = caches or dump.caches
        objects |= dump.objects
        if depth > 0:
            add_to(calls[-1], dump.totals)
        if dump.trigger == "before":
            if depth == 0:
                calls.append({})
            depth += 1
        elif dump.trigger == "after":
            if depth == 0:
                raise CountFailed(f"{path}: a dump on leaving RAND_bytes with no dump on "
                                  "entering it before: not a counted start's dumps")
            depth -= 1
    if depth > 0:
        raise CountFailed(f"{paths[-1]}: the last call has no dump on leaving RAND_bytes: the "
                          "program ended inside it")
    return Calls(calls, caches, frozenset(objects))


def count_dumps(directory: str, calls: int) -> Facts:
    """The counts of a counted start's dumps: the first call's instructions, the later calls'
    smallest, median and largest, their median misses, the caches simulated and the libcrypto
    that the calls ran in."""
    if calls < 2:
        raise ReportError(f"--calls {calls}: a count needs the first call and one after it")
    paths = dump_paths(directory)
    counted = calls_of(paths)
    found = counted.events
    if len(found) != calls:
        raise CountFailed(f"{directory}: {len(found)} call{'' if len(found) == 1 else 's'} of "
                          f"RAND_bytes in {len(paths)} dumps, expected {calls}")
    instructions: list[int] = []
    missed: dict[str, list[int]] = {kind: [] for kind in MISSES}
    for number, call in enumerate(found, 1):
        where = f"{directory}: call {number}"
        if INSTRUCTIONS not in call:
            raise CountFailed(f"{where}: no {INSTRUCTIONS} event: not a count of instructions")
        instructions.append(call[INSTRUCTIONS])
        for kind, events in MISSES.items():
            absent = [event for event in events if event not in call]
            if absent:
                raise CountFailed(f"{where}: no {absent[0]} event: the dumps have no cache "
                                  "simulation (--cache-sim=yes)")
            missed[kind].append(sum(call[event] for event in events))
    libraries = sorted(path for path in counted.objects if LIBCRYPTO.fullmatch(os.path.basename(path)))
    return {
        "calls": calls,
        "instructions_first_call": instructions[0],
        "instructions_per_call": spread(instructions[1:]),
        "misses_per_call": {kind: spread(numbers[1:])["median"]
                            for kind, numbers in missed.items()},
        "simulated_caches": dict(counted.caches),
        "libcrypto_loaded": printable(libraries[0]) if len(libraries) == 1 else
        [printable(path) for path in libraries] or None,
    }


def same_file(first: str, second: str) -> bool:
    try:
        return os.path.samefile(first, second)
    except OSError:
        return os.path.realpath(first) == os.path.realpath(second)


def check_library(facts: Mapping[str, object], counted: Mapping[str, object]) -> None:
    """The libcrypto that the calls ran in must be the one the facts name: the helper that
    learnt them loads it as the program does, and valgrind might have loaded another."""
    named, loaded = facts.get("libcrypto_path"), counted.get("libcrypto_loaded")
    if not isinstance(named, str) or not isinstance(loaded, str):
        return
    if not same_file(named, loaded):
        raise CountFailed(f"the calls ran in {loaded}, and the facts name {named}: valgrind "
                          "loaded another libcrypto than a start does")


def counts_path(time_file: str) -> str:
    """DIR/X.txt's counts file, DIR/X.counts.jsonl."""
    stem = time_file[:-len(".txt")] if time_file.endswith(".txt") else time_file
    return stem + COUNTS_SUFFIX


def append_line(path: str, line: Mapping[str, object]) -> None:
    """Appends one JSON line, after closing a torn last line (a write cut short)."""
    text = json.dumps(dict(line), allow_nan=False) + "\n"
    try:
        with open(path, "ab+") as stream:
            if stream.seek(0, os.SEEK_END) > 0:
                stream.seek(-1, os.SEEK_END)
                if stream.read(1) != b"\n":
                    text = "\n" + text
            stream.write(text.encode("utf-8"))
    except OSError as error:
        raise ReportError(f"{path}: cannot write: {error.strerror or error}") from None


def grouped(number: object) -> str:
    return f"{number:,}" if isinstance(number, (int, float)) else "?"


def summary_lines(line: Mapping[str, object], path: str) -> Iterable[str]:
    steady = line.get("instructions_per_call")
    missed = line.get("misses_per_call")
    steady = steady if isinstance(steady, dict) else {}
    missed = missed if isinstance(missed, dict) else {}
    yield f"calls            {line.get('calls')}"
    yield f"first call       {grouped(line.get('instructions_first_call'))} instructions"
    yield (f"steady call      {grouped(steady.get('median'))} instructions (median of the calls "
           f"after the first; {grouped(steady.get('min'))} to {grouped(steady.get('max'))})")
    yield (f"misses per call  I1 {grouped(missed.get('i1'))}, D1 {grouped(missed.get('d1'))}, "
           f"LL {grouped(missed.get('ll'))} (median, in valgrind's simulated caches)")
    yield f"appended to      {path}"


def run_counts(args: argparse.Namespace) -> str:
    """report counts: the counts of DUMPDIR's dumps, with the facts line on standard input
    ahead of them, appended as one line to TIME_FILE's counts file; the summary it prints."""
    line = sys.stdin.readline()
    try:
        given = json.loads(line) if line.strip() else {}
    except ValueError:
        given = None
    if not isinstance(given, dict):
        raise ReportError(f"standard input: expected a JSON object of facts, found {line[:60]!r}")
    counted = count_dumps(args.dumps, args.calls)
    check_library(given, counted)
    whole: Facts = {**given, "valgrind": args.valgrind, **counted}
    path = counts_path(args.append)
    append_line(path, whole)
    return "".join(text + "\n" for text in summary_lines(whole, path))


def calls_argument(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, found {text!r}") from None


COUNTS_HELP = "a counted start's line from callgrind's dumps, for scripts/start --count"
COUNTS_DESCRIPTION = (
    "Reads the dumps that callgrind left in DUMPS, one per RAND_bytes call (callgrind.out.1 to "
    "callgrind.out.CALLS, each with its events and totals), and appends one JSON line to "
    "TIME_FILE's counts file (X.counts.jsonl beside X.txt): the facts line on standard input "
    "(as report facts prints it), the valgrind version, the first call's instructions, the "
    "later calls' smallest, median and largest, and their median misses in valgrind's "
    "simulated caches. Prints a summary. A wrong number of dumps, or a dump without totals, is "
    "one line and status 1.")


def counts_arguments(parser: argparse.ArgumentParser) -> argparse.ArgumentParser:
    parser.add_argument("--append", metavar="TIME_FILE", required=True,
                        help="the time file whose counts file gets the line")
    parser.add_argument("--calls", type=calls_argument, default=CALLS_PER_START,
                        help=f"the calls of the start (default {CALLS_PER_START})")
    parser.add_argument("--valgrind", metavar="VERSION", help="valgrind's version")
    parser.add_argument("dumps", metavar="DUMPS", help="the directory of callgrind's dumps")
    # What it prints is a summary of the counted start, and a summary that could not go out is
    # the start's failure (1), as a count that failed is.
    parser.set_defaults(run=run_counts_command, written="the summary", closed_status=1)
    return parser


def run_counts_command(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    return run_counts(args), 0


def add_counts_command(commands: "argparse._SubParsersAction[OneLineParser]") -> None:
    counts_arguments(commands.add_parser("counts", help=COUNTS_HELP,
                                         description=COUNTS_DESCRIPTION))


def counts_parser(program: str) -> OneLineParser:
    """report counts alone, without numpy, as report facts runs."""
    parser = OneLineParser(prog=f"{program} counts", description=COUNTS_DESCRIPTION)
    counts_arguments(parser)
    return parser
