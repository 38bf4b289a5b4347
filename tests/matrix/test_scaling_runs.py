"""openssl-matrix scaling end to end, with the real program, rand_scaling and openssl speed
against the system's libcrypto, on one size and one thread: a whole run beside a benchmark in
the same checkout, its index, raw outputs, records, facts, counts, figures and page; a run
interrupted from the terminal or stopped by TERM."""

import json
import os
import re
import signal

import pytest
from conftest import (check_benchmark_run, check_counts, count_line, stopped_run, time_files,
                      whole_starts)

from openssl_rng_report.data import counts, facts, runs

ROUNDS, STARTS = 2, 2
SUBSET = ["--sizes", "32", "--threads", "1", "--repetitions", "1", "--starts", str(STARTS)]


def test_a_scaling_run_beside_a_benchmark_in_one_checkout(checkout, series):
    # The scaling run counts its program and its size; the benchmark, told not to, counts none
    # (test_benchmark_runs' runs count theirs).
    processes = [checkout.start("scaling", *SUBSET, "--rounds", str(ROUNDS), series),
                 checkout.start("benchmark", "3", "--no-count", series)]
    said = []
    for process in processes:
        stdout, stderr = process.communicate(timeout=600)
        assert process.returncode == 0, stderr
        said.append(stderr)
    assert "counted 2 of 2 in " in said[0]
    assert not re.search(r"count|valgrind", said[1].replace(checkout.root, "")), said[1]
    kinds = {runs.load_run(run).kind: run for run in checkout.runs()}
    assert sorted(kinds) == ["benchmark", "scaling"]
    check_benchmark_run(kinds["benchmark"], series, 3, counted=False)
    run = kinds["scaling"]
    manifest = runs.load_run(run)
    assert (manifest.starts, manifest.paired) == (ROUNDS * STARTS, False)
    assert [(s.role, s.library, s.program) for s in manifest.sets] == [
        ("baseline", series, "openssl_rng")]
    [time_file] = time_files(run)
    found, lines = whole_starts(os.path.join(run, time_file))
    assert len(found) == ROUNDS * STARTS
    assert {line["program"] for line in lines} == {"openssl_rng"}
    index = checkout_json(run, "scaling-runs.json")
    raw = sorted(entry["file"] for entry in index["runs"] if entry["kind"] != "program")
    assert raw == sorted([f"raw/rand_scaling-{manifest.sets[0].version}-{n}.json"
                          for n in range(1, ROUNDS + 1)]
                         + [f"raw/speed-1-32-{n}.txt" for n in range(1, ROUNDS + 1)])
    assert all(os.path.getsize(os.path.join(run, name)) > 0 for name in raw)
    # A count of the program beside its time file, and one of each size of the run's.
    sized = counts.counts_path(f"rand_calls-{manifest.sets[0].version}-32.txt")
    assert sorted(os.listdir(run)) == sorted(
        [time_file, facts.facts_path(time_file), "raw", "run.json", "scaling-runs.json",
         "scaling.json", "scaling.png", "report.html", counts.counts_path(time_file), sized])
    steady = check_counts(run, manifest.sets)[manifest.sets[0].version]
    line = count_line(os.path.join(run, sized))
    assert (line["program"], line["fence"], line["request_bytes"], line["calls"]) == (
        "rand_calls", None, 32, 1024)
    assert line["libcrypto_path"] == lines[0]["libcrypto_path"]
    # A call of 32 bytes runs less than one of the program's 16,384, and the first call, which
    # sets up the generator, more than either.
    assert line["instructions_per_call"]["median"] < steady < line["instructions_first_call"]
    with open(os.path.join(run, "report.html"), encoding="utf-8") as stream:
        page = stream.read()
    assert "scaling run" in page and manifest.sets[0].version in page
    assert checkout.scratch_left() == []


def checkout_json(run, name):
    with open(os.path.join(run, name), encoding="utf-8") as stream:
        return json.load(stream)


@pytest.mark.parametrize("number, last, status", [
    (signal.SIGINT, "interrupted", 130), (signal.SIGTERM, "stopped by SIGTERM", 143)],
    ids=["SIGINT", "SIGTERM"])
def test_an_interrupted_scaling_run_is_no_run(checkout, series, number, last, status):
    process = checkout.start("scaling", *SUBSET, "--rounds", "200", series)
    checkout.wait_for_starts(process)
    os.killpg(process.pid, number)
    run = stopped_run(checkout, process, status, last)
    [time_file] = time_files(run)
    found, _ = whole_starts(os.path.join(run, time_file))
    assert len(found) >= 1
    for name in ("run.json", "scaling-runs.json", "scaling.json", "report.html", "programs"):
        assert not os.path.lexists(os.path.join(run, name))
    assert not os.path.lexists(os.path.join(checkout.matrix, "latest"))
    assert checkout.scratch_left() == []
