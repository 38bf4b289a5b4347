import glob
import json
import os
import signal
import subprocess
import sys
import time

import pytest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


class Checkout:
    """A checkout of the project in the test's scratch directory, its sources the suite's own
    (linked) and its build/ and results/ its own, with the matrix run as scripts/openssl-matrix
    runs it (suite_matrix.py says what stands in for the build stage)."""

    def __init__(self, scratch, suite):
        self.root = str(scratch / "checkout")
        self.temporary = str(scratch / "tmp")
        os.makedirs(self.temporary)
        os.makedirs(self.root)
        self.started = []
        for name in ("scripts", "tools", "python"):
            os.symlink(os.path.join(SOURCE, name), os.path.join(self.root, name))
        self.environment = {
            **os.environ, "OPENSSL_RNG_ROOT": self.root, "OPENSSL_RNG_SUITE_BUILD": suite,
            "PYTHONPATH": os.path.join(SOURCE, "python"), "PYTHONDONTWRITEBYTECODE": "1",
            "TMPDIR": self.temporary, "OPENSSL_RNG_CACHE": str(scratch / "cache"),
            "MPLCONFIGDIR": str(scratch / "matplotlib"), "XDG_CACHE_HOME": str(scratch / "xdg")}
        for name in ("OPENSSL_RNG_TRACEBACK", "OPENSSL_RNG_MATRIX_NAME", "LD_PRELOAD"):
            self.environment.pop(name, None)

    def start(self, *arguments, **environment):
        """The matrix started as from a terminal: a process group of its own, so that a test can
        interrupt it as the terminal's ^C does."""
        process = subprocess.Popen(
            ["/usr/bin/python3", "-s", os.path.join(HERE, "suite_matrix.py"), *arguments],
            cwd=self.root, env={**self.environment, **environment}, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.started.append(process)
        return process

    def end(self):
        """Ends what a test that failed left running: a long run goes on for minutes."""
        for process in self.started:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.communicate()

    def run(self, *arguments, **environment):
        process = self.start(*arguments, **environment)
        stdout, stderr = process.communicate(timeout=600)
        return process.returncode, stdout, stderr

    def report(self, *arguments):
        return subprocess.run([os.path.join(SOURCE, "scripts", "report"), *arguments],
                              cwd=self.root, env=self.environment, capture_output=True,
                              text=True, stdin=subprocess.DEVNULL)

    @property
    def matrix(self):
        return os.path.join(self.root, "results", "matrix")

    def runs(self):
        """The run directories, by name (not latest)."""
        return sorted(glob.glob(os.path.join(self.matrix, "2*")))

    def starts_in_progress(self):
        """The facts of starts that ended so far, in the runs' scratch directories."""
        return glob.glob(os.path.join(self.matrix, "2*", "starts", "*", "osslRb1b.facts.jsonl"))

    def scratch_left(self):
        """What runs left in TMPDIR (nothing, ever) and their scratch left in the runs."""
        return [*glob.glob(os.path.join(self.temporary, "*")),
                *glob.glob(os.path.join(self.matrix, "2*", "starts"))]

    def wait_for_starts(self, process, seconds=300):
        """Until a start has ended with its facts (the run is in its loop); fails where the
        process ends first."""
        deadline = time.monotonic() + seconds
        while not self.starts_in_progress():
            assert process.poll() is None, process.communicate()
            assert time.monotonic() < deadline, "no start ended"
            time.sleep(0.05)


def whole_starts(path):
    """The records of a time file, every one whole (read_records fails on a torn one), and
    their facts, a line each."""
    from openssl_rng_report.data import facts, records
    found = records.read_records(path)
    with open(facts.facts_path(path), encoding="utf-8") as stream:
        lines = stream.read().splitlines()
    assert len(lines) == len(found), path
    return found, [json.loads(line) for line in lines]


def time_files(run):
    return sorted(name for name in os.listdir(run) if name.endswith(".txt"))


def check_benchmark_run(run, series, starts, counted=True):
    """A whole benchmark run: STARTS starts of the program against the system's SERIES, and as
    many of its control, and with COUNTED a count of each."""
    from openssl_rng_report.data import counts, facts, runs
    manifest = runs.load_run(run)
    assert (manifest.kind, manifest.starts, manifest.paired) == ("benchmark", starts, True)
    assert [(s.role, s.library, s.program) for s in manifest.sets] == [
        ("baseline", series, "openssl_rng"), ("control", series, "openssl_rng")]
    names = [os.path.basename(s.time_file) for s in manifest.sets]
    assert sorted(names) == time_files(run)
    # Every round runs each set once.
    assert len(manifest.rounds) == starts
    assert all(sorted(map(os.path.basename, order)) == sorted(names)
               for order in manifest.rounds)
    for started in manifest.sets:
        found, lines = whole_starts(started.time_file)
        assert len(found) == starts
        assert {(line["program"], line["libcrypto"]) for line in lines} == {
            ("openssl_rng", started.version)}
        # Each start's data file begins empty, and the run keeps no data.
        assert {tuple(line[key] for key in facts.OUTCOME) for line in lines} == {
            (0, 0, facts.START_DATA_BYTES)}
    with open(os.path.join(run, "report.html"), encoding="utf-8") as stream:
        page = stream.read()
    assert all(name in page for name in names)
    assert os.path.getsize(os.path.join(run, "openssl.png")) > 0
    if counted:
        check_counts(run, manifest.sets)
    # The run's copies of its programs went with its end, and the counts' scratch with them.
    assert sorted(os.listdir(run)) == sorted(
        [*names, *map(facts.facts_path, names), "openssl.png", "report.html", "run.json",
         *(map(counts.counts_path, names) if counted else [])])


def stopped_run(checkout, process, status, last):
    """The one run of a matrix process that a signal stopped: it ended with STATUS, its last two
    lines on standard error say where its records are and LAST (how it was stopped)."""
    _, stderr = process.communicate(timeout=120)
    assert process.returncode == status, stderr
    [run] = checkout.runs()
    assert stderr.splitlines()[-2:] == [
        f"openssl-matrix: the run stopped: its records so far are in {run}, with no run.json "
        "(not a whole run)", f"openssl-matrix: {last}"]
    return run


def count_line(path):
    """The one line of a counts file."""
    with open(path, encoding="utf-8") as stream:
        [line] = stream.read().splitlines()
    return json.loads(line)


def check_counts(run, sets):
    """One count of each set's program beside its time file, of the library its starts loaded,
    with fields of the right types; the counts of one library's program agree on the steady
    call (the control is a copy of the baseline's binary, and the twin's fences are outside the
    call). The steady calls of the sets' counts by library."""
    from openssl_rng_report.data import counts
    steady = {}
    for started in sets:
        line = count_line(counts.counts_path(started.time_file))
        _, starts = whole_starts(started.time_file)
        for key in ("program", "libcrypto", "libcrypto_path"):
            assert line[key] == starts[0][key], key
        assert (line["calls"], line["request_bytes"]) == (1024, 16384)
        assert line["valgrind"].startswith("valgrind-")
        per_call = line["instructions_per_call"]
        assert all(isinstance(per_call[key], int) for key in ("min", "median", "max"))
        assert 0 < per_call["min"] <= per_call["median"] <= per_call["max"]
        assert line["instructions_first_call"] > per_call["median"]
        assert sorted(line["misses_per_call"]) == ["d1", "i1", "ll"]
        steady.setdefault(started.version, set()).add(per_call["median"])
    assert all(len(found) == 1 for found in steady.values()), steady
    return {version: found.pop() for version, found in steady.items()}


@pytest.fixture
def checkout(tmp_path):
    suite = os.environ.get("OPENSSL_RNG_SUITE_BUILD")
    if not suite:
        pytest.skip("the suite was built without bench/ (OPENSSL_RNG_BENCH, Google Benchmark: "
                    "libbenchmark-dev), which a run starts")
    made = Checkout(tmp_path, suite)
    yield made
    made.end()


@pytest.fixture(scope="session")
def series():
    """The system's libcrypto series: the library that a run uses without building one."""
    from openssl_rng_matrix import libraries, series
    found = series.series_of(libraries.system_version())
    if found not in series.SERIES:
        pytest.skip(f"the system's libcrypto {found} is no series of the matrix")
    return found
