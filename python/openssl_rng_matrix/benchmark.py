"""benchmark: N starts of every library's program (and with --fence, its twin) in turns with a
second copy of the baseline's (the control), into a run directory of its own with its manifest,
then the run's comparisons and its picture."""

import dataclasses
import os
import random
import shutil
import signal
import statistics
import subprocess
from collections.abc import Iterable, Sequence
from dataclasses import dataclass

from openssl_rng_report.data.facts import RATE_KEYS, start_counter
from openssl_rng_report.data.progress import Progress
from openssl_rng_report.data.runs import Run, RunComparison, RunSet

from . import counting, report, rundir
from .facts import Facts
from .libraries import PROGRAMS, Library, loaded_libcrypto, same_file
from .locks import build_locked
from .messages import NAME, MatrixError, say
from .stopping import Stopped, deferred, run_child

TIME_FILE = "osslRb1b.txt"
DATA_FILE = "RAND_bytes.bin"
# The counters by the key of their rate in a start's facts, as a run names them.
COUNTERS = dict(zip(RATE_KEYS, ("time-stamp counter", "generic timer")))


def fences_of(option: str) -> list[str]:
    return ["cpuid", "lfence"] if option == "both" else [option]


def suffix(fence: str) -> str:
    return "" if fence == "cpuid" else f"-{fence}"


@dataclass(frozen=True)
class StartSet:
    """What one time file of a run holds: the starts of one binary, in every round."""
    time_file: str
    library: Library
    fence: str
    role: str
    binary: str

    def manifest(self, run: str) -> RunSet:
        """The set as RUN's manifest has it."""
        return RunSet(os.path.join(run, self.time_file), self.library.label,
                      self.library.version, PROGRAMS[self.fence], self.fence, self.role,
                      self.library.source)


def check_fence(libraries: list[Library], fences: list[str]) -> None:
    for library in libraries:
        for fence in fences:
            if not os.path.exists(library.binary(fence)):
                raise MatrixError(f"{library.label}: no {PROGRAMS[fence]} in {library.build} for "
                                  f"--fence {fence}", 2)


def checked_copy(source: str, target: str) -> None:
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copy2(source, target)
    loaded, expected = loaded_libcrypto(target), loaded_libcrypto(source)
    if expected and not same_file(loaded, expected):
        raise MatrixError(f"the copy {target} loads {loaded or 'no libcrypto'}, not {expected}")


def run_copies(run: str, libraries: list[Library], files: Sequence[str], fences: list[str]
               ) -> tuple[list[Library], dict[tuple[str, str], Facts]]:
    """The libraries as the run starts them, and their programs' facts by (build, fence). Under
    one hold of each build's lock, FILES of the build are copied into RUN/programs/NAME (removed
    at the run's end) and the facts measured from the build itself, whose probe and compiler
    they name. Another run of the checkout may build the directory again while this one runs;
    the copies stay the programs that this run began with, and none is ever started while a
    linker writes it."""
    copies = []
    facts = {}
    for library in libraries:
        directory = os.path.join(run, rundir.PROGRAMS, library.name)
        with build_locked(library.build):
            for name in files:
                if os.path.exists(os.path.join(library.build, name)):
                    checked_copy(os.path.join(library.build, name),
                                 os.path.join(directory, name))
            for fence in fences:
                facts[(directory, fence)] = Facts(library.build, PROGRAMS[fence], fence,
                                                  library.source)
        copies.append(dataclasses.replace(library, build=directory))
    return copies, facts


def control_copy(library: Library, fence: str) -> str:
    """The baseline's program once more, from a copy of its binary beside the library's copy in
    the run (run_copies): two runs of one program differ only by the machine and by where they
    stand in a round, and the report sets the contenders' differences beside that one."""
    copy = os.path.join(os.path.dirname(library.build), f"control-{library.name}",
                        PROGRAMS[fence])
    checked_copy(library.binary(fence), copy)
    return copy


def start_sets(libraries: list[Library], baseline: int, fences: list[str]) -> list[StartSet]:
    sets = []
    for fence in fences:
        for index, library in enumerate(libraries):
            sets.append(StartSet(f"openssl-{library.name}{suffix(fence)}.txt", library, fence,
                                 "baseline" if index == baseline else "contender",
                                 library.binary(fence)))
        base = libraries[baseline]
        sets.append(StartSet(f"control-{base.name}{suffix(fence)}.txt", base, fence, "control",
                             control_copy(base, fence)))
    return sets


def comparisons(run: str, sets: list[StartSet], fences: list[str]) -> list[RunComparison]:
    """What the run compares, in order: the libraries by each program (with its control; the
    baseline alone against its control), then with both fences the twin against the program for
    each library."""
    def path(start_set: StartSet) -> str:
        return os.path.join(run, start_set.time_file)
    found: list[RunComparison] = []
    for fence in fences:
        mine = [s for s in sets if s.fence == fence]
        base = next(s for s in mine if s.role == "baseline")
        control = next(s for s in mine if s.role == "control")
        contenders = tuple(path(s) for s in mine if s.role == "contender")
        title = f"libraries, {PROGRAMS[fence]} ({fence})"
        if contenders:
            found.append(RunComparison(title, path(base), path(control), contenders))
        else:
            found.append(RunComparison(title, path(base), None, (path(control),)))
    if len(fences) > 1:
        # The control is a copy of the baseline's program: it stands beside that library's
        # fences only, not another library's.
        control = next(s for s in sets if s.role == "control" and s.fence == fences[0])
        for program in (s for s in sets if s.fence == fences[0] and s.role != "control"):
            twins = tuple(path(s) for s in sets if s.fence != fences[0]
                          and s.library == program.library and s.role != "control")
            found.append(RunComparison(f"the fences, {program.library.version}", path(program),
                                       path(control) if program.role == "baseline" else None,
                                       twins))
    return found


def finished(status: int, failure: str) -> None:
    """A child's exit status. A child that the terminal's interrupt, a TERM or a HUP ended
    stops the run as that signal stops this script, which may learn of it only once the child
    is gone (a signal sent to the group reaches both)."""
    if status == -signal.SIGINT:
        raise KeyboardInterrupt
    if -status in (signal.SIGTERM, signal.SIGHUP):
        raise Stopped(-status)
    if status < 0:
        raise MatrixError(f"{failure}: killed by {signal.Signals(-status).name}")
    if status != 0:
        raise MatrixError(f"{failure} with status {status}")


class Starts:
    """Where the starts of one time file run: a scratch directory of their own, since the
    program writes its record and its data in its working directory, inside the run's own
    directory (RUN/starts/TIME_FILE), so that a run that is killed strands nothing elsewhere.
    The data go after each start; the records and their facts go into the run at its end, and
    of a run that stopped, those of whole starts only: the last start may have left its record
    cut short, or no facts for it yet."""

    def __init__(self, time_file: str, facts: Facts) -> None:
        self.facts = facts
        self.directory = os.path.join(os.path.dirname(time_file), rundir.SCRATCH,
                                      os.path.basename(time_file))
        os.makedirs(self.directory)
        # Each file the starts write, and where it goes in the run.
        self.targets = {TIME_FILE: time_file,
                        os.path.basename(Facts.path(TIME_FILE)): Facts.path(time_file)}
        self.whole = dict.fromkeys(self.targets, 0)
        # The counter's rate that each start's facts hold, with the key they hold it under.
        self.rates: list[tuple[str, float]] = []

    def start(self, binary: str, failure: str) -> None:
        before = self.facts.before_start()
        # Ended before this returns, whatever stops it: keep() cuts the files to the sizes below
        # while no program can still write to them.
        status = run_child([binary], cwd=self.directory, stdout=subprocess.DEVNULL)
        finished(status, failure)
        # The start's facts and the sizes that keep() keeps, taken together: a signal meanwhile
        # acts after them, so that the start whose program ended whole is kept whole.
        with deferred():
            # Only the records are kept: each start's 16 MiB go at once, so that each start's
            # data file begins empty, and its outcome says so.
            data = os.path.join(self.directory, DATA_FILE)
            written = os.path.getsize(data)
            os.remove(data)
            self.facts.append(os.path.join(self.directory, TIME_FILE),
                              {**before, **Facts.outcome(status, 0, written)})
            self.whole = {name: os.path.getsize(os.path.join(self.directory, name))
                          for name in self.targets}
            counter = start_counter(before)
            if counter is not None:
                self.rates.append(counter)

    def keep(self) -> None:
        for name, target in self.targets.items():
            if self.whole[name]:
                source = os.path.join(self.directory, name)
                os.truncate(source, self.whole[name])
                shutil.move(source, target)
        shutil.rmtree(self.directory, ignore_errors=True)


def run_rate(places: Iterable[Starts]) -> tuple[float, str]:
    """The run's counter rate in MHz, and the counter's name: the median of the rates that its
    starts' facts hold, each measured by its build's tools/machine_facts, which every native
    build has on x86-64 and on aarch64 alike."""
    found = [rate for place in places for rate in place.rates]
    if not found:
        raise MatrixError("no start's facts hold the counter's rate: its builds have no "
                          "tools/machine_facts, or it measured none")
    return statistics.median(rate for _, rate in found), COUNTERS[found[0][0]]


def end_run(run: str, lock: rundir.RunLock | None, progress: Progress | None,
            places: Iterable[Starts], whole: bool) -> None:
    """However a run of starts ends: the progress line closed, the records of whole starts
    moved into the run, the run's copies of the programs and its scratch gone, its lock let go,
    and a run that did not end whole said to have stopped. A second signal waits for the end of
    this."""
    with deferred():
        if progress:
            progress.end_line()
        for place in places:
            place.keep()
        for name in (rundir.PROGRAMS, rundir.SCRATCH):
            shutil.rmtree(os.path.join(run, name), ignore_errors=True)
        if lock:
            lock.release()
        if not whole:
            rundir.stopped(run)


def benchmark(root: str, command: list[str], libraries: list[Library], baseline: int,
              starts: int, fence_option: str, valgrind: counting.Valgrind | None = None) -> None:
    fences = fences_of(fence_option)
    check_fence(libraries, fences)
    matrix = os.path.join(root, "results", "matrix")
    rundir.tidy_killed(matrix)
    run = rundir.new_run_directory(matrix)
    started = rundir.utc_now()
    rounds: list[list[str]] = []
    whole = False
    places: dict[str, Starts] = {}
    progress: Progress | None = None
    lock: rundir.RunLock | None = None
    try:
        lock = rundir.RunLock(run)
        copies, facts = run_copies(run, libraries, [PROGRAMS[fence] for fence in fences],
                                   fences)
        sets = start_sets(copies, baseline, fences)
        for start_set in sets:
            places[start_set.time_file] = Starts(
                os.path.join(run, start_set.time_file),
                facts[(start_set.library.build, start_set.fence)])
        lock.plan(starts * len(sets))
        say(f"{starts} starts of each, and of the control ({libraries[baseline].label} again), "
            f"in turns, into {run}")
        progress = Progress(NAME, "starts", starts * len(sets))
        # A new random order in every round, so that neither a slow spell of the machine nor a
        # place in the round falls on one library more than on another.
        for number in range(1, starts + 1):
            order = random.sample(sets, len(sets))
            rounds.append([s.time_file for s in order])
            for start_set in order:
                places[start_set.time_file].start(
                    start_set.binary, f"start {number} for {start_set.time_file} "
                    f"({PROGRAMS[start_set.fence]}, {start_set.library.label}) failed")
                progress.step()
        progress.finish()
        if valgrind:
            # Each set's own binary (the control's copy included), with its facts.
            counting.count_all(valgrind, [
                counting.program_job(os.path.join(run, s.time_file), s.binary,
                                     facts[(s.library.build, s.fence)]) for s in sets],
                os.path.join(run, rundir.PROGRAMS))
        tsc_mhz, counter = run_rate(places.values())
        whole = True
    finally:
        end_run(run, lock, progress, places.values(), whole)
    rundir.write_manifest(Run(
        directory=run, kind="benchmark", command=tuple(command), started=started,
        finished=rundir.utc_now(), starts=starts, fence=fence_option, paired=True,
        tsc_mhz=tsc_mhz, sets=tuple(s.manifest(run) for s in sets),
        rounds=tuple(tuple(os.path.join(run, name) for name in order) for order in rounds),
        comparisons=tuple(comparisons(run, sets, fences))))
    rundir.point_latest(run)
    print(f"{starts} starts of each, in turns; {counter} at {tsc_mhz:.3f} MHz "
          "(measured)\n", flush=True)
    report.compare_run(root, run)
    report.plot_run(root, run)
    report.page_run(root, run)
    say(f"the records, their facts, their picture and the page are in {run}")
