"""Run directories: what scripts/openssl-matrix leaves for one run, read back from its run.json.

A run directory (results/matrix/YYYYMMDD-HHMMSS, results/matrix/latest the newest) holds the
run's time files, their facts, its picture and the manifest run.json: the command line, the
sets of starts with their roles, the order in which each round ran them, and the comparisons
that the run makes, in order. No numpy here.
"""

import dataclasses
import errno
import fcntl
import json
import os
import tempfile
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

from .errors import ReportError
from .facts import facts_path
from .output import reading

MANIFEST = "run.json"
FORMAT = 1
# A scaling run's raw outputs, described for scaling-collect: {"format": 1, "runs": [RUN, ...]}
# (report.scaling reads it and says what a RUN holds).
SCALING_INDEX = "scaling-runs.json"
SCALING_FORMAT = 1
KINDS = ("benchmark", "scaling")
# Held (flock) by the live run for its whole life and removed at its end, whole or stopped, with
# what the run means to do: {"starts": N}. One that is left and free is a killed run's.
LOCK = "run.lock"
# Where the starts of a live run write, a directory per time file, inside the run: a run that is
# killed strands nothing outside its own directory.
SCRATCH = "starts"
# The time file that a start writes in its working directory.
START_FILE = "osslRb1b.txt"
# A start's record is five lines (the program's own format).
RECORD_LINES = 5
# Longer than any line of a record or of a start's facts, which a scan never holds more of.
LONGEST_LINE = 1 << 20
ROLES = ("baseline", "control", "contender")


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


def name_in(directory: str, path: str) -> str:
    """A run's file as its manifest names it: by its path in the run's directory."""
    return os.path.relpath(path, directory)


def written(model: object, found: dict[str, object]) -> dict[str, object]:
    """FOUND, the fields of a model as the manifest writes them, in run.json's order, less any
    field with a default that still holds it: a field added later is written only
    where it says something, so that every run before it reads and is written as it was."""
    for item in dataclasses.fields(model):
        if item.name in found and item.default is not dataclasses.MISSING \
                and found[item.name] == item.default:
            del found[item.name]
    return found


@dataclass(frozen=True)
class RunSet:
    """One set of starts of the run: its time file (a path in the run's directory), the library
    line and version it ran against, the program and its fence, its role; the Debian source the
    library was built from ("1.1.1w-0+deb11u8 from bullseye-security"), None in a run.json
    written before it was recorded or for a library of no Debian source."""
    time_file: str
    library: str | None
    version: str | None
    program: str | None
    fence: str | None
    role: str
    debian_source: str | None = None

    def to_json(self, directory: str) -> dict[str, object]:
        return written(self, {"time_file": name_in(directory, self.time_file),
                              "library": self.library, "version": self.version,
                              "debian_source": self.debian_source, "program": self.program, "fence": self.fence, "role": self.role})

    @staticmethod
    def from_json(value: object, field: str, read: "Manifest") -> "RunSet":
        entry = read.entry(value, field)
        role = entry.get("role")
        if role not in ROLES:
            raise read.fail(f"{field}.role", " or ".join(f'"{r}"' for r in ROLES), role)
        texts = {key: read.text(entry.get(key), f"{field}.{key}", optional=True)
                 for key in ("library", "version", "program", "fence", "debian_source")}
        return RunSet(time_file=read.time_file(entry.get("time_file"), f"{field}.time_file"),
                      role=str(role), **texts)


@dataclass(frozen=True)
class RunComparison:
    """What one table of the run compares: paths in the run's directory."""
    title: str
    baseline: str
    control: str | None
    contenders: tuple[str, ...]

    def to_json(self, directory: str) -> dict[str, object]:
        return written(self, {
            "title": self.title, "baseline": name_in(directory, self.baseline),
            "control": None if self.control is None else name_in(directory, self.control),
            "contenders": [name_in(directory, name) for name in self.contenders]})

    @staticmethod
    def from_json(value: object, field: str, read: "Manifest") -> "RunComparison":
        entry = read.entry(value, field)
        contenders = read.items(entry.get("contenders"), f"{field}.contenders")
        if not contenders:
            raise read.fail(f"{field}.contenders", "one time file or more", contenders)
        control = entry.get("control")
        return RunComparison(
            str(read.text(entry.get("title"), f"{field}.title")),
            read.time_file(entry.get("baseline"), f"{field}.baseline"),
            None if control is None else read.time_file(control, f"{field}.control"),
            tuple(read.time_file(name, f"{field}.contenders[{place}]")
                  for place, name in enumerate(contenders)))


@dataclass(frozen=True)
class Run:
    """A run's manifest, every time file resolved against its directory: what the matrix writes
    (to_json) and every reader reads (from_json), the one spelling of run.json."""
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

    def to_json(self) -> dict[str, object]:
        """The manifest as run.json holds it, every file named in the run's directory."""
        return {"format": FORMAT, **written(self, {
            "kind": self.kind, "command": list(self.command), "started": self.started,
            "finished": self.finished, "starts": self.starts, "fence": self.fence,
            "paired": self.paired, "tsc_mhz": self.tsc_mhz,
            "sets": [s.to_json(self.directory) for s in self.sets],
            "rounds": [[name_in(self.directory, name) for name in order]
                       for order in self.rounds],
            "comparisons": [c.to_json(self.directory) for c in self.comparisons]})}

    @staticmethod
    def from_json(data: object, directory: str, shown: str) -> "Run":
        """The manifest DATA of the run in DIRECTORY; ReportError, one line that names SHOWN
        (the file) and the field, for one it cannot use."""
        read = Manifest(shown, directory)
        entries = read.entry(data, "the manifest")
        if entries.get("format") != FORMAT:
            raise read.fail("format", f"{FORMAT}", entries.get("format"))
        kind = entries.get("kind")
        if kind not in KINDS:
            raise read.fail("kind", " or ".join(f'"{k}"' for k in KINDS), kind)
        command = read.items(entries.get("command", []), "command")
        paired = entries.get("paired", False)
        if not isinstance(paired, bool):
            raise read.fail("paired", "true or false", paired)
        starts = entries.get("starts")
        if starts is not None and (isinstance(starts, bool) or not isinstance(starts, int)
                                   or starts < 1):
            raise read.fail("starts", "a whole number of 1 or more", starts)
        sets = tuple(RunSet.from_json(value, f"sets[{index}]", read)
                     for index, value in enumerate(read.items(entries.get("sets", []), "sets")))
        rounds = tuple(
            tuple(read.time_file(name, f"rounds[{index}][{place}]")
                  for place, name in enumerate(read.items(value, f"rounds[{index}]")))
            for index, value in enumerate(read.items(entries.get("rounds", []), "rounds")))
        comparisons = tuple(
            RunComparison.from_json(value, f"comparisons[{index}]", read)
            for index, value in enumerate(read.items(entries.get("comparisons"), "comparisons")))
        return Run(
            directory=directory, kind=str(kind),
            command=tuple(str(read.text(word, "command")) for word in command),
            started=read.text(entries.get("started"), "started", optional=True),
            finished=read.text(entries.get("finished"), "finished", optional=True),
            starts=starts, fence=read.text(entries.get("fence"), "fence", optional=True),
            paired=paired, tsc_mhz=read.number(entries.get("tsc_mhz"), "tsc_mhz"),
            sets=sets, rounds=rounds, comparisons=comparisons)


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


@dataclass(frozen=True)
class Left:
    """What a run that has not ended left: LIVE where its lock is held (it is still running),
    its starts whole so far (a record and its facts line each) and the starts it planned."""
    directory: str
    live: bool
    whole: int
    planned: int | None

    def line(self, shown: str, fate: str) -> str:
        planned = "" if self.planned is None else f" of {self.planned}"
        state = "still running" if self.live else "killed (nothing could be written at its end)"
        return f"{shown}: {state}: {self.whole} whole starts{planned}, {fate}"


def newline_count(path: str, most: int | None = None) -> tuple[int, int]:
    """(whole lines, the bytes they take) at the start of PATH, at most MOST; read a line at a
    time, so that memory stays bounded whatever the file's size."""
    lines = size = 0
    try:
        with open(path, "rb") as stream:
            while most is None or lines < most:
                # A record's line or a start's facts is short: a longer one is no whole line.
                line = stream.readline(LONGEST_LINE)
                if not line.endswith(b"\n"):
                    break
                lines += 1
                size += len(line)
    except FileNotFoundError:
        pass
    return lines, size


def scratch_sets(directory: str) -> list[tuple[str, str, int]]:
    """The scratch directories of a run's starts, each with its time file, the facts beside it,
    and its whole starts: as many as both a record and a facts line end."""
    found = []
    scratch = os.path.join(directory, SCRATCH)
    for name in sorted(os.listdir(scratch)) if os.path.isdir(scratch) else []:
        time_file = os.path.join(scratch, name, START_FILE)
        facts = facts_path(time_file)
        records = newline_count(time_file)[0] // RECORD_LINES
        found.append((time_file, facts, min(records, newline_count(facts)[0])))
    return found


def lock_held(descriptor: int, exclusive: bool) -> bool:
    try:
        fcntl.flock(descriptor, (fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH) | fcntl.LOCK_NB)
    except OSError as error:
        if error.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            return True
        raise
    return False


def open_lock(directory: str) -> int | None:
    """The run's lock file opened, or None where it has none (a whole or stopped run)."""
    try:
        return os.open(os.path.join(directory, LOCK), os.O_RDONLY)
    except FileNotFoundError:
        return None


def same_lock(directory: str, descriptor: int) -> bool:
    """Whether the lock file is still in its place: a run that ended removes it, and a lock
    taken on the removed file says nothing of the run."""
    try:
        return os.stat(os.path.join(directory, LOCK)).st_ino == os.fstat(descriptor).st_ino
    except FileNotFoundError:
        return False


def planned_starts(descriptor: int) -> int | None:
    try:
        data = json.loads(os.pread(descriptor, 4096, 0) or b"{}")
        starts = data.get("starts") if isinstance(data, dict) else None
    except (OSError, ValueError, UnicodeDecodeError):
        return None
    return starts if isinstance(starts, int) and not isinstance(starts, bool) else None


def unended(directory: str, exclusive: bool = False) -> tuple[Left, int] | None:
    """What a run that has not ended left, and its lock file opened (held where the run is
    killed: EXCLUSIVE for one that tidies it, shared for one that reads it); None for a
    directory with no run lock (a whole run, a stopped one, another directory)."""
    descriptor = open_lock(directory)
    if descriptor is None:
        return None
    try:
        live = lock_held(descriptor, exclusive)
        if not live and not same_lock(directory, descriptor):
            os.close(descriptor)
            return None
        whole = sum(count for _, _, count in scratch_sets(directory))
        return Left(directory, live, whole, planned_starts(descriptor)), descriptor
    except BaseException:
        os.close(descriptor)
        raise


def left_by(directory: str) -> Left | None:
    """unended, read only: the lock is let go at once."""
    found = unended(directory)
    if found is None:
        return None
    os.close(found[1])
    return found[0]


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
    unended_lines = []
    for path in paths:
        manifest, directory = manifest_path(path)
        if os.path.isdir(directory) and not os.path.exists(manifest):
            left = left_by(directory)
            if left:
                unended_lines.append(left.line(path, "left out"))
                warnings.append(unended_lines[-1])
                continue
            warnings.append(f"{path}: no {MANIFEST}, a run that stopped before its end: left out")
            continue
        found.append(load_run(path))
    if not found:
        # The warnings go unsaid with the error: what was killed or is running is said in it.
        also = f" ({'; '.join(unended_lines)})" if unended_lines else ""
        raise ReportError(f"{paths[0]}: expected a run directory's manifest in one of the "
                          f"{len(paths)} directories, found none{also}")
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
        left = left_by(directory) if os.path.isdir(directory) else None
        if left:
            raise ReportError(left.line(path, f"no {MANIFEST}" + " yet" * left.live)) from None
        raise ReportError(f"{shown}: expected a run directory's manifest, found no such file")\
            from None
    except OSError as error:
        raise ReportError(f"{shown}: cannot read: {error.strerror or error}") from None
    except (ValueError, UnicodeDecodeError) as error:
        raise ReportError(f"{shown}: expected JSON, found {error}") from None
    return Run.from_json(data, directory, shown)
