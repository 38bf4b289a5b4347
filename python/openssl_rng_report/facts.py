"""The facts beside every time file: what machine, library and build each start ran on.

The facts of the starts of DIR/X.txt are in DIR/X.facts.jsonl, one JSON object per line, the
k-th line for the k-th record; a record of unknown facts (a start run by hand between scripted
ones) has an empty object, "{}". Every key is null where it cannot be known. What costs time to
learn (the counter's rate, CPUID's cost, the library's version) is measured once by
machine_facts, then copied into each start's line with its own time and load average.

No numpy here: the scripts record facts before every start, and this must stay quick.
"""

import argparse
import datetime
import glob
import json
import math
import os
import re
import subprocess
import sys
from collections.abc import Callable, Mapping
from dataclasses import dataclass

from .errors import OneLineParser, ReportError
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


def start_rate(line: Mapping[str, object]) -> float | None:
    """The counter's rate in MHz that one start's facts line records, whichever counter it read;
    None where it records none."""
    for key in RATE_KEYS:
        rate = line.get(key)
        if isinstance(rate, (int, float)) and not isinstance(rate, bool) and rate > 0:
            return float(rate)
    return None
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
# The signatures hypervisors leave in CPUID leaf 0x40000000, by the names their makers use.
HYPERVISORS = {
    "KVMKVMKVM": "KVM", "Microsoft Hv": "Microsoft Hyper-V", "VMwareVMware": "VMware",
    "XenVMMXenVMM": "Xen", "TCGTCGTCGTCG": "QEMU (TCG)", "VBoxVBoxVBox": "VirtualBox",
    "ACRNACRNACRN": "ACRN", "bhyve bhyve": "bhyve", "lrpepyh  vr": "Parallels",
    "QNXQVMBSQG": "QNX",
}
# systemd-detect-virt's and /sys/hypervisor/type's words for the same.
VIRT_NAMES = {"kvm": "KVM", "microsoft": "Microsoft Hyper-V", "vmware": "VMware", "xen": "Xen",
              "qemu": "QEMU (TCG)", "oracle": "VirtualBox", "parallels": "Parallels",
              "bhyve": "bhyve", "acrn": "ACRN", "qnx": "QNX"}
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SYSTEM = "/sys/devices/system"

def read_text(path: str) -> str | None:
    """A small file's stripped text, or None where it is missing or unreadable."""
    try:
        with open(path, encoding="utf-8", errors="replace") as stream:
            return stream.read().strip()
    except OSError:
        return None


def command_output(command: list[str], timeout: float = 30) -> str | None:
    """What a command printed, stripped, or None if it could not run or failed."""
    try:
        # A path need not be UTF-8: its bytes are kept, for printable() to show.
        result = subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                                errors="surrogateescape", stdin=subprocess.DEVNULL,
                                check=False)
    except (OSError, subprocess.SubprocessError):
        return None
    return result.stdout.strip() if result.returncode == 0 else None


def cpuinfo(text: str | None) -> tuple[str | None, set[str] | None]:
    """The first processor's model name and flags in /proc/cpuinfo's text."""
    model, flags = None, None
    for line in (text or "").splitlines():
        key, _, value = line.partition(":")
        key = key.strip()
        if key == "model name" and model is None:
            model = " ".join(value.split()) or None
        elif key == "flags" and flags is None:
            flags = set(value.split())
    return model, flags


def arm_identity(text: str | None) -> tuple[str | None, str | None]:
    """The first processor's implementer and part in aarch64's /proc/cpuinfo ("0x41", "0xd0c"),
    else from MIDR_EL1 as Linux shows it in sysfs; None where neither says."""
    implementer, part = None, None
    for line in (text or "").splitlines():
        key, _, value = line.partition(":")
        key, value = key.strip(), value.strip()
        if key == "CPU implementer" and implementer is None:
            implementer = value or None
        elif key == "CPU part" and part is None:
            part = value or None
    if implementer is None and part is None:
        midr = read_text(f"{SYSTEM}/cpu/cpu0/regs/identification/midr_el1")
        try:
            register: int | None = int(midr, 16) if midr else None
        except ValueError:
            register = None
        if register is not None:
            implementer = f"0x{register >> 24 & 0xff:02x}"
            part = f"0x{register >> 4 & 0xfff:03x}"
    return implementer, part


def lscpu_name(text: str | None) -> str | None:
    """The processor's name as lscpu gives it where /proc/cpuinfo has none (aarch64's has only
    numbers): its vendor and model name, "ARM Neoverse-N1"; None where it names neither."""
    fields = {}
    for line in (text or "").splitlines():
        key, _, value = line.partition(":")
        if key.strip() in ("Vendor ID", "Model name") and key.strip() not in fields:
            fields[key.strip()] = " ".join(value.split())
    named = [fields[key] for key in ("Vendor ID", "Model name")
             if fields.get(key) and fields[key] != "-"]
    return " ".join(named) or None


def hypervisor_name(signature: object, flags: set[str] | None,
                    run: Callable[[list[str]], str | None] = command_output) -> str | None:
    """The hypervisor's vendor: from CPUID's signature where the helper read one, else from
    /sys/hypervisor or systemd-detect-virt where /proc/cpuinfo has the hypervisor flag; None on
    bare metal and where nothing says."""
    if isinstance(signature, str) and signature:
        return HYPERVISORS.get(signature, signature)
    if flags is not None and "hypervisor" not in flags:
        return None
    for word in (read_text("/sys/hypervisor/type"), run(["systemd-detect-virt", "--vm"])):
        if word and word != "none":
            return VIRT_NAMES.get(word, word)
    return None


def turbo() -> bool | None:
    """Whether the processor may boost above its base rate: intel_pstate's no_turbo, else
    cpufreq's boost; None where neither is there."""
    no_turbo = read_text(f"{SYSTEM}/cpu/intel_pstate/no_turbo")
    if no_turbo in ("0", "1"):
        return no_turbo == "0"
    boost = read_text(f"{SYSTEM}/cpu/cpufreq/boost")
    if boost in ("0", "1"):
        return boost == "1"
    return None


def build_directory(probe: str | None) -> str | None:
    """The CMake build directory that holds the probe (tools/machine_facts in it)."""
    directory = os.path.dirname(os.path.abspath(probe)) if probe else None
    for _ in range(3):
        if directory is None:
            return None
        if os.path.isfile(os.path.join(directory, "CMakeCache.txt")):
            return directory
        directory = os.path.dirname(directory)
    return None


def compiler(build: str | None) -> str | None:
    """The build's C++ compiler, its version and the build type, as "GNU 12.2.0 (/usr/bin/c++),
    Release", from its CMakeCache.txt and CMake's record of the compiler it found."""
    if build is None:
        return None
    cache = read_text(os.path.join(build, "CMakeCache.txt")) or ""
    values = dict(re.findall(r"^(CMAKE_CXX_COMPILER|CMAKE_BUILD_TYPE):[A-Z]+=(.*)$", cache, re.M))
    identity = ""
    for found in sorted(glob.glob(os.path.join(build, "CMakeFiles", "*",
                                               "CMakeCXXCompiler.cmake"))):
        text = read_text(found) or ""
        name = re.search(r'^set\(CMAKE_CXX_COMPILER_ID "(.*)"\)$', text, re.M)
        version = re.search(r'^set\(CMAKE_CXX_COMPILER_VERSION "(.*)"\)$', text, re.M)
        identity = " ".join(m.group(1) for m in (name, version) if m)
    path = values.get("CMAKE_CXX_COMPILER")
    if not identity and not path:
        return None
    shown = identity + (f" ({path})" if path and identity else path or "")
    build_type = values.get("CMAKE_BUILD_TYPE")
    return shown + (f", {build_type}" if build_type else "")


def printable(value: object) -> object:
    """A string whose bytes were not UTF-8 (a libcrypto's path may be any bytes) with those
    bytes written out as \\xff: text that JSON, the terminal and the page all take."""
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    return value


def probe_facts(probe: str | None) -> Mapping[str, object]:
    """What the helper measured (libcrypto, libcrypto_path, tsc_mhz, cpuid_ticks,
    hypervisor_signature, tsc_step_ticks, cpu_family, cpu_model, lfence_serialising,
    cpuid_after_effect_ticks, start_cpuid_effect_ticks, append_after_effect_ticks on x86-64; cntvct_mhz, cntvct_step_ticks on aarch64;
    instruction_counter on both), or nothing
    where it is missing or failed."""
    output = command_output([probe]) if probe else None
    try:
        found = json.loads(output) if output else {}
    except ValueError:
        return {}
    return found if isinstance(found, dict) else {}


def whole(value: object, least: int) -> int | None:
    """A count the helper printed, where it is a whole number of least or more; None for
    anything else (JSON's true is a Python int too, and no count)."""
    if isinstance(value, int) and not isinstance(value, bool) and value >= least:
        return value
    return None


def positive(value: object) -> float | None:
    """A rate the helper printed, where it is above 0 (0 or less is a failed measurement, not a
    rate); None for anything else."""
    if isinstance(value, (int, float)) and not isinstance(value, bool) and value > 0:
        return value
    return None


def paranoia() -> int | None:
    """kernel.perf_event_paranoid, which decides who may open which performance counters (-1 to
    4, the last Debian's own: none for anyone unprivileged); None where the kernel has none."""
    text = read_text("/proc/sys/kernel/perf_event_paranoid")
    try:
        return int(text) if text else None
    except ValueError:
        return None


def counter_word(value: object) -> str | None:
    """What the helper said of the instruction counter: "readable" or an error's name."""
    return value if isinstance(value, str) and value else None


def truth(value: object) -> bool | None:
    """A yes or no the helper printed; None for null and for anything else."""
    return value if isinstance(value, bool) else None


def machine_facts(program: str, fence: str, probe: str | None,
                  source: str | None = None) -> Facts:
    """Every fact but started and load_average, the costly ones measured once here; source is
    the libcrypto's Debian source where the caller knows it."""
    text = read_text("/proc/cpuinfo")
    model, flags = cpuinfo(text)
    implementer, part = arm_identity(text)
    if model is None and (implementer or part):
        model = lscpu_name(command_output(["lscpu"]))
    measured = probe_facts(probe)

    def flag(name: str) -> bool | None:
        return None if flags is None else name in flags
    found: Facts = {
        "program": program, "fence": fence,
        "libcrypto": measured.get("libcrypto"), "libcrypto_path": measured.get("libcrypto_path"),
        "libcrypto_source": source,
        "cpu": model, "logical_cpus": os.cpu_count(),
        "hypervisor": hypervisor_name(measured.get("hypervisor_signature"), flags)
        if measured or flags is not None else None,
        "tsc_mhz": positive(measured.get("tsc_mhz")),
        "cpuid_ticks": measured.get("cpuid_ticks"),
        # A step of 0 would be a counter that never moved: no step at all.
        "tsc_step_ticks": whole(measured.get("tsc_step_ticks"), 1),
        "cpu_family": whole(measured.get("cpu_family"), 0),
        "cpu_model": whole(measured.get("cpu_model"), 0),
        "lfence_serialising": truth(measured.get("lfence_serialising")),
        "cpuid_after_effect_ticks": whole(measured.get("cpuid_after_effect_ticks"), 0),
        "start_cpuid_effect_ticks": whole(measured.get("start_cpuid_effect_ticks"), 0),
        "append_after_effect_ticks": whole(measured.get("append_after_effect_ticks"), 0),
        "cntvct_mhz": positive(measured.get("cntvct_mhz")),
        "cntvct_step_ticks": whole(measured.get("cntvct_step_ticks"), 1),
        "cpu_implementer": implementer, "cpu_part": part,
        "constant_tsc": flag("constant_tsc"), "nonstop_tsc": flag("nonstop_tsc"),
        "clocksource": read_text(f"{SYSTEM}/clocksource/clocksource0/current_clocksource"),
        "kernel": os.uname().release,
        "governor": read_text(f"{SYSTEM}/cpu/cpu0/cpufreq/scaling_governor"),
        "turbo": turbo(),
        "instruction_counter": counter_word(measured.get("instruction_counter")),
        "perf_event_paranoid": paranoia(),
        "commit": command_output(["git", "-C", PACKAGE_ROOT, "describe", "--always", "--dirty"])
        if os.path.exists(os.path.join(PACKAGE_ROOT, ".git")) else None,
        "compiler": compiler(build_directory(probe)),
    }
    return {key: printable(found[key]) for key in KEYS if key in found}


def start_facts(machine: Mapping[str, object]) -> Facts:
    """A copy of machine's facts with started (UTC) and the 1-minute load average taken now,
    just before a start."""
    now = datetime.datetime.now(datetime.timezone.utc)
    try:
        load: float | None = round(os.getloadavg()[0], 2)
    except OSError:
        load = None
    found: Facts = {**machine, "started": now.strftime("%Y-%m-%dT%H:%M:%SZ"), "load_average": load}
    return {key: found.get(key) for key in KEYS}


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


def run_facts(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    """report facts: this start's facts as one JSON line, or that line (on standard input)
    appended for the time file's last record."""
    if args.append is None:
        if given_outcome(args):
            raise ReportError("--status, --data-before and --data-after go with --append")
        machine = machine_facts(args.program, args.fence, args.probe)
        return json.dumps(start_facts(machine), allow_nan=False) + "\n", 0
    line = sys.stdin.readline()
    try:
        given = json.loads(line)
    except ValueError:
        given = None
    if not isinstance(given, dict):
        raise ReportError(f"standard input: expected a JSON object of facts, found {line[:60]!r}")
    append_facts(args.append, {**given, **given_outcome(args)})
    return "", 0


def given_outcome(args: argparse.Namespace) -> Facts:
    """The outcome fields that --status, --data-before and --data-after give (all three or
    none: an outcome without its bytes, or bytes without a status, would say half)."""
    values = (args.status, args.data_before, args.data_after)
    if all(value is None for value in values):
        return {}
    if any(value is None for value in values):
        raise ReportError("--status, --data-before and --data-after go together: a start's "
                          "outcome is its status and its data file's size before and after it")
    return outcome(args.status, args.data_before, args.data_after)


def count_argument(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a whole number of 0 or more, found {text!r}")
    return value


FACTS_HELP = "a start's machine and build facts, for the scripts that run starts"
FACTS_DESCRIPTION = (
    "Prints the facts of a start about to run, as one JSON line: the machine, the libcrypto and "
    "the build (PROBE, the build's tools/machine_facts, measures the costly ones). With "
    "--append, reads such a line on standard input and appends it to TIME_FILE's facts file "
    "(X.facts.jsonl beside X.txt) as the facts of its last record, with --status, "
    "--data-before and --data-after the start's outcome: its exit status and its bytes in the "
    "data file.")


def facts_arguments(facts: argparse.ArgumentParser) -> argparse.ArgumentParser:
    facts.add_argument("--program", default="openssl_rng", help="the program of the start")
    facts.add_argument("--fence", default="cpuid", choices=("cpuid", "lfence", "isb"),
                       help="the program's fence (isb: the aarch64 program's)")
    facts.add_argument("--probe", metavar="PROBE", help="the build's machine_facts helper")
    facts.add_argument("--append", metavar="TIME_FILE",
                       help="append the facts on standard input for TIME_FILE's last record")
    facts.add_argument("--status", type=count_argument, metavar="STATUS",
                       help="with --append: the start's exit status")
    facts.add_argument("--data-before", type=count_argument, metavar="BYTES",
                       help="with --append: the data file's size before the start")
    facts.add_argument("--data-after", type=count_argument, metavar="BYTES",
                       help="with --append: the data file's size after the start")
    facts.set_defaults(run=run_facts)
    return facts


def add_facts_command(commands: "argparse._SubParsersAction[OneLineParser]") -> None:
    facts_arguments(commands.add_parser("facts", help=FACTS_HELP, description=FACTS_DESCRIPTION))


def main(argv: list[str], program: str) -> int:
    """report facts without numpy, scipy or matplotlib: the scripts run it before and after
    every start, where the statistics' imports would cost a third of a second each time."""
    try:
        args = facts_arguments(OneLineParser(prog=f"{program} facts",
                                             description=FACTS_DESCRIPTION)).parse_args(argv)
        output, _ = run_facts(args, [])
        if output:
            if sys.stdout is None:
                # Started with standard output closed (>&-): Python has no stream for it.
                raise ReportError("standard output: closed before the output was written")
            sys.stdout.write(output)
            sys.stdout.flush()
        return 0
    except ReportError as error:
        message = str(error)
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        message = "standard output: closed before the output was written"
    except OSError as error:
        if error.filename is None and sys.stdout is not None:
            # What could not go out must not fail again in the interpreter's flush at exit.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        message = f"{error.filename or 'standard output'}: {error.strerror or error}"
    print(f"{program}: {message}", file=sys.stderr)
    return 2
