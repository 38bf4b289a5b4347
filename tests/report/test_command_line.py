"""The command line's edges as a user meets them: a closed or failing standard output, a wrong
option, a file that is not a time file named as given, windows larger than the starts, and the
types of summary's figures."""

import json
import os
import subprocess

import pytest

from support import REPORT, one_line, run_report, time_file

PROGRAM = os.environ.get("OPENSSL_RNG_EXECUTABLE")


@pytest.mark.parametrize("redirection, message", [
    (">&-", "report: standard output: closed before the output was written\n"),
    (">/dev/full", "report: standard output: No space left on device\n"),
])
def test_a_closed_or_failing_standard_output(scratch, redirection, message):
    path = time_file(scratch, "f.txt", [100, 101, 102])
    result = subprocess.run(["bash", "-c", f'"$0" summary "$1" {redirection}', REPORT, path],
                            capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stderr) == (2, message)


@pytest.mark.parametrize("arguments, message", [
    (["summary", "--bogus", "F"], "report: summary: unrecognized arguments: --bogus\n"),
    (["frob"], "report: argument COMMAND: invalid choice: 'frob'"),
    (["summary"], "report: summary: the following arguments are required: FILE\n"),
    (["compare", "--threshold", "x", "F", "F"],
     "report: compare: argument --threshold: expected a percentage of 0 or more, found 'x'\n"),
    (["windows", "--starts", "0", "F", "F"],
     "report: windows: argument --starts: expected a whole number of 1 or more, found '0'\n"),
])
def test_a_wrong_option_is_one_line(scratch, arguments, message):
    path = time_file(scratch, "f.txt", [100, 101, 102])
    result = run_report(*[path if a == "F" else a for a in arguments])
    assert (result.returncode, result.stdout) == (2, "")
    one_line(result.stderr)
    assert result.stderr.startswith(message)


@pytest.mark.parametrize("arguments", [
    ["summary", "BAD"],
    ["compare", "GOOD", "BAD"],
    ["windows", "--starts", "2", "GOOD", "BAD"],
    ["plot", "-o", "out.svg", "GOOD", "BAD"],
    ["html", "-o", "out.html", "GOOD", "BAD"],
    ["html", "-o", "out.html", "--control", "BAD", "GOOD", "GOOD"],
])
def test_a_time_file_s_error_names_it_as_given(report, scratch, capsys, monkeypatch, arguments):
    # Time files given by hand in the working directory: every command's error names the file
    # as the user typed it (the page once said ./bad.txt).
    monkeypatch.chdir(scratch)
    time_file(scratch, "good.txt", [100, 101, 102])
    with open("bad.txt", "w") as stream:
        stream.write("garbage\n")
    names = {"GOOD": "good.txt", "BAD": "bad.txt"}
    assert report.main([names.get(word, word) for word in arguments]) == 2
    err = capsys.readouterr().err
    one_line(err)
    assert err.startswith('report: bad.txt:1: expected a label, "RAND_bytes:"'), err


def test_windows_larger_than_the_starts(scratch):
    baseline = time_file(scratch, "a.txt", range(100, 130))
    contender = time_file(scratch, "b.txt", range(100, 130))
    result = run_report("windows", "--starts", "100", baseline, contender)
    assert (result.returncode, result.stdout) == (2, "")
    one_line(result.stderr)
    assert "windows of 100 starts a side: RAND_bytes: has 30 in" in result.stderr
    assert run_report("windows", "--starts", "30", baseline, contender).returncode == 0


@pytest.mark.parametrize("medians, median", [
    ([100, 103, 101], 101),
    ([100, 102, 104, 106], 103),
    ([100, 101], 100.5),
])
def test_summary_s_median_is_an_integer_where_it_is_whole(report, scratch, capsys, medians,
                                                          median):
    path = time_file(scratch, "f.txt", medians)
    assert report.main(["summary", "--format", "json", path]) == 0
    [summary] = json.loads(capsys.readouterr().out)
    assert summary["median"] == median and type(summary["median"]) is type(median)
    assert type(summary["min"]) is int


@pytest.mark.skipif(not PROGRAM, reason="OPENSSL_RNG_EXECUTABLE names no program")
@pytest.mark.parametrize("pipe, status", [(">/dev/full", 1), ("| head -n 1 >/dev/null", 0)])
def test_the_program_s_status_on_a_gone_reader(scratch, pipe, status):
    # docs/program.md's examples: a full disk, and a reader that takes the one line.
    result = subprocess.run(["bash", "-c", f'"$0" {pipe}; exit "${{PIPESTATUS[0]}}"',
                             PROGRAM], cwd=scratch, capture_output=True, text=True, timeout=300)
    assert result.returncode == status


@pytest.mark.skipif(not PROGRAM, reason="OPENSSL_RNG_EXECUTABLE names no program")
def test_the_program_s_status_when_its_reader_is_gone(scratch):
    """docs/program.md's `| true`: a reader gone before the line comes. Shown with a pipe whose
    reader is closed before the program starts; `| true` itself races the program on a busy
    machine, where true may not have exited yet when the line is written."""
    reader, writer = os.pipe()
    os.close(reader)
    try:
        result = subprocess.run([PROGRAM], cwd=scratch, stdout=writer, stderr=subprocess.PIPE,
                                text=True, timeout=300)
    finally:
        os.close(writer)
    assert (result.returncode, result.stderr) == (1, "")
