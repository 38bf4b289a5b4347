"""summary and compare with the facts beside the time files: the rate for ns, the facts block,
and the warnings."""

import json
import os
import re

import pytest

from runs_support import facts_lines
from support import record, time_file

MACHINE = {"program": "openssl_rng", "fence": "cpuid", "libcrypto": "3.0.17",
           "cpu": "Intel(R) Xeon(R) Processor", "logical_cpus": 16, "hypervisor": None,
           "tsc_mhz": 2000.0, "cpuid_ticks": 150, "kernel": "6.1.0-28-amd64",
           "load_average": 0.2}
MEDIANS = [20_000, 20_100, 19_900, 20_050, 19_950, 20_020, 19_980, 20_010]


def starts_with_facts(directory, name, medians=MEDIANS, **changes):
    path = time_file(directory, name, medians)
    facts_lines(path, len(medians), **{**MACHINE, **changes})
    return path


def test_ns_per_call_from_the_facts_and_the_facts_above(report, scratch, capsys):
    path = starts_with_facts(scratch, "osslRb1b.txt")
    assert report.main(["summary", path]) == 0
    out, err = capsys.readouterr()
    facts, table = out.split("\n\n", 1)
    assert facts.splitlines()[:3] == ["facts               RAND_bytes:",
                                      "records with facts  8 of 8",
                                      "program             openssl_rng"]
    assert "ns per call (2000 MHz)       10002.5" in table and err == ""
    # The rate given wins over the facts'.
    assert report.main(["summary", "--tsc-mhz", "1000", path]) == 0
    assert "ns per call (1000 MHz)       20005.0" in capsys.readouterr().out
    assert report.main(["summary", "--format", "json", path]) == 0
    [summary] = json.loads(capsys.readouterr().out)
    assert summary["ns_per_call"] == pytest.approx(10002.5)
    assert summary["facts"]["libcrypto"] == "3.0.17" and summary["warnings"] == []
    assert summary["facts"]["with_facts"] == 8


TWIN = {"fence": "lfence", "program": "openssl_rng_lfence"}
LFENCE_DOUBT = ("it may not wait for earlier instructions, so a sample may hold the tail of "
                "earlier work")
LFENCE_ADVICE = ("openssl_rng_lfence, fenced by LFENCE, gives the call's cost between appends "
                 "without it")
ALONE = (" (with no append before it: more than a start's calls pay, whose append overlaps the "
         "CPUID's after-effect)")
IN_START = ("The fences lie outside the timed span; in a start's order, a 16384-byte call after "
            "the append of the one before took")
# The MEDIAN of MEDIANS is 20005 ticks.
WARNINGS = [
    # Facts of an older helper, which did not measure the after-effect: no figure for it.
    ({"hypervisor": "KVM", "cpuid_ticks": 17626},
     "f.txt: CPUID traps to the hypervisor (KVM): one costs 17626 ticks. The fences lie outside "
     "the timed span, but the call right after a trapped CPUID may pay for it, by how much "
     f"these facts do not say: {LFENCE_ADVICE}"),
    # An AMD EPYC guest: the after-effect is below one step of the counter.
    ({"hypervisor": "KVM", "cpuid_ticks": 3000, "cpuid_after_effect_ticks": 20,
      "tsc_step_ticks": 27},
     "f.txt: CPUID traps to the hypervisor (KVM): one costs 3000 ticks. The fences lie outside "
     "the timed span; a 32-byte call right after a CPUID took 20 ticks more on the starts' "
     f"machine, 0.10% of the MEDIAN{ALONE}: within the counter's resolution, one step of 27 "
     "ticks"),
    # An Intel guest: far above it.
    ({"hypervisor": "KVM", "cpuid_ticks": 15000, "cpuid_after_effect_ticks": 3000,
      "tsc_step_ticks": 1},
     "f.txt: CPUID traps to the hypervisor (KVM): one costs 15000 ticks. The fences lie outside "
     "the timed span; a 32-byte call right after a CPUID took 3000 ticks more on the starts' "
     f"machine, 15.00% of the MEDIAN{ALONE}: {LFENCE_ADVICE}"),
    # One step exactly is resolved; without a step the figure stands alone.
    ({"hypervisor": "KVM", "cpuid_ticks": 3000, "cpuid_after_effect_ticks": 27,
      "tsc_step_ticks": 27},
     "f.txt: CPUID traps to the hypervisor (KVM): one costs 3000 ticks. The fences lie outside "
     "the timed span; a 32-byte call right after a CPUID took 27 ticks more on the starts' "
     f"machine, 0.13% of the MEDIAN{ALONE}: {LFENCE_ADVICE}"),
    ({"hypervisor": "KVM", "cpuid_ticks": 3000, "cpuid_after_effect_ticks": 20},
     "f.txt: CPUID traps to the hypervisor (KVM): one costs 3000 ticks. The fences lie outside "
     "the timed span; a 32-byte call right after a CPUID took 20 ticks more on the starts' "
     f"machine, 0.10% of the MEDIAN{ALONE}: {LFENCE_ADVICE}"),
    # Measured in a start's order too: that figure, not the small call's, which overstates it
    # (on an AMD EPYC guest 390 ticks alone where program / twin side by side was 182).
    ({"hypervisor": "KVM", "cpuid_ticks": 8000, "cpuid_after_effect_ticks": 1100,
      "start_cpuid_effect_ticks": 520, "tsc_step_ticks": 26},
     "f.txt: CPUID traps to the hypervisor (KVM): one costs 8000 ticks. "
     f"{IN_START} 520 ticks more between CPUID fences than between LFENCE ones on the starts' "
     f"machine, 2.60% of the MEDIAN: {LFENCE_ADVICE}"),
    ({"hypervisor": "KVM", "cpuid_ticks": 3000, "start_cpuid_effect_ticks": 0,
      "tsc_step_ticks": 27},
     f"f.txt: CPUID traps to the hypervisor (KVM): one costs 3000 ticks. {IN_START} 0 ticks "
     "more between CPUID fences than between LFENCE ones on the starts' machine, 0.00% of the "
     "MEDIAN: within the counter's resolution, one step of 27 ticks"),
    ({"hypervisor": None, "cpuid_ticks": 17626, "cpuid_after_effect_ticks": 3000}, None),
    # The append before each call: said where it is a share of the MEDIAN worth saying, and of
    # the twin as of the program; not below 1% of the MEDIAN nor within one step.
    ({"append_after_effect_ticks": 1700},
     "f.txt: a sample holds the append's after-effect: a 16384-byte call after the append of "
     "the one before took 1700 ticks more than alone on the starts' machine, 8.50% of the "
     "MEDIAN: the MEDIAN is the call's cost between appends, not its cost alone"),
    ({**TWIN, "lfence_serialising": True, "append_after_effect_ticks": 400},
     "f.txt: a sample holds the append's after-effect: a 16384-byte call after the append of "
     "the one before took 400 ticks more than alone on the starts' machine, 2.00% of the "
     "MEDIAN: the MEDIAN is the call's cost between appends, not its cost alone"),
    ({"append_after_effect_ticks": 150}, None),
    ({"append_after_effect_ticks": 300, "tsc_step_ticks": 300}, None),
    # The twin: whether its LFENCE waits for what came before.
    ({"hypervisor": "KVM", "cpuid_ticks": 17626, **TWIN, "lfence_serialising": True}, None),
    ({**TWIN, "lfence_serialising": False},
     "f.txt: LFENCE fences these starts, and on their processor it is not dispatch serialising "
     f"(lfence_serialising false): {LFENCE_DOUBT}"),
    ({**TWIN, "lfence_serialising": None},
     "f.txt: LFENCE fences these starts, and their facts do not say whether it is dispatch "
     f"serialising on their processor (lfence_serialising unknown): {LFENCE_DOUBT}"),
    # Facts of an older helper, which did not say.
    ({"hypervisor": "KVM", "cpuid_ticks": 17626, **TWIN},
     "f.txt: LFENCE fences these starts, and their facts do not say whether it is dispatch "
     f"serialising on their processor (lfence_serialising unknown): {LFENCE_DOUBT}"),
    ({"lfence_serialising": False}, None),
    ({"load_average": 8.52},
     "f.txt: load average up to 8.52 before the starts, on 16 logical CPUs: other work ran "
     "beside them"),
    ({"load_average": 2.9}, None),
]


@pytest.mark.parametrize("changes, expected", WARNINGS)
def test_warnings_of_the_facts(report, scratch, capsys, monkeypatch, changes, expected):
    monkeypatch.chdir(scratch)
    starts_with_facts(".", "f.txt", **changes)
    assert report.main(["summary", "--format", "json", "f.txt"]) == 0
    out, err = capsys.readouterr()
    [summary] = json.loads(out)
    assert summary["warnings"] == ([expected] if expected else [])
    assert err == (f"report: warning: {expected}\n" if expected else "")


@pytest.mark.parametrize("changes, expected", [
    # Each column's MEDIAN, its own share: 3000 ticks of 20005 and of 30008.
    ({"hypervisor": "KVM", "cpuid_ticks": 15000, "cpuid_after_effect_ticks": 3000,
      "tsc_step_ticks": 1},
     "a.txt (baseline), b.txt: CPUID traps to the hypervisor (KVM): one costs 15000 ticks. The "
     "fences lie outside the timed span; a 32-byte call right after a CPUID took 3000 ticks "
     f"more on the starts' machine, 10.00% to 15.00% of the columns' MEDIANs{ALONE}: "
     f"{LFENCE_ADVICE}"),
    ({**TWIN, "lfence_serialising": False},
     "a.txt (baseline), b.txt: LFENCE fences these starts, and on their processor it is not "
     f"dispatch serialising (lfence_serialising false): {LFENCE_DOUBT}"),
])
def test_a_machine_s_warning_once_for_every_column(report, scratch, capsys, monkeypatch,
                                                   changes, expected):
    monkeypatch.chdir(scratch)
    starts_with_facts(".", "a.txt", **changes)
    starts_with_facts(".", "b.txt", [m * 3 // 2 for m in MEDIANS], **changes)
    assert report.main(["compare", "--format", "json", "a.txt", "b.txt"]) == 0
    out, err = capsys.readouterr()
    assert json.loads(out)[0]["warnings"] == [expected]
    assert err == f"report: warning: {expected}\n"


def test_a_rate_that_changes_and_facts_for_some_records(report, scratch, capsys, monkeypatch):
    monkeypatch.chdir(scratch)
    time_file(".", "f.txt", MEDIANS)
    with open("f.facts.jsonl", "w") as stream:
        for rate in (2600.0, 2600.001, 2100.0):
            stream.write(json.dumps({**MACHINE, "tsc_mhz": rate}) + "\n")
        stream.write("{}\n")
    assert report.main(["summary", "f.txt"]) == 0
    out, err = capsys.readouterr()
    assert err.splitlines() == [
        "report: warning: f.txt: facts for 3 of 8 records",
        "report: warning: f.txt: the counter's rate changed between starts, 2100 to 2600 MHz: "
        "ticks of different starts are not the same time"]
    assert "tsc_mhz             2100.0 to 2600.001" in out


@pytest.mark.parametrize("arguments, figure", [
    (["summary", "F"], lambda out: out[0]),
    (["compare", "F", "F"], lambda out: out[0]["baseline"]),
])
def test_a_set_s_rate_is_the_median_of_its_starts_rates(report, scratch, capsys, monkeypatch,
                                                         arguments, figure):
    # Five starts at 2000 MHz and three at rates of their own: the starts' median rate is
    # 2000, where the median of the rates seen (2000, 2600, 2601, 2602) is 2600.5.
    monkeypatch.chdir(scratch)
    time_file(".", "f.txt", MEDIANS)
    with open("f.facts.jsonl", "w") as stream:
        for rate in (2000.0, 2600.0, 2000.0, 2601.0, 2000.0, 2602.0, 2000.0, 2000.0):
            stream.write(json.dumps({**MACHINE, "tsc_mhz": rate}) + "\n")
    words = ["f.txt" if word == "F" else word for word in arguments]
    assert report.main([words[0], "--format", "json", *words[1:]]) == 0
    summary = figure(json.loads(capsys.readouterr().out))
    assert summary["median"] == 20_005
    assert summary["ns_per_call"] == pytest.approx(20_005 / 2000 * 1e3, rel=1e-12)


def test_facts_follow_their_records_across_labels(report, scratch, capsys):
    path = os.path.join(scratch, "f.txt")
    with open(path, "w") as stream:
        for label in ("RAND_bytes:", "RAND_priv_bytes:", "RAND_bytes:"):
            stream.write(record(20_000, label=label))
    with open(os.path.join(scratch, "f.facts.jsonl"), "w") as stream:
        for program in ("a", "b", "a"):
            stream.write(json.dumps({**MACHINE, "program": program}) + "\n")
    assert report.main(["summary", "--format", "json", path]) == 0
    public, private = json.loads(capsys.readouterr().out)
    assert (public["facts"]["program"], private["facts"]["program"]) == ("a", "b")
    assert (public["facts"]["with_facts"], private["facts"]["with_facts"]) == (2, 1)


def test_compare_names_what_differs_between_the_sides(report, scratch, capsys, monkeypatch):
    monkeypatch.chdir(scratch)
    starts_with_facts(".", "old.txt")
    starts_with_facts(".", "new.txt", [m + 2000 for m in MEDIANS], libcrypto="3.6.0",
                      kernel="6.12.0")
    assert report.main(["compare", "old.txt", "new.txt"]) == 0
    out, err = capsys.readouterr()
    assert err.splitlines() == [
        "report: warning: new.txt differs from the baseline old.txt in libcrypto: 3.0.17 against "
        "3.6.0",
        "report: warning: new.txt differs from the baseline old.txt in kernel: 6.1.0-28-amd64 "
        "against 6.12.0"]
    facts = [line.split("  ") for line in out.split("\n\n")[0].splitlines()]
    facts = [[cell.strip() for cell in line if cell.strip()] for line in facts]
    assert ["* libcrypto", "3.0.17", "3.6.0"] in facts
    assert ["cpu", "Intel(R) Xeon(R) Processor", "Intel(R) Xeon(R) Processor"] in facts
    assert "* differs between the columns." in out
    assert report.main(["compare", "--format", "json", "old.txt", "new.txt"]) == 0
    [comparison] = json.loads(capsys.readouterr().out)
    assert comparison["contender"]["facts"]["libcrypto"] == "3.6.0"
    assert len(comparison["warnings"]) == 2 and comparison["verdict"] == "slower"


def test_a_file_without_facts_beside_one_with(report, scratch, capsys, monkeypatch):
    monkeypatch.chdir(scratch)
    starts_with_facts(".", "old.txt")
    time_file(".", "hand.txt", MEDIANS)
    assert report.main(["compare", "--format", "json", "old.txt", "hand.txt"]) == 0
    [comparison] = json.loads(capsys.readouterr().out)
    assert comparison["contender"]["facts"] is None
    # Only the baseline has a rate: the other column has no ns.
    assert comparison["contender"]["ns_per_call"] is None
    assert comparison["baseline"]["ns_per_call"] == pytest.approx(10002.5)


# An AMD EPYC guest's counter: 27 ticks a step at 2695.948 MHz, 10 ns. The MEDIAN of these
# MEDIANs is 8545.5 ticks, so a step is 0.32% of it.
EPYC = {"tsc_mhz": 2695.948, "tsc_step_ticks": 27}
EPYC_MEDIANS = [8451, 8532, 8559, 8613]
CAPTIONS = ["starts", "MEDIAN (ticks)", "95% interval", "smallest", "largest",
            "AVERAGE (ticks)", "first call's excess (ticks)", "EXECUTED in (s)"]
NS_CAPTIONS = ["ns per call", "95% interval (ns)", "MB/s"]
TAIL = ["left out (MEDIAN >= 2^63)", "trend with start number"]


def table_rows(out):
    """The rows of the table (the block with the MEDIANs, below any facts block), each its
    caption and its cells, without the header."""
    [table] = [block for block in out.split("\n\n") if "\nMEDIAN (ticks) " in block]
    return [re.split(r"\s{2,}", line.strip()) for line in table.splitlines()[1:]]


def captions(rows):
    """The rows' captions, the rate taken out of ns per call's."""
    return [re.sub(r" \(.* MHz\)$", "", row[0]) for row in rows]


@pytest.mark.parametrize("options, facts, rows, fields", [
    ([], EPYC,
     [["counter step (ticks)", "27"], ["counter step (ns)", "10.0"],
      ["counter step / MEDIAN", "0.32%"]],
     {"tsc_step_ticks": 27, "tsc_step_ns": 27 / 2695.948 * 1e3, "tsc_step_share": 27 / 8545.5}),
    # The rate given wins, for the step's ns as for the MEDIAN's.
    (["--tsc-mhz", "1000"], EPYC,
     [["counter step (ticks)", "27"], ["counter step (ns)", "27.0"],
      ["counter step / MEDIAN", "0.32%"]],
     {"tsc_step_ticks": 27, "tsc_step_ns": 27.0, "tsc_step_share": 27 / 8545.5}),
    # No rate: the step in ticks and its share alone.
    ([], {"tsc_mhz": None, "tsc_step_ticks": 27},
     [["counter step (ticks)", "27"], ["counter step / MEDIAN", "0.32%"]],
     {"tsc_step_ticks": 27, "tsc_step_ns": None, "tsc_step_share": 27 / 8545.5}),
    # Facts of an older helper, without a step: the table as before it measured one.
    ([], {"tsc_mhz": 2695.948}, [], {}),
    # A step that no counter has is no step.
    ([], {"tsc_mhz": None, "tsc_step_ticks": 0}, [], {}),
    ([], {"tsc_mhz": None, "tsc_step_ticks": "27"}, [], {}),
])
def test_the_counter_s_step_beside_the_median(report, scratch, capsys, options, facts, rows,
                                              fields):
    path = starts_with_facts(scratch, "f.txt", EPYC_MEDIANS, **facts)
    assert report.main(["summary", *options, path]) == 0
    found = table_rows(capsys.readouterr().out)
    rated = bool(options) or facts["tsc_mhz"] is not None
    # The step's rows after the ns rows, the table's other rows as they were.
    assert captions(found) == CAPTIONS + (NS_CAPTIONS if rated else []) \
        + [row[0] for row in rows] + TAIL
    assert [row for row in found if row[0].startswith("counter step")] == rows
    assert report.main(["summary", "--format", "json", *options, path]) == 0
    [summary] = json.loads(capsys.readouterr().out)
    shown = {key: summary[key] for key in summary if key.startswith("tsc_step")}
    assert shown == pytest.approx(fields)


def test_the_step_of_one_column_beside_one_without(report, scratch, capsys, monkeypatch):
    monkeypatch.chdir(scratch)
    starts_with_facts(".", "epyc.txt", EPYC_MEDIANS, **EPYC)
    starts_with_facts(".", "older.txt", EPYC_MEDIANS, tsc_mhz=2695.948)
    assert report.main(["compare", "epyc.txt", "older.txt"]) == 0
    rows = table_rows(capsys.readouterr().out)
    assert [row for row in rows if row[0].startswith("counter step")] == [
        ["counter step (ticks)", "27", "-"], ["counter step (ns)", "10.0", "-"],
        ["counter step / MEDIAN", "0.32%", "-"]]
    # Every record has the same fields, null where the facts hold no step.
    assert report.main(["compare", "--format", "json", "epyc.txt", "older.txt"]) == 0
    [comparison] = json.loads(capsys.readouterr().out)
    assert comparison["baseline"]["tsc_step_ticks"] == 27
    assert {key: comparison["contender"][key] for key in
            ("tsc_step_ticks", "tsc_step_ns", "tsc_step_share")} == dict.fromkeys(
                ("tsc_step_ticks", "tsc_step_ns", "tsc_step_share"))


def test_a_file_without_facts_has_no_step(report, scratch, capsys):
    path = time_file(scratch, "hand.txt", EPYC_MEDIANS)
    assert report.main(["summary", path]) == 0
    assert captions(table_rows(capsys.readouterr().out)) == CAPTIONS + TAIL
    assert report.main(["summary", "--format", "json", path]) == 0
    [summary] = json.loads(capsys.readouterr().out)
    assert not [key for key in summary if key.startswith("tsc_step") or key == "facts"]


@pytest.mark.parametrize("changes, mixed", [
    ({"program": "openssl_rng_lfence", "fence": "lfence", "lfence_serialising": True},
     "program openssl_rng, openssl_rng_lfence; fence cpuid, lfence"),
    # A twin's starts without its program's name still hold the other fence.
    ({"fence": "lfence", "lfence_serialising": True}, "fence cpuid, lfence"),
    ({}, None),
])
def test_summary_of_the_program_and_its_twin_together_warns(report, scratch, capsys,
                                                            changes, mixed):
    program = starts_with_facts(scratch, "osslRb1b.txt")
    os.mkdir(os.path.join(scratch, "lfence"))
    twin = starts_with_facts(scratch, "lfence/osslRb1b.txt", **changes)
    assert report.main(["summary", program, twin]) == 0
    err = capsys.readouterr().err
    expected = f"report: warning: {program},{twin}: starts of different programs in one set " \
        f"({mixed}): two kinds of sample mixed"
    assert (expected in err) == (mixed is not None) and ("two kinds" in err) == bool(mixed)


# An aarch64 start's facts: the generic timer at 25 MHz, a step of one tick, no CPUID and no
# LFENCE facts, on a KVM guest (where an x86-64 start fenced by CPUID would be warned of a trap).
AARCH64 = {"program": "openssl_rng", "fence": "isb", "libcrypto": "3.0.17",
           "cpu": "ARM Neoverse-N1", "logical_cpus": 16, "hypervisor": "KVM", "tsc_mhz": None,
           "cpuid_ticks": None, "tsc_step_ticks": None, "lfence_serialising": None,
           "cntvct_mhz": 25.0, "cntvct_step_ticks": 1, "cpu_implementer": "0x41",
           "cpu_part": "0xd0c", "kernel": "6.1.0-28-arm64", "load_average": 0.2}
# A 16 KiB call on a 25 MHz counter: some 100 ticks, 4 us.
AARCH64_MEDIANS = [101, 99, 100, 102, 100, 98, 100, 101]


def test_an_aarch64_start_s_counter_gives_the_ns_and_no_x86_warning(report, scratch, capsys):
    path = time_file(scratch, "osslRb1b.txt", AARCH64_MEDIANS)
    facts_lines(path, len(AARCH64_MEDIANS), **AARCH64)
    assert report.main(["summary", path]) == 0
    out, err = capsys.readouterr()
    facts, _ = out.split("\n\n", 1)
    shown = {row[0]: row[1] for row in (re.split(r"\s{2,}", line.strip())
                                         for line in facts.splitlines()[1:])}
    assert {key: shown.get(key) for key in ("cntvct_mhz", "cntvct_step_ticks", "cpu_implementer",
                                            "cpu_part", "fence")} == \
        {"cntvct_mhz": "25.0", "cntvct_step_ticks": "1", "cpu_implementer": "0x41",
         "cpu_part": "0xd0c", "fence": "isb"}
    # Nothing of CPUID or LFENCE: no row, no warning, though the machine is a guest.
    assert not [key for key in shown if "cpuid" in key or "lfence" in key or "tsc" in key]
    assert err == ""
    rows = dict((row[0], row[1:]) for row in table_rows(out))
    # The median of the MEDIANs, 100 ticks, at 25 MHz; the step of one tick is 40 ns, 1% of it.
    assert rows["ns per call (25 MHz)"] == ["4000.0"]
    assert rows["counter step (ticks)"] == ["1"] and rows["counter step (ns)"] == ["40.0"]
    assert rows["counter step / MEDIAN"] == ["1.00%"]
    assert report.main(["summary", "--format", "json", path]) == 0
    [summary] = json.loads(capsys.readouterr().out)
    assert summary["ns_per_call"] == pytest.approx(4000.0) and summary["warnings"] == []


def test_an_aarch64_counter_whose_rate_changed_is_warned_of(report, scratch, capsys):
    path = time_file(scratch, "f.txt", AARCH64_MEDIANS)
    facts_lines(path, 4, **AARCH64)
    with open(path.replace(".txt", ".facts.jsonl"), "a", encoding="utf-8") as stream:
        for _ in range(4):
            stream.write(json.dumps({**AARCH64, "cntvct_mhz": 1000.0}) + "\n")
    assert report.main(["summary", path]) == 0
    assert "f.txt: the counter's rate changed between starts, 25 to 1000 MHz" in \
        capsys.readouterr().err


@pytest.mark.parametrize("twin_libcrypto, said", [
    # The twin beside the program with the same libcrypto: their MEDIANs, measured, beside the
    # facts' estimate (20005 against 19505 ticks).
    ("3.0.17", ". Beside them, the twin's MEDIAN was 500 ticks below the program's (program / "
               "twin 1.026)"),
    # Another libcrypto's twin says nothing of the fences.
    ("3.6.0", ""),
])
def test_the_cpuid_warning_with_the_twin_beside_the_program(report, scratch, capsys, monkeypatch,
                                                            twin_libcrypto, said):
    monkeypatch.chdir(scratch)
    machine = {"hypervisor": "KVM", "cpuid_ticks": 8000, "start_cpuid_effect_ticks": 520,
               "tsc_step_ticks": 26}
    starts_with_facts(".", "program.txt", **machine)
    starts_with_facts(".", "twin.txt", [m - 500 for m in MEDIANS], **machine, **TWIN,
                      lfence_serialising=True, libcrypto=twin_libcrypto)
    assert report.main(["compare", "--format", "json", "program.txt", "twin.txt"]) == 0
    warnings = json.loads(capsys.readouterr().out)[0]["warnings"]
    assert [w for w in warnings if "CPUID" in w] == [
        "program.txt (baseline): CPUID traps to the hypervisor (KVM): one costs 8000 ticks. "
        f"{IN_START} 520 ticks more between CPUID fences than between LFENCE ones on the starts' "
        f"machine, 2.60% of the MEDIAN: {LFENCE_ADVICE}{said}"]
