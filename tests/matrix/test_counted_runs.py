"""The counts of openssl-matrix benchmark and scaling, with the real program, twin and
bench/rand_calls against the system's libcrypto under the real valgrind: each set counted once
beside its time file and nothing else changed, --no-count leaving none; and, under stand-in
valgrinds, counts that fail or cannot be made, which leave the timed starts whole."""

import os
import re
import stat

import pytest
from conftest import check_benchmark_run, check_counts, count_line, time_files, whole_starts

from openssl_rng_report import counts, runs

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
                         ids=[" ".join(case[0][:1] + case[0][-1:]) for case in RUNS])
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
    BODY for the count itself."""
    os.makedirs(directory)
    path = os.path.join(directory, "valgrind")
    with open(path, "w", encoding="utf-8") as stream:
        stream.write("#!/bin/sh\n"
                     'case "$1" in\n'
                     "--version) echo valgrind-3.19.0; exit 0 ;;\n"
                     "--tool=none) exit 0 ;;\n"
                     "esac\n" + body + "\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return directory


# Stand-ins and what the run says of each set: its program failing, and dumps that make no
# count (none at all, and fewer calls than a start's).
FAILED = [
    ("echo 'the stand-in gives up' >&2; exit 3",
     r"{set}: no count: openssl_rng failed under valgrind \(status 3\): the stand-in gives up"),
    ("exit 0", r"{set}: no count: .*/\.count-[^/ ]+: no dumps of RAND_bytes calls .*"),
    ('for option; do case "$option" in --callgrind-out-file=*) out=${option#*=} ;; esac; done\n'
     'for n in 1 2; do printf "events: Ir\\ndesc: Trigger: --dump-before=RAND_bytes\\n'
     'totals: 5\\n" >"$out.$((2 * n - 1))"; printf "events: Ir\\n'
     'desc: Trigger: --dump-after=RAND_bytes\\ntotals: 5\\n" >"$out.$((2 * n))"; done',
     r"{set}: no count: .*/\.count-[^/ ]+: 2 calls of RAND_bytes in 4 dumps, expected 1024"),
]


@pytest.mark.parametrize("body, said", FAILED, ids=["fails", "no dumps", "too few calls"])
def test_a_failed_count_leaves_the_run_whole(checkout, series, tmp_path, body, said):
    path = stand_in(str(tmp_path / "bin"), body)
    status, stdout, stderr = checkout.run("benchmark", "2", series,
                                          PATH=f"{path}:{os.environ['PATH']}")
    assert status == 0, stderr
    [run] = checkout.runs()
    check_benchmark_run(run, series, 2, counted=False)
    lines = [line.removeprefix("openssl-matrix: ") for line in stderr.splitlines()]
    failed = [line for line in lines if "no count" in line]
    names = time_files(run)
    assert len(failed) == len(names), stderr
    for name in names:
        pattern = said.format(set=re.escape(name))
        assert any(re.fullmatch(pattern, line) for line in failed), (pattern, failed)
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

