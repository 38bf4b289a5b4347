import json
import os
import re
import tempfile

import pytest
from hypothesis import given, strategies as st

from openssl_rng_report.stats import estimates
from openssl_rng_report.data import records as records_module
from openssl_rng_report import summary
from support import (GOLDEN, GOLDEN_BYTES, GOLDEN_VALUES, MAX, VALID, assert_one_message, record,
                     run_report, time_file)


def test_the_golden_records_read_back_exactly():
    assert records_module.read_records(GOLDEN).values() == GOLDEN_VALUES
    # The line-by-line reader, which names the first bad line, reads them the same.
    assert records_module.parse_lines(GOLDEN, GOLDEN_BYTES).values() == GOLDEN_VALUES


MALFORMED = [
    # (name, content, line of the message, a part of the message)
    ("empty", b"", 1, 'expected a label, "RAND_bytes:" or "RAND_priv_bytes:", found an empty file'),
    ("torn last line", VALID[:-1], 5,
     "expected a line end (LF or CR LF), found the end of the file"),
    ("torn inside a line", VALID[:-8], 5,
     'expected "EXECUTED in S.SSSSSS s", found "EXECUTED in 0.0'),
    ("missing line", VALID.replace(b"MEDIAN:     17290 cpucycles\n", b""), 3,
     'expected "MEDIAN:     N cpucycles", found "AVERAGE:    28165 cpucycles"'),
    ("missing lines at the end", VALID + VALID[:40], 8,
     'expected "MEDIAN:     N cpucycles", found the end of the file'),
    ("another label", VALID.replace(b"RAND_bytes:", b"RAND_bytes"), 1, 'found "RAND_bytes"'),
    ("another spacing", VALID.replace(b"TOTAL:      ", b"TOTAL:     "), 2,
     'expected "TOTAL:      N cycles", found "TOTAL:     28841792 cycles"'),
    ("another unit", VALID.replace(b"17290 cpucycles", b"17290 cycles"), 3, "MEDIAN"),
    ("a leading zero", VALID.replace(b"17290", b"017290"), 3, "MEDIAN"),
    ("a sign", VALID.replace(b"28165", b"+28165"), 4, "AVERAGE"),
    ("2^64", VALID.replace(b"28841792", str(MAX + 1).encode()), 2,
     f'expected a TOTAL of at most {MAX} (2^64 - 1), found "{MAX + 1}"'),
    ("thousands of digits", VALID.replace(b"17290", b"9" * 5000), 3,
     f"expected a MEDIAN of at most {MAX} (2^64 - 1)"),
    ("five decimals", VALID.replace(b"0.032570", b"0.03257"), 5, "EXECUTED"),
    ("an exponent", VALID.replace(b"0.032570", b"3.257e-2"), 5, "EXECUTED"),
    ("trailing space", VALID.replace(b"RAND_bytes:\n", b"RAND_bytes: \n"), 1, "RAND_bytes: "),
    ("a blank line between records", VALID + b"\n" + VALID, 6, 'found ""'),
    ("a bad second record", VALID + VALID.replace(b"AVERAGE", b"average"), 9, "AVERAGE"),
    ("CR alone as a line end", VALID.replace(b"\n", b"\r"), 1, 'found "RAND_bytes:\\rTOTAL:'),
    ("two CRs", VALID.replace(b"\n", b"\r\r\n"), 1, 'found "RAND_bytes:\\r"'),
    ("binary", bytes(range(256)), 1, 'found "\\x00\\x01'),
    ("text", b"Program executed in: 0.032791 sec\n", 1, 'found "Program executed in'),
]


@pytest.mark.parametrize("content, line, part", [case[1:] for case in MALFORMED],
                         ids=[case[0] for case in MALFORMED])
def test_malformed_input(report, scratch, capsys, content, line, part):
    path = os.path.join(scratch, "times.txt")
    with open(path, "wb") as stream:
        stream.write(content)
    good = time_file(scratch, "good.txt", [17000] * 6)
    for args in (["summary", good, path], ["compare", good, path], ["compare", path, good]):
        assert report.main(args) == 2
        out, err = capsys.readouterr()
        assert out == ""
        assert_one_message(err, path, line, part)


@pytest.mark.parametrize("name, part", [
    ("directory", "expected a time file, found a directory"),
    ("missing", "expected a readable time file, found no such file or directory"),
    (os.path.join("file", "times.txt"), "expected a readable time file, found not a directory")])
def test_unreadable_input(report, scratch, capsys, name, part):
    time_file(scratch, "file", [17000])
    os.mkdir(os.path.join(scratch, "directory"))
    path = os.path.join(scratch, name)
    assert report.main(["summary", path]) == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert_one_message(err, path, 1, part)


def test_the_process_reports_bad_input_without_a_traceback(scratch):
    path = os.path.join(scratch, "times.txt")
    with open(path, "wb") as stream:
        stream.write(VALID[:-1])
    result = run_report("summary", path)
    assert (result.returncode, result.stdout) == (2, "")
    assert_one_message(result.stderr, path, 5, "expected a line end")


def test_mismatched_counters_are_left_out(report, scratch, capsys):
    path = os.path.join(scratch, "times.txt")
    with open(path, "w") as stream:
        stream.write(record(17000) + record(2**63, total=MAX) + record(17200) + record(MAX)
                     + record(17100, label="RAND_priv_bytes:"))
    assert report.main(["summary", "--format", "json", path]) == 0
    out, err = capsys.readouterr()
    assert err == (f"report: warning: {path}: 2 of 5 records left out: a MEDIAN of 2^63 or more "
                   "(the two stamps of most samples came from counters that disagree)\n")
    public, private = json.loads(out)
    assert (public["label"], public["starts"], public["excluded"]) == ("RAND_bytes:", 2, 2)
    assert (public["median"], public["max"]) == (17100, 17200)
    assert (private["label"], private["starts"], private["excluded"]) == ("RAND_priv_bytes:", 1, 0)


def test_only_mismatched_counters(report, scratch, capsys):
    path = time_file(scratch, "times.txt", [MAX, 2**63])
    assert report.main(["summary", "--format", "json", "--tsc-mhz", "2000", path]) == 0
    [summary] = json.loads(capsys.readouterr().out)
    assert (summary["starts"], summary["excluded"], summary["median"]) == (0, 2, None)
    assert report.main(["compare", path, path]) == 0
    assert "inconclusive" in capsys.readouterr().out
    output = os.path.join(scratch, "plot.png")
    assert report.main(["plot", "-o", output, path]) == 2
    assert not os.path.exists(output)


numbers = st.integers(min_value=0, max_value=MAX)
records = st.tuples(st.sampled_from(["RAND_bytes:", "RAND_priv_bytes:"]), numbers, numbers,
                    numbers, st.floats(min_value=0, max_value=1e9))


@given(st.lists(records, min_size=1, max_size=8), st.sampled_from(["\n", "\r\n"]))
def test_records_read_back_exactly(values, end):
    text = "".join(record(median, total=total, average=average, executed=executed, label=label,
                          end=end)
                   for label, total, median, average, executed in values)
    expected = [(label, total, median, average, float(f"{executed:f}"))
                for label, total, median, average, executed in values]
    data = text.encode()
    assert records_module.parse_records("times.txt", data).values() == expected
    assert records_module.parse_lines("times.txt", data).values() == expected


DAMAGED = (VALID + record(MAX, total=MAX, average=0, executed=123.456789).encode()
           + record(17000, label="RAND_priv_bytes:", end="\r\n").encode())
damage = st.lists(st.tuples(st.integers(0, len(DAMAGED)), st.integers(0, 12),
                            st.binary(max_size=12)), min_size=1, max_size=4)


@given(damage)
def test_damage_never_gives_a_traceback(changes):
    data = DAMAGED
    for position, deleted, inserted in changes:
        data = data[:position] + inserted + data[position + deleted:]
    try:
        parsed = records_module.parse_records("times.txt", data)
    except records_module.ReportError as error:
        assert re.fullmatch(r"times\.txt:[1-9][0-9]*: expected .+, found .+", str(error))
        return
    assert parsed.values() == records_module.parse_lines("times.txt", data).values()
    with tempfile.TemporaryDirectory(prefix="report-test-") as scratch:
        path = os.path.join(scratch, "times.txt")
        with open(path, "wb") as stream:
            stream.write(data)
        for starts in records_module.read_starts([path], []).values():
            json.dumps(summary.summarize(starts, 2000.0), allow_nan=False)
            medians = starts.kept_medians()
            json.dumps(estimates.compare_medians(medians, medians[::-1][:3]), allow_nan=False)


def test_the_start_numbers_are_whole(scratch):
    from openssl_rng_report.present import plots
    path = time_file(scratch, "few.txt", [17000, 17100, 17600])
    figure = plots.draw(plots.plot_series([path], [], records_module.TimeFiles()), None)
    figure.canvas.draw()
    by_start = figure.axes[1]
    ticks = [tick for tick in by_start.get_xticks() if 1 <= tick <= 3]
    assert ticks and all(tick == int(tick) for tick in ticks)
