"""The counts of openssl-matrix benchmark under stand-in valgrinds, with the real program and
twin against the system's libcrypto: counts that fail beside one that the real valgrind makes,
and a valgrind that cannot run programs, which leave the timed starts whole or, asked for with
--count, stop the run before it starts; and a run stopped while it counts. The counts that
succeed are test_benchmark_runs' (two runs at once, each counting its sets) and
test_scaling_runs' (the program and a size)."""

import glob
import json
import os
import re
import shutil
import signal
import stat
import time

import pytest

from conftest import check_benchmark_run, check_counts, stopped_run, time_files, whole_starts

from openssl_rng_report.data import counts, facts, runs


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
# the run says of it: the baseline's twin by the real valgrind, and for the others the program
# failing, and dumps that make no count (none at all, fewer calls than a start's).
FAILED = [
    ("control-{version}.txt", "*/control-*/openssl_rng",
     "echo 'the stand-in gives up' >&2; exit 3",
     r"{set}: no count: openssl_rng failed under valgrind \(status 3\): the stand-in gives up"),
    ("openssl-{version}.txt", "*/programs/[0-9]*/openssl_rng", "exit 0",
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
    # The baseline's twin alone has its count; the run has all it has without counts.
    [counted] = [s for s in manifest.sets if s.role == "baseline" and s.fence == "lfence"]
    check_counts(run, [counted])
    assert sorted(os.listdir(run)) == sorted(
        [*names, *map(facts.facts_path, names),
         counts.counts_path(f"openssl-{version}-lfence.txt"),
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



def processes_under(root):
    """The processes whose command line names a path under ROOT (a count left running would)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as stream:
                words = stream.read().split(b"\0")
        except OSError:
            continue
        if any(root.encode() in word for word in words) and entry != str(os.getpid()):
            found.append(b" ".join(words).decode("utf-8", "replace"))
    return found


@pytest.mark.parametrize("number, whom, last, status", [
    (signal.SIGINT, "group", "interrupted", 130),
    (signal.SIGTERM, "matrix", "stopped by SIGTERM", 143)], ids=["SIGINT", "SIGTERM"])
def test_a_run_stopped_while_it_counts_keeps_its_starts_and_leaves_no_count_running(
        checkout, series, number, whom, last, status):
    process = checkout.start("benchmark", "2", "--fence", "both", series)
    deadline = time.monotonic() + 300
    while not glob.glob(os.path.join(checkout.matrix, "2*", "programs", ".count-*",
                                     "callgrind.out.1")):
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, "no count began"
        time.sleep(0.02)
    if whom == "group":
        os.killpg(process.pid, number)
    else:
        process.send_signal(number)
    run = stopped_run(checkout, process, status, last)
    # Every start had ended: all are kept, and no count that was cut short left a line.
    names = time_files(run)
    assert len(names) == 4
    for name in names:
        found, _ = whole_starts(os.path.join(run, name))
        assert len(found) == 2
    for name in os.listdir(run):
        if name.endswith(counts.COUNTS_SUFFIX):
            with open(os.path.join(run, name), encoding="utf-8") as stream:
                assert all(json.loads(line) for line in stream.read().splitlines())
    assert checkout.scratch_left() == []
    assert not os.path.exists(os.path.join(run, "programs"))
    assert processes_under(checkout.root) == []
