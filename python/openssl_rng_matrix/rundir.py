"""Run directories that never mix: results/matrix/YYYYMMDD-HHMMSS (UTC, -2, -3 on a clash),
results/matrix/latest a relative link to the newest, and run.json, the manifest that says what
the run was and what it compares. While a run lives it holds its lock (run.lock); one that was
killed leaves the lock free, and the next run keeps its whole starts as a stopped run's."""

import fcntl
import json
import os
import shutil
import time

from openssl_rng_report.data.facts import facts_path

from .messages import say
from .stopping import deferred

# The manifest's and the lock's names and format are the reader's, the report's runs module.
from openssl_rng_report.data.runs import (LOCK, MANIFEST, RECORD_LINES, SCRATCH, Left, Run,
                                     newline_count, scratch_sets, unended)

LATEST = "latest"
# The run's copies of what it starts, removed at its end.
PROGRAMS = "programs"


def utc_now() -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def new_run_directory(parent: str, now: float | None = None) -> str:
    """A directory of its own for a run, made here; a run started in the same second as another
    takes the next free suffix (os.mkdir is the test, so two runs never share one)."""
    os.makedirs(parent, exist_ok=True)
    stamp = time.strftime("%Y%m%d-%H%M%S", time.gmtime(time.time() if now is None else now))
    n = 1
    while True:
        path = os.path.join(parent, stamp if n == 1 else f"{stamp}-{n}")
        try:
            os.mkdir(path)
            return path
        except FileExistsError:
            n += 1


class RunLock:
    """The live run's hold on its directory: taken before the lock file has its name, so that
    no reader ever finds the file free while the run lives; let go, and the file removed, at
    the run's end (whole or stopped)."""

    def __init__(self, run: str) -> None:
        self.run = run
        temporary = os.path.join(run, f".{LOCK}.{os.getpid()}")
        self.descriptor = os.open(temporary, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            fcntl.flock(self.descriptor, fcntl.LOCK_EX)
            os.replace(temporary, os.path.join(run, LOCK))
        except BaseException:
            os.close(self.descriptor)
            os.remove(temporary)
            raise

    def plan(self, starts: int) -> None:
        """The starts that the run means to make, for whoever finds it killed."""
        data = json.dumps({"starts": starts}).encode() + b"\n"
        os.ftruncate(self.descriptor, 0)
        os.pwrite(self.descriptor, data, 0)

    def release(self) -> None:
        if self.descriptor < 0:
            return
        try:
            os.remove(os.path.join(self.run, LOCK))
        except FileNotFoundError:
            pass
        os.close(self.descriptor)
        self.descriptor = -1


def keep_whole(time_file: str, facts: str, whole: int, target: str, facts_target: str) -> None:
    """A set's first WHOLE records and their facts lines, moved to TARGET and FACTS_TARGET."""
    for source, lines, destination in ((time_file, whole * RECORD_LINES, target),
                                       (facts, whole, facts_target)):
        os.truncate(source, newline_count(source, lines)[1])
        shutil.move(source, destination)


def tidy_killed(parent: str) -> None:
    """Each run in PARENT that was killed (its lock left and free): one line of what it left,
    its whole starts kept in it as a stopped run keeps them, the rest (the starts' scratch, the
    program copies, the lock) gone. A run that another holds, live or being tidied, is not
    touched."""
    names = sorted(os.listdir(parent)) if os.path.isdir(parent) else []
    for name in names:
        run = os.path.join(parent, name)
        if name == LATEST or not os.path.isdir(run) or os.path.islink(run) \
                or os.path.exists(os.path.join(run, MANIFEST)):
            continue
        found = unended(run, exclusive=True)
        if found is None:
            continue
        left, descriptor = found
        try:
            if not left.live:
                # Never cut short by a signal; one killed meanwhile is finished by the next run.
                with deferred():
                    line = tidied(run, left)
                say(line)
        finally:
            os.close(descriptor)


def tidied(run: str, left: Left) -> str:
    for time_file, facts, whole in scratch_sets(run):
        if whole:
            name = os.path.basename(os.path.dirname(time_file))
            keep_whole(time_file, facts, whole, os.path.join(run, name),
                       os.path.join(run, facts_path(name)))
    for name in (SCRATCH, PROGRAMS):
        shutil.rmtree(os.path.join(run, name), ignore_errors=True)
    os.remove(os.path.join(run, LOCK))
    remove_empty(run)
    if os.listdir(run):
        return left.line(run, f"kept in it as a stopped run's, with no {MANIFEST}")
    os.rmdir(run)
    return left.line(run, "nothing to keep: removed")


def remove_empty(run: str) -> None:
    for name in os.listdir(run):
        path = os.path.join(run, name)
        if os.path.isdir(path) and not os.path.islink(path) and not os.listdir(path):
            os.rmdir(path)


def point_latest(directory: str) -> None:
    """results/matrix/latest to DIRECTORY, replaced whole (a reader sees the old link or the
    new one)."""
    parent = os.path.dirname(directory)
    link = os.path.join(parent, LATEST)
    temporary = os.path.join(parent, f".{LATEST}.{os.getpid()}")
    if os.path.lexists(temporary):
        os.remove(temporary)
    os.symlink(os.path.basename(directory), temporary)
    os.replace(temporary, link)


def write_manifest(manifest: Run) -> None:
    """The run's run.json, through the model that the report reads it by."""
    path = os.path.join(manifest.directory, MANIFEST)
    temporary = path + ".part"
    with open(temporary, "w", encoding="utf-8") as stream:
        json.dump(manifest.to_json(), stream, indent=1)
        stream.write("\n")
    os.replace(temporary, path)


def stopped(run: str) -> None:
    """Says where a run that did not end whole left what it has, or that it left nothing (and
    then removes its directory): without run.json, no reader takes it for a run."""
    remove_empty(run)
    if os.listdir(run):
        say(f"the run stopped: its records so far are in {run}, with no {MANIFEST} (not a whole "
            "run)")
    else:
        os.rmdir(run)
        say("the run stopped before any of its starts ended: it left nothing")
