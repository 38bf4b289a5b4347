"""report randomness: known answers from small fixtures built here (each fails and names why),
seeded good output that passes, live output checked for its form, and the parts on their own."""

import csv
import io
import json
import os
import re
import signal
import subprocess
import time

import numpy as np
import pytest

from openssl_rng_report.data import progress as progress_module
from openssl_rng_report.battery import randomness, repeats, suites
from openssl_rng_report.battery.repeats import BUFFER_BYTES, START_BYTES
from support import REPORT, one_line, run_report

MIB = 1 << 20
PROGRAM = os.environ.get("OPENSSL_RNG_EXECUTABLE")


def good(size, seed=28):
    """Bytes of numpy's PCG64 from a fixed seed: good output whose verdict never changes."""
    return np.random.Generator(np.random.PCG64(seed)).bytes(size)


def written(scratch, name, data):
    path = os.path.join(scratch, name)
    with open(path, "wb") as stream:
        stream.write(data)
    return path


def battery(report, capsys, *args):
    status = report.main(["randomness", "--format", "json", *args])
    out, err = capsys.readouterr()
    return status, (json.loads(out) if out else None), err


def copied(data, source, target, size):
    data = bytearray(data)
    data[target:target + size] = data[source:source + size]
    return bytes(data)


def biased(size):
    bits = np.random.Generator(np.random.PCG64(5)).random(size * 8) < 0.505
    return np.packbits(bits).tobytes()


# Each: the fixture's files, the tests that must fail among others, the tests that must not
# (a copy of a large share of the bytes also skews their frequencies: ent's chi-square sees it),
# and the first run of repeated blocks as (file, offset, start, buffer) where it is and where
# those bytes were first, and its length.
KNOWN_ANSWERS = {
    "a 1 MiB block repeated": (
        lambda: [copied(good(4 * MIB), 0, 2 * MIB, MIB)], {"repeats 16-byte blocks"}, set(),
        ((0, 2 * MIB, None, None), (0, 0, None, None), MIB)),
    "one start's bytes twice": (
        lambda: [good(START_BYTES)] * 2, {"repeats 16-byte blocks"}, set(),
        ((1, 0, 0, 0), (0, 0, 0, 0), START_BYTES)),
    "one 16 KiB buffer written again far on": (
        lambda: [copied(good(START_BYTES), 3 * BUFFER_BYTES, 900 * BUFFER_BYTES, BUFFER_BYTES)],
        {"repeats 16-byte blocks"}, {"ent chi-square"},
        ((0, 900 * BUFFER_BYTES, 0, 900), (0, 3 * BUFFER_BYTES, 0, 3), BUFFER_BYTES)),
    "bits set with chance 0.505": (
        lambda: [biased(4 * MIB)], {"rngtest Monobit", "ent chi-square"},
        {"repeats 16-byte blocks"}, None),
    "a counter": (
        lambda: [np.arange(4 * MIB // 8, dtype="<u8").tobytes()],
        {"rngtest Monobit", "rngtest Runs", "ent chi-square"}, {"repeats 16-byte blocks"}, None),
    "all zeros": (
        lambda: [bytes(MIB)], {"repeats 16-byte blocks", "rngtest Monobit", "ent chi-square"},
        set(), ((0, 16, None, None), (0, 0, None, None), 16)),
}


@pytest.mark.parametrize("case", KNOWN_ANSWERS)
def test_known_answers_fail_and_name_why(report, capsys, scratch, case):
    make, failing, passing, first_repeat = KNOWN_ANSWERS[case]
    files = [written(scratch, f"{index}.bin", data) for index, data in enumerate(make())]
    status, result, err = battery(report, capsys, "--level", "quick", *files)
    assert (status, result["verdict"], err) == (1, "fail", "")
    assert failing <= set(result["failed"]), result["failed"]
    assert not passing & set(result["failed"]), result["failed"]
    if first_repeat is None:
        assert (result["repeated_blocks"], result["repeats"]) == (0, [])
    else:
        first = result["repeats"][0]
        assert [(files.index(p["file"]), p["offset"], p["start"], p["buffer"])
                for p in (first["at"], first["repeats"])] + [first["bytes"]] == list(first_repeat)

    assert report.main(["randomness", "--level", "quick", *files]) == 1
    out = capsys.readouterr().out
    verdict = out.splitlines()[-1]
    assert verdict.startswith("verdict at family-wise level 0.01 (Holm): fail: ")
    assert all(name in verdict for name in failing)
    if first_repeat:
        assert (f"repeat: {first_repeat[2]} bytes of {files[first_repeat[0][0]]} at byte "
                f"{first_repeat[0][1]}") in out


def test_seeded_good_output_passes_every_test_of_standard(report, capsys, scratch):
    path = written(scratch, "RAND_bytes.bin", good(START_BYTES))
    status, result, err = battery(report, capsys, path)
    assert (status, result["verdict"], result["failed"], err) == (0, "pass", [], "")
    assert (result["bytes"], result["starts"], result["blocks"]) == (START_BYTES, 1, MIB)
    ran = {t["test"].split()[0] for t in result["tests"] if t["tool"] == "dieharder"}
    assert ran == {d.name for d in suites.DIEHARDER_TESTS if not d.thorough_only}
    assert [t["result"] for t in result["tests"] if t["result"] == "not run"] == ["not run"]
    assert [t["tool"] for t in result["tests"] if t["result"] == "not run"] == ["starts"]
    assert result["tests"][-1]["seen"].endswith("; the files hold 1 whole start")


def test_live_output_gives_every_figure_in_each_format(report, capsys, scratch):
    """os.urandom's bytes: their verdict is left alone (it fails at rate alpha), their form
    is not."""
    path = written(scratch, "urandom.bin", os.urandom(4 * MIB))
    status, result, _ = battery(report, capsys, "--level", "quick", "--alpha", "0.05", path)
    assert status == (1 if result["verdict"] == "fail" else 0)
    assert (result["level"], result["alpha"], result["bytes"]) == ("quick", 0.05, 4 * MIB)
    assert [t["tool"] for t in result["tests"]] == (
        ["repeats"] + ["rngtest"] * 5 + ["ent"] * 3 + ["starts"])
    blocks = (4 * MIB - 4) // 2500
    assert all(f"of {blocks} blocks failed" in t["seen"] for t in result["tests"][1:6])
    for one in result["tests"][:-1]:
        assert 0 <= one["p_value"] <= one["adjusted"] <= 1
        assert one["result"] == ("fail" if one["adjusted"] <= 0.05 else "pass")
    assert 7.99 < result["entropy"] <= 8 and 127 < result["mean"] < 128

    # The same alpha, or the verdict of the same bytes may differ (it did, 1 run in 20 or so).
    assert report.main(["randomness", "--level", "quick", "--alpha", "0.05", "--format", "csv",
                        path]) == status
    rows = list(csv.DictReader(io.StringIO(capsys.readouterr().out)))
    assert [row["test"] for row in rows] == [t["test"] for t in result["tests"]]
    assert list(rows[0]) == ["tool", "test", "seen", "p_value", "adjusted", "result"]
    assert rows[-1]["p_value"] == ""


@pytest.mark.parametrize("args, size, message", [
    (["--level", "quick"], MIB - 1, r": 1048575 bytes; --level quick needs at least 1048576 "
     r"\(1 MiB\)$"),
    ([], MIB, r": 1048576 bytes; --level standard needs at least 16777216 \(1 start of the "
     r"program\)$"),
    (["--level", "thorough"], MIB, r"needs at least 167772160 \(10 starts of the program\)$"),
    (["--alpha", "1"], MIB, r"argument --alpha: expected a level between 0 and 1, found '1'$"),
    (["--level", "quick", "missing.bin"], MIB, r"missing.bin: No such file or directory$"),
])
def test_input_errors_are_one_line(scratch, args, size, message):
    path = written(scratch, "short.bin", bytes(size))
    result = run_report("randomness", *args, path, cwd=scratch)
    assert (result.returncode, result.stdout) == (2, "")
    one_line(result.stderr)
    assert re.search(message, result.stderr.strip()), result.stderr


def test_a_missing_suite_is_named_by_its_package(report, capsys, scratch, monkeypatch):
    path = written(scratch, "data.bin", good(MIB))
    monkeypatch.setenv("PATH", scratch)
    assert report.main(["randomness", "--level", "quick", path]) == 2
    err = capsys.readouterr().err
    one_line(err)
    assert re.search(r": (rngtest|ent): not found; as root: apt-get install "
                     r"--no-install-recommends (rng-tools5|ent)$", err.strip()), err


def test_repeats_are_named_as_runs_in_the_files_order(scratch):
    """Two copies in one file and a file given again: each run once, with its length, where it
    is and where its bytes were first."""
    data = copied(copied(good(MIB), 0, 9 * BUFFER_BYTES, 32), BUFFER_BYTES, 5 * BUFFER_BYTES,
                  BUFFER_BYTES)
    one = written(scratch, "one.bin", data)
    other = written(scratch, "other.bin", data[:MIB // 2])
    blocks, repeated, runs = repeats.find_repeats([one, other], [MIB, MIB // 2])
    assert (blocks, repeated) == (MIB // 16 * 3 // 2, 1024 + 2 + MIB // 32)
    assert [(r["at"]["file"], r["at"]["offset"], r["repeats"]["file"], r["repeats"]["offset"],
             r["bytes"]) for r in runs] == [
        (one, 5 * BUFFER_BYTES, one, BUFFER_BYTES, BUFFER_BYTES),
        (one, 9 * BUFFER_BYTES, one, 0, 32),
        (other, 0, one, 0, 5 * BUFFER_BYTES),
        (other, 5 * BUFFER_BYTES, one, BUFFER_BYTES, BUFFER_BYTES),
        (other, 6 * BUFFER_BYTES, one, 6 * BUFFER_BYTES, 3 * BUFFER_BYTES),
        (other, 9 * BUFFER_BYTES, one, 0, 32),
        (other, 9 * BUFFER_BYTES + 32, one, 9 * BUFFER_BYTES + 32,
         MIB // 2 - 9 * BUFFER_BYTES - 32),
    ]
    assert runs[0]["at"]["start"] is None


class Terminal(io.StringIO):
    def isatty(self):
        return True


def battery_progress(stream):
    """The battery's progress as randomness shows it: parts done, after a few seconds, on a
    terminal only."""
    return progress_module.Progress("report", "parts done", 4, stream, topic="randomness: ",
                                    estimate=False, log=False, delay=3)


@pytest.mark.parametrize("stream, seconds, shown", [
    (Terminal(), 5.0, "\rreport: randomness: 1 of 4 parts done\033[K\r\033[K"),
    (Terminal(), 1.0, ""),
    (io.StringIO(), 5.0, ""),
])
def test_progress_is_one_line_on_a_terminal_once_it_takes_a_while(monkeypatch, stream, seconds,
                                                                  shown):
    clock = iter([100.0, 100.0 + seconds])
    monkeypatch.setattr(progress_module.time, "monotonic", lambda: next(clock))
    progress = battery_progress(stream)
    progress.step()
    progress.close()
    assert stream.getvalue() == shown


def test_holm_adjusts_and_orders():
    # Sorted: 0.005 x 4, 0.01 x 3, 0.03 x 2, 0.04 x 1 (raised to the 0.06 before it).
    assert randomness.holm([0.01, 0.04, 0.03, 0.005]) == pytest.approx([0.03, 0.06, 0.06, 0.02])
    assert randomness.holm([0.5, 0.9]) == [1.0, 1.0]
    assert randomness.holm([]) == []


def test_dieharder_runs_what_fits_and_lists_the_rest_with_its_need():
    standard = randomness.dieharder_plan(START_BYTES, randomness.LEVELS["standard"])
    assert all(p_values >= (10 if d.least is None else d.least) for d, p_values in standard)
    # The tests of megabytes a p-value run from the few that one start holds.
    assert {d.name: p for d, p in standard if d.least} == {
        "diehard_opso": 1, "diehard_oqso": 2, "diehard_dna": 6}
    assert dict((d.name, p) for d, p in standard)["diehard_birthdays"] == 100
    for diehard, p_values in standard:
        assert suites.bytes_needed(diehard, p_values) <= START_BYTES
    thorough = randomness.LEVELS["thorough"]
    plan = dict((d.name, (d, p)) for d, p in randomness.dieharder_plan(10 * START_BYTES,
                                                                       thorough))
    assert plan["diehard_birthdays"][1] == 1000
    diehard, p_values = plan["marsaglia_tsang_gcd"]
    assert p_values == 0
    listed = randomness.not_fitting(diehard, thorough, 10 * START_BYTES)
    assert (listed["result"], listed["p_value"]) == ("not run", None)
    # 10 p-values of 80,000,000 bytes, 2% more for what a test reads beyond its samples, and
    # dieharder's input buffer.
    assert listed["seen"] == ("needs 816065536 bytes for 10 p-values without a rewind; the "
                              f"files hold {10 * START_BYTES}")


@pytest.mark.parametrize("size, seen", [
    (8 * MIB, "needs 8621917 bytes for 1 p-value without a rewind; the files hold 8388608"),
    (4 * MIB, "needs 8621917 bytes for 1 p-value without a rewind; the files hold 4194304"),
])
def test_a_test_of_one_p_value_is_listed_with_its_need_where_that_does_not_fit(size, seen):
    # 8 MiB of samples, 2% more and the input buffer: more than a file of 8 MiB holds.
    standard = randomness.LEVELS["standard"]
    plan = dict((d.name, (d, p)) for d, p in randomness.dieharder_plan(size, standard))
    diehard, p_values = plan["diehard_opso"]
    assert p_values == 0
    assert randomness.not_fitting(diehard, standard, size)["seen"] == seen


def drand48_words(count, state=12345):
    """glibc's mrand48 after seed48 with STATE: bits 16-47 of the 48-bit LCG, each block of
    states the affine image of the block before it."""
    multiplier, increment, mask = 0x5DEECE66D, 0xB, (1 << 48) - 1
    states = []
    for _ in range(1024):
        state = (multiplier * state + increment) & mask
        states.append(state)
    x = np.array(states, dtype=np.uint64)
    a, c = 1, 0
    for _ in range(len(x)):
        a, c = (multiplier * a) & mask, (multiplier * c + increment) & mask
    while len(x) < count:
        x = np.concatenate([x, (x * np.uint64(a) + np.uint64(c)) & np.uint64(mask)])
        a, c = (a * a) & mask, (a * c + c) & mask
    return (x[:count] >> np.uint64(16)).astype("<u4")


def lagged_fibonacci_xor(count, long=250, short=103, seed=12345):
    """r250: x[n] = x[n-250] ^ x[n-103], its first words from the LCG 69069 x + 1 mod 2^32 (a
    good generator's words there give output that standard passes: what is caught is the LCG's
    weak low bits, which the exclusive ors carry on)."""
    x = np.empty(count + long, dtype=np.uint32)
    for n in range(long):
        seed = (69069 * seed + 1) & 0xFFFFFFFF
        x[n] = seed
    for n in range(long, count + long, short):
        block = min(short, count + long - n)
        x[n:n + block] = x[n - long:n - long + block] ^ x[n - short:n - short + block]
    return x[long:]


def test_drand48_s_first_words_are_glibc_s():
    # From glibc's mrand48 after seed48({0x3039, 0, 0}).
    assert [int(w) for w in drand48_words(5)] == [0x1b1b0df3, 0xcc5abf83, 0x041c7096,
                                                   0xa9fe4e79, 0x0afdba54]


# Weak generators that every other test of standard passes at one start (bench/battery_power):
# the overlapping-words tests alone catch them.
WEAK_AT_ONE_START = {
    "drand48, top 32 bits of its 48-bit LCG": (drand48_words, {
        "dieharder diehard_opso", "dieharder diehard_oqso"}),
    "r250 seeded by an LCG": (lagged_fibonacci_xor, {
        "dieharder diehard_oqso", "dieharder diehard_dna"}),
}


@pytest.mark.parametrize("case", WEAK_AT_ONE_START)
def test_a_weak_generator_fails_standard_at_one_start(report, capsys, scratch, case):
    make, failing = WEAK_AT_ONE_START[case]
    path = written(scratch, "weak.bin", make(START_BYTES // 4).tobytes())
    status, result, err = battery(report, capsys, path)
    assert (status, result["verdict"], err) == (1, "fail", "")
    assert failing <= set(result["failed"]), result["failed"]
    # Nothing of quick sees them.
    assert not [name for name in result["failed"] if not name.startswith("dieharder")]


@pytest.mark.parametrize("stdout, stderr, found", [
    ("        diehard_runs,   0\n#===\n,0.35,\n,0.39,\n#===\n\n        diehard_runs,   0\n"
     ",0.15,\n", "", [("diehard_runs", 0, [0.35, 0.39]), ("diehard_runs", 0, [0.15])]),
    ("", "# stdin_input_raw(): Error: EOF\n", None),
    ("# The file file_input_raw was rewound 3 times\n   sts_monobit,   1\n,0.5,\n", "", None),
])
def test_dieharder_s_output_and_its_end_of_input(stdout, stderr, found):
    assert suites.dieharder_lines(stdout, stderr) == found


@pytest.mark.parametrize("p_values, seen", [(50, "at 50 p-values ("), (1, "at 1 p-value (")])
def test_a_test_that_ran_out_is_not_run_and_fails_nothing(p_values, seen):
    diehard = suites.DIEHARDER_TESTS[0]
    [listed] = randomness.dieharder_tests(diehard, p_values, None, 4 * MIB)
    assert (listed["result"], listed["p_value"]) == ("not run", None)
    assert "ran out of input " + seen in listed["seen"]


def test_rngtest_s_counts_and_its_chunks():
    stderr = ("rngtest: FIPS 140-2 successes: 6704\nrngtest: FIPS 140-2 failures: 6\n"
              "rngtest: FIPS 140-2(2001-10-10) Monobit: 1\nrngtest: FIPS 140-2(2001-10-10) "
              "Poker: 2\nrngtest: FIPS 140-2(2001-10-10) Runs: 1\nrngtest: FIPS 140-2(2001-10-10)"
              " Long run: 2\nrngtest: FIPS 140-2(2001-10-10) Continuous run: 0\n")
    assert suites.rngtest_counts(stderr) == (6710, {"Monobit": 1, "Poker": 2, "Runs": 1,
                                                    "Long run": 2, "Continuous run": 0})
    # Split among processes, a start's and ten starts' bytes give the blocks of one rngtest.
    for size in (START_BYTES, 10 * START_BYTES):
        chunks = suites.rngtest_chunks(size)
        assert sum((stop - start - 4) // 2500 for start, stop in chunks) == (size - 4) // 2500
        assert chunks[0][0] == 0 and chunks[-1][1] == size


@pytest.fixture(scope="module")
def program_data(tmp_path_factory):
    """The data file of ten real starts, and one of their first four."""
    if not PROGRAM:
        pytest.skip("OPENSSL_RNG_EXECUTABLE names no program")
    directory = tmp_path_factory.mktemp("randomness-program")
    for _ in range(10):
        subprocess.run([PROGRAM], cwd=directory, check=True, stdout=subprocess.DEVNULL,
                       timeout=300)
    ten = os.path.join(directory, "RAND_bytes.bin")
    four = os.path.join(directory, "four.bin")
    with open(ten, "rb") as source, open(four, "wb") as target:
        target.write(source.read(4 * START_BYTES))
    return four, ten


def test_the_program_s_data_file(report, capsys, program_data):
    """Live output: its form, and no repeat (a chance of about 1e-25); the verdict is
    calibrated by bench/randomness_simulation, not asserted here."""
    four, ten = program_data
    status, result, _ = battery(report, capsys, four)
    assert status == (1 if result["verdict"] == "fail" else 0)
    assert (result["starts"], result["repeated_blocks"], result["repeats"]) == (4, 0, [])
    assert not [t for t in result["tests"] if t["tool"] == "dieharder" and t["p_value"] is None]

    status, result, _ = battery(report, capsys, "--level", "quick", ten)
    assert (result["starts"], result["repeated_blocks"]) == (10, 0)
    [across] = [t for t in result["tests"] if t["tool"] == "starts"]
    assert across["p_value"] is not None and across["seen"].endswith("over 10 starts")


# --- files that change, files that are not files, one file twice ---------------------------------

def stand_in(scratch, name, text):
    """An executable NAME in scratch/bin, first on the PATH that the returned environment
    gives, in place of the real tool."""
    directory = os.path.join(scratch, "bin")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, name)
    with open(path, "w") as stream:
        stream.write(text)
    os.chmod(path, 0o755)
    return directory


def on_path(monkeypatch, directory):
    monkeypatch.setenv("PATH", directory + os.pathsep + os.environ["PATH"])


# ent's one line of figures for good bytes, with the count of bytes it was given.
ENT_STAND_IN = """#!/usr/bin/python3
import os, sys
{before}
given = 0
while piece := sys.stdin.buffer.read(1 << 16):
    given += len(piece)
print("0,File-bytes,Entropy,Chi-square,Mean,Monte-Carlo-Pi,Serial-Correlation")
print(f"1,{{given}},7.999990,255.000000,127.500000,3.141593,0.000000")
"""


def test_a_file_that_grows_while_read_is_tested_as_it_was_opened(report, capsys, scratch,
                                                                 monkeypatch):
    """ent (a stand-in) appends a start to the file before it reads: every part sees the one
    start the file held when it was opened."""
    path = written(scratch, "RAND_bytes.bin", good(START_BYTES))
    on_path(monkeypatch, stand_in(scratch, "ent", ENT_STAND_IN.format(
        before=f"open({path!r}, 'ab').write(bytes({START_BYTES}))")))
    assert report.main(["randomness", "--level", "quick", path]) == 0
    out = capsys.readouterr().out
    assert f"1 file, {START_BYTES} bytes (1 whole start), level quick" in out
    assert f"from {START_BYTES // 6} points" in out
    assert os.path.getsize(path) == 2 * START_BYTES


def test_a_file_that_shrinks_while_read_is_one_line(report, capsys, scratch, monkeypatch):
    """ent (a stand-in) cuts the file to 1000 bytes before it reads, while the repeats hold it
    mapped and rngtest is fed it."""
    path = written(scratch, "RAND_bytes.bin", good(4 * MIB))
    on_path(monkeypatch, stand_in(scratch, "ent", ENT_STAND_IN.format(
        before=f"os.truncate({path!r}, 1000)")))
    assert report.main(["randomness", "--level", "quick", path]) == 2
    out, err = capsys.readouterr()
    assert out == ""
    one_line(err)
    assert err == f"report: {path}: shrank from {4 * MIB} to 1000 bytes while it was read\n"


def fifo(scratch):
    path = os.path.join(scratch, "data.fifo")
    os.mkfifo(path)
    return path


def link_to_fifo(scratch):
    path = os.path.join(scratch, "link.bin")
    os.symlink(fifo(scratch), path)
    return path


@pytest.mark.parametrize("make, kind", [
    (fifo, "a FIFO"),
    (link_to_fifo, "a FIFO"),
    (lambda scratch: scratch, "a directory"),
    (lambda scratch: os.devnull, "a character device"),
])
def test_what_is_not_a_regular_file_is_refused_before_it_is_opened(scratch, make, kind):
    """A FIFO that no one writes would keep an open() waiting for ever."""
    path = make(scratch)
    result = run_report("randomness", "--level", "quick", path, cwd=scratch)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == f"report: {path}: {kind}, not a regular file\n"


def hard_link(scratch, path):
    other = os.path.join(scratch, "hard.bin")
    os.link(path, other)
    return other


def soft_link(scratch, path):
    other = os.path.join(scratch, "soft.bin")
    os.symlink(path, other)
    return other


@pytest.mark.parametrize("second", [
    lambda scratch, path: path,
    hard_link,
    soft_link,
    lambda scratch, path: os.path.join(scratch, ".", os.path.basename(path)),
])
def test_one_file_given_twice_is_refused(report, capsys, scratch, second):
    path = written(scratch, "a.bin", good(MIB))
    other = written(scratch, "b.bin", good(MIB, seed=29))
    again = second(scratch, path)
    assert report.main(["randomness", "--level", "quick", path, other, again]) == 2
    out, err = capsys.readouterr()
    assert (out, err) == ("", f"report: {again}: the same file as {path}; each file is taken "
                              "once\n")


def test_constant_bytes_have_no_serial_correlation(report, capsys, scratch):
    """ent says -100000 where every byte is the same: undefined, not a correlation of -100000
    (which would fail as one); the rest still fails such bytes."""
    path = written(scratch, "zeros.bin", bytes(MIB))
    status, result, _ = battery(report, capsys, "--level", "quick", path)
    [serial] = [t for t in result["tests"] if t["test"] == "serial correlation"]
    assert serial == {"tool": "ent", "test": "serial correlation",
                      "seen": "undefined: every byte has the same value", "p_value": None,
                      "adjusted": None, "result": "undefined"}
    assert (status, "ent serial correlation" in result["failed"]) == (1, False)
    assert report.main(["randomness", "--level", "quick", "--format", "csv", path]) == 1
    [row] = [row for row in csv.DictReader(io.StringIO(capsys.readouterr().out))
             if row["test"] == "serial correlation"]
    assert (row["p_value"], row["result"]) == ("", "undefined")
    assert report.main(["randomness", "--level", "quick", path]) == 1
    [line] = [line for line in capsys.readouterr().out.splitlines() if "serial" in line]
    assert line.split() == ["ent", "serial", "correlation", "undefined:", "every", "byte", "has",
                            "the", "same", "value", "-", "-", "undefined"]


# --- the tools' exit statuses and dieharder's counts ---------------------------------------------

# dieharder's output for -d N -p P, as the report asks for it, each p-value in order: the
# smallest first, so a list cut short is of the smallest alone. MODE: how diehard_birthdays
# (-d 0) goes wrong, the others being whole.
DIEHARDER_STAND_IN = """#!/usr/bin/python3
import os, signal, sys
args = sys.argv[1:]
number, asked = int(args[args.index("-d") + 1]), int(args[args.index("-p") + 1])
lines = {{15: 2, 16: 2, 17: 2, 102: 30}}.get(number, 1)
mode = {mode!r} if number == 0 else ""
shown = asked // 3 if mode == "few" else asked
for line in range(lines):
    print(f"        stand_in_{{number}},   0")
    print("#" + "=" * 77 + "#")
    for index in range(shown):
        print(f",{{(index + 0.5) / asked:.8f}},")
    print("#" + "=" * 77 + "#")
sys.stdout.flush()
if mode == "status":
    print("dieharder: cannot allocate its tables", file=sys.stderr)
    sys.exit(1)
if mode == "signal":
    os.kill(os.getpid(), signal.SIGSEGV)
"""


@pytest.mark.parametrize("tool, text, message", [
    ("dieharder", DIEHARDER_STAND_IN.format(mode="few"),
     r"dieharder: diehard_birthdays: expected 1 result line of 100 p-values each, found 1 with "
     r"33$"),
    ("dieharder", DIEHARDER_STAND_IN.format(mode="status"),
     r"dieharder: diehard_birthdays: exited with status 1: dieharder: cannot allocate its "
     r"tables$"),
    ("dieharder", DIEHARDER_STAND_IN.format(mode="signal"),
     r"dieharder: diehard_birthdays: killed by SIGSEGV$"),
    ("ent", "#!/bin/sh\necho 'ent: out of memory' >&2\nexit 3\n",
     r"ent: exited with status 3: ent: out of memory$"),
    ("rngtest", "#!/bin/sh\ncat >/dev/null\necho 'rngtest: read error' >&2\nexit 11\n",
     r"rngtest: exited with status 11: rngtest: read error$"),
], ids=["dieharder too few", "dieharder status", "dieharder signal", "ent status",
        "rngtest status"])
def test_a_tool_that_ends_badly_or_prints_too_little_is_one_line(report, capsys, scratch,
                                                                monkeypatch, tool, text,
                                                                message):
    path = written(scratch, "RAND_bytes.bin", good(START_BYTES))
    on_path(monkeypatch, stand_in(scratch, tool, text))
    assert report.main(["randomness", path]) == 2
    out, err = capsys.readouterr()
    assert out == ""
    one_line(err)
    assert re.search(message, err.strip()), err


def test_dieharder_s_lines_are_counted_too():
    """diehard_runs gives two lines: one of them alone is output cut short."""
    runs = next(d for d in suites.DIEHARDER_TESTS if d.name == "diehard_runs")
    whole = [suites.DiehardLine("diehard_runs", 0, [0.5] * 10)] * 2
    suites.check_p_values(runs, 10, whole, suites.Output("", "", 0))
    with pytest.raises(suites.ReportError, match=r"expected 2 result lines of 10 p-values each, "
                       r"found 1 with 10$"):
        suites.check_p_values(runs, 10, whole[:1], suites.Output("", "", 0))


def test_a_stand_in_dieharder_with_every_p_value_passes(report, capsys, scratch, monkeypatch):
    """The stand-in above, whole: the counts it gives are the ones asked for."""
    path = written(scratch, "RAND_bytes.bin", good(START_BYTES))
    on_path(monkeypatch, stand_in(scratch, "dieharder", DIEHARDER_STAND_IN.format(mode="")))
    status, result, err = battery(report, capsys, path)
    assert (status, result["verdict"], err) == (0, "pass", "")
    diehard = [t for t in result["tests"] if t["tool"] == "dieharder"]
    lines = sum(d.lines for d in suites.DIEHARDER_TESTS if not d.thorough_only)
    assert len(diehard) == lines and all(re.search(r" over (1 p-value|\d+ p-values)$",
                                                   t["seen"]) for t in diehard)
    # One start holds one p-value of OPSO (dieharder's test 5): said in the singular.
    assert [t["test"] for t in diehard if t["seen"].endswith(" over 1 p-value")] == ["stand_in_5"]


# --- a full disk ---------------------------------------------------------------------------------

def private_mounts():
    """Whether this process may make a mount namespace of its own (root, with unshare)."""
    try:
        return subprocess.run(["unshare", "-m", "true"], capture_output=True,
                              timeout=60).returncode == 0
    except FileNotFoundError:
        return False


def on_small_disk(scratch, free, *command, stdout_to_disk=False):
    """COMMAND with TMPDIR on a tmpfs of 64 KiB with FREE bytes left, mounted in a mount
    namespace of its own (gone with the command); with STDOUT_TO_DISK its output goes there."""
    disk = os.path.join(scratch, "disk")
    os.mkdir(disk)
    script = ('mount -t tmpfs -o size=64k tmpfs "$1" && head -c "$2" /dev/zero > "$1/filler" '
              '&& shift 2 && if [ "$STDOUT_TO_DISK" ]; then exec "$@" > "$TMPDIR/out"; '
              'else exec "$@"; fi')
    env = dict(os.environ, TMPDIR=disk, STDOUT_TO_DISK="1" if stdout_to_disk else "")
    return subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", disk,
                           str(64 * 1024 - free), *command], capture_output=True, text=True,
                          timeout=300, env=env, cwd=scratch)


@pytest.mark.skipif(not private_mounts(), reason="needs unshare -m (root) for a tmpfs of its own")
@pytest.mark.parametrize("free", [4096, 16384])
def test_a_nearly_full_tmpdir_changes_no_result(scratch, free):
    """dieharder's p-values went to temporary files, which a nearly full disk cut short: the
    smallest alone were left, and seeded good output failed. (A full one Python's tempfile
    passes over for /tmp.)"""
    path = written(scratch, "RAND_bytes.bin", good(START_BYTES))
    result = on_small_disk(scratch, free, REPORT, "randomness", "--format", "json", path)
    assert (result.returncode, result.stderr) == (0, "")
    tested = json.loads(result.stdout)
    assert (tested["verdict"], tested["failed"]) == ("pass", [])
    assert not [t for t in tested["tests"] if t["tool"] == "dieharder"
                and not re.search(r" over (1 p-value|\d+ p-values)$", t["seen"])]


@pytest.mark.skipif(not private_mounts(), reason="needs unshare -m (root) for a tmpfs of its own")
def test_output_to_a_full_disk_is_one_line(scratch):
    path = written(scratch, "RAND_bytes.bin", good(MIB))
    result = on_small_disk(scratch, 0, REPORT, "randomness", "--level", "quick", path,
                           stdout_to_disk=True)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == "report: standard output: No space left on device\n"


# --- signals -------------------------------------------------------------------------------------

# A tool that never ends, with a child of its own: each writes its number where the test reads it.
WAITING_STAND_IN = """#!/bin/sh
sleep 600 &
echo "$$ $!" > "$PIDS/.$$" && mv "$PIDS/.$$" "$PIDS/$$"
wait
"""


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stream:
            return stream.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def assert_ended(pids):
    """Every stand-in that wrote its number in PIDS, and its child, is gone (or a zombie, ended
    but not yet reaped by whoever inherited it)."""
    started = [int(pid) for name in os.listdir(pids) if not name.startswith(".")
               for pid in open(os.path.join(pids, name)).read().split()]
    deadline = time.monotonic() + 60
    while any(alive(pid) for pid in started) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not [pid for pid in started if alive(pid)]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_signal_ends_the_tools_and_stops(scratch, signum):
    path = written(scratch, "RAND_bytes.bin", good(MIB))
    pids = os.path.join(scratch, "pids")
    os.mkdir(pids)
    for tool in ("ent", "rngtest"):
        directory = stand_in(scratch, tool, WAITING_STAND_IN)
    env = dict(os.environ, PIDS=pids, PATH=directory + os.pathsep + os.environ["PATH"])
    process = subprocess.Popen([REPORT, "randomness", "--level", "quick", path], cwd=scratch,
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while len([name for name in os.listdir(pids) if not name.startswith(".")]) < 2:
            assert process.poll() is None and time.monotonic() < deadline, process.poll()
            time.sleep(0.05)
        process.send_signal(signum)
        out, err = process.communicate(timeout=120)
    finally:
        process.kill()
    assert (process.returncode, out, err) == (
        128 + signum, "", f"report: stopped by {signal.Signals(signum).name}\n")
    assert_ended(pids)


def test_a_file_cut_under_the_repeats_mapping_is_one_line(scratch):
    """The repeats map the file: cut before, the mapping is refused; cut after, touching pages
    past its end raises SIGBUS, in their process and not in the report. Either way the report
    names the file."""
    path = written(scratch, "RAND_bytes.bin", good(4 * MIB))
    [opened] = suites.open_data_files([path])
    try:
        os.truncate(path, 1000)
        with pytest.raises(suites.ReportError, match=f"^{re.escape(path)}: shrank from "
                           f"{4 * MIB} to 1000 bytes while it was read$"):
            randomness.repeats_apart([opened], suites.Processes())
    finally:
        suites.close_data_files([opened])


def test_the_first_part_that_fails_ends_the_others(scratch):
    """dieharder's diehard_birthdays (a stand-in) fails at once while ent and rngtest would
    never end: the failure is the one line, and they are ended."""
    path = written(scratch, "RAND_bytes.bin", good(START_BYTES))
    pids = os.path.join(scratch, "pids")
    os.mkdir(pids)
    for tool in ("ent", "rngtest"):
        stand_in(scratch, tool, WAITING_STAND_IN)
    directory = stand_in(scratch, "dieharder", DIEHARDER_STAND_IN.format(mode="status"))
    env = dict(os.environ, PIDS=pids, PATH=directory + os.pathsep + os.environ["PATH"])
    result = run_report("randomness", path, cwd=scratch, env=env)
    assert (result.returncode, result.stdout, result.stderr) == (
        2, "", "report: dieharder: diehard_birthdays: exited with status 1: dieharder: cannot "
        "allocate its tables\n")
    assert_ended(pids)


class GoneTerminal(io.StringIO):
    def isatty(self):
        return True

    def write(self, text):
        raise OSError(5, "Input/output error")


def test_progress_on_a_terminal_gone_does_not_end_the_battery(monkeypatch):
    clock = iter([100.0, 105.0, 110.0])
    monkeypatch.setattr(progress_module.time, "monotonic", lambda: next(clock))
    progress = battery_progress(GoneTerminal())
    progress.step()
    progress.step()
    progress.close()
