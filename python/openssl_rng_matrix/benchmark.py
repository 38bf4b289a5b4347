"""benchmark: N starts of every library's program (and with --fence, its twin) in turns with a
second copy of the baseline's (the control), into a run directory of its own with its manifest,
then the run's comparisons and its picture."""

import os
import random
import shutil
import subprocess
import tempfile
from dataclasses import dataclass

from . import report, rundir
from .facts import Facts
from .libraries import PROGRAMS, Library, loaded_libcrypto, same_file
from .messages import MatrixError, say
from .progress import Progress

TIME_FILE = "osslRb1b.txt"
DATA_FILE = "RAND_bytes.bin"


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

    def manifest(self) -> dict[str, object]:
        return {"time_file": self.time_file, "library": self.library.label,
                "version": self.library.version, "program": PROGRAMS[self.fence],
                "fence": self.fence, "role": self.role}


def check_fence(libraries: list[Library], fences: list[str]) -> None:
    for library in libraries:
        for fence in fences:
            if not os.path.exists(library.binary(fence)):
                raise MatrixError(f"{library.label}: no {PROGRAMS[fence]} in {library.build} for "
                                  f"--fence {fence}", 2)


def control_copy(library: Library, fence: str) -> str:
    """The baseline's program once more, from a copy of its binary elsewhere: two runs of one
    program differ only by the machine and by where they stand in a round, and the report sets
    the contenders' differences beside that one."""
    directory = os.path.join(library.build, "control")
    os.makedirs(directory, exist_ok=True)
    copy = os.path.join(directory, PROGRAMS[fence])
    shutil.copy2(library.binary(fence), copy)
    loaded, expected = loaded_libcrypto(copy), loaded_libcrypto(library.binary(fence))
    if not same_file(loaded, expected):
        raise MatrixError(f"the control {copy} loads {loaded or 'no libcrypto'}, not {expected}")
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


def comparisons(sets: list[StartSet], fences: list[str]) -> list[dict[str, object]]:
    """What the run compares, in order: the libraries by each program (with its control; the
    baseline alone against its control), then with both fences the twin against the program for
    each library."""
    found: list[dict[str, object]] = []
    for fence in fences:
        mine = [s for s in sets if s.fence == fence]
        base = next(s for s in mine if s.role == "baseline")
        control = next(s for s in mine if s.role == "control")
        contenders = [s.time_file for s in mine if s.role == "contender"]
        title = f"libraries, {PROGRAMS[fence]} ({fence})"
        if contenders:
            found.append({"title": title, "baseline": base.time_file,
                          "control": control.time_file, "contenders": contenders})
        else:
            found.append({"title": title, "baseline": base.time_file, "control": None,
                          "contenders": [control.time_file]})
    if len(fences) > 1:
        # The control is a copy of the baseline's program: it stands beside that library's
        # fences only, not another library's.
        control = next(s for s in sets if s.role == "control" and s.fence == fences[0])
        for program in (s for s in sets if s.fence == fences[0] and s.role != "control"):
            twins = [s.time_file for s in sets if s.fence != fences[0]
                     and s.library == program.library and s.role != "control"]
            found.append({"title": f"the fences, {program.library.version}",
                          "baseline": program.time_file,
                          "control": control.time_file if program.role == "baseline" else None,
                          "contenders": twins})
    return found


def run_start(start_set: StartSet, directory: str, number: int) -> None:
    result = subprocess.run([start_set.binary], cwd=directory, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL)
    if result.returncode != 0:
        raise MatrixError(f"start {number} of {start_set.binary} failed with status "
                          f"{result.returncode}")
    # Only the records are kept: each start's 16 MiB go at once.
    os.remove(os.path.join(directory, DATA_FILE))


def benchmark(root: str, command: list[str], libraries: list[Library], baseline: int,
              starts: int, fence_option: str) -> None:
    fences = fences_of(fence_option)
    check_fence(libraries, fences)
    sets = start_sets(libraries, baseline, fences)
    facts: dict[tuple[str, str], Facts] = {}
    for start_set in sets:
        key = (start_set.library.build, start_set.fence)
        if key not in facts:
            facts[key] = Facts(start_set.library.build, PROGRAMS[start_set.fence],
                               start_set.fence)
    run = rundir.new_run_directory(os.path.join(root, "results", "matrix"))
    started = rundir.utc_now()
    scratch = {s.time_file: tempfile.mkdtemp(prefix="openssl-matrix-starts.") for s in sets}
    rounds: list[list[str]] = []
    say(f"{starts} starts of each, and of the control ({libraries[baseline].label} again), in "
        f"turns, into {run}")
    progress = Progress("starts", starts * len(sets))
    whole = False
    try:
        # A new random order in every round, so that neither a slow spell of the machine nor a
        # place in the round falls on one library more than on another.
        for number in range(1, starts + 1):
            order = random.sample(sets, len(sets))
            rounds.append([s.time_file for s in order])
            for start_set in order:
                directory = scratch[start_set.time_file]
                owner = facts[(start_set.library.build, start_set.fence)]
                before = owner.before_start()
                run_start(start_set, directory, number)
                owner.append(os.path.join(directory, TIME_FILE), before)
                progress.step()
        progress.finish()
        whole = True
    finally:
        for start_set in sets:
            directory = scratch[start_set.time_file]
            owner = facts[(start_set.library.build, start_set.fence)]
            time_file = os.path.join(run, start_set.time_file)
            for source, target in ((TIME_FILE, time_file),
                                   (os.path.basename(owner.path(TIME_FILE)),
                                    owner.path(time_file))):
                if os.path.exists(os.path.join(directory, source)):
                    shutil.move(os.path.join(directory, source), target)
            shutil.rmtree(directory, ignore_errors=True)
        if not whole:
            say(f"the run stopped: its records so far are in {run}, with no run.json (not a "
                "whole run)")
    tsc_mhz = report.tsc_mhz(libraries[0])
    rundir.write_manifest(run, {
        "kind": "benchmark", "command": command, "started": started,
        "finished": rundir.utc_now(), "starts": starts, "fence": fence_option,
        "paired": True, "tsc_mhz": tsc_mhz, "sets": [s.manifest() for s in sets],
        "rounds": rounds, "comparisons": comparisons(sets, fences)})
    rundir.point_latest(run)
    print(f"{starts} starts of each, in turns; time-stamp counter at {tsc_mhz:.3f} MHz "
          "(measured)\n", flush=True)
    report.compare_run(root, run)
    report.plot_run(root, run)
    report.page_run(root, run)
    say(f"the records, their facts, their picture and the page are in {run}")
