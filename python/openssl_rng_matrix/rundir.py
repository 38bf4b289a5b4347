"""Run directories that never mix: results/matrix/YYYYMMDD-HHMMSS (UTC, -2, -3 on a clash),
results/matrix/latest a relative link to the newest, and run.json, the manifest that says what
the run was and what it compares."""

import json
import os
import time
from collections.abc import Mapping

from .messages import say

# The manifest's name and format are the reader's, the report's runs module.
from openssl_rng_report.runs import FORMAT, MANIFEST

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


def write_manifest(directory: str, manifest: Mapping[str, object]) -> None:
    path = os.path.join(directory, MANIFEST)
    temporary = path + ".part"
    with open(temporary, "w", encoding="utf-8") as stream:
        json.dump({"format": FORMAT, **manifest}, stream, indent=1)
        stream.write("\n")
    os.replace(temporary, path)


def stopped(run: str) -> None:
    """Says where a run that did not end whole left what it has, or that it left nothing (and
    then removes its directory): without run.json, no reader takes it for a run."""
    for name in os.listdir(run):
        path = os.path.join(run, name)
        if os.path.isdir(path) and not os.listdir(path):
            os.rmdir(path)
    if os.listdir(run):
        say(f"the run stopped: its records so far are in {run}, with no {MANIFEST} (not a whole "
            "run)")
    else:
        os.rmdir(run)
        say("the run stopped before any of its starts ended: it left nothing")
