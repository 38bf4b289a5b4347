import json
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from support import run_report

PROGRAM = os.environ.get("OPENSSL_RNG_EXECUTABLE")
STARTS = 3

pytestmark = pytest.mark.skipif(not PROGRAM, reason="OPENSSL_RNG_EXECUTABLE names no program")


@pytest.fixture(scope="module")
def program_time_file():
    """The time file of a few real starts of the program, without their data file."""
    directory = tempfile.mkdtemp(prefix="report-test-program-")
    for _ in range(STARTS):
        subprocess.run([PROGRAM], cwd=directory, check=True, stdout=subprocess.DEVNULL,
                       timeout=300)
        os.remove(os.path.join(directory, "RAND_bytes.bin"))
    yield os.path.join(directory, "osslRb1b.txt")
    shutil.rmtree(directory)


def test_the_program_s_records(program_time_file):
    with open(program_time_file) as stream:
        text = stream.read()
    medians = sorted(int(m) for m in re.findall(r"^MEDIAN: +([0-9]+) cpucycles$", text, re.M))
    totals = [int(t) for t in re.findall(r"^TOTAL: +([0-9]+) cycles$", text, re.M)]
    assert len(medians) == len(totals) == STARTS

    result = run_report("summary", "--format", "json", program_time_file)
    assert (result.returncode, result.stderr) == (0, "")
    [summary] = json.loads(result.stdout)
    assert (summary["label"], summary["starts"], summary["excluded"]) == ("RAND_bytes:", STARTS, 0)
    assert (summary["min"], summary["median"], summary["max"]) == tuple(medians)
    assert summary["median_ci"] is None
    assert summary["average"] >= summary["min"]

    result = run_report("summary", program_time_file)
    assert result.returncode == 0
    assert f"RAND_bytes: {STARTS} starts give no 95% interval" in result.stdout


def test_a_windows_time_file_reads_the_same(program_time_file, scratch):
    """A CRLF copy gives what a byte copy gives. The verdict itself is not asserted: it is the
    machine's (a counter that steps ties the starts), and fixtures check the statistics."""
    copies = {}
    for name, ending in (("windows.txt", b"\r\n"), ("copy.txt", b"\n")):
        copies[name] = os.path.join(scratch, name)
        with open(program_time_file, "rb") as source, open(copies[name], "wb") as target:
            target.write(source.read().replace(b"\n", ending))
    found = []
    for copy in copies.values():
        result = run_report("compare", "--format", "json", program_time_file, copy)
        assert (result.returncode, result.stderr) == (0, "")
        [comparison] = json.loads(result.stdout)
        del comparison["baseline"]["files"], comparison["contender"]["files"]
        assert comparison["baseline"] == comparison["contender"]
        assert comparison["ratio"] == 1.0
        found.append(comparison)
    assert found[0] == found[1]


def test_a_plot_of_the_program_s_records(program_time_file, scratch):
    output = os.path.join(scratch, "starts.png")
    result = run_report("plot", "--tsc-mhz", "2000", "-o", output, program_time_file)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    with open(output, "rb") as stream:
        assert stream.read(4) == b"\x89PNG"
