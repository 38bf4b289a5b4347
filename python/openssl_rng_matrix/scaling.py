"""scaling: the generators by request size and by thread count for every library, in turns:
each round runs every library's bench/rand_scaling (its repetitions interleaved at random), a few
starts of its program (and with --fence, its twin), and the system's own `openssl speed` at the
same sizes and numbers of processes. The raw outputs go to the run's directory, described by an
index (scaling-runs.json) that the report reads; the report turns them into scaling.json, its
tables and scaling.png."""

import os
import re
import subprocess
from dataclasses import dataclass, field

from openssl_rng_report.data.progress import Progress
from openssl_rng_report.data.runs import SCALING_INDEX as INDEX, Run, RunSet, write_scaling_index

from . import counting, report, rundir
from .benchmark import (Starts, check_fence, end_run, fences_of, finished, run_copies, run_rate,
                        suffix)
from .libraries import PROGRAMS, Library, rand_scaling
from .locks import build_locked
from .messages import NAME, MatrixError, say
from .series import series_of
from .stopping import run_child


@dataclass(frozen=True)
class Plan:
    """How much a scaling run measures. A machine's spells of fast and slow modes last seconds:
    many short rounds spread each benchmark's repetitions over many of them."""
    rounds: int = 6
    repetitions: int = 2     # of every benchmark, per round
    min_time: float = 0.1    # seconds per repetition
    starts: int = 5          # of each program, per round
    speed_seconds: int = 1
    sizes: list[int] = field(default_factory=list)    # none: every size rand_scaling has
    threads: list[int] = field(default_factory=list)  # none: every count rand_scaling has


@dataclass(frozen=True)
class Offered:
    """What rand_scaling measures, as it lists it: the one place where the request sizes and
    thread counts are written."""
    one_thread: list[int]
    threaded: list[int]
    counts: list[int]
    names: list[str] = field(default_factory=list)

# A start of the program with the script's bookkeeping, in seconds (about 30 ms measured), and a
# benchmark repetition's overhead beyond its minimum time: for the estimate of the time left.
START_SECONDS = 0.05
REPETITION_OVERHEAD = 1.5


def offered(benchmark: str) -> Offered:
    listed = subprocess.run([benchmark, "--benchmark_list_tests"], capture_output=True,
                            text=True, stdin=subprocess.DEVNULL)
    one, threaded, counts = set(), set(), set()
    for name in listed.stdout.split():
        # RAND_bytes/bytes:32/real_time[/threads:N]
        parts = dict(part.split(":", 1) for part in name.split("/") if ":" in part)
        if "bytes" not in parts:
            continue
        if "threads" in parts:
            threaded.add(int(parts["bytes"]))
            counts.add(int(parts["threads"]))
        else:
            one.add(int(parts["bytes"]))
    if not one:
        raise MatrixError(f"{benchmark} lists no benchmark")
    return Offered(sorted(one), sorted(threaded), sorted(counts), listed.stdout.split())


def subset(wanted: list[int], available: list[int], what: str) -> list[int]:
    if not wanted:
        return available
    unknown = sorted(set(wanted) - set(available))
    if unknown:
        raise MatrixError(f"--{what} {','.join(map(str, unknown))}: rand_scaling has "
                          f"{','.join(map(str, available))}", 2)
    return sorted(set(wanted))


def benchmark_filter(sizes: list[int], threads: list[int]) -> str:
    """rand_scaling's benchmarks at SIZES on THREADS (1: the one-thread benchmarks)."""
    names = "|".join(map(str, sizes))
    many = [str(count) for count in threads if count > 1]
    tail = f"/threads:({'|'.join(many)})" if many else ""
    if many and 1 in threads:
        tail = f"({tail})?"
    return f"^RAND_(priv_)?bytes/bytes:({names})/real_time{tail}$"


def speed_runs(sizes: list[int], threads: list[int], found: Offered) -> list[tuple[int, int]]:
    """(processes, bytes) of openssl speed: as many processes as rand_scaling runs threads."""
    runs = [(1, size) for size in sizes if size in found.one_thread] if 1 in threads else []
    runs += [(count, size) for count in threads if count > 1 for size in sizes
             if size in found.threaded]
    return runs


def speed_version() -> str:
    result = subprocess.run(["openssl", "version", "-v"], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL)
    words = result.stdout.split()
    if result.returncode != 0 or len(words) < 2:
        raise MatrixError("openssl version failed")
    return words[1]


def run_to(command: list[str], output: str, failure: str, cwd: str | None = None) -> None:
    # Ended before this returns, whatever stops it: none writes into the run after its end.
    with open(output, "wb") as stream:
        status = run_child(command, cwd=cwd, stdout=stream, stderr=subprocess.STDOUT)
    try:
        finished(status, failure)
    except MatrixError as error:
        raise MatrixError(f"{error}; see {output}") from None


def scaling(root: str, command: list[str], libraries: list[Library], baseline: int,
            plan: Plan, fence_option: str, valgrind: counting.Valgrind | None = None) -> None:
    fences = fences_of(fence_option)
    check_fence(libraries, fences)
    with build_locked(libraries[0].build):
        found = offered(rand_scaling(libraries[0]))
    every_count = sorted({1, *found.counts})
    sizes = subset(plan.sizes, sorted({*found.one_thread, *found.threaded}), "sizes")
    threads = subset(plan.threads, every_count, "threads")
    name_filter = benchmark_filter(sizes, threads)
    speeds = speed_runs(sizes, threads, found)
    if len(every_count) == 1:
        say("one processor: no openssl speed -multi")
    version = speed_version()
    system_series = series_of(version)
    matrix = os.path.join(root, "results", "matrix")
    rundir.tidy_killed(matrix)
    run = rundir.new_run_directory(matrix)
    lock: rundir.RunLock | None = None
    raw = os.path.join(run, "raw")
    started = rundir.utc_now()
    runs: list[dict[str, object]] = []
    rounds: list[list[str]] = []
    places: dict[tuple[str, str], Starts] = {}
    progress: Progress | None = None
    whole = False
    try:
        lock = rundir.RunLock(run)
        os.makedirs(raw)
        libraries, facts = run_copies(run, libraries, [
            *(PROGRAMS[fence] for fence in fences), "bench/rand_scaling",
            counting.RAND_CALLS], fences)
        programs = [(library, fence) for fence in fences for library in libraries]
        time_files = {(library.build, fence): f"openssl-{library.name}{suffix(fence)}.txt"
                      for library, fence in programs}
        for key, time_file in time_files.items():
            places[key] = Starts(os.path.join(run, time_file), facts[key])
        per_round = len(libraries) + len(programs) * plan.starts + len(speeds)
        lock.plan(plan.rounds * plan.starts * len(programs))
        benchmarks = sum(bool(re.search(name_filter, name)) for name in found.names)
        scaling_seconds = benchmarks * plan.repetitions * plan.min_time * REPETITION_OVERHEAD
        speed_seconds = plan.speed_seconds + 0.1
        progress = Progress(NAME, "runs", plan.rounds * per_round, work=plan.rounds * (
            len(libraries) * scaling_seconds + len(programs) * plan.starts * START_SECONDS
            + len(speeds) * speed_seconds))
        for number in range(1, plan.rounds + 1):
            order: list[str] = []
            for library in libraries:
                progress.stage(f"round {number} of {plan.rounds}: {library.label}")
                name = f"rand_scaling-{library.name}-{number}"
                run_to([rand_scaling(library), f"--benchmark_filter={name_filter}",
                        f"--benchmark_repetitions={plan.repetitions}",
                        f"--benchmark_min_time={plan.min_time}",
                        f"--benchmark_context=series={library.label}",
                        f"--benchmark_out={os.path.join(raw, name + '.json')}",
                        "--benchmark_out_format=json"], os.path.join(raw, name + ".log"),
                       f"{library.label}: rand_scaling failed")
                runs.append({"kind": "rand_scaling", "file": f"raw/{name}.json",
                             "series": library.label, "version": library.version,
                             "round": number})
                progress.step(scaling_seconds)
                for fence in fences:
                    key = (library.build, fence)
                    order.append(time_files[key])
                    for _ in range(plan.starts):
                        places[key].start(library.binary(fence), f"{library.label}: a start of "
                                          f"{PROGRAMS[fence]} failed")
                        progress.step(START_SECONDS)
            rounds.append(order)
            progress.stage(f"round {number} of {plan.rounds}: openssl speed {version}")
            for processes, size in speeds:
                name = f"speed-{processes}-{size}-{number}.txt"
                multi = ["-multi", str(processes)] if processes > 1 else []
                # -elapsed: wall time, as rand_scaling measures; by default speed divides by user
                # time.
                run_to(["openssl", "speed", "-elapsed", "-mr", *multi, "-seconds",
                        str(plan.speed_seconds), "-bytes", str(size), "rand"],
                       os.path.join(raw, name), f"openssl speed {' '.join(multi)} failed")
                runs.append({"kind": "speed", "file": f"raw/{name}", "series": system_series,
                             "version": version, "processes": processes, "bytes": size,
                             "round": number})
                progress.step(speed_seconds)
        progress.finish()
        if valgrind:
            # Each program at its one size, and each library at every size of the run.
            jobs = [counting.program_job(os.path.join(run, time_files[(library.build, fence)]),
                                         library.binary(fence), facts[(library.build, fence)])
                    for library, fence in programs]
            jobs += [counting.size_job(run, library.name, library.build, size,
                                       facts[(library.build, fences[0])])
                     for library in libraries for size in sizes]
            counting.count_all(valgrind, jobs, os.path.join(run, rundir.PROGRAMS))
        mhz, _ = run_rate(places.values())
        whole = True
    finally:
        end_run(run, lock, progress, places.values(), whole)
    for library, fence in programs:
        runs.append({"kind": "program", "file": time_files[(library.build, fence)],
                     "series": library.label, "version": library.version, "fence": fence})
    write_scaling_index(run, runs)
    rundir.write_manifest(Run(
        directory=run, kind="scaling", command=tuple(command), started=started,
        finished=rundir.utc_now(),
        # Several starts of a program a round: the k-th record is not the k-th round's.
        starts=plan.rounds * plan.starts, fence=fence_option, paired=plan.starts == 1,
        tsc_mhz=mhz,
        sets=tuple(RunSet(os.path.join(run, time_files[(library.build, fence)]), library.label,
                          library.version, PROGRAMS[fence], fence,
                          "baseline" if library == libraries[baseline] else "contender",
                          library.source)
                   for library, fence in programs),
        rounds=tuple(tuple(os.path.join(run, name) for name in order) for order in rounds),
        comparisons=()))
    rundir.point_latest(run)
    report.scaling_tables(root, run, os.path.join(run, INDEX), mhz, libraries[baseline].label)
    report.page_run(root, run)
    say(f"scaling: {plan.rounds} rounds; TSC {mhz} MHz; {os.cpu_count()} logical processors; "
        f"the runs, their figures, their picture and the page are in {run}")
