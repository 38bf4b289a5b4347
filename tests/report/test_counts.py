"""report counts: a counted start's line from callgrind's dumps, on counts_dumps/ (four calls,
eight dumps and the one at the program's end, made by hand as callgrind writes them) and on
damaged copies of it."""

import json
import os
import shutil
import subprocess

import pytest

from openssl_rng_report.data import counts
from openssl_rng_report.data.errors import ReportError
from support import HERE, REPORT

FIXTURE = os.path.join(HERE, "counts_dumps")
LIBCRYPTO = "/usr/lib/x86_64-linux-gnu/libcrypto.so.3"
# What the fixture's four calls give: the first call alone, then the three after it (500, 520
# and 510 instructions; I1 misses 3, 5, 4; D1 3, 6, 6; LL 0, 1, 2).
EXPECTED = {
    "calls": 4,
    "instructions_first_call": 9000,
    "instructions_per_call": {"min": 500, "median": 510, "max": 520},
    "misses_per_call": {"i1": 4, "d1": 6, "ll": 1},
    "simulated_caches": {"I1": "32768 B, 64 B, 8-way associative",
                         "D1": "32768 B, 64 B, 8-way associative",
                         "LL": "268435456 B, 64 B, direct-mapped"},
    "libcrypto_loaded": LIBCRYPTO,
}


@pytest.fixture
def dumps(tmp_path):
    copy = str(tmp_path / "dumps")
    shutil.copytree(FIXTURE, copy)
    return copy


def dump_text(trigger, totals):
    return (f"version: 1\ndesc: Trigger: --dump-{trigger}=RAND_bytes\n"
            f"events: Ir Dr Dw I1mr D1mr D1mw ILmr DLmr DLmw\ntotals: {totals}\n")


def test_the_fixture_s_counts():
    assert counts.count_dumps(FIXTURE, 4) == EXPECTED


def test_a_preloaded_rand_bytes_and_libcrypto_s_inside_it_are_one_call(tmp_path):
    # The wrapper's part before the real call, the real call, the wrapper's part after it; the
    # dumps between the calls and before the first count for nothing.
    parts = [("before", 100), ("before", 7), ("after", 50), ("after", 3),
             ("before", 10), ("before", 7), ("after", 60), ("after", 3)]
    for number, (trigger, instructions) in enumerate(parts, 1):
        (tmp_path / f"callgrind.out.{number}").write_text(
            dump_text(trigger, f"{instructions} 1 1 1 1 1 1 1 1"))
    found = counts.count_dumps(str(tmp_path), 2)
    assert found["instructions_first_call"] == 60
    assert found["instructions_per_call"] == {"min": 70, "median": 70, "max": 70}
    assert found["misses_per_call"] == {"i1": 3, "d1": 6, "ll": 9}


def remove(name):
    return lambda path: os.remove(os.path.join(path, name))


def rewrite(name, old, new):
    def change(path):
        with open(os.path.join(path, name)) as stream:
            text = stream.read()
        assert old in text
        with open(os.path.join(path, name), "w") as stream:
            stream.write(text.replace(old, new))
    return change


@pytest.mark.parametrize("damage, calls, message", [
    (None, 5, "{dumps}: 4 calls of RAND_bytes in 8 dumps, expected 5"),
    (None, 3, "{dumps}: 4 calls of RAND_bytes in 8 dumps, expected 3"),
    (remove("callgrind.out.3"), 4,
     "{dumps}: callgrind.out.3 is missing of callgrind.out.1 to callgrind.out.8"),
    (remove("callgrind.out.8"), 4,
     "{dumps}/callgrind.out.7: the last call has no dump on leaving RAND_bytes: the program "
     "ended inside it"),
    (remove("callgrind.out.1"), 4,
     "{dumps}: callgrind.out.1 is missing of callgrind.out.1 to callgrind.out.8"),
    (rewrite("callgrind.out.6", "summary: 520 50 50 5 4 2 1\n", ""), 4,
     "{dumps}/callgrind.out.6: a dump without its totals line: callgrind stopped before it "
     "finished callgrind.out.6"),
    (rewrite("callgrind.out.4", "totals: 500 50 50 3 2 1\n", "totals: 500 x\n"), 4,
     "{dumps}/callgrind.out.4: its totals line is not numbers: 'totals: 500 x'"),
    (rewrite("callgrind.out.4", "events: Ir Dr Dw I1mr D1mr D1mw ILmr DLmr DLmw\n", ""), 4,
     "{dumps}/callgrind.out.4: a dump without its events line: callgrind stopped before it "
     "finished callgrind.out.4"),
    (rewrite("callgrind.out.4", "Trigger: --dump-after", "Trigger: --dump-before"), 4,
     "{dumps}/callgrind.out.8: the last call has no dump on leaving RAND_bytes: the program "
     "ended inside it"),
    (rewrite("callgrind.out.1", "Trigger: --dump-before", "Trigger: --dump-after"), 4,
     "{dumps}/callgrind.out.1: a dump on leaving RAND_bytes with no dump on entering it "
     "before: not a counted start's dumps"),
])
def test_dumps_that_make_no_count_are_one_line(dumps, damage, calls, message):
    if damage:
        damage(dumps)
    with pytest.raises(counts.CountFailed) as raised:
        counts.count_dumps(dumps, calls)
    assert str(raised.value) == message.format(dumps=dumps)


def test_dumps_without_the_cache_simulation(tmp_path):
    for number, trigger in enumerate(["before", "after", "before", "after"], 1):
        (tmp_path / f"callgrind.out.{number}").write_text(
            f"desc: Trigger: --dump-{trigger}=RAND_bytes\nevents: Ir\ntotals: 100\n")
    with pytest.raises(counts.CountFailed, match=r"call 1: no I1mr event: the dumps have no "
                       r"cache simulation \(--cache-sim=yes\)"):
        counts.count_dumps(str(tmp_path), 2)


def test_no_dumps_at_all(tmp_path):
    with pytest.raises(counts.CountFailed, match="no dumps of RAND_bytes calls"):
        counts.count_dumps(str(tmp_path), 4)
    with pytest.raises(ReportError, match="a count needs the first call and one after it"):
        counts.count_dumps(FIXTURE, 1)


@pytest.mark.parametrize("named, fails", [
    (LIBCRYPTO, False), ("/opt/other/libcrypto.so.3", True), (None, False)])
def test_the_calls_must_run_in_the_facts_libcrypto(named, fails):
    counted = counts.count_dumps(FIXTURE, 4)
    if fails:
        with pytest.raises(counts.CountFailed, match=r"the calls ran in .*libcrypto.so.3, and "
                           r"the facts name /opt/other/libcrypto.so.3"):
            counts.check_library({"libcrypto_path": named}, counted)
    else:
        counts.check_library({"libcrypto_path": named}, counted)


def run_report(arguments, facts="{}"):
    return subprocess.run([REPORT, "counts", *arguments], input=facts, capture_output=True,
                          text=True, check=False)


def test_the_scripts_way(tmp_path):
    time_file = str(tmp_path / "osslRb1b.txt")
    path = str(tmp_path / "osslRb1b.counts.jsonl")
    # A torn last line, a write cut short, is closed first and never written on.
    with open(path, "w") as stream:
        stream.write('{"calls": 10')
    facts = json.dumps({"program": "openssl_rng", "libcrypto_path": None})
    done = run_report(["--append", time_file, "--calls", "4", "--valgrind", "valgrind-3.19.0",
                       FIXTURE], facts)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines() == [
        "calls            4",
        "first call       9,000 instructions",
        "steady call      510 instructions (median of the calls after the first; 500 to 520)",
        "misses per call  I1 4, D1 6, LL 1 (median, in valgrind's simulated caches)",
        f"appended to      {path}",
    ]
    with open(path) as stream:
        lines = stream.read().splitlines()
    assert lines[0] == '{"calls": 10'
    assert json.loads(lines[1]) == {"program": "openssl_rng", "libcrypto_path": None,
                                    "valgrind": "valgrind-3.19.0", **EXPECTED}


@pytest.mark.parametrize("arguments, facts, status, message", [
    (["--calls", "5", FIXTURE], "{}", 1, "4 calls of RAND_bytes in 8 dumps, expected 5"),
    (["--calls", "4", "/nonexistent/dumps"], "{}", 1,
     "/nonexistent/dumps: cannot read: No such file or directory"),
    (["--calls", "4", FIXTURE], "[1]", 2, "standard input: expected a JSON object of facts"),
    (["--calls", "four", FIXTURE], "{}", 2, "expected a whole number, found 'four'"),
])
def test_the_scripts_way_fails_in_one_line(tmp_path, arguments, facts, status, message):
    time_file = str(tmp_path / "osslRb1b.txt")
    done = run_report(["--append", time_file, *arguments], facts)
    assert done.returncode == status
    assert len(done.stderr.splitlines()) == 1 and message in done.stderr
    assert done.stderr.startswith("report: ") and done.stdout == ""
    assert not os.path.exists(str(tmp_path / "osslRb1b.counts.jsonl"))


def test_the_run_length_is_the_records_one():
    # records.py's copy is checked against the program's (record_format); counts keeps its own
    # to stay numpy-free.
    from openssl_rng_report.data.records import CALLS_PER_START
    assert counts.CALLS_PER_START == CALLS_PER_START
