"""The facts beside a time file: what the scripts learn before a start and how a line finds its
record."""

import json
import os
import platform
import re
import subprocess

import pytest

from openssl_rng_report.data import collect, facts
from openssl_rng_report.data.errors import ReportError
from support import REPORT, ROOT, time_file

PROBE = os.environ.get("OPENSSL_RNG_MACHINE_FACTS")
# The helper measures the counter of the machine it runs on: the time-stamp counter and CPUID on
# x86-64, CNTVCT_EL0 on aarch64.
X86_64 = platform.machine() in ("x86_64", "AMD64")
AARCH64 = platform.machine() in ("aarch64", "arm64")


@pytest.mark.parametrize("time_file_name, expected", [
    ("results/osslRb1b.txt", "results/osslRb1b.facts.jsonl"),
    ("run/openssl-3.0.17.txt", "run/openssl-3.0.17.facts.jsonl"),
    ("plain", "plain.facts.jsonl"),
])
def test_facts_path(time_file_name, expected):
    assert facts.facts_path(time_file_name) == expected


def test_a_line_for_each_record_the_hand_run_ones_empty(scratch):
    path = time_file(scratch, "osslRb1b.txt", [100, 101])
    facts.append_facts(path, {"program": "openssl_rng"})
    time_file(scratch, "more.txt", [102])
    with open(path, "a") as stream, open(os.path.join(scratch, "more.txt")) as more:
        stream.write(more.read())
    facts.append_facts(path, {"program": "openssl_rng_lfence"})
    assert facts.read_facts(path) == [{}, {"program": "openssl_rng"},
                                      {"program": "openssl_rng_lfence"}]
    # No new record, no line for it: the facts would fall on the next start's record.
    with pytest.raises(ReportError, match="facts for 3 records already, and .* has 3"):
        facts.append_facts(path, {"program": "openssl_rng"})
    assert len(facts.read_facts(path)) == 3


def test_a_torn_last_line_stays_its_record_s(scratch):
    # A write cut short left the second record's line without its end: the third record's
    # facts go on a line of their own, and the torn one reads as unknown facts.
    path = time_file(scratch, "osslRb1b.txt", [100, 101, 102])
    with open(facts.facts_path(path), "w") as stream:
        stream.write('{"program": "openssl_rng"}\n{"tsc_mhz": 20')
    facts.append_facts(path, {"tsc_mhz": 2000.0})
    assert facts.read_facts(path) == [{"program": "openssl_rng"}, {}, {"tsc_mhz": 2000.0}]


def test_reading(scratch):
    path = time_file(scratch, "osslRb1b.txt", [100, 101])
    assert facts.read_facts(path) is None
    with open(facts.facts_path(path), "w") as stream:
        stream.write('{"cpu": "x"}\n[1, 2]\n')
    with pytest.raises(ReportError, match=r"osslRb1b.facts.jsonl:2: expected a JSON object"):
        facts.read_facts(path)


CPUINFO = """processor\t: 0
model name\t: Intel(R) Xeon(R)   Processor
flags\t\t: fpu tsc constant_tsc nonstop_tsc hypervisor
processor\t: 1
model name\t: another
"""


def test_cpuinfo():
    assert collect.cpuinfo(CPUINFO) == ("Intel(R) Xeon(R) Processor",
                                      {"fpu", "tsc", "constant_tsc", "nonstop_tsc", "hypervisor"})
    assert collect.cpuinfo(None) == (None, None)


@pytest.mark.parametrize("signature, flags, detected, expected", [
    ("KVMKVMKVM", {"hypervisor"}, None, "KVM"),
    ("Microsoft Hv", {"hypervisor"}, None, "Microsoft Hyper-V"),
    ("NewVendor", {"hypervisor"}, None, "NewVendor"),
    (None, {"fpu"}, "kvm", None),
    (None, {"hypervisor"}, "oracle", "VirtualBox"),
    (None, {"hypervisor"}, "none", None),
    (None, None, None, None),
])
def test_hypervisor(signature, flags, detected, expected, monkeypatch):
    monkeypatch.setattr(collect, "read_text", lambda path: None)
    assert collect.hypervisor_name(signature, flags, run=lambda command: detected) == expected


def test_compiler_from_the_build(scratch):
    with open(os.path.join(scratch, "CMakeCache.txt"), "w") as stream:
        stream.write("CMAKE_BUILD_TYPE:STRING=Release\nCMAKE_CXX_COMPILER:FILEPATH=/usr/bin/c++\n")
    os.makedirs(os.path.join(scratch, "CMakeFiles", "3.25.1"))
    os.makedirs(os.path.join(scratch, "tools"))
    with open(os.path.join(scratch, "CMakeFiles", "3.25.1", "CMakeCXXCompiler.cmake"), "w") as s:
        s.write('set(CMAKE_CXX_COMPILER_ID "GNU")\nset(CMAKE_CXX_COMPILER_VERSION "12.2.0")\n')
    build = collect.build_directory(os.path.join(scratch, "tools", "machine_facts"))
    assert build == scratch
    assert collect.compiler(build) == "GNU 12.2.0 (/usr/bin/c++), Release"
    assert collect.compiler(None) is None


def test_start_facts_keys_in_order():
    found = collect.start_facts({"program": "openssl_rng", "cpu": "x"})
    assert tuple(found) == facts.KEYS
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", found["started"])
    assert isinstance(found["load_average"], float) and found["cpu"] == "x"


NEW_PROBE_KEYS = ["tsc_step_ticks", "cpu_family", "cpu_model", "lfence_serialising",
                  "cpuid_after_effect_ticks", "start_cpuid_effect_ticks",
                  "append_after_effect_ticks"]
# What a sample holds in a start's order, measured by the helper on x86-64.
IN_START_KEYS = ["start_cpuid_effect_ticks", "append_after_effect_ticks"]


def count(value):
    return isinstance(value, int) and not isinstance(value, bool)


@pytest.mark.skipif(not PROBE or not X86_64, reason="no x86-64 machine_facts helper")
def test_the_helper_measures_this_machine():
    found = collect.machine_facts("openssl_rng", "cpuid", PROBE)
    assert set(found) == set(facts.KEYS) - {"started", "load_average"}
    assert re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+[a-z]*", found["libcrypto"])
    assert os.path.exists(found["libcrypto_path"])
    assert 100 < found["tsc_mhz"] < 10000
    assert isinstance(found["cpuid_ticks"], int)
    assert count(found["tsc_step_ticks"]) and found["tsc_step_ticks"] >= 1
    assert count(found["cpuid_after_effect_ticks"]) and found["cpuid_after_effect_ticks"] >= 0
    assert all(count(found[key]) and found[key] >= 0 for key in IN_START_KEYS)
    assert found["lfence_serialising"] in (True, False, None)
    assert found["compiler"]


@pytest.mark.skipif(not PROBE, reason="no machine_facts helper")
def test_the_instruction_counter_is_readable_or_an_errors_name():
    found = collect.machine_facts("openssl_rng", "cpuid", PROBE)
    assert re.fullmatch(r"readable|E[A-Z]+|errno [0-9]+", found["instruction_counter"])
    paranoid = collect.read_text("/proc/sys/kernel/perf_event_paranoid")
    assert found["perf_event_paranoid"] == (int(paranoid) if paranoid else None)


@pytest.mark.parametrize("printed, expected", [
    ("readable", "readable"), ("ENOENT", "ENOENT"), ("", None), (1, None), (None, None),
])
def test_the_helper_s_instruction_counter(scratch, printed, expected):
    probe = os.path.join(scratch, "machine_facts")
    with open(probe, "w") as stream:
        stream.write("#!/bin/sh\ncat <<'EOF'\n" + json.dumps(
            {"libcrypto": "3.0.17", "instruction_counter": printed}) + "\nEOF\n")
    os.chmod(probe, 0o755)
    assert collect.machine_facts("openssl_rng", "cpuid", probe)["instruction_counter"] == expected


def first_processor(text):
    """/proc/cpuinfo's fields of the first processor."""
    fields = {}
    for line in text.split("\n\n")[0].splitlines():
        key, _, value = line.partition(":")
        fields.setdefault(key.strip(), value.strip())
    return fields


@pytest.mark.skipif(not PROBE or not AARCH64, reason="no aarch64 machine_facts helper")
def test_the_aarch64_helper_measures_this_machine():
    found = collect.machine_facts("openssl_rng", "isb", PROBE)
    assert set(found) == set(facts.KEYS) - {"started", "load_average"}
    # The generic timer runs at 1 MHz to a few GHz; its step is a whole number of ticks.
    assert 1 <= found["cntvct_mhz"] <= 5000
    assert count(found["cntvct_step_ticks"]) and found["cntvct_step_ticks"] >= 1
    assert found["tsc_mhz"] is found["cpuid_ticks"] is found["lfence_serialising"] is None
    # Under qemu-user the kernel is the build machine's, and its /proc/cpuinfo and sysfs say
    # nothing of an ARM processor: then neither may the facts.
    cpuinfo = collect.read_text("/proc/cpuinfo") or ""
    midr = os.path.exists("/sys/devices/system/cpu/cpu0/regs/identification/midr_el1")
    if "CPU implementer" in cpuinfo or midr:
        assert re.fullmatch(r"0x[0-9a-f]+", found["cpu_implementer"] or "")
    else:
        assert found["cpu_implementer"] is found["cpu_part"] is None
    assert found["cpu"] and found["compiler"]


@pytest.mark.skipif(not PROBE or not X86_64, reason="no x86-64 machine_facts helper")
def test_the_helper_s_line_and_what_the_kernel_says():
    line = subprocess.run([PROBE], capture_output=True, text=True, check=True).stdout
    found = json.loads(line)
    # The keys it had, in their order, then the new ones.
    assert list(found) == ["libcrypto", "libcrypto_text", "libcrypto_path", "tsc_mhz",
                           "cpuid_ticks", "hypervisor_signature"] + NEW_PROBE_KEYS + [
                               "instruction_counter"]
    assert count(found["tsc_step_ticks"]) and found["tsc_step_ticks"] >= 1
    assert count(found["cpuid_after_effect_ticks"]) and found["cpuid_after_effect_ticks"] >= 0
    assert all(count(found[key]) and found[key] >= 0 for key in IN_START_KEYS)
    assert found["lfence_serialising"] in (True, False, None)
    # The kernel reads the same CPUID leaf 1 and combines it the same way.
    kernel = first_processor(collect.read_text("/proc/cpuinfo") or "")
    assert (found["cpu_family"], found["cpu_model"]) == (int(kernel["cpu family"]),
                                                         int(kernel["model"]))
    if kernel.get("vendor_id") == "GenuineIntel":
        assert found["lfence_serialising"] is True
    elif kernel.get("vendor_id") not in ("AuthenticAMD", "HygonGenuine"):
        assert found["lfence_serialising"] is None


VALID = {"tsc_step_ticks": 27, "cpu_family": 25, "cpu_model": 1, "lfence_serialising": True,
         "cpuid_after_effect_ticks": 108, "start_cpuid_effect_ticks": 182,
         "append_after_effect_ticks": 520}
NONE = dict.fromkeys(NEW_PROBE_KEYS)


@pytest.mark.parametrize("printed, expected", [
    (VALID, VALID),
    ({"tsc_step_ticks": 1, "cpu_family": 0, "cpu_model": 0, "lfence_serialising": False,
      "cpuid_after_effect_ticks": 0, "start_cpuid_effect_ticks": 0,
      "append_after_effect_ticks": 0},
     {"tsc_step_ticks": 1, "cpu_family": 0, "cpu_model": 0, "lfence_serialising": False,
      "cpuid_after_effect_ticks": 0, "start_cpuid_effect_ticks": 0,
      "append_after_effect_ticks": 0}),
    ({"tsc_step_ticks": "27", "cpu_family": "25", "cpu_model": "0x1",
      "lfence_serialising": "true", "cpuid_after_effect_ticks": "108",
      "start_cpuid_effect_ticks": "182", "append_after_effect_ticks": "520"}, NONE),
    ({"tsc_step_ticks": -27, "cpu_family": -1, "cpu_model": -1, "lfence_serialising": 0,
      "cpuid_after_effect_ticks": -54, "start_cpuid_effect_ticks": -1,
      "append_after_effect_ticks": -1}, NONE),
    ({"tsc_step_ticks": 27.0, "cpu_family": 25.5, "cpu_model": 1.0, "lfence_serialising": 1.0,
      "cpuid_after_effect_ticks": 108.5, "start_cpuid_effect_ticks": 182.5,
      "append_after_effect_ticks": 520.0}, NONE),
    # JSON's true is an int to Python: no count. A step of 0 is a counter that never moved.
    ({"tsc_step_ticks": 0, "cpu_family": True, "cpu_model": False, "lfence_serialising": 1,
      "cpuid_after_effect_ticks": True}, NONE),
    ({"tsc_step_ticks": [27], "cpu_family": {"x": 1}, "cpu_model": None,
      "lfence_serialising": None, "cpuid_after_effect_ticks": None}, NONE),
    # An older helper's line.
    ({}, NONE),
])
def test_the_helper_s_odd_values_are_null(scratch, printed, expected):
    probe = os.path.join(scratch, "machine_facts")
    with open(probe, "w") as stream:
        stream.write("#!/bin/sh\ncat <<'EOF'\n" + json.dumps(
            {"libcrypto": "3.0.17", "tsc_mhz": 2695.948, "cpuid_ticks": 3000, **printed})
            + "\nEOF\n")
    os.chmod(probe, 0o755)
    found = collect.machine_facts("openssl_rng", "cpuid", probe)
    assert {key: found[key] for key in NEW_PROBE_KEYS} == expected
    assert (found["libcrypto"], found["tsc_mhz"]) == ("3.0.17", 2695.948)


def test_without_the_helper_the_costly_facts_are_null():
    found = collect.machine_facts("openssl_rng_lfence", "lfence", None)
    assert (found["program"], found["fence"]) == ("openssl_rng_lfence", "lfence")
    assert found["tsc_mhz"] is found["cpuid_ticks"] is found["libcrypto"] is None
    assert all(found[key] is None for key in NEW_PROBE_KEYS)


def test_the_scripts_way(scratch):
    path = time_file(scratch, "osslRb1b.txt", [100])
    line = subprocess.run([REPORT, "facts", "--program", "openssl_rng_lfence", "--fence",
                           "lfence"], capture_output=True, text=True, check=True).stdout
    appended = subprocess.run([REPORT, "facts", "--append", path], input=line,
                              capture_output=True, text=True)
    assert (appended.returncode, appended.stdout, appended.stderr) == (0, "", "")
    assert facts.read_facts(path)[0]["program"] == "openssl_rng_lfence"
    refused = subprocess.run([REPORT, "facts", "--append", path], input="not json\n",
                             capture_output=True, text=True)
    assert refused.returncode == 2 and "expected a JSON object" in refused.stderr
    assert json.loads(line)["fence"] == "lfence"


def test_facts_need_none_of_the_statistics_packages(scratch):
    # -S: no site directories, so Debian's numpy, scipy and matplotlib are not found.
    environment = {**os.environ, "PYTHONPATH": os.path.join(ROOT, "python")}
    command = ["/usr/bin/python3", "-S", "-m", "openssl_rng_report", "facts"]
    line = subprocess.run([*command, "--program", "p"], capture_output=True, text=True,
                          env=environment, check=True).stdout
    assert json.loads(line)["program"] == "p"
    wrong = subprocess.run([*command, "--fence", "x"], capture_output=True, text=True,
                           env=environment)
    assert wrong.returncode == 2 and wrong.stderr.count("\n") == 1
    assert "report: facts: argument --fence: invalid choice: 'x'" in wrong.stderr


def test_a_libcrypto_path_that_is_not_utf8(scratch):
    # A path is bytes: the helper prints them as they are, and the facts keep them as \xff.
    probe = os.path.join(scratch, "machine_facts")
    with open(probe, "wb") as stream:
        stream.write(b"#!/bin/sh\nprintf '%s\\n' '{\"libcrypto\": \"3.0.17\", "
                     b"\"libcrypto_path\": \"/opt/lib\xff\xfe/libcrypto.so.3\", "
                     b"\"tsc_mhz\": 2600.0}'\n")
    os.chmod(probe, 0o755)
    result = subprocess.run([REPORT, "facts", "--probe", probe], capture_output=True)
    assert (result.returncode, result.stderr) == (0, b"")
    line = json.loads(result.stdout)
    assert line["libcrypto_path"] == "/opt/lib\\xff\\xfe/libcrypto.so.3"
    assert (line["libcrypto"], line["tsc_mhz"]) == ("3.0.17", 2600.0)
    path = time_file(scratch, "osslRb1b.txt", [100, 101, 102])
    assert subprocess.run([REPORT, "facts", "--append", path], input=result.stdout,
                          capture_output=True).returncode == 0
    summary = subprocess.run([REPORT, "summary", path], capture_output=True, text=True)
    assert summary.returncode == 0 and "/opt/lib\\xff\\xfe/libcrypto.so.3" in summary.stdout


@pytest.mark.parametrize("arguments, redirection, status, message", [
    ([], ">&-", 2, "report: standard output: closed before the output was written\n"),
    ([], ">/dev/full", 2, "report: standard output: No space left on device\n"),
    ([], "| true", 2, "report: standard output: closed before the output was written\n"),
    # Appending needs no standard output: the start's own status is what its output did.
    (["--append", "F"], ">&-", 0, ""),
    (["--append", "F"], ">/dev/full", 0, ""),
])
def test_facts_to_a_closed_or_full_standard_output(scratch, arguments, redirection, status,
                                                   message):
    path = time_file(scratch, "osslRb1b.txt", [100])
    words = " ".join('"$1"' if word == "F" else word for word in arguments)
    script = f'echo "{{}}" | "$0" facts {words} {redirection}; exit "${{PIPESTATUS[1]}}"'
    result = subprocess.run(["bash", "-c", script, REPORT, path], capture_output=True,
                            text=True, timeout=120)
    assert (result.returncode, result.stderr) == (status, message)
    assert facts.read_facts(path) == ([{}] if arguments else None)


NEOVERSE_CPUINFO = """processor\t: 0
BogoMIPS\t: 50.00
Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp cpuid
CPU implementer\t: 0x41
CPU architecture: 8
CPU variant\t: 0x3
CPU part\t: 0xd0c
CPU revision\t: 1

processor\t: 1
CPU implementer\t: 0x48
CPU part\t: 0xd01
"""


@pytest.mark.parametrize("cpuinfo, midr, expected", [
    # The first processor's, from /proc/cpuinfo, whatever sysfs says.
    (NEOVERSE_CPUINFO, "0x00000000481fd010", ("0x41", "0xd0c")),
    # Where /proc/cpuinfo has none, MIDR_EL1 as sysfs shows it: implementer bits 31:24, part
    # bits 15:4 (a Kunpeng 920, 0x481fd010).
    ("processor\t: 0\n", "0x00000000481fd010", ("0x48", "0xd01")),
    # An x86-64 machine: neither.
    ("processor\t: 0\nmodel name\t: Intel(R) Xeon(R)\n", None, (None, None)),
    ("processor\t: 0\n", "not a number", (None, None)),
])
def test_the_aarch64_processor_s_identity(scratch, monkeypatch, cpuinfo, midr, expected):
    monkeypatch.setattr(collect, "SYSTEM", scratch)
    if midr is not None:
        identification = os.path.join(scratch, "cpu", "cpu0", "regs", "identification")
        os.makedirs(identification)
        with open(os.path.join(identification, "midr_el1"), "w") as stream:
            stream.write(midr + "\n")
    assert collect.arm_identity(cpuinfo) == expected


@pytest.mark.parametrize("lscpu, expected", [
    ("Architecture:           aarch64\n  Byte Order:           Little Endian\n"
     "Vendor ID:              ARM\n  Model name:           Neoverse-N1\n"
     "    Model:              1\n", "ARM Neoverse-N1"),
    # lscpu names what it knows: an implementer it has no name for comes as a number.
    ("Vendor ID:              0xc0\n  Model name:           -\n", "0xc0"),
    ("Architecture:           aarch64\n", None),
    (None, None),
])
def test_the_processor_s_name_from_lscpu(lscpu, expected):
    assert collect.lscpu_name(lscpu) == expected
