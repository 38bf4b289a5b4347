"""scripts/report as a user runs it: from the checkout, from an installed prefix, and when things
around it fail."""

import io
import os
import resource
import shutil
import subprocess
import sys

import pytest

from openssl_rng_report.stats import estimates
from support import GOLDEN, REPORT, ROOT, one_line, run_report, time_file

PACKAGE = os.path.join(ROOT, "python", "openssl_rng_report")
WARNING = ": warning: " + GOLDEN + ": 1 of 3 records left out"


@pytest.fixture
def prefix(scratch):
    """An installed prefix, as cmake --install lays it out."""
    os.makedirs(os.path.join(scratch, "bin"))
    shutil.copy(REPORT, os.path.join(scratch, "bin", "openssl_rng_report"))
    shutil.copytree(PACKAGE, os.path.join(scratch, "share", "openssl_rng", "python",
                                          "openssl_rng_report"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    return scratch


def test_from_an_installed_prefix(prefix, scratch):
    link = os.path.join(scratch, "elsewhere")
    os.symlink(os.path.join(prefix, "bin", "openssl_rng_report"), link)
    for command, program in ((os.path.join(prefix, "bin", "openssl_rng_report"),
                              "openssl_rng_report"), (link, "elsewhere")):
        result = run_report("summary", GOLDEN, command=[command], cwd=scratch)
        assert result.returncode == 0
        assert result.stderr.startswith(program + WARNING)
        assert result.stdout.split()[:2] == ["RAND_bytes:", "RAND_priv_bytes:"]
    assert not [name for _, directories, _ in os.walk(prefix) for name in directories
                if name == "__pycache__"]


def test_without_its_package(scratch):
    command = os.path.join(scratch, "openssl_rng_report")
    shutil.copy(REPORT, command)
    result = run_report("summary", GOLDEN, command=[command])
    assert (result.returncode, result.stdout) == (2, "")
    one_line(result.stderr, "openssl_rng_report")
    assert "cannot find the package openssl_rng_report" in result.stderr


def test_without_numpy_scipy_and_matplotlib():
    # -S: no site directories, so Debian's python3-numpy and the others are not found.
    environment = {**os.environ, "PYTHONPATH": os.path.join(ROOT, "python")}
    result = run_report("summary", GOLDEN, env=environment,
                        command=["/usr/bin/python3", "-S", "-m", "openssl_rng_report"])
    assert (result.returncode, result.stdout) == (2, "")
    one_line(result.stderr)
    assert result.stderr.endswith("apt-get install --no-install-recommends python3-numpy "
                                  "python3-scipy python3-matplotlib\n")


@pytest.mark.parametrize("output", ["closed pipe", "/dev/full"])
def test_an_output_that_takes_nothing(output):
    if output == "closed pipe":
        reader, writer = os.pipe()
        os.close(reader)
    else:
        writer = os.open(output, os.O_WRONLY)
    try:
        result = subprocess.run([REPORT, "summary", GOLDEN], stdout=writer, stderr=subprocess.PIPE,
                                text=True, timeout=120)
    finally:
        os.close(writer)
    assert result.returncode == 2
    message = result.stderr.splitlines()[-1] + "\n"
    one_line(message)
    assert "standard output" in message


def test_too_little_memory():
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (64 << 20, 64 << 20))
    # Under an emulator (qemu-user) the limit binds the emulator, not the program it runs, and
    # 128 MiB still fit: nothing to see there.
    probe = subprocess.run([sys.executable, "-c", "bytearray(128 << 20)"], capture_output=True,
                           timeout=120, preexec_fn=limit)
    if probe.returncode == 0:
        pytest.skip("the address-space limit does not hold for programs here")
    result = subprocess.run([REPORT, "summary", GOLDEN], capture_output=True, text=True,
                            timeout=120, preexec_fn=limit)
    assert (result.returncode, result.stdout) == (2, "")
    one_line(result.stderr)


@pytest.mark.parametrize("failure, status, message", [
    (MemoryError, 2, "report: out of memory: the command's work on its input needs more memory "
     "than this machine has free\n"),
    (KeyboardInterrupt, 130, "report: interrupted\n")])
def test_memory_and_interrupts(report, scratch, capsys, monkeypatch, failure, status, message):
    path = time_file(scratch, "times.txt", [17000] * 10)

    def fail(*args, **kwargs):
        raise failure
    monkeypatch.setattr(estimates, "compare_medians", fail)
    assert report.main(["compare", path, path]) == status
    assert capsys.readouterr() == ("", message)


@pytest.mark.parametrize("traceback", ["", "1"])
def test_an_unforeseen_failure(scratch, traceback):
    """One line and status 2; with OPENSSL_RNG_TRACEBACK=1 the traceback, for a developer."""
    # A package whose summary fails in a way no command foresees.
    shutil.copytree(PACKAGE, os.path.join(scratch, "openssl_rng_report"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    with open(os.path.join(scratch, "openssl_rng_report", "summary.py"), "a") as stream:
        stream.write("\n\ndef run_summary(args, warnings):\n    raise LookupError('planted')\n")
    environment = {**os.environ, "PYTHONPATH": scratch, "OPENSSL_RNG_TRACEBACK": traceback,
                   "PYTHONDONTWRITEBYTECODE": "1"}
    result = run_report("summary", GOLDEN, env=environment,
                        command=["/usr/bin/python3", "-m", "openssl_rng_report"])
    assert (result.returncode, result.stdout) == (2 if not traceback else 1, "")
    if traceback:
        assert "Traceback" in result.stderr and "LookupError: planted" in result.stderr
    else:
        assert result.stderr == ("report: internal error: LookupError: planted "
                                 "(OPENSSL_RNG_TRACEBACK=1 shows where)\n")


def test_help_and_usage():
    result = run_report("compare", "--help")
    assert result.returncode == 0
    for option in ("--control", "--threshold", "--fail-if-slower", "--tsc-mhz", "--format"):
        assert option in result.stdout
    result = run_report("--help")
    assert all(command in result.stdout for command in
               ("summary", "compare", "windows", "plot", "scaling-collect", "scaling"))
    result = run_report("compare", "--threshold", "-1", GOLDEN, GOLDEN)
    assert (result.returncode, result.stdout) == (2, "")
    assert "expected a percentage of 0 or more" in result.stderr


COUNTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "counts_dumps")


# Every command through the one main, run in this process: its own status and its own line.
@pytest.mark.parametrize("arguments, given, status, message", [
    (["counts", "--append", "T", "--calls", "5", COUNTS], "{}", 1,
     f"report: {COUNTS}: 4 calls of RAND_bytes in 8 dumps, expected 5\n"),
    (["counts", "--append", "T", "--calls", "four", COUNTS], "{}", 2,
     "report: counts: argument --calls: expected a whole number, found 'four'\n"),
    (["facts", "--append", "T", "--status", "0"], "{}", 2,
     "report: --status, --data-before and --data-after go together: a start's outcome is its "
     "status and its data file's size before and after it\n"),
    (["facts", "--fence", "x"], "", 2,
     "report: facts: argument --fence: invalid choice: 'x' (choose from 'cpuid', 'lfence', "
     "'isb')\n"),
    (["summary", "T"], "", 2,
     "report: T:1: expected a readable time file, found no such file or directory\n"),
], ids=["a count that failed", "counts' usage", "facts' usage", "facts' option", "summary"])
def test_every_command_fails_through_one_main(report, scratch, capsys, monkeypatch, arguments,
                                              given, status, message):
    monkeypatch.chdir(scratch)
    monkeypatch.setattr(sys, "stdin", io.StringIO(given))
    assert report.main(arguments) == status
    assert capsys.readouterr() == ("", message)


@pytest.mark.parametrize("arguments, given, status, message", [
    (["facts", "--program", "p"], "", 2, "closed before the output was written"),
    # A counted start's summary that cannot go out fails the start, as its count would.
    (["counts", "--append", "T", "--calls", "4", COUNTS], "{}", 1,
     "closed before the summary was written"),
    (["summary", GOLDEN], "", 2, "closed before the output was written"),
])
def test_a_closed_pipe_through_one_main(scratch, arguments, given, status, message):
    reader, writer = os.pipe()
    os.close(reader)
    try:
        result = subprocess.run([REPORT, *arguments], stdout=writer, stderr=subprocess.PIPE,
                                input=given.encode(), cwd=scratch, timeout=120)
    finally:
        os.close(writer)
    error = result.stderr.decode()
    assert result.returncode == status, error
    assert error.splitlines()[-1] == f"report: standard output: {message}"


def test_facts_and_counts_load_no_statistics(scratch):
    """The scripts run these around every start: none of the other commands' modules load."""
    check = ("import sys; from openssl_rng_report import cli; "
             "status = cli.main(sys.argv[1:]); "
             "print(status, sorted(name for name in sys.modules "
             "if name.split('.')[0] in ('numpy', 'scipy', 'matplotlib') "
             "or name == 'openssl_rng_report.commands'))")
    environment = {**os.environ, "PYTHONPATH": os.path.join(ROOT, "python")}
    for arguments, given in ((["facts", "--program", "p"], ""),
                             (["counts", "--append", "T", "--calls", "4", COUNTS], "{}")):
        result = subprocess.run(["/usr/bin/python3", "-c", check, *arguments], input=given,
                                capture_output=True, text=True, env=environment, cwd=scratch,
                                timeout=120)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines()[-1] == "0 []"
