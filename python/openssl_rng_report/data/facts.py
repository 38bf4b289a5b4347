"""The facts beside every time file: what machine, library and build each start ran on, as
their files hold them: the schema that every reader takes them by, and the files read and
appended.

The facts of the starts of DIR/X.txt are in DIR/X.facts.jsonl, one JSON object per line, the
k-th line for the k-th record; a record of unknown facts (a start run by hand between scripted
ones) has an empty object, "{}". Every key is null where it cannot be known. What costs time to
learn (the counter's rate, CPUID's cost, the library's version) is measured once by collect,
then copied into each start's line with its own time and load average.

No numpy here: the scripts record facts before every start, and this must stay quick.
"""

import json
import math
import os
from collections.abc import Mapping
from dataclasses import dataclass

from .errors import ReportError
from .output import reading

Facts = dict[str, object]


@dataclass(frozen=True)
class Fact:
    """What one fact is: of the machine (and its build, the same for every start of a run unless
    something changed under it), of a set (its program, for each of its starts), or of the start
    alone; whether it differs a little at every measurement (shown as its range, never a
    change), and by how much, relatively, its values may differ and still be one; whether a
    difference between the sides of a comparison changes what is compared."""
    kind: str
    ranged: bool = False
    spread: float | None = None
    sides: bool = False


# The counter's rate is measured over a quarter of a second, to a few parts per million here; a
# spread of more than this between starts is the rate itself changing (another host, a
# migration, a counter that is not constant).
RATE_SPREAD = 0.001
# Every fact a start records, in the order of its line: the one definition of each fact's kind
# that the summaries, the page and the history read.
FACTS = {
    "started": Fact("start", ranged=True),
    "program": Fact("set", sides=True),
    "fence": Fact("set", sides=True),
    "libcrypto": Fact("set", sides=True),
    "libcrypto_path": Fact("set"),
    # The Debian source a matrix library was built from, its full version and suite
    # ("1.1.1w-0+deb11u8 from bullseye-security"), where the starts' runner knows it: libcrypto
    # alone does not tell a build with a suite's security fixes from one without.
    "libcrypto_source": Fact("set"),
    "cpu": Fact("machine", sides=True),
    "logical_cpus": Fact("machine"),
    "hypervisor": Fact("machine", sides=True),
    "tsc_mhz": Fact("machine", ranged=True, spread=RATE_SPREAD),
    "cpuid_ticks": Fact("machine", ranged=True),
    "tsc_step_ticks": Fact("machine"),
    "cpu_family": Fact("machine"),
    "cpu_model": Fact("machine"),
    "lfence_serialising": Fact("machine"),
    "cpuid_after_effect_ticks": Fact("machine", ranged=True),
    # What a sample holds in a start, where each 16 KiB call follows the append of the one
    # before: what the program's CPUID fences add to it against the twin's LFENCE, and what the
    # append adds to the call after it (the twin's sample beyond the call measured alone).
    "start_cpuid_effect_ticks": Fact("machine", ranged=True),
    "append_after_effect_ticks": Fact("machine", ranged=True),
    # aarch64's counter, the generic timer's CNTVCT_EL0: its rate as CNTFRQ_EL0 gives it, its
    # step, and the processor's identity as MIDR_EL1 gives it (null on x86-64, as the keys above
    # are null on aarch64).
    "cntvct_mhz": Fact("machine", spread=RATE_SPREAD),
    "cntvct_step_ticks": Fact("machine"),
    "cpu_implementer": Fact("machine"),
    "cpu_part": Fact("machine"),
    "constant_tsc": Fact("machine"),
    "nonstop_tsc": Fact("machine"),
    "clocksource": Fact("machine"),
    "kernel": Fact("machine", sides=True),
    "governor": Fact("machine"),
    "turbo": Fact("machine"),
    # Whether a hardware counter of retired instructions can be opened here ("readable"), else
    # the error that refused it (ENOENT: the kernel has no hardware events, as in most guests;
    # EACCES or EPERM: perf_event_paranoid), and that setting: why a count is valgrind's alone.
    "instruction_counter": Fact("machine"),
    "perf_event_paranoid": Fact("machine"),
    "load_average": Fact("start", ranged=True),
    "commit": Fact("machine"),
    "compiler": Fact("machine"),
}
KEYS = tuple(FACTS)
# The counter's rate and step, under the key of each kind of counter: one start has one of each.
RATE_KEYS = ("tsc_mhz", "cntvct_mhz")
STEP_KEYS = ("tsc_step_ticks", "cntvct_step_ticks")


def start_counter(line: Mapping[str, object]) -> tuple[str, float] | None:
    """The key of the counter's rate that one start's facts line records (whichever counter it
    read) and that rate in MHz; None where it records none."""
    for key in RATE_KEYS:
        rate = line.get(key)
        if isinstance(rate, (int, float)) and not isinstance(rate, bool) and rate > 0:
            return key, float(rate)
    return None


def start_rate(line: Mapping[str, object]) -> float | None:
    """The counter's rate in MHz that one start's facts line records, whichever counter it
    read; None where it records none."""
    found = start_counter(line)
    return None if found is None else found[1]


RANGES = tuple(key for key, fact in FACTS.items() if fact.ranged)
SIDES = tuple(key for key, fact in FACTS.items() if fact.sides)


# What became of a start, written after it by the script that ran it, at the end of its line
# and apart from FACTS (what it ran on, shown above the report's tables): its exit status, and
# its bytes in the data file beside the time file, from the file's size before the start and
# after it. A line written before these were recorded has none of them.
OUTCOME = ("status", "data_offset", "data_bytes")
# What a whole start appends to its data file: 1,024 buffers of 16 KiB.
START_DATA_BYTES = 1_024 * 16_384


def outcome(status: int, before: int, after: int) -> Facts:
    """A start's outcome fields from its exit status and its data file's sizes around it."""
    return {"status": status, "data_offset": before, "data_bytes": after - before}


def failure(line: Mapping[str, object]) -> str | None:
    """Why a start's facts line says it failed (a nonzero status, or data of another length
    than a whole start's), or None for a start that did not fail or whose line does not say."""
    status, length = line.get("status"), line.get("data_bytes")
    if isinstance(status, int) and not isinstance(status, bool) and status != 0:
        return f"status {status}"
    if isinstance(length, int) and not isinstance(length, bool) and length != START_DATA_BYTES:
        return f"{length} bytes of data"
    return None


def keys_of(kind: str) -> tuple[str, ...]:
    """The facts of one kind (machine, set or start), in the order of a start's line."""
    return tuple(key for key, fact in FACTS.items() if fact.kind == kind)


# What each fact's value may be, beside null (not known), as a reader takes it. A fact that
# holds anything else (a facts file edited by hand, or written by something else) is taken as
# not known where it is read, as a helper's failed measurement is written as null and a step
# or rate of 0 counts as none, and said in a warning that names the line and the fact. A fact
# not listed may hold anything.
MOST_TICKS = 2**64 - 1
# From 1 kHz to 1 THz: no counter runs outside it, and a rate beyond it overflows ns and MB/s.
RATES_MHZ = (1e-3, 1e6)
TEXT = ("a string", lambda v: isinstance(v, str))
TRUTH = ("true or false", lambda v: isinstance(v, bool))
COUNT = ("a whole number of 1 or more", lambda v: whole(v, 1) is not None and v <= MOST_TICKS)
NUMBER = ("a whole number of 0 or more", lambda v: whole(v, 0) is not None and v <= MOST_TICKS)
TICKS = ("a number of ticks of 0 or more",
         lambda v: finite(v) is not None and 0 <= v <= MOST_TICKS)
LOAD = ("a load average of 0 or more", lambda v: finite(v) is not None and v >= 0)
INTEGER = ("a whole number", lambda v: isinstance(v, int) and not isinstance(v, bool))
RATE = (f"a rate in MHz from {RATES_MHZ[0]:g} to {RATES_MHZ[1]:.0f}",
        lambda v: finite(v) is not None and RATES_MHZ[0] <= v <= RATES_MHZ[1])
VALUES = {
    "started": TEXT, "program": TEXT, "fence": TEXT, "libcrypto": TEXT, "libcrypto_path": TEXT,
    "libcrypto_source": TEXT,
    "cpu": TEXT, "logical_cpus": COUNT, "hypervisor": TEXT, "tsc_mhz": RATE,
    "cpuid_ticks": TICKS, "tsc_step_ticks": COUNT, "cpu_family": NUMBER, "cpu_model": NUMBER,
    "lfence_serialising": TRUTH, "cpuid_after_effect_ticks": NUMBER,
    "start_cpuid_effect_ticks": NUMBER, "append_after_effect_ticks": NUMBER, "cntvct_mhz": RATE,
    "cntvct_step_ticks": COUNT, "cpu_implementer": TEXT, "cpu_part": TEXT,
    "constant_tsc": TRUTH, "nonstop_tsc": TRUTH, "clocksource": TEXT, "kernel": TEXT,
    "governor": TEXT, "turbo": TRUTH, "load_average": LOAD, "commit": TEXT, "compiler": TEXT,
    # A start's outcome: its status, and its bytes' offset and length, which a file that shrank
    # while the start ran can make negative.
    "status": INTEGER, "data_offset": NUMBER, "data_bytes": INTEGER,
}


def finite(value: object) -> float | None:
    """A JSON number (not true or false) that is finite, else None."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        number = float(value)
    except OverflowError:
        return None
    return number if math.isfinite(number) else None


# The facts taken as not known, each (the facts file's absolute path, what was wrong), until
# the command gives them as warnings: the readers hold no warnings list of their own.
_unknown: list[tuple[str, str]] = []


def checked_facts(path: str, number: int, line: dict[str, object]) -> dict[str, object]:
    """A facts file's line, each fact that does not hold what VALUES says made null (not
    known) and noted for unknown_facts to give."""
    for key, value in line.items():
        if value is None or key not in VALUES:
            continue
        what, holds = VALUES[key]
        if not holds(value):
            shown = json.dumps(value)
            shown = shown if len(shown) <= 60 else shown[:57] + "..."
            line[key] = None
            _unknown.append((os.path.abspath(path), f"{number}: expected {what} as {key}, "
                             f"found {shown}: taken as not known"))
    return line


def unknown_facts() -> list[str]:
    """The warnings of the facts taken as not known since the last call, once each, every file
    named from the working directory (a run's reader reads in the run's own)."""
    found = []
    for path, what in dict.fromkeys(_unknown):
        shown = os.path.relpath(path)
        found.append(f"{path if shown.startswith(os.pardir) else shown}:{what}")
    _unknown.clear()
    return found


FACTS_SUFFIX = ".facts.jsonl"


def printable(value: object) -> object:
    """A string whose bytes were not UTF-8 (a libcrypto's path may be any bytes) with those
    bytes written out as \\xff: text that JSON, the terminal and the page all take."""
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    return value


def whole(value: object, least: int) -> int | None:
    """A count the helper printed, where it is a whole number of least or more; None for
    anything else (JSON's true is a Python int too, and no count)."""
    if isinstance(value, int) and not isinstance(value, bool) and value >= least:
        return value
    return None


def facts_path(time_file: str) -> str:
    """DIR/X.txt's facts file, DIR/X.facts.jsonl (a name without .txt gets the suffix added)."""
    stem = time_file[:-len(".txt")] if time_file.endswith(".txt") else time_file
    return stem + FACTS_SUFFIX


def file_bytes(path: str) -> bytes:
    """The file's bytes; none where it does not exist yet."""
    try:
        with open(path, "rb") as stream:
            return stream.read()
    except FileNotFoundError:
        return b""
    except OSError as error:
        raise ReportError(f"{path}: cannot read: {error.strerror or error}") from None


def count_records(time_file: str) -> int:
    """The whole records in a time file: five lines each (a torn last record does not count)."""
    return file_bytes(time_file).count(b"\n") // 5


def count_lines(path: str) -> int:
    data = file_bytes(path)
    # A torn last line (a write cut short) counts as a line: its record is taken.
    return data.count(b"\n") + (1 if data and not data.endswith(b"\n") else 0)


def append_facts(time_file: str, facts: Mapping[str, object]) -> None:
    """Appends facts as the time file's last record's, after the start that wrote it. Records
    that came without facts (the program run by hand) get an empty object first, so that the
    k-th line stays the k-th record's."""
    path = facts_path(time_file)
    records, lines = count_records(time_file), count_lines(path)
    if records <= lines:
        raise ReportError(f"{path}: facts for {lines} records already, and {time_file} has "
                          f"{records}: the start left no record of its own")
    text = "{}\n" * (records - 1 - lines) + json.dumps(dict(facts), allow_nan=False) + "\n"
    # A torn last line (a write cut short) is its record's line: closed first, never written on.
    if not file_bytes(path).endswith(b"\n") and lines:
        text = "\n" + text
    try:
        with open(path, "a", encoding="utf-8") as stream:
            stream.write(text)
    except OSError as error:
        raise ReportError(f"{path}: cannot write: {error.strerror or error}") from None


def read_facts(time_file: str) -> list[Facts] | None:
    """The facts of the time file's records, one object per line (an empty one where a record's
    facts are unknown); None when there is no facts file."""
    path = facts_path(time_file)
    try:
        with open(path, "rb") as stream:
            reading(stream)
            data = stream.read()
    except FileNotFoundError:
        return None
    except IsADirectoryError:
        raise ReportError(f"{path}:1: expected a facts file, found a directory") from None
    except OSError as error:
        raise ReportError(f"{path}: cannot read: {error.strerror or error}") from None
    found: list[Facts] = []
    for number, line in enumerate(data.splitlines(), 1):
        try:
            value = json.loads(line) if line.strip() else None
        except (ValueError, UnicodeDecodeError):
            # An object that a write cut short: that record's facts are unknown.
            value = {} if line.startswith(b"{") else None
        if not isinstance(value, dict):
            shown = line[:60].decode("utf-8", "replace")
            raise ReportError(f"{path}:{number}: expected a JSON object of facts, found "
                              f"{shown!r}")
        found.append(checked_facts(path, number, value))
    return found
