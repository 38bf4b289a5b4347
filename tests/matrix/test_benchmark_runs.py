"""openssl-matrix benchmark end to end, with the real program against the system's libcrypto:
two whole runs at once in one checkout, their manifests, records, facts, pages and history; a
start that fails; a run interrupted from the terminal, or stopped by TERM or HUP; a run exported
as Google Benchmark's JSON."""

import json
import os
import re
import signal
import statistics
from collections import Counter

import pytest
from conftest import check_benchmark_run, time_files, whole_starts

from openssl_rng_matrix import libraries
from openssl_rng_report.data import facts, runs

STARTS = 3


def test_two_runs_at_once_in_one_checkout_are_two_whole_runs(checkout, series):
    processes = [checkout.start("benchmark", str(STARTS), series) for _ in range(2)]
    results = [(process.wait(600), *process.communicate()) for process in processes]
    for status, stdout, stderr in results:
        assert status == 0, stderr
        assert "scripts/report compare results/matrix/2" in stdout
    made = checkout.runs()
    assert len(made) == 2
    for run in made:
        check_benchmark_run(run, series, STARTS)
    assert os.readlink(os.path.join(checkout.matrix, "latest")) in map(os.path.basename, made)
    # Nothing of a run stays beside the library's build, nor in the scratch directories.
    builds = [name for name in os.listdir(os.path.join(checkout.root, "build"))
              if not name.endswith(".lock")]
    assert len(builds) == 1
    assert "control" not in os.listdir(os.path.join(checkout.root, "build", builds[0]))
    assert checkout.scratch_left() == []
    # The history of the two, as docs/report.md runs it: one row each, by its own name.
    history = checkout.report("history", *(run + "/" for run in made))
    assert history.returncode == 0, history.stderr
    rows = Counter(line.split()[0] for line in history.stdout.splitlines() if line[:1] == "2")
    assert rows == Counter(os.path.basename(run) for run in made)
    check_export(checkout, made[0], series)


def check_export(checkout, run, series):
    """report export of a real run: a benchmark per set named by its library line, a repetition
    per start, each the start's MEDIAN over its set's counter rate, as the records and facts
    hold them."""
    shown = checkout.report("export", "--format", "gbench", run)
    assert shown.returncode == 0, shown.stderr
    exported = json.loads(shown.stdout)
    starts = {}
    for entry in exported["benchmarks"]:
        if entry["run_type"] == "iteration":
            starts.setdefault(entry["name"], []).append(entry)
    manifest = runs.load_run(run)
    names = [f"RAND_bytes/16384/{series}", f"RAND_bytes/16384/{series}/control"]
    assert list(starts) == names
    for name, run_set in zip(names, manifest.sets):
        found, lines = whole_starts(run_set.time_file)
        rate = statistics.median(line["tsc_mhz"] for line in lines)
        # The suite's build is of the system's libcrypto: its Debian version, and the same in
        # the facts of every start.
        assert run_set.debian_source and \
            run_set.debian_source.split()[0] == libraries.system_version()
        assert {line["libcrypto_source"] for line in lines} == {run_set.debian_source}
        assert [e["median_ticks"] for e in starts[name]] == [int(m) for m in found.median]
        for entry in starts[name]:
            assert entry["real_time"] == pytest.approx(entry["median_ticks"] / rate * 1e3)
            assert (entry["repetitions"], entry["iterations"], entry["time_unit"]) == (
                STARTS, 1024, "ns")
    assert exported["context"]["num_cpus"] == lines[0]["logical_cpus"]
    assert exported["context"]["mhz_per_cpu"] == round(rate)


def test_a_start_that_fails_ends_the_run_in_one_line(checkout, series):
    module = os.environ["FAILING_GENERATOR_CALLS"]
    status, stdout, stderr = checkout.run("benchmark", str(STARTS), series,
                                          SUITE_FAILING_MODULE=module)
    assert status == 1
    lines = stderr.splitlines()
    # The failed start wrote a record of its own: a start that failed leaves no record in a run.
    assert re.fullmatch(r"openssl-matrix: start 1 for (openssl|control)-[^ ]+\.txt "
                        rf"\(openssl_rng, {re.escape(series)}\) failed with status 1",
                        lines[-1]), stderr
    assert lines[-2] == "openssl-matrix: the run stopped before any of its starts ended: it left " \
        "nothing"
    assert checkout.runs() == []
    assert not os.path.lexists(os.path.join(checkout.matrix, "latest"))
    assert checkout.scratch_left() == []


# How a run is stopped from outside, what it says last and its status (128 + the signal).
STOPS = [(signal.SIGINT, "interrupted", 130), (signal.SIGTERM, "stopped by SIGTERM", 143),
         (signal.SIGHUP, "stopped by SIGHUP", 129)]


@pytest.mark.parametrize("number, last, status", STOPS, ids=[s[0].name for s in STOPS])
@pytest.mark.parametrize("whom", ["the terminal's process group", "the matrix alone"])
def test_a_stopped_run_keeps_its_whole_starts_and_is_no_run(checkout, series, whom, number, last,
                                                            status):
    # A HUP that the test's own parent ignores (nohup) would be ignored by the run too.
    hangup = signal.signal(signal.SIGHUP, signal.SIG_DFL)
    try:
        process = checkout.start("benchmark", "2000", series)
    finally:
        signal.signal(signal.SIGHUP, hangup)
    checkout.wait_for_starts(process)
    if whom == "the matrix alone":
        process.send_signal(number)
    else:
        os.killpg(process.pid, number)
    stdout, stderr = process.communicate(timeout=120)
    assert process.returncode == status, stderr
    [run] = checkout.runs()
    lines = stderr.splitlines()
    assert lines[-2:] == [f"openssl-matrix: the run stopped: its records so far are in {run}, "
                          "with no run.json (not a whole run)", f"openssl-matrix: {last}"]
    assert not os.path.exists(os.path.join(run, "run.json"))
    assert not os.path.exists(os.path.join(run, "report.html"))
    assert not os.path.lexists(os.path.join(checkout.matrix, "latest"))
    # Nothing in TMPDIR, and no scratch left in the run.
    assert checkout.scratch_left() == []
    kept = time_files(run)
    assert kept
    for name in kept:
        found, lines = whole_starts(os.path.join(run, name))
        assert len(found) >= 1
    assert sorted(os.listdir(run)) == sorted([*kept, *map(facts.facts_path, kept)])
    # No reader takes it for a run.
    for command in (["history", run], ["html", "-o", os.path.join(run, "x.html"), run],
                    ["export", "--format", "gbench", run]):
        shown = checkout.report(*command)
        assert (shown.returncode, shown.stdout) == (2, ""), shown.stderr
        assert shown.stderr == (f"report: {run}/run.json: expected a run directory's manifest, "
                                "found no such file\n")


# A probe that stands in for a build's tools/machine_facts: the facts it measured, as one line.
X86_PROBE = {"libcrypto_path": None, "tsc_mhz": 2600.5, "tsc_step_ticks": 1}
ARM_PROBE = {"libcrypto_path": None, "cntvct_mhz": 62.5, "cntvct_step_ticks": 1}


@pytest.mark.parametrize("measured, status, said", [
    (X86_PROBE, 0, "time-stamp counter at 2600.500 MHz (measured)"),
    # aarch64's: no time-stamp counter, and no bench/tsc_rate in its build.
    (ARM_PROBE, 0, "generic timer at 62.500 MHz (measured)"),
    ({"libcrypto_path": None}, 1, "openssl-matrix: no start's facts hold the counter's rate: its "
     "builds have no tools/machine_facts, or it measured none"),
], ids=["x86-64", "aarch64", "no rate"])
def test_the_run_s_rate_is_its_starts_facts(checkout, series, tmp_path, measured, status, said):
    probe = tmp_path / "machine_facts"
    # The library's version as the real probe gives it, which the run checks its facts against.
    line = json.dumps({"libcrypto": None, **measured})
    probe.write_text(f"#!/bin/sh\necho '{line}'\n")
    probe.chmod(0o755)
    # The rate is the starts' alone: no count, which valgrind would take seconds over.
    code, stdout, stderr = checkout.run("benchmark", str(STARTS), "--no-count", series,
                                        SUITE_PROBE=str(probe))
    assert code == status, stderr
    if status:
        assert stderr.splitlines()[-1] == said
        assert not os.path.exists(os.path.join(checkout.matrix, "latest"))
        return
    assert said in stdout.splitlines()[0]
    [run] = checkout.runs()
    manifest = runs.load_run(run)
    assert manifest.tsc_mhz == measured.get("tsc_mhz", measured.get("cntvct_mhz"))
    for run_set in manifest.sets:
        _, lines = whole_starts(run_set.time_file)
        assert {facts.start_rate(line) for line in lines} == {manifest.tsc_mhz}
