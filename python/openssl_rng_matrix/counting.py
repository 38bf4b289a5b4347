"""The counts of a run: each set's program (and, in scaling, each request size) once under
valgrind's callgrind, its instructions per call appended as one line to a counts file beside the
set's time file, as scripts/start --count appends its line. Counting needs no quiet machine, so
it runs after the timed starts have all ended, several counts at once; a count that fails is one
line and no count, and leaves the timed starts as they were."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import IO

from openssl_rng_report.data import counts
from openssl_rng_report.data.errors import ReportError
from openssl_rng_report.data.facts import START_DATA_BYTES

from .facts import Facts
from .messages import MatrixError, say
from .stopping import deferred, held

# Dumps on entering and on leaving RAND_bytes, which report's counts sums call by call, as
# scripts/start --count runs it (docs/counts.md says why not --toggle-collect).
CALLGRIND = ["--tool=callgrind", "--cache-sim=yes", "--dump-before=RAND_bytes",
             "--dump-after=RAND_bytes",
             # No gdbserver: its pipes in TMPDIR would outlive a count that a stop kills.
             "--vgdb=no"]
# The helper that calls RAND_bytes at one request size and does nothing else.
RAND_CALLS = os.path.join("bench", "rand_calls")


def sizes_counts_file(run: str, name: str, size: int) -> str:
    """Where a scaling run's count of one library at one request size goes: there is no time file
    of a size, so the file is named as one would be, rand_calls-NAME-BYTES.txt."""
    return counts.counts_path(os.path.join(run, f"rand_calls-{name}-{size}.txt"))


@dataclass(frozen=True)
class Valgrind:
    """A valgrind that runs programs here, by its version."""
    version: str


def ready(root: str, choice: str, install: Callable[..., bool]) -> Valgrind | None:
    """The valgrind that a run counts with, installed where missing (as scripts/start --count
    installs it), or None with one line of why not. CHOICE is the command line's: "auto" counts
    where valgrind runs, "yes" (--count) makes no valgrind a failure of status 2 before anything
    is built, "no" (--no-count) never counts."""
    if choice == "no":
        return None

    def without(reason: str) -> Valgrind | None:
        if choice == "yes":
            raise MatrixError(f"--count: {reason}", 2)
        say(f"no counts of instructions: {reason}; the run goes on without them (--no-count "
            "leaves them out without this line)")
        return None
    if shutil.which("valgrind") is None:
        if os.geteuid() != 0:
            return without("valgrind is not installed (Debian's valgrind, which the matrix "
                           "installs when run as root)")
        if not install(root, "require_packages", "counting instructions in the run",
                       "valgrind") or shutil.which("valgrind") is None:
            return without("Debian's valgrind could not be installed")
    try:
        version = subprocess.run(["valgrind", "--version"], capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL)
        runs = subprocess.run(["valgrind", "--tool=none", "-q", "true"], capture_output=True,
                              stdin=subprocess.DEVNULL)
    except OSError as error:
        return without(f"valgrind does not start: {error.strerror or error}")
    if version.returncode != 0 or not version.stdout.strip():
        return without("valgrind does not run on this machine (valgrind --version failed)")
    if runs.returncode != 0:
        return without("valgrind cannot run programs here (as under an emulator such as "
                       "qemu-user)")
    return Valgrind(version.stdout.strip())


@dataclass(frozen=True)
class Job:
    """One count: COMMAND run under callgrind, its line (the set's facts, with EXTRA over them)
    appended to COUNTS_FILE; NAME says which set in a line that a count failed."""
    name: str
    command: list[str]
    counts_file: str
    facts: Facts
    extra: Mapping[str, object] = field(default_factory=dict)


def program_job(time_file: str, binary: str, facts: Facts) -> Job:
    # The program's request size: a start's data over its calls.
    return Job(os.path.basename(time_file), [binary], counts.counts_path(time_file), facts,
               {"request_bytes": START_DATA_BYTES // counts.CALLS_PER_START})


def size_job(run: str, name: str, build: str, size: int, facts: Facts) -> Job:
    return Job(f"rand_calls {size} ({name})", [os.path.join(build, RAND_CALLS), str(size)],
               sizes_counts_file(run, name, size), facts,
               {"program": "rand_calls", "fence": None, "request_bytes": size})


def width(jobs: int) -> int:
    """Counts at once: one a processor, as nothing timed runs beside them."""
    try:
        processors = len(os.sched_getaffinity(0))
    except OSError:
        processors = os.cpu_count() or 1
    return max(1, min(jobs, processors))


@dataclass
class Running:
    """A count under way, with the facts taken as it began (its start time and load)."""
    job: Job
    directory: str
    process: subprocess.Popen[bytes]
    output: IO[bytes]
    facts: Mapping[str, object]


def count_all(valgrind: Valgrind, jobs: Sequence[Job], scratch: str) -> int:
    """Every job's count, several at once, each in a directory of its own made in SCRATCH (which
    the run removes at its end, whatever ends it); the number that gave a line. A count that
    fails is one line; a signal stops them all, as it stops the run."""
    pending = list(jobs)
    running: list[Running] = []
    counted = 0
    began = time.monotonic()
    at_once = width(len(jobs))
    say(f"counting the instructions of {len(jobs)} set{'' if len(jobs) == 1 else 's'} under "
        f"valgrind, {at_once} at a time")
    try:
        while pending or running:
            while pending and len(running) < at_once:
                running.append(launch(pending.pop(0), scratch))
            done = next((one for one in running if one.process.poll() is not None), None)
            if done is None:
                time.sleep(0.02)
                continue
            running.remove(done)
            try:
                counted += finish(valgrind, done)
            finally:
                done.output.close()
                shutil.rmtree(done.directory, ignore_errors=True)
        say(f"counted {counted} of {len(jobs)} in {time.monotonic() - began:.1f} s")
    finally:
        with deferred():
            for one in running:
                if one.process.returncode is None:
                    one.process.kill()
                    one.process.wait()
                one.output.close()
                shutil.rmtree(one.directory, ignore_errors=True)
    return counted


def launch(job: Job, scratch: str) -> Running:
    # The program writes its own time file and data there: under valgrind its times are many
    # times a start's, and none of it is the run's.
    directory = tempfile.mkdtemp(prefix=".count-", dir=scratch)
    facts = job.facts.before_start()
    output = open(os.path.join(directory, "output"), "wb")
    process: subprocess.Popen[bytes] | None = None
    try:
        with held():
            process = subprocess.Popen(
                ["valgrind", *CALLGRIND, f"--callgrind-out-file={directory}/callgrind.out",
                 f"--log-file={directory}/valgrind.log", *job.command],
                cwd=directory, stdin=subprocess.DEVNULL, stdout=output,
                stderr=subprocess.STDOUT)
    except BaseException:
        # A stop that held() let through at its end: the count it started is not left running.
        with deferred():
            if process is not None:
                process.kill()
                process.wait()
            output.close()
            shutil.rmtree(directory, ignore_errors=True)
        raise
    return Running(job, directory, process, output, facts)


def last_line(path: str) -> str:
    try:
        with open(path, "rb") as stream:
            # The end is enough for the last line, however much came before it.
            stream.seek(max(0, os.fstat(stream.fileno()).st_size - 4096))
            lines = [line for line in stream.read().decode("utf-8", "replace").splitlines()
                     if line.strip()]
    except OSError:
        return ""
    return lines[-1].strip() if lines else ""


def finish(valgrind: Valgrind, done: Running) -> int:
    """1 with the job's line appended, 0 with one line of why its count failed."""
    status = done.process.returncode
    if status == -signal.SIGINT:
        raise KeyboardInterrupt
    job = done.job
    if status != 0:
        said = last_line(os.path.join(done.directory, "output")) or last_line(
            os.path.join(done.directory, "valgrind.log"))
        how = f"killed by {signal.Signals(-status).name}" if status < 0 else f"status {status}"
        say(f"{job.name}: no count: {os.path.basename(job.command[0])} failed under valgrind "
            f"({how}){': ' + said if said else ''}")
        return 0
    facts = done.facts
    try:
        found = counts.count_dumps(done.directory, counts.CALLS_PER_START)
        counts.check_library(facts, found)
        line: dict[str, object] = {**facts, **job.extra, "valgrind": valgrind.version, **found}
        # Whole or not at all: append_line writes the line in one write, after closing a torn
        # one.
        with deferred():
            counts.append_line(job.counts_file, line)
    except ReportError as error:
        say(f"{job.name}: no count: {error}")
        return 0
    return 1
