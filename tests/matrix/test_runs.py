"""Run directories, the manifest's comparisons, progress and the scaling subsets: what a run
writes and says, without running a library."""

import io
import os

import pytest

from openssl_rng_matrix import benchmark, rundir, scaling
from openssl_rng_matrix.messages import NAME
from openssl_rng_matrix.libraries import Library
from openssl_rng_report.data import progress, runs


def test_runs_started_in_one_second_never_share_a_directory(tmp_path):
    parent = str(tmp_path / "matrix")
    now = 1797632400.0  # 2026-12-18 22:20:00 UTC
    made = [rundir.new_run_directory(parent, now) for _ in range(3)]
    assert [os.path.basename(path) for path in made] == [
        "20261218-222000", "20261218-222000-2", "20261218-222000-3"]
    rundir.point_latest(made[0])
    rundir.point_latest(made[2])
    link = os.path.join(parent, "latest")
    # Relative, so that the tree can move.
    assert os.readlink(link) == "20261218-222000-3"
    manifest = runs.Run(os.path.realpath(made[2]), "benchmark", (), None, None, None, None, False, None, (), (), ())
    rundir.write_manifest(manifest)
    assert runs.load_run(link) == manifest
    assert sorted(os.listdir(parent)) == [os.path.basename(path) for path in made] + ["latest"]


def comparisons(found, fences):
    """The run's comparisons as its run.json names them."""
    return [c.to_json("run") for c in benchmark.comparisons("run", found, fences)]


def library(label, version, build):
    return Library(label, "series", None, build, version, version)


@pytest.fixture
def sets(tmp_path, monkeypatch):
    """Two libraries' programs and twins, and their controls, without binaries to copy."""
    monkeypatch.setattr(benchmark, "control_copy", lambda found, fence: f"copy-{fence}")
    found = [library("3.0", "3.0.17", str(tmp_path / "a")),
             library("3.6", "3.6.0", str(tmp_path / "b"))]
    return lambda fences: benchmark.start_sets(found, 0, fences)


def test_one_fence_compares_the_libraries_with_the_control(sets):
    found = sets(["cpuid"])
    assert [(s.time_file, s.role, s.fence) for s in found] == [
        ("openssl-3.0.17.txt", "baseline", "cpuid"), ("openssl-3.6.0.txt", "contender", "cpuid"),
        ("control-3.0.17.txt", "control", "cpuid")]
    assert comparisons(found, ["cpuid"]) == [
        {"title": "libraries, openssl_rng (cpuid)", "baseline": "openssl-3.0.17.txt",
         "control": "control-3.0.17.txt", "contenders": ["openssl-3.6.0.txt"]}]


def test_both_fences_compare_the_twin_with_the_program_per_library(sets):
    found = sets(["cpuid", "lfence"])
    assert comparisons(found, ["cpuid", "lfence"]) == [
        {"title": "libraries, openssl_rng (cpuid)", "baseline": "openssl-3.0.17.txt",
         "control": "control-3.0.17.txt", "contenders": ["openssl-3.6.0.txt"]},
        {"title": "libraries, openssl_rng_lfence (lfence)",
         "baseline": "openssl-3.0.17-lfence.txt", "control": "control-3.0.17-lfence.txt",
         "contenders": ["openssl-3.6.0-lfence.txt"]},
        # The control copies the baseline's program: it stands beside that library only.
        {"title": "the fences, 3.0.17", "baseline": "openssl-3.0.17.txt",
         "control": "control-3.0.17.txt", "contenders": ["openssl-3.0.17-lfence.txt"]},
        {"title": "the fences, 3.6.0", "baseline": "openssl-3.6.0.txt", "control": None,
         "contenders": ["openssl-3.6.0-lfence.txt"]}]


@pytest.mark.parametrize("source", ["1.1.1w-0+deb11u8 from bullseye-security", None])
def test_each_set_records_the_debian_source_of_its_library(tmp_path, monkeypatch, source):
    """A build without a suite's security fixes reports the version one with them does: the
    manifest says which it was, or null (an --openssl-root build)."""
    monkeypatch.setattr(benchmark, "control_copy", lambda found, fence: f"copy-{fence}")
    found = library("1.1.1", "1.1.1w", str(tmp_path))
    found = Library(found.label, found.kind, found.prefix, found.build, found.version,
                    found.name, source)
    sets = benchmark.start_sets([found], 0, ["cpuid"])
    assert [s.manifest(str(tmp_path)).debian_source for s in sets] == [source] * len(sets)


def test_the_baseline_alone_is_compared_with_its_control(tmp_path, monkeypatch):
    monkeypatch.setattr(benchmark, "control_copy", lambda found, fence: "copy")
    found = benchmark.start_sets([library("3.0", "3.0.17", str(tmp_path))], 0, ["cpuid"])
    assert comparisons(found, ["cpuid"]) == [
        {"title": "libraries, openssl_rng (cpuid)", "baseline": "openssl-3.0.17.txt",
         "control": None, "contenders": ["control-3.0.17.txt"]}]


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_in_a_log_a_line_per_stage_and_per_tenth():
    stream, clock = io.StringIO(), Clock()
    shown = progress.Progress(NAME, "starts", 20, stream, clock)
    shown.stage("round 1")
    for _ in range(20):
        clock.now += 3
        shown.step()
    shown.finish()
    lines = stream.getvalue().splitlines()
    assert lines[0] == "openssl-matrix: round 1: 0 of 20 starts done, time left unknown"
    assert lines[1] == "openssl-matrix: 2 of 20 starts (round 1), about 54 s left"
    assert lines[5] == "openssl-matrix: 10 of 20 starts (round 1), about 30 s left"
    assert len(lines) == 1 + 10 + 1
    assert lines[-1] == "openssl-matrix: 20 starts in 1 min 00 s"


def test_progress_on_a_terminal_one_line_rewritten():
    stream, clock = Terminal(), Clock()
    shown = progress.Progress(NAME, "runs", 4, stream, clock)
    for _ in range(4):
        clock.now += 1000
        shown.step()
    shown.finish()
    text = stream.getvalue()
    assert text.count("\n") == 2 and text.count("\r") == 4
    assert "\ropenssl-matrix: 1 of 4 runs, about 50 min 00 s left\033[K" in text
    assert text.endswith("openssl-matrix: 4 runs in 1 h 06 min\n")


NAMES = [f"{generator}/bytes:{size}/real_time" for generator in ("RAND_bytes", "RAND_priv_bytes")
         for size in (16, 32, 16384)] + [
    f"{generator}/bytes:{size}/real_time/threads:{count}"
    for generator in ("RAND_bytes", "RAND_priv_bytes") for size in (32, 16384)
    for count in (2, 4)]


@pytest.mark.parametrize("sizes, threads, expected", [
    ([32], [1], {"RAND_bytes/bytes:32/real_time", "RAND_priv_bytes/bytes:32/real_time"}),
    ([16384], [4], {"RAND_bytes/bytes:16384/real_time/threads:4",
                    "RAND_priv_bytes/bytes:16384/real_time/threads:4"}),
    ([16, 32], [1, 2], {"RAND_bytes/bytes:16/real_time", "RAND_priv_bytes/bytes:16/real_time",
                        "RAND_bytes/bytes:32/real_time", "RAND_priv_bytes/bytes:32/real_time",
                        "RAND_bytes/bytes:32/real_time/threads:2",
                        "RAND_priv_bytes/bytes:32/real_time/threads:2"}),
])
def test_a_subset_of_rand_scaling(sizes, threads, expected):
    import re
    pattern = re.compile(scaling.benchmark_filter(sizes, threads))
    assert {name for name in NAMES if pattern.search(name)} == expected


def test_openssl_speed_at_the_subsets_sizes_and_counts():
    found = scaling.Offered([16, 32, 16384], [32, 16384], [2, 4])
    assert scaling.speed_runs([16, 32], [1, 4], found) == [(1, 16), (1, 32), (4, 32)]
    assert scaling.speed_runs([16], [2], found) == []


def test_a_subset_names_only_what_rand_scaling_has():
    assert scaling.subset([], [1, 2, 4], "threads") == [1, 2, 4]
    assert scaling.subset([4, 1, 4], [1, 2, 4], "threads") == [1, 4]
    with pytest.raises(Exception, match="^--threads 3: rand_scaling has 1,2,4$"):
        scaling.subset([3], [1, 2, 4], "threads")


class GoneTerminal(Terminal):
    def write(self, text):
        raise OSError(5, "Input/output error")


def test_progress_on_a_terminal_gone_does_not_end_the_run():
    # A terminal hung up: the run's own work and what it says at its end go on.
    shown = progress.Progress(NAME, "starts", 2, GoneTerminal(), Clock())
    shown.stage("round 1")
    shown.step()
    shown.end_line()
    shown.finish()


def test_progress_weighs_unequal_steps():
    """A long run first and short starts after: the time left counts seconds of work, not steps."""
    stream, clock = io.StringIO(), Clock()
    shown = progress.Progress(NAME, "runs", 11, stream, clock, work=20.0)
    clock.now += 10
    shown.step(10.0)
    assert shown.left() == "about 10 s left"
    for _ in range(10):
        clock.now += 1
        shown.step(1.0)
    assert shown.left() == "about 0 s left"


RECORD = b"RAND_bytes:\nTOTAL:      100 cycles\nMEDIAN:     10 cpucycles\n" \
         b"AVERAGE:    12 cpucycles\nEXECUTED in 0.001 s\n"


def left_run(tmp_path, sets):
    """A run as a kill leaves it: its lock, its program copies, and for each time file its
    starts' scratch with (records, a torn record's bytes, facts lines, a torn facts line)."""
    run = str(tmp_path / "matrix" / "20270103-050000")
    os.makedirs(run)
    lock = rundir.RunLock(run)
    lock.plan(40)
    os.makedirs(os.path.join(run, "programs", "3.0.17"))
    for name, (records, torn, lines, torn_line) in sets.items():
        scratch = os.path.join(run, "starts", name)
        os.makedirs(scratch)
        with open(os.path.join(scratch, "osslRb1b.txt"), "wb") as stream:
            stream.write(RECORD * records + RECORD[:torn])
        with open(os.path.join(scratch, "osslRb1b.facts.jsonl"), "wb") as stream:
            stream.write(b'{"start": 1}\n' * lines + b'{"sta'[:torn_line])
        with open(os.path.join(scratch, "RAND_bytes.bin"), "wb") as stream:
            stream.write(b"\0" * 1024)
    return run, lock


KILLED_SETS = {
    # A start cut short in its record, another in its facts line, one whose facts were not
    # written yet: 3 + 1 whole starts.
    "openssl-3.0.17.txt": (3, 30, 3, 5),
    "control-3.0.17.txt": (2, 0, 1, 0),
}


def test_a_killed_run_is_told_from_a_live_one_and_its_whole_starts_kept(tmp_path, capsys):
    from openssl_rng_report.data.errors import ReportError
    run, lock = left_run(tmp_path, KILLED_SETS)
    parent = os.path.dirname(run)
    # Live: its lock is held. Read as it is, and never touched.
    assert runs.left_by(run) == runs.Left(run, True, 4, 40)
    before = sorted(os.walk(run))
    rundir.tidy_killed(parent)
    assert capsys.readouterr().err == ""
    assert sorted(os.walk(run)) == before
    warnings = []
    with pytest.raises(ReportError, match=f"^{run}: still running: 4 whole starts of 40, no "
                       "run.json yet$"):
        runs.load_runs([run], warnings)
    # Killed: the lock file is left, and free.
    os.close(lock.descriptor)
    assert runs.left_by(run) == runs.Left(run, False, 4, 40)
    # No run among them: the error names the killed one.
    with pytest.raises(ReportError) as raised:
        runs.load_runs([run, str(tmp_path)], warnings)
    assert str(raised.value).endswith("found none (" + warnings[0] + ")")
    assert warnings[0] == (f"{run}: killed (nothing could be written at its end): 4 whole "
                           "starts of 40, left out")
    rundir.tidy_killed(parent)
    assert capsys.readouterr().err == (
        f"openssl-matrix: {run}: killed (nothing could be written at its end): 4 whole starts of "
        "40, kept in it as a stopped run's, with no run.json\n")
    assert sorted(os.listdir(run)) == ["control-3.0.17.facts.jsonl", "control-3.0.17.txt",
                                       "openssl-3.0.17.facts.jsonl", "openssl-3.0.17.txt"]
    for name, whole in (("openssl-3.0.17", 3), ("control-3.0.17", 1)):
        with open(os.path.join(run, name + ".txt"), "rb") as stream:
            assert stream.read() == RECORD * whole
        with open(os.path.join(run, name + ".facts.jsonl"), "rb") as stream:
            assert stream.read() == b'{"start": 1}\n' * whole
    # Now a stopped run: nothing more to say of it, nor to do.
    assert runs.left_by(run) is None
    rundir.tidy_killed(parent)
    assert capsys.readouterr().err == ""


def test_a_killed_run_with_no_whole_start_is_removed(tmp_path, capsys):
    run, lock = left_run(tmp_path, {"openssl-3.0.17.txt": (1, 0, 0, 3)})
    os.close(lock.descriptor)
    rundir.tidy_killed(os.path.dirname(run))
    assert capsys.readouterr().err == (
        f"openssl-matrix: {run}: killed (nothing could be written at its end): 0 whole starts of "
        "40, nothing to keep: removed\n")
    assert os.listdir(os.path.dirname(run)) == []
