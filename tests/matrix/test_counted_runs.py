"""The counts of openssl-matrix benchmark and scaling, with the real program, twin and
bench/rand_calls against the system's libcrypto under the real valgrind: each set counted once
beside its time file and nothing else changed, --no-count leaving none; and, under stand-in
valgrinds, counts that fail or cannot be made, which leave the timed starts whole."""

import os
import re
import shutil
import stat

import pytest
from conftest import check_benchmark_run, check_counts, count_line, time_files, whole_starts

from openssl_rng_report import counts, facts, runs

SCALING = ["--sizes", "32,16384", "--threads", "1", "--rounds", "1", "--repetitions", "1",
           "--starts", "1"]


# What a run is asked for, and the counts files it must leave beside its time files: the
# program's sets by their time files, and scaling's sizes by rand_calls-VERSION-BYTES (a scaling
# run without counts is test_scaling_runs').
RUNS = [
    (["benchmark", "2", "--fence", "both"], True, []),
    (["scaling", *SCALING], True, [32, 16384]),
    (["benchmark", "2", "--no-count"], False, []),
]


@pytest.mark.parametrize("arguments, counted, sizes", RUNS,
                         ids=["benchmark, both fences", "scaling", "benchmark --no-count"])
def test_a_run_counts_each_set_once_or_none_with_no_count(checkout, series, arguments, counted,
                                                         sizes):
    status, stdout, stderr = checkout.run(*arguments, series)
    assert status == 0, stderr
    [run] = checkout.runs()
    manifest = runs.load_run(run)
    names = time_files(run)
    assert sorted(os.path.basename(s.time_file) for s in manifest.sets) == names
    for name in names:
        found, _ = whole_starts(os.path.join(run, name))
        assert len(found) == manifest.starts
    version = manifest.sets[0].version
    sized = [counts.counts_path(f"rand_calls-{version}-{size}.txt") for size in sizes]
    left = sorted(name for name in os.listdir(run) if name.endswith(counts.COUNTS_SUFFIX))
    assert left == sorted([*(map(counts.counts_path, names) if counted else []), *sized])
    assert ("counting the instructions" in stderr) == counted, stderr
    if not counted:
        assert not re.search(r"no counts?\b|valgrind", stderr), stderr
        return
    steady = check_counts(run, manifest.sets)[version]
    by_size = {}
    for size, name in zip(sizes, sized):
        line = count_line(os.path.join(run, name))
        assert (line["program"], line["fence"], line["request_bytes"], line["calls"]) == (
            "rand_calls", None, size, 1024)
        by_size[size] = line["instructions_per_call"]["median"]
    if sizes:
        # One call of the program's size counts alike in either program; a short one less.
        assert by_size[16384] == steady
        assert by_size[32] < steady
    assert checkout.scratch_left() == []


def stand_in(directory, body):
    """A valgrind first on PATH: --version and a run of true as the real one answers them, and
    BODY for the count itself, with the program it counts in $program."""
    os.makedirs(directory)
    path = os.path.join(directory, "valgrind")
    with open(path, "w", encoding="utf-8") as stream:
        stream.write("#!/bin/sh\n"
                     'case "$1" in\n'
                     "--version) echo valgrind-3.19.0; exit 0 ;;\n"
                     "--tool=none) exit 0 ;;\n"
                     "esac\n"
                     'for program; do :; done\n' + body + "\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return directory


# The sets of one run with both fences, each counted by the stand-in in its own way, and what
# the run says of it: the baseline's program by the real valgrind, and for the others the
# program failing, and dumps that make no count (none at all, fewer calls than a start's).
FAILED = [
    ("control-{version}.txt", "*/control-*/openssl_rng",
     "echo 'the stand-in gives up' >&2; exit 3",
     r"{set}: no count: openssl_rng failed under valgrind \(status 3\): the stand-in gives up"),
    ("openssl-{version}-lfence.txt", "*/programs/[0-9]*/openssl_rng_lfence", "exit 0",
     r"{set}: no count: .*/\.count-[^/ ]+: no dumps of RAND_bytes calls .*"),
    ("control-{version}-lfence.txt", "*/control-*/openssl_rng_lfence",
     'for option; do case "$option" in --callgrind-out-file=*) out=${option#*=} ;; esac; done\n'
     'for n in 1 2; do printf "events: Ir\\ndesc: Trigger: --dump-before=RAND_bytes\\n'
     'totals: 5\\n" >"$out.$((2 * n - 1))"; printf "events: Ir\\n'
     'desc: Trigger: --dump-after=RAND_bytes\\ntotals: 5\\n" >"$out.$((2 * n))"; done',
     r"{set}: no count: .*/\.count-[^/ ]+: 2 calls of RAND_bytes in 4 dumps, expected 1024"),
]


def test_counts_that_fail_leave_the_run_and_the_other_counts_whole(checkout, series, tmp_path):
    real = shutil.which("valgrind")
    assert real, "valgrind (Debian's valgrind) is missing"
    cases = "".join(f"{pattern})\n{body}\n;;\n" for _, pattern, body, _ in FAILED)
    path = stand_in(str(tmp_path / "bin"), f'case "$program" in\n{cases}*) exec {real} "$@" ;;\n'
                    "esac")
    status, stdout, stderr = checkout.run("benchmark", "2", "--fence", "both", series,
                                          PATH=f"{path}:{os.environ['PATH']}")
    assert status == 0, stderr
    [run] = checkout.runs()
    manifest = runs.load_run(run)
    version = manifest.sets[0].version
    names = time_files(run)
    assert len(names) == 4
    for name in names:
        found, _ = whole_starts(os.path.join(run, name))
        assert len(found) == 2
    lines = [line.removeprefix("openssl-matrix: ") for line in stderr.splitlines()]
    failed = [line for line in lines if "no count" in line]
    assert len(failed) == len(FAILED), stderr
    for name, _, _, said in FAILED:
        pattern = said.format(set=re.escape(name.format(version=version)))
        assert any(re.fullmatch(pattern, line) for line in failed), (pattern, failed)
    assert "counted 1 of 4 in " in stderr
    # The baseline's program alone has its count; the run has all it has without counts.
    [counted] = [s for s in manifest.sets if s.role == "baseline" and s.fence == "cpuid"]
    check_counts(run, [counted])
    assert sorted(os.listdir(run)) == sorted(
        [*names, *map(facts.facts_path, names), counts.counts_path(f"openssl-{version}.txt"),
         "openssl.png", "report.html", "run.json"])
    assert checkout.scratch_left() == []


def test_where_valgrind_cannot_run_programs_the_run_goes_on_or_count_stops_it(
        checkout, series, tmp_path):
    path = stand_in(str(tmp_path / "bin"), "exit 1")
    # Its run of true fails too, as under qemu-user.
    with open(os.path.join(path, "valgrind"), "r+", encoding="utf-8") as stream:
        text = stream.read().replace("--tool=none) exit 0", "--tool=none) exit 1")
        stream.seek(0)
        stream.write(text)
        stream.truncate()
    environment = {"PATH": f"{path}:{os.environ['PATH']}"}
    reason = "valgrind cannot run programs here (as under an emulator such as qemu-user)"
    status, stdout, stderr = checkout.run("benchmark", "2", series, **environment)
    assert status == 0, stderr
    assert f"openssl-matrix: no counts of instructions: {reason}; the run goes on without them " \
        "(--no-count leaves them out without this line)" in stderr.splitlines()
    assert "counting" not in stderr
    [run] = checkout.runs()
    check_benchmark_run(run, series, 2, counted=False)
    # Asked for, the counts stop the run before anything is built or started.
    status, stdout, stderr = checkout.run("benchmark", "2", "--count", series, **environment)
    assert (status, stdout, stderr) == (2, "", f"openssl-matrix: --count: {reason}\n")
    assert checkout.runs() == [run]

