"""Failed and killed starts: what their facts record, how every count of starts leaves them out,
and how the data file's later bytes keep their places."""

import json
import os
import subprocess

import numpy as np
import pytest

from openssl_rng_report.data import data_starts, facts
from openssl_rng_report.battery import randomness, repeats
from openssl_rng_report.battery.repeats import BUFFER_BYTES, START_BYTES
from support import REPORT, one_line, record, time_file

MIB = 1 << 20
MACHINE = {"program": "openssl_rng", "fence": "cpuid", "tsc_mhz": 2000.0, "cpuid_ticks": 150}
# The run of the fixture, start by start: its record's MEDIAN (None: a killed start, which left
# no record), its status and its bytes in the data file. The third start found the disk full
# after 3 MiB; the next was killed after 5 MiB and left no record; every later start's bytes
# lie 8 MiB past where a count of whole starts puts them.
RUN = [(20_000, 0, START_BYTES), (20_100, 0, START_BYTES), (95_000, 1, 3 * MIB),
       (None, None, 5 * MIB), (19_900, 0, START_BYTES), (20_050, 0, START_BYTES)]
# The fixture's data file, start by start: its first byte and the record (from 0) of each
# whole start.
WHOLE = [(0, 0), (START_BYTES, 1), (2 * START_BYTES + 8 * MIB, 3),
         (3 * START_BYTES + 8 * MIB, 4)]
SIZE = 4 * START_BYTES + 8 * MIB
FAILED = "osslRb1b.txt: 1 failed start left out (record 3: status 1)"


def good(size, seed=34):
    return np.random.Generator(np.random.PCG64(seed)).bytes(size)


def failed_run(directory, data=True, outcomes=True, run=RUN):
    """The fixture's time file, its facts (with each start's outcome, or as an earlier version
    wrote them, without) and its data file, with one buffer written again: the fourth record's
    buffer 2 as the fifth's buffer 7."""
    records, lines, offset = [], [], 0
    for median, status, length in run:
        if median is not None:
            records.append(record(median))
            lines.append({**MACHINE, **(facts.outcome(status, offset, offset + length)
                                        if outcomes else {})})
        offset += length
    path = os.path.join(directory, "osslRb1b.txt")
    with open(path, "w") as stream:
        stream.write("".join(records))
    with open(facts.facts_path(path), "w") as stream:
        stream.write("".join(json.dumps(line) + "\n" for line in lines))
    if data:
        mixed = bytearray(good(offset))
        source = WHOLE[2][0] + 2 * BUFFER_BYTES
        target = WHOLE[3][0] + 7 * BUFFER_BYTES
        mixed[target:target + BUFFER_BYTES] = mixed[source:source + BUFFER_BYTES]
        with open(os.path.join(directory, "RAND_bytes.bin"), "wb") as stream:
            stream.write(mixed)
    return path


def summary(report, capsys, *paths):
    status = report.main(["summary", "--format", "json", *paths])
    out, err = capsys.readouterr()
    return status, json.loads(out), err


def test_summary_leaves_a_failed_start_out_and_names_it(report, scratch, capsys):
    path = failed_run(scratch, data=False)
    status, [found], err = summary(report, capsys, path)
    assert status == 0 and found["starts"] == 4
    # The failed start's 95000 would have been the largest, and the interval's upper end.
    assert found["max"] == 20_100 and found["median"] == pytest.approx(20_025)
    assert found["facts"]["records"] == 4 and found["facts"]["with_facts"] == 4
    assert err == f"report: warning: {path[:-len('osslRb1b.txt')]}{FAILED}\n"


def test_facts_without_outcomes_are_taken_as_they_were(report, scratch, capsys):
    """A time file and facts from before starts recorded their outcome: every record counts,
    and nothing is said."""
    path = failed_run(scratch, data=False, outcomes=False)
    status, [found], err = summary(report, capsys, path)
    assert (status, found["starts"], found["max"], err) == (0, 5, 95_000, "")


@pytest.mark.parametrize("outcome, left_out", [
    ({"status": 0, "data_offset": 0, "data_bytes": START_BYTES}, None),
    ({"status": 1, "data_offset": 0, "data_bytes": START_BYTES}, "status 1"),
    ({"status": 0, "data_offset": 0, "data_bytes": 5 * MIB}, f"{5 * MIB} bytes of data"),
    ({"status": 0, "data_offset": 0, "data_bytes": 0}, "0 bytes of data"),
    ({"status": 139}, "status 139"),
    ({}, None),
    ({"status": None, "data_bytes": None}, None),
    ({"status": True}, None),
])
def test_which_starts_failed(outcome, left_out):
    assert facts.failure(outcome) == left_out


def test_compare_leaves_failed_starts_out_of_both_sides(report, scratch, capsys):
    os.mkdir(os.path.join(scratch, "a"))
    baseline = failed_run(os.path.join(scratch, "a"), data=False)
    other = time_file(scratch, "b.txt", [int(m * 1.2) for m in (20_000, 20_100, 19_900, 20_050)])
    assert report.main(["compare", "--format", "json", baseline, other]) in (0, 1)
    out, err = capsys.readouterr()
    [found] = json.loads(out)
    assert found["baseline"]["starts"] == 4 and found["baseline"]["max"] == 20_100
    assert f"{scratch}/a/{FAILED}" in err.splitlines()[0]


def test_every_start_failed_is_one_line(report, scratch, capsys):
    path = failed_run(scratch, data=False, run=[(95_000, 1, 0), (96_000, 0, MIB)])
    assert report.main(["summary", path]) == 2
    err = capsys.readouterr().err
    one_line(err.splitlines()[-1] + "\n")
    assert err.splitlines()[-1] == (f"report: {path}: every record is of a failed start, as the "
                                    "facts beside them say: no start to count")


def test_the_data_file_s_starts_by_their_recorded_places(scratch):
    failed_run(scratch)
    data = os.path.join(scratch, "RAND_bytes.bin")
    found = data_starts.layout(data, SIZE)
    assert list(zip(found.offsets, found.numbers)) == WHOLE
    assert [data_starts.unplaced_text(gap) for gap in found.unplaced] == [
        f"{data}: bytes {2 * START_BYTES}-{2 * START_BYTES + 3 * MIB - 1} belong to no whole "
        "start (the failed start of record 3: status 1)",
        f"{data}: bytes {2 * START_BYTES + 3 * MIB}-{2 * START_BYTES + 8 * MIB - 1} belong to "
        "no whole start (a killed start's, or a failed one's)"]
    # The repeat, placed by the starts that hold it; without the facts the file is no whole
    # number of starts, and no place is known.
    _, repeated, [run] = repeats.find_repeats([data], [SIZE], layouts=[found])
    assert repeated == BUFFER_BYTES // 16 and run["bytes"] == BUFFER_BYTES
    assert (run["at"]["start"], run["at"]["buffer"]) == (4, 7)
    assert (run["repeats"]["start"], run["repeats"]["buffer"]) == (3, 2)
    _, _, [unplaced] = repeats.find_repeats([data], [SIZE])
    assert unplaced["at"]["start"] is None
    # Other bytes beside the time file are not its starts'.
    assert data_starts.layout(os.path.join(scratch, "other.bin"), SIZE) is None


@pytest.mark.parametrize("change, whole, unplaced", [
    # A start recorded past the file's end (the file cut short after it): its bytes are gone.
    ("cut", WHOLE[:3], [(2 * START_BYTES, 2 * START_BYTES + 3 * MIB - 1),
                        (2 * START_BYTES + 3 * MIB, 2 * START_BYTES + 8 * MIB - 1),
                        (3 * START_BYTES + 8 * MIB, 4 * START_BYTES - 1)]),
    # The first lines from before starts recorded their place.
    ("older first", WHOLE[2:], [(0, 2 * START_BYTES - 1),
                                (2 * START_BYTES, 2 * START_BYTES + 3 * MIB - 1),
                                (2 * START_BYTES + 3 * MIB, 2 * START_BYTES + 8 * MIB - 1)]),
    # Facts with no place at all: a whole number of starts from the first byte, as before.
    ("older", None, None),
])
def test_places_where_the_facts_say_less(scratch, change, whole, unplaced):
    path = failed_run(scratch, data=False)
    lines = facts.read_facts(path)
    size = SIZE
    if change == "cut":
        size = 4 * START_BYTES
    else:
        for line in lines[:2] if change == "older first" else lines:
            for key in facts.OUTCOME:
                del line[key]
    with open(facts.facts_path(path), "w") as stream:
        stream.write("".join(json.dumps(line) + "\n" for line in lines))
    found = data_starts.layout(os.path.join(scratch, "RAND_bytes.bin"), size)
    if whole is None:
        assert found is None
        return
    assert list(zip(found.offsets, found.numbers)) == whole
    assert [(gap["first"], gap["last"]) for gap in found.unplaced] == unplaced


def test_randomness_of_the_fixture(report, scratch, capsys):
    failed_run(scratch)
    data = os.path.join(scratch, "RAND_bytes.bin")
    status = report.main(["randomness", "--level", "quick", "--format", "json", data])
    result = json.loads(capsys.readouterr().out)
    # The one buffer written again fails the repeats' test.
    assert status == 1 and result["failed"][0] == "repeats 16-byte blocks"
    assert result["starts"] == 4
    assert [(gap["first"], gap["last"]) for gap in result["unplaced"]] == [
        (2 * START_BYTES, 2 * START_BYTES + 3 * MIB - 1),
        (2 * START_BYTES + 3 * MIB, 2 * START_BYTES + 8 * MIB - 1)]
    [run] = result["repeats"]
    assert (run["at"]["start"], run["at"]["buffer"], run["repeats"]["start"],
            run["repeats"]["buffer"]) == (4, 7, 3, 2)
    status = report.main(["randomness", "--level", "quick", data])
    text = capsys.readouterr().out
    assert f"{data}: bytes {2 * START_BYTES}-{2 * START_BYTES + 3 * MIB - 1} belong to no " \
        "whole start (the failed start of record 3: status 1)" in text
    assert f"are those of {data} at byte {WHOLE[2][0] + 2 * BUFFER_BYTES} (start 3, buffer 2)" \
        in text
    assert "(4 whole starts)" in text
    # The starts' byte frequencies are taken over the whole starts, each where it lies.
    assert randomness.start_offsets(SIZE, data_starts.layout(data, SIZE)) == \
        tuple(offset for offset, _ in WHOLE)


OUTCOME_OPTIONS = ["--status", "0", "--data-before", "0", "--data-after", "0"]


@pytest.mark.parametrize("options, message", [
    (["--append", "T", "--status", "0"], "--status, --data-before and --data-after go together"),
    (["--append", "T", *OUTCOME_OPTIONS[:-1], "-1"],
     "expected a whole number of 0 or more, found '-1'"),
    (OUTCOME_OPTIONS, "--status, --data-before and --data-after go with --append"),
])
def test_the_writer_s_outcome_options(scratch, options, message):
    path = time_file(scratch, "osslRb1b.txt", [100])
    options = [path if option == "T" else option for option in options]
    written = subprocess.run([REPORT, "facts", *options],
                             input=json.dumps(MACHINE) + "\n", capture_output=True, text=True)
    assert written.returncode == 2 and message in written.stderr
    one_line(written.stderr)
    written = subprocess.run([REPORT, "facts", "--append", path, "--status", "1",
                              "--data-before", str(START_BYTES), "--data-after",
                              str(START_BYTES + 5)], input=json.dumps(MACHINE) + "\n",
                             capture_output=True, text=True)
    assert (written.returncode, written.stderr) == (0, "")
    [line] = facts.read_facts(path)
    assert list(line)[-3:] == list(facts.OUTCOME)
    assert (line["status"], line["data_offset"], line["data_bytes"]) == (1, START_BYTES, 5)
