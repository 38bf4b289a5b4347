"""Run directories: what scripts/openssl-matrix leaves for one run, read back from its run.json.

A run directory (results/matrix/YYYYMMDD-HHMMSS, results/matrix/latest the newest) holds the
run's time files, their facts, its picture and the manifest run.json: the command line, the
sets of starts with their roles, the order in which each round ran them, and the comparisons
that the run makes, in order. No numpy here.
"""

import json
import os
import tempfile
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

from .errors import ReportError
from .output import reading

MANIFEST = "run.json"
FORMAT = 1
# A scaling run's raw outputs, described for scaling-collect: {"format": 1, "runs": [RUN, ...]}
# (report.scaling reads it and says what a RUN holds).
SCALING_INDEX = "scaling-runs.json"
SCALING_FORMAT = 1
KINDS = ("benchmark", "scaling")
ROLES = ("baseline", "control", "contender")


@dataclass(frozen=True)
class RunSet:
    """One set of starts of the run: its time file (a path in the run's directory), the library
    line and version it ran against, the program and its fence, its role."""
    time_file: str
    library: str | None
    version: str | None
    program: str | None
    fence: str | None
    role: str


@dataclass(frozen=True)
class RunComparison:
    """What one table of the run compares: paths in the run's directory."""
    title: str
    baseline: str
    control: str | None
    contenders: tuple[str, ...]


@dataclass(frozen=True)
class Run:
    """A run's manifest, every time file resolved against its directory."""
    directory: str
    kind: str
    command: tuple[str, ...]
    started: str | None
    finished: str | None
    starts: int | None
    fence: str | None
    paired: bool
    tsc_mhz: float | None
    sets: tuple[RunSet, ...]
    rounds: tuple[tuple[str, ...], ...]
    comparisons: tuple[RunComparison, ...]

    @property
    def name(self) -> str:
        """The directory's own name (a timestamp), also when it was reached through latest."""
        return os.path.basename(self.directory)


class Manifest:
    """Reads run.json's fields, each error one line that names the file and the field."""

    def __init__(self, path: str, directory: str):
        self.path = path
        self.directory = directory

    def fail(self, field: str, expected: str, found: object) -> ReportError:
        shown = json.dumps(found)
        shown = shown if len(shown) <= 60 else shown[:57] + "..."
        return ReportError(f"{self.path}: {field}: expected {expected}, found {shown}")

    def text(self, value: object, field: str, optional: bool = False) -> str | None:
        if value is None and optional:
            return None
        if not isinstance(value, str) or not value:
            raise self.fail(field, "a string" + (" or null" if optional else ""), value)
        return value

    def number(self, value: object, field: str) -> float | None:
        if value is None:
            return None
        if isinstance(value, bool) or not isinstance(value, (int, float)) or value <= 0:
            raise self.fail(field, "a positive number or null", value)
        return float(value)

    def time_file(self, value: object, field: str) -> str:
        name = self.text(value, field)
        assert name is not None
        # The run's files are its own: a name that leads out of the directory is not one of them.
        if os.path.isabs(name) or ".." in name.replace("\\", "/").split("/"):
            raise self.fail(field, "a file name in the run's directory", name)
        return os.path.join(self.directory, name)

    def items(self, value: object, field: str) -> list[object]:
        if not isinstance(value, list):
            raise self.fail(field, "a list", value)
        return value

    def entry(self, value: object, field: str) -> dict[str, object]:
        if not isinstance(value, dict):
            raise self.fail(field, "an object", value)
        return value


def write_json(path: str, data: Mapping[str, object]) -> None:
    """DATA as PATH, whole or not at all: written beside it, then put in its place, so that a
    reader finds the old file or the new one and a run that stops leaves no half."""
    descriptor, temporary = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(path)),
                                             prefix=f".{os.path.basename(path)}.", suffix=".tmp")
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8") as stream:
            json.dump(data, stream, indent=1)
            stream.write("\n")
        # mkstemp makes the file private; the index gets the mode of any file the run makes.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def write_scaling_index(directory: str, runs: Sequence[Mapping[str, object]]) -> str:
    """A scaling run's index, DIRECTORY/scaling-runs.json, of the runs it describes; its path."""
    path = os.path.join(directory, SCALING_INDEX)
    write_json(path, {"format": SCALING_FORMAT, "runs": list(runs)})
    return path


def manifest_path(path: str) -> tuple[str, str]:
    """(run.json, the run's real directory) for a run directory, a link to one (latest), or a
    run.json."""
    real = os.path.realpath(path)
    if os.path.isdir(real):
        return os.path.join(real, MANIFEST), real
    return real, os.path.dirname(real)


def load_runs(paths: Sequence[str], warnings: list[str]) -> list[Run]:
    """The runs of several directories, as history and the page take a glob of them: a
    directory without a manifest (a run that stopped before its end writes none) is left out,
    said in a warning; one directory alone must be a run."""
    if len(paths) == 1:
        return [load_run(paths[0])]
    found = []
    for path in paths:
        manifest, directory = manifest_path(path)
        if os.path.isdir(directory) and not os.path.exists(manifest):
            warnings.append(f"{path}: no {MANIFEST}, a run that stopped before its end: left out")
            continue
        found.append(load_run(path))
    if not found:
        raise ReportError(f"{paths[0]}: expected a run directory's manifest in one of the "
                          f"{len(paths)} directories, found none")
    return found


def load_run(path: str) -> Run:
    """The run in directory path (or its run.json); ReportError, one line, on a bad manifest."""
    manifest, directory = manifest_path(path)
    shown = os.path.join(path, MANIFEST) if os.path.isdir(path) else path
    try:
        with open(manifest, "rb") as stream:
            reading(stream)
            data = json.load(stream)
    except FileNotFoundError:
        raise ReportError(f"{shown}: expected a run directory's manifest, found no such file")\
            from None
    except OSError as error:
        raise ReportError(f"{shown}: cannot read: {error.strerror or error}") from None
    except (ValueError, UnicodeDecodeError) as error:
        raise ReportError(f"{shown}: expected JSON, found {error}") from None
    read = Manifest(shown, directory)
    data = read.entry(data, "the manifest")
    if data.get("format") != FORMAT:
        raise read.fail("format", f"{FORMAT}", data.get("format"))
    kind = data.get("kind")
    if kind not in KINDS:
        raise read.fail("kind", " or ".join(f'"{k}"' for k in KINDS), kind)
    command = read.items(data.get("command", []), "command")
    paired = data.get("paired", False)
    if not isinstance(paired, bool):
        raise read.fail("paired", "true or false", paired)
    starts = data.get("starts")
    if starts is not None and (isinstance(starts, bool) or not isinstance(starts, int)
                               or starts < 1):
        raise read.fail("starts", "a whole number of 1 or more", starts)
    sets = []
    for index, value in enumerate(read.items(data.get("sets", []), "sets")):
        field = f"sets[{index}]"
        entry = read.entry(value, field)
        role = entry.get("role")
        if role not in ROLES:
            raise read.fail(f"{field}.role", " or ".join(f'"{r}"' for r in ROLES), role)
        texts = {key: read.text(entry.get(key), f"{field}.{key}", optional=True)
                 for key in ("library", "version", "program", "fence")}
        sets.append(RunSet(time_file=read.time_file(entry.get("time_file"), f"{field}.time_file"),
                           role=str(role), **texts))
    rounds = tuple(
        tuple(read.time_file(name, f"rounds[{index}][{place}]")
              for place, name in enumerate(read.items(value, f"rounds[{index}]")))
        for index, value in enumerate(read.items(data.get("rounds", []), "rounds")))
    comparisons = []
    for index, value in enumerate(read.items(data.get("comparisons"), "comparisons")):
        field = f"comparisons[{index}]"
        entry = read.entry(value, field)
        contenders = read.items(entry.get("contenders"), f"{field}.contenders")
        if not contenders:
            raise read.fail(f"{field}.contenders", "one time file or more", contenders)
        control = entry.get("control")
        comparisons.append(RunComparison(
            str(read.text(entry.get("title"), f"{field}.title")),
            read.time_file(entry.get("baseline"), f"{field}.baseline"),
            None if control is None else read.time_file(control, f"{field}.control"),
            tuple(read.time_file(name, f"{field}.contenders[{place}]")
                  for place, name in enumerate(contenders))))
    return Run(
        directory=directory, kind=str(kind),
        command=tuple(str(read.text(word, "command")) for word in command),
        started=read.text(data.get("started"), "started", optional=True),
        finished=read.text(data.get("finished"), "finished", optional=True),
        starts=starts, fence=read.text(data.get("fence"), "fence", optional=True),
        paired=paired, tsc_mhz=read.number(data.get("tsc_mhz"), "tsc_mhz"),
        sets=tuple(sets), rounds=rounds, comparisons=tuple(comparisons))
