"""The matrix's command line: what each mode takes, and the one line of a wrong one."""

import os
import re
import subprocess

import pytest

from openssl_rng_matrix import cli

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.parametrize("arguments, expected", [
    (["test"], {"mode": "test", "series": ["1.1.1", "3.0", "3.5", "3.6", "4.0"]}),
    (["test", "3.6", "1.1.1", "3.6"], {"series": ["3.6", "1.1.1"]}),
    (["benchmark", "20", "3.0"], {"starts": 20, "series": ["3.0"]}),
    (["benchmark", "--fence=both", "--baseline", "3.6", "3.6"],
     {"starts": 100, "fence": "both", "baseline": "3.6"}),
    (["benchmark", "--openssl-root", "/opt/a", "--openssl-root=/opt/b"],
     {"roots": ["/opt/a", "/opt/b"]}),
    (["scaling", "--sizes", "32,16384", "--threads=1,2", "--rounds", "2", "--repetitions", "1",
      "--starts", "3", "--fence", "lfence"],
     {"sizes": [32, 16384], "threads": [1, 2], "rounds": 2, "repetitions": 1,
      "scaling_starts": 3, "fence": "lfence"}),
    (["test", "3.6", "--openssl-root", "/opt/a", "1.1.1"],
     {"series": ["3.6", "1.1.1"], "roots": ["/opt/a"]}),
    (["benchmark", "4.0", "--fence", "lfence", "7"], None),
    (["benchmark", "3.0"], {"count": "auto"}),
    (["benchmark", "--no-count", "3.0"], {"count": "no"}),
    (["scaling", "--count", "--sizes", "32"], {"count": "yes", "sizes": [32]}),
])
def test_commands(arguments, expected):
    if expected is None:
        # N only before every series.
        with pytest.raises(cli.UsageError, match="^unknown series 7 "):
            cli.parse(arguments)
        return
    command = cli.parse(arguments)
    assert command is not None
    assert {key: getattr(command, key) for key in expected} == expected


@pytest.mark.parametrize("arguments", [
    ["--help"], ["benchmark", "-h"], ["scaling", "3.0", "--help"]])
def test_help(arguments):
    assert cli.parse(arguments) is None


@pytest.mark.parametrize("arguments, message", [
    ([], "the first word is a mode"),
    (["bench"], "the first word is a mode"),
    (["--fence", "both", "test"], "the first word is a mode"),
    (["test", "2.0"], "unknown series 2.0"),
    (["benchmark", "abc", "3.0"], "N takes a whole number of 1 or more, not 'abc' (nor is it a "
     "series: 1.1.1 3.0 3.5 3.6 4.0)"),
    (["benchmark", "3.0", "abc"], "unknown series abc"),
    (["benchmark", "--base", "3.0"], "unknown option --base for benchmark"),
    (["test", "--fence", "lfence"], "unknown option --fence for test"),
    (["test", "--no-count"], "unknown option --no-count for test"),
    (["benchmark", "--count", "--no-count"], "--no-count: not allowed with argument --count"),
    (["benchmark", "--fence", "none"], "--fence is cpuid|lfence|both"),
    (["benchmark", "0"], "N takes a whole number of 1 or more"),
    (["benchmark", "--baseline"], "--baseline: expected one argument"),
    (["benchmark", "--sizes", "32"], "unknown option --sizes for benchmark"),
    (["scaling", "--sizes", "32,x"], "--sizes takes a whole number of 1 or more, not 'x'"),
    (["scaling", "--rounds=0"], "--rounds takes a whole number"),
])
def test_wrong_commands(arguments, message):
    with pytest.raises(cli.UsageError, match="^" + re.escape(message)):
        cli.parse(arguments)


def test_help_and_a_wrong_command_through_the_launcher():
    """--help prints the usage on standard output with status 0, before anything is installed;
    a wrong command one line on standard error with status 2."""
    launcher = os.path.join(ROOT, "scripts", "openssl-matrix")
    shown = subprocess.run([launcher, "--help"], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL)
    assert (shown.returncode, shown.stderr) == (0, "")
    assert shown.stdout == cli.USAGE
    assert max(map(len, shown.stdout.splitlines())) <= 100
    wrong = subprocess.run([launcher, "benchmark", "--fence", "cpu"], capture_output=True,
                           text=True, stdin=subprocess.DEVNULL)
    assert (wrong.returncode, wrong.stdout) == (2, "")
    assert wrong.stderr == ("openssl-matrix: --fence is cpuid|lfence|both, for benchmark and "
                            "scaling; scripts/openssl-matrix --help gives the usage\n")


@pytest.mark.parametrize("traceback", [False, True])
def test_an_unforeseen_failure(monkeypatch, capsys, traceback):
    """One line and status 2, or with OPENSSL_RNG_TRACEBACK=1 the exception itself."""
    def fail(command, words):
        raise OSError(13, "Permission denied", "/var/cache/openssl_rng")
    monkeypatch.setattr(cli, "run", fail)
    if traceback:
        monkeypatch.setenv("OPENSSL_RNG_TRACEBACK", "1")
        with pytest.raises(OSError):
            cli.main(["test"])
        return
    monkeypatch.delenv("OPENSSL_RNG_TRACEBACK", raising=False)
    assert cli.main(["test"]) == 2
    assert capsys.readouterr().err == (
        "openssl-matrix: cannot go on: /var/cache/openssl_rng: Permission denied "
        "(OPENSSL_RNG_TRACEBACK=1 shows where)\n")


@pytest.fixture
def elsewhere(monkeypatch):
    """A machine that builds no bench/ (aarch64's), with the build commands recorded, not run."""
    from openssl_rng_matrix import libraries
    monkeypatch.setattr(libraries, "BENCHMARKS", False)
    monkeypatch.setattr(libraries.platform, "machine", lambda: "aarch64")
    monkeypatch.setattr(cli, "shell_helper", lambda *arguments, **options: True)
    ran = []

    def quietly(log, command, cwd=None, env=None):
        ran.append(command)
        return True
    monkeypatch.setattr(libraries, "quietly", quietly)
    return libraries, ran


def test_without_bench_a_build_is_the_program_and_its_tests(elsewhere, tmp_path, monkeypatch):
    libraries, ran = elsewhere
    library = libraries.Library("3.0", "series", None, str(tmp_path / "build"), "3.0.22",
                                "3.0.22")
    loaded = []
    monkeypatch.setattr(libraries, "cmake_libcrypto", lambda build: "/lib/libcrypto.so.3")
    monkeypatch.setattr(libraries, "loaded_libcrypto",
                        lambda binary: loaded.append(binary) or "/lib/libcrypto.so.3")
    libraries.build_program(str(tmp_path), library)
    assert "-DOPENSSL_RNG_BENCH=OFF" in ran[0]
    # Only what it built is checked, and no scaling benchmark is started.
    assert loaded == [library.binary("cpuid")]
    libraries.check_scaling(library)


def test_without_bench_scaling_is_refused_in_one_line(elsewhere, tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("OPENSSL_RNG_ROOT", str(tmp_path))
    assert cli.main(["scaling", "3.0"]) == 2
    assert capsys.readouterr().err == ("openssl-matrix: scaling runs bench/rand_scaling, which "
                                       "builds on x86-64 only, not on aarch64\n")
