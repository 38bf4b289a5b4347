"""export --format gbench RUN_DIR: a run as Google Benchmark's JSON, read back as it is and by
Google Benchmark's own compare.py."""

import json
import os
import subprocess

import pytest

from runs_support import (BASELINE, CONTENDER, CONTROL, STARTS, both_fences_run, facts_lines,
                          run_directory)
from support import one_line, time_file

COMPARE = "/usr/share/benchmark/compare.py"
RATE = 2600.0
NAMES = {BASELINE: "RAND_bytes/16384/3.0", CONTROL: "RAND_bytes/16384/3.0/control",
         CONTENDER: "RAND_bytes/16384/3.6"}


def medians_of(path):
    with open(path) as stream:
        return [int(line.split()[1]) for line in stream if line.startswith("MEDIAN:")]


def exported(report, capsys, directory, *options):
    assert report.main(["export", "--format", "gbench", *options, directory]) == 0
    out, err = capsys.readouterr()
    assert err == ""
    return json.loads(out) if out else None


def by_name(data):
    found = {}
    for entry in data["benchmarks"]:
        found.setdefault(entry["name"], []).append(entry)
    return found


@pytest.mark.parametrize("kind", ["benchmark", "scaling"])
def test_each_set_is_a_benchmark_of_its_starts(report, scratch, capsys, kind):
    directory = run_directory(scratch, kind=kind, **({"comparisons": []} if kind == "scaling"
                                                     else {}))
    data = exported(report, capsys, os.path.join(scratch, "latest"))
    found = by_name(data)
    assert list(found) == [name for base in NAMES.values() for name in (base, base + "_median")]
    summary_args = ["summary", "--format", "json"]
    for family, (file, name) in enumerate(NAMES.items()):
        medians = medians_of(os.path.join(directory, file))
        starts = found[name]
        assert [s["repetition_index"] for s in starts] == list(range(STARTS))
        for start, median in zip(starts, medians):
            assert start["real_time"] == pytest.approx(median / RATE * 1e3, rel=1e-12)
            assert (start["run_name"], start["run_type"], start["repetitions"], start["threads"],
                    start["iterations"], start["time_unit"], start["family_index"],
                    start["median_ticks"], start["cpu_time"]) == (
                name, "iteration", STARTS, 1, 1024, "ns", family, median, start["real_time"])
        # The aggregate is summary's ns per call of the same starts at the same rate.
        assert report.main(summary_args + [os.path.join(directory, file)]) == 0
        summary = json.loads(capsys.readouterr().out)[0]
        aggregate, = found[name + "_median"]
        assert (aggregate["run_type"], aggregate["aggregate_name"], aggregate["run_name"],
                aggregate["repetitions"]) == ("aggregate", "median", name, STARTS)
        assert aggregate["real_time"] == pytest.approx(summary["ns_per_call"], rel=1e-12)
    context = data["context"]
    assert (context["date"], context["num_cpus"], context["mhz_per_cpu"], context["host_name"],
            context["executable"], context["cpu_scaling_enabled"]) == (
        "2026-12-18T22:30:00+00:00", 16, 2600, "", "openssl_rng", False)
    own = context["openssl_rng"]
    assert (own["kind"], own["run"], own["starts"]) == (kind, "20261218-223000", STARTS)
    assert [(s["name"], s["version"], s["role"], s["time_file"]) for s in own["libraries"]] == [
        (NAMES[BASELINE], "3.0.17", "baseline", BASELINE),
        (NAMES[CONTROL], "3.0.17", "control", CONTROL),
        (NAMES[CONTENDER], "3.6.0", "contender", CONTENDER)]
    assert (own["machine"]["cpu"], own["machine"]["hypervisor"], own["machine"]["tsc_mhz"]) == (
        "Intel(R) Xeon(R) Processor", "KVM", RATE)
    assert "copy of real_time" in own["cpu_time"]


def test_fences_both_name_each_program(report, scratch, capsys):
    directory = both_fences_run(scratch)
    found = by_name(exported(report, capsys, directory))
    lfence = "/openssl_rng_lfence"
    assert sorted(name for name in found if not name.endswith("_median")) == sorted(
        [NAMES[BASELINE], NAMES[CONTROL], NAMES[CONTENDER], NAMES[BASELINE] + lfence,
         NAMES[CONTROL] + lfence, NAMES[CONTENDER] + lfence])
    assert all(len(entries) == STARTS for name, entries in found.items()
               if not name.endswith("_median"))


def test_a_start_left_out_is_no_repetition(report, scratch, capsys):
    directory = run_directory(scratch)
    # A MEDIAN of 2^63 or more: the two stamps came from counters that disagree.
    medians = medians_of(os.path.join(directory, BASELINE))
    time_file(directory, BASELINE, medians[:-1] + [2**63])
    assert report.main(["export", "--format", "gbench", directory]) == 0
    out, err = capsys.readouterr()
    starts = by_name(json.loads(out))[NAMES[BASELINE]]
    assert [s["median_ticks"] for s in starts] == medians[:-1]
    assert {s["repetitions"] for s in starts} == {STARTS - 1}
    assert "1 of 8 records left out" in err


def test_output_file_is_standard_output_written_whole(report, scratch, capsys):
    directory = run_directory(scratch)
    assert report.main(["export", "--format", "gbench", directory]) == 0
    printed = capsys.readouterr().out
    output = os.path.join(scratch, "out", "run.json")
    os.makedirs(os.path.dirname(output))
    with open(output, "w") as stream:
        stream.write("an older export, longer than the new one will be" * 1000)
    assert exported(report, capsys, directory, "-o", output) is None
    with open(output) as stream:
        assert stream.read() == printed
    assert os.listdir(os.path.dirname(output)) == ["run.json"]


def compare_py(first, second):
    if not os.path.exists(COMPARE):
        pytest.fail(f"{COMPARE} is missing: apt-get install libbenchmark-tools")
    # compare.py needs Debian's numpy and scipy, which /usr/bin/python3 has.
    return subprocess.run(["/usr/bin/python3", COMPARE, "--no-color", "benchmarks", first,
                           second], capture_output=True, text=True, timeout=120)


def test_compare_py_pairs_two_runs_by_name(report, scratch, capsys):
    # A later run: the contender's line at a new version and 21% slower than the baseline, where
    # the first run's was 10%.
    runs = [run_directory(os.path.join(scratch, "a")),
            run_directory(os.path.join(scratch, "b"), name="20261219-080000",
                          contender_shift=1.21, contender_facts={"libcrypto": "3.6.1"})]
    files = []
    for directory in runs:
        files.append(os.path.join(scratch, os.path.basename(directory) + ".json"))
        exported(report, capsys, directory, "-o", files[-1])
    result = compare_py(*files)
    assert result.returncode == 0, result.stderr
    rows = {line.split()[0]: line.split()[1:] for line in result.stdout.splitlines()
            if line.startswith("RAND_bytes/")}
    for name in NAMES.values():
        # The U test over the two runs' starts, and the change of their medians.
        # (compare.py asks for 9 repetitions or more, and says so of fewer.)
        assert " ".join(rows[name + "_pvalue"][2:]).startswith("U Test, Repetitions: 8 vs 8")
        change = float(rows[name + "_median"][0])
        assert change == pytest.approx(0.1 if name == NAMES[CONTENDER] else 0.0, abs=1e-3)
    assert float(rows[NAMES[CONTENDER] + "_pvalue"][0]) < 0.01


def no_facts(directory):
    os.unlink(os.path.join(directory, BASELINE[:-len(".txt")] + ".facts.jsonl"))


def no_rate(directory):
    facts_lines(os.path.join(directory, BASELINE), STARTS, cpu="x", libcrypto="3.0.17")


def stopped(directory):
    os.unlink(os.path.join(directory, "run.json"))


def twice(directory):
    with open(os.path.join(directory, "run.json")) as stream:
        manifest = json.load(stream)
    manifest["sets"][2].update(library="3.0", version="3.0.17", role="baseline")
    with open(os.path.join(directory, "run.json"), "w") as stream:
        json.dump(manifest, stream)


def no_time_file(directory):
    os.unlink(os.path.join(directory, CONTENDER))


@pytest.mark.parametrize("damage, arguments, message", [
    # As every reader of runs says it.
    (stopped, ["RUN"], "RUN/run.json: expected a run directory's manifest, found no such file"),
    (None, ["RUN/nowhere"], "RUN/nowhere: expected a run directory's manifest, found no such "
     "file"),
    (no_facts, ["RUN"], f"RUN/{BASELINE}: no facts file (openssl-3.0.17.facts.jsonl): export "
     "needs the counter's rate that the facts hold, for ns per call"),
    (no_rate, ["RUN"], "RUN/openssl-3.0.17.facts.jsonl: no counter rate (tsc_mhz or cntvct_mhz) in its facts"),
    (no_time_file, ["RUN"], f"RUN/{CONTENDER}: run.json lists it, and there is no such file"),
    (twice, ["RUN"], f"RUN/{CONTENDER}: its RAND_bytes: starts would be named "
     f"RAND_bytes/16384/3.0, as RUN/{BASELINE}'s are"),
    (None, ["-o", "RUN/missing/out.json", "RUN"], "RUN/missing/out.json: cannot write: No such "
     "file or directory"),
])
def test_what_cannot_be_exported_is_one_line(report, scratch, capsys, damage, arguments,
                                             message):
    directory = run_directory(scratch)
    if damage:
        damage(directory)
    arguments = [argument.replace("RUN", directory) for argument in arguments]
    assert report.main(["export", "--format", "gbench", *arguments]) == 2
    out, err = capsys.readouterr()
    assert out == ""
    one_line(err)
    assert err.startswith(f"report: {message.replace('RUN', directory)}"), err


def test_only_gbench_is_a_format(report, scratch, capsys):
    directory = run_directory(scratch)
    assert report.main(["export", "--format", "csv", directory]) == 2
    err = capsys.readouterr().err
    one_line(err)
    assert "export: argument --format: invalid choice: 'csv'" in err
