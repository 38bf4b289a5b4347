"""The facts of a start learnt from the machine it runs on, its build and its probe (the
build's tools/machine_facts), and the `facts` command that the scripts run around every start to
print them and append them to a time file's facts (their schema and files: facts.py).

No numpy here: the scripts record facts before every start, and this must stay quick.
"""

import argparse
import datetime
import glob
import json
import os
import re
import subprocess
import sys
from collections.abc import Callable, Mapping

from .errors import OneLineParser, ReportError
from .facts import KEYS, Facts, append_facts, outcome, printable, whole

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
# The checkout this package is in: data/ of openssl_rng_report/ of python/.
PACKAGE_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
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


def probe_facts(probe: str | None) -> Mapping[str, object]:
    """What the helper measured (libcrypto, libcrypto_path, tsc_mhz, cpuid_ticks,
    hypervisor_signature, tsc_step_ticks, cpu_family, cpu_model, lfence_serialising,
    cpuid_after_effect_ticks, start_cpuid_effect_ticks, append_after_effect_ticks on x86-64;
    cntvct_mhz, cntvct_step_ticks on aarch64; instruction_counter on both), or nothing where it
    is missing or failed."""
    output = command_output([probe]) if probe else None
    try:
        found = json.loads(output) if output else {}
    except ValueError:
        return {}
    return found if isinstance(found, dict) else {}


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


def facts_parser(program: str) -> OneLineParser:
    """report facts alone, as the scripts run it before and after every start: without the
    other commands' modules, whose statistics' imports would cost a third of a second each
    time."""
    parser = OneLineParser(prog=f"{program} facts", description=FACTS_DESCRIPTION)
    facts_arguments(parser)
    return parser
