"""randomness FILE...: a battery over the program's data file (or any files of raw output, taken
together): repeated 16-byte blocks, rngtest's failure counts, ent's figures, the dieharder tests
that fit in the bytes, and the starts' byte frequencies side by side, each a p-value, and one
verdict by Holm's method at family-wise level alpha. docs/randomness.md says what each sees."""

import argparse
import concurrent.futures
import contextlib
import json
import math
import os
import signal
import sys
import threading
from collections.abc import Iterator, Sequence
from types import FrameType
from typing import NamedTuple

import numpy as np
from scipy import stats

from ..data import data_starts
from . import repeats, suites
from ..data.data_starts import Layout
from ..data.errors import OneLineParser, ReportError
from ..data.progress import Progress
from ..present.render import Table, render
from ..stats.results import Place, Randomness, RandomnessTest, Repeat

FORMATS = ("text", "json", "csv")
START_BYTES = repeats.START_BYTES
# Where a file holds this many starts, their byte frequencies are compared with each other.
STARTS_COMPARED = 10
NOT_RUN = "not run"
UNDEFINED = "undefined"
# ent's serial correlation where it has none: every byte the same, so no variance to divide by.
ENT_NO_CORRELATION = -100000.0


class Level(NamedTuple):
    need: int
    dieharder: bool
    thorough: bool
    most_p_values: int
    least_p_values: int


LEVELS = {
    "quick": Level(1 << 20, False, False, 0, 0),
    "standard": Level(START_BYTES, True, False, 100, 10),
    "thorough": Level(STARTS_COMPARED * START_BYTES, True, True, 1000, 10),
}


def holm(p_values: Sequence[float]) -> list[float]:
    """Holm's adjusted p-values: the i-th smallest times (k - i + 1), made non-decreasing, at
    most 1. A test fails where its adjusted p-value is at most alpha, which keeps the chance of
    any false failure at most alpha under any dependence between the tests (Holm 1979)."""
    order = np.argsort(np.asarray(p_values, dtype=np.float64), kind="stable")
    count = len(order)
    adjusted = np.empty(count)
    running = 0.0
    for rank, index in enumerate(order):
        running = max(running, min(1.0, (count - rank) * p_values[index]))
        adjusted[index] = running
    return [float(value) for value in adjusted]


def test(tool: str, name: str, seen: str, p_value: float | None) -> RandomnessTest:
    return RandomnessTest(tool=tool, test=name, seen=seen,
                          p_value=None if p_value is None else float(p_value), adjusted=None,
                          result=NOT_RUN)


def counted(count: int, noun: str) -> str:
    return f"{count} {noun}{'' if count == 1 else 's'}"


def two_sided_normal(z: float) -> float:
    return float(2 * stats.norm.sf(abs(z)))


# --- each test -----------------------------------------------------------------------------------

def repeats_test(found: tuple[int, int, list[Repeat]]) -> RandomnessTest:
    blocks, repeated, _ = found
    return test("repeats", "16-byte blocks", f"{repeated} of {blocks} blocks repeat one before "
                f"them ({repeats.expected_pairs(blocks):.1e} expected)",
                repeats.p_value(blocks, repeated))


def rngtest_tests(counts: Sequence[tuple[int, dict[str, int]]]) -> list[RandomnessTest]:
    """Each FIPS 140-2 test's failures in all blocks against a binomial with the rate of a good
    source: rngtest's exit status fails a good file almost always; the count is the test."""
    blocks = sum(chunk for chunk, _ in counts)
    tests = []
    for name, rate in suites.RNGTEST_RATES.items():
        failed = sum(chunk[name] for _, chunk in counts)
        p_value = stats.binomtest(failed, blocks, rate).pvalue
        tests.append(test("rngtest", name, f"{failed} of {blocks} blocks failed "
                          f"({blocks * rate:.1f} expected)", p_value))
    return tests


def ent_tests(figures: suites.EntFigures) -> list[RandomnessTest]:
    """ent's chi-square over the 256 byte values (both tails: a counter's bytes are too even),
    the serial correlation of successive bytes (normal, variance 1/n) and the Monte Carlo count
    of points in the circle behind its pi (binomial, chance pi/4)."""
    n = figures.bytes
    chi = figures.chi_square
    chi_p = 2 * min(stats.chi2.sf(chi, 255), stats.chi2.cdf(chi, 255))
    serial_p = two_sided_normal(figures.serial_correlation * math.sqrt(n))
    points = n // 6
    inside = figures.monte_carlo_pi * points / 4
    chance = math.pi / 4
    pi_p = (two_sided_normal((inside - points * chance) / math.sqrt(points * chance * (1 - chance)))
            if points else None)
    serial = test("ent", "serial correlation", f"{figures.serial_correlation:+.6f}", serial_p)
    if figures.serial_correlation == ENT_NO_CORRELATION:
        serial = test("ent", "serial correlation", "undefined: every byte has the same value",
                      None)
        serial["result"] = UNDEFINED
    return [
        test("ent", "chi-square", f"{chi:.2f} over 255 degrees of freedom", min(1.0, chi_p)),
        serial,
        test("ent", "Monte Carlo pi", f"{figures.monte_carlo_pi:.6f} from {points} points",
             pi_p),
    ]


def byte_counts(one: suites.DataFile, begin: int, processes: suites.Processes) -> np.ndarray:
    """The counts of the 256 byte values in the start of the file at offset BEGIN, read in
    pieces."""
    counts = np.zeros(256, dtype=np.int64)
    for offset in range(begin, begin + START_BYTES, suites.PIECE):
        if processes.stopped:
            raise suites.Cancelled()
        piece = suites.read_at(one, offset, min(suites.PIECE, begin + START_BYTES - offset))
        counts += np.bincount(np.frombuffer(piece, dtype=np.uint8), minlength=256)
    return counts


def start_offsets(size: int, layout: Layout | None) -> Sequence[int]:
    """Where each whole start of a data file begins: where the facts beside it place them,
    there; else one after another from its first byte."""
    if layout is not None:
        return layout.offsets
    return range(0, size // START_BYTES * START_BYTES, START_BYTES)


def layouts_of(files: Sequence[suites.DataFile]) -> list[Layout | None]:
    return [data_starts.layout(one.path, one.size) for one in files]


def starts_test(files: Sequence[suites.DataFile], processes: suites.Processes,
                layouts: Sequence[Layout | None] | None = None) -> RandomnessTest:
    """Each whole start's chi-square p-value over its byte values; for good output they are
    uniform, and the Kolmogorov-Smirnov test says whether they are."""
    p_values = []
    for one, layout in zip(files, layouts or [None] * len(files)):
        for first in start_offsets(one.size, layout):
            counts = byte_counts(one, first, processes)
            expected = START_BYTES / 256
            p_values.append(float(stats.chi2.sf(((counts - expected) ** 2).sum() / expected,
                                                255)))
    if len(p_values) < STARTS_COMPARED:
        return test("starts", "byte chi-square across starts",
                    f"needs {STARTS_COMPARED} whole starts of {START_BYTES} bytes; the files hold "
                    f"{counted(len(p_values), 'whole start')}", None)
    result = stats.kstest(p_values, "uniform")
    return test("starts", "byte chi-square across starts",
                f"Kolmogorov-Smirnov D {result.statistic:.3f} over {len(p_values)} starts",
                float(result.pvalue))


# --- the repeats, apart --------------------------------------------------------------------------

# The folder the package is found in: python/, above openssl_rng_report/battery/.
PACKAGE_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
REPEATS_CHILD = "from openssl_rng_report.battery import randomness; randomness.repeats_child()"


def repeats_apart(files: Sequence[suites.DataFile], processes: suites.Processes,
                  layouts: Sequence[Layout | None] | None = None
                  ) -> tuple[int, int, list[Repeat]]:
    """repeats.find_repeats over the files' sizes taken, in a process of its own, which a stop
    ends with the tools at once, however long its passes over the files. The process reads the
    files the report opened (/dev/fd), whatever their names now lead to."""
    request = json.dumps({
        "files": [f"/dev/fd/{one.fd}" for one in files], "sizes": [one.size for one in files],
        # Where the facts place each file's starts: read here, beside the names the user gave.
        "starts": [None if layout is None else [layout.offsets, layout.numbers]
                   for layout in layouts or [None] * len(files)]}).encode()
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        [PACKAGE_ROOT] + [part for part in [os.environ.get("PYTHONPATH")] if part])
    output = suites.run_tool([sys.executable, "-s", "-c", REPEATS_CHILD], [request], processes,
                             "repeats", [one.fd for one in files], environment)
    if output.status:
        # A file that shrank is said by its size, as the other parts say it.
        suites.check_unchanged(files)
    if output.status == -signal.SIGKILL:
        raise MemoryError()
    bad = suites.ended_badly("repeats", output)
    if bad:
        raise RuntimeError(str(bad))
    found = json.loads(output.stdout)
    if found is None:
        raise MemoryError()
    names = {f"/dev/fd/{one.fd}": one.path for one in files}
    for repeat in found[2]:
        for where in (repeat["at"], repeat["repeats"]):
            where["file"] = names[where["file"]]
    return found[0], found[1], found[2]


def repeats_child() -> None:
    """The process of repeats_apart: the request on standard input, the result (or null, out of
    memory) on standard output, as JSON."""
    request = json.load(sys.stdin)
    try:
        layouts = [None if starts is None else Layout(tuple(starts[0]), tuple(starts[1]), ())
                   for starts in request["starts"]]
        found: object = repeats.find_repeats(request["files"], request["sizes"],
                                             layouts=layouts)
    except MemoryError:
        found = None
    json.dump(found, sys.stdout)


def dieharder_plan(size: int, level: Level) -> list[tuple[suites.Diehard, int]]:
    """Each dieharder test of the level and the p-values it collects: as many as fit in SIZE
    bytes, up to the level's most; 0 where fewer than its least fit."""
    if not level.dieharder:
        return []
    plan = []
    for diehard in suites.DIEHARDER_TESTS:
        if diehard.thorough_only and not level.thorough:
            continue
        fit = suites.p_values_that_fit(diehard, size, level.most_p_values)
        plan.append((diehard, fit if fit >= least_p_values(diehard, level) else 0))
    return plan


def least_p_values(diehard: suites.Diehard, level: Level) -> int:
    """The fewest p-values the test runs with: its own where one p-value takes megabytes (its
    Kolmogorov-Smirnov test is exact for any number), else the level's."""
    return level.least_p_values if diehard.least is None else diehard.least


def not_fitting(diehard: suites.Diehard, level: Level, size: int) -> RandomnessTest:
    least = least_p_values(diehard, level)
    return test("dieharder", diehard.label,
                f"needs {suites.bytes_needed(diehard, least)} bytes for "
                f"{counted(least, 'p-value')} without a rewind; the files hold {size}", None)


def dieharder_tests(diehard: suites.Diehard, p_values: int,
                    lines: list[suites.DiehardLine] | None, size: int) -> list[RandomnessTest]:
    """The Kolmogorov-Smirnov test of each result line's p-values, exact for their number."""
    if lines is None:
        return [test("dieharder", diehard.label, "ran out of input at "
                     f"{counted(p_values, 'p-value')} "
                     f"(about {suites.bytes_needed(diehard, p_values)} bytes; the files hold "
                     f"{size}): a rewind would test repeated data", None)]
    tests = []
    for index, line in enumerate(lines):
        name = line.name + (f" ntuple {line.ntuple}" if line.ntuple else "") + (
            f" #{index + 1}" if len(lines) > 1 and
            sum(other.ntuple == line.ntuple for other in lines) > 1 else "")
        result = stats.kstest(line.p_values, "uniform")
        tests.append(test("dieharder", name, f"Kolmogorov-Smirnov D {result.statistic:.3f} over "
                          f"{counted(len(line.p_values), 'p-value')}", float(result.pvalue)))
    return tests


# --- the battery ---------------------------------------------------------------------------------

def check_need(files: Sequence[suites.DataFile], level_name: str) -> int:
    size = sum(one.size for one in files)
    need = LEVELS[level_name].need
    if size < need:
        files_named = files[0].path if len(files) == 1 else f"{len(files)} files"
        raise ReportError(f"{files_named}: {size} bytes; --level {level_name} needs at least "
                          f"{need} ({need_words(need)})")
    return size


def need_words(need: int) -> str:
    if need % START_BYTES == 0:
        starts = need // START_BYTES
        return f"{starts} start{'s' if starts > 1 else ''} of the program"
    return f"{need >> 20} MiB"


class Stopped(BaseException):
    """The battery stopped by a signal (INT, TERM, HUP): not an Exception, so that nothing on
    the way out takes it for a failure of one part."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


STOPPING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


@contextlib.contextmanager
def stopped_by_signals() -> Iterator[None]:
    """INT, TERM and HUP raise Stopped in the main thread, once: a second signal while the
    battery winds down does not cut that short. Elsewhere than the main thread (signals go to
    it alone) nothing changes."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    seen: list[int] = []

    def stop(signum: int, frame: FrameType | None) -> None:
        if not seen:
            seen.append(signum)
            raise Stopped(signum)

    previous = {signum: signal.signal(signum, stop) for signum in STOPPING}
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def battery(paths: Sequence[str], level_name: str, alpha: float, program: str = "report",
            workers: int | None = None) -> Randomness:
    files = suites.open_data_files(paths)
    try:
        size = check_need(files, level_name)
        with stopped_by_signals():
            layouts = layouts_of(files)
            tests, found, figures = run_parts(files, size, LEVELS[level_name], program, workers,
                                              layouts)
        suites.check_unchanged(files)
    finally:
        suites.close_data_files(files)
    return verdict(list(paths), [one.size for one in files], level_name, alpha, tests, found,
                   figures, layouts)


def run_parts(files: Sequence[suites.DataFile], size: int, level: Level, program: str,
              workers: int | None, layouts: Sequence[Layout | None] | None = None) -> tuple[list[RandomnessTest], tuple[int, int, list[Repeat]],
                                            suites.EntFigures]:
    """Every part at once, up to WORKERS. The first part that fails, or a signal, ends the
    others: the queued ones are dropped and the running tools ended."""
    stream = suites.Stream(files)
    processes = suites.Processes()
    plan = dieharder_plan(size, level)
    chunks = suites.rngtest_chunks(size)
    jobs: dict[concurrent.futures.Future, str] = {}
    progress = Progress(program, "parts done", 3 + len(chunks) + sum(1 for _, p in plan if p),
                        topic="randomness: ", estimate=False, log=False, delay=3)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers or os.cpu_count() or 1)
    try:
        # The longest first: dieharder's tests by the bytes they read, and ent.
        for diehard, p_values in sorted(plan, key=lambda job: -job[0].per_p_value * job[1]):
            if p_values:
                jobs[pool.submit(suites.dieharder, stream, processes, diehard,
                                 p_values)] = diehard.label
        ent_job = pool.submit(suites.ent, stream, processes)
        repeats_job = pool.submit(repeats_apart, files, processes, layouts)
        starts_job = pool.submit(starts_test, files, processes, layouts)
        chunk_jobs = [pool.submit(suites.rngtest_chunk, stream, processes, *chunk)
                      for chunk in chunks]
        everything = list(jobs) + [ent_job, repeats_job, starts_job] + chunk_jobs
        try:
            for job in concurrent.futures.as_completed(everything):
                job.result()
                progress.step()
        finally:
            progress.close()
    except BaseException:
        processes.stop()
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    pool.shutdown()
    found = repeats_job.result()
    tests = [repeats_test(found)]
    tests += rngtest_tests([job.result() for job in chunk_jobs])
    figures = ent_job.result()
    tests += ent_tests(figures)
    results = {name: job.result() for job, name in jobs.items()}
    for diehard, p_values in plan:
        if not p_values:
            tests.append(not_fitting(diehard, level, size))
        else:
            tests += dieharder_tests(diehard, p_values, results[diehard.label], size)
    tests.append(starts_job.result())
    return tests, found, figures


def verdict(files: list[str], sizes: list[int], level: str, alpha: float,
            tests: list[RandomnessTest], found: tuple[int, int, list[Repeat]],
            figures: suites.EntFigures,
            layouts: Sequence[Layout | None] | None = None) -> Randomness:
    tested = [t for t in tests if t["p_value"] is not None]
    for one, adjusted in zip(tested, holm([t["p_value"] or 0.0 for t in tested])):
        one["adjusted"] = adjusted
        one["result"] = "fail" if adjusted <= alpha else "pass"
    failed = [f"{t['tool']} {t['test']}" for t in tested if t["result"] == "fail"]
    return Randomness(
        files=files, bytes=sum(sizes), starts=whole_starts(sizes, layouts),
        level=level, alpha=alpha, verdict="fail" if failed else "pass", failed=failed,
        blocks=found[0], repeated_blocks=found[1], repeats=found[2],
        unplaced=[gap for layout in layouts or [] if layout for gap in layout.unplaced],
        entropy=figures.entropy, mean=figures.mean, tests=tests)


def whole_starts(sizes: Sequence[int], layouts: Sequence[Layout | None] | None = None) -> int:
    """The whole starts of the files, from the sizes taken when they were opened, or where the
    facts place them."""
    return sum(len(start_offsets(size, layout))
               for size, layout in zip(sizes, layouts or [None] * len(sizes)))


# --- the command ---------------------------------------------------------------------------------

def p_text(value: float | None) -> str:
    return "-" if value is None else f"{value:.2g}"


def place_text(where: Place) -> str:
    inside = (f" (start {where['start']}, buffer {where['buffer']})"
              if where["start"] is not None else "")
    return f"{where['file']} at byte {where['offset']}{inside}"


def table_of(result: Randomness) -> Table:
    rows = [["tool", "test", "seen", "p-value", "Holm", "result"]]
    rows += [[t["tool"], t["test"], t["seen"], p_text(t["p_value"]), p_text(t["adjusted"]),
              t["result"]] for t in result["tests"]]
    notes = [f"{len(result['files'])} file{'s' if len(result['files']) > 1 else ''}, "
             f"{result['bytes']} bytes ({result['starts']} whole "
             f"start{'' if result['starts'] == 1 else 's'}), level "
             f"{result['level']}; entropy {result['entropy']:.6f} bits a byte, mean "
             f"{result['mean']:.4f} (127.5 for uniform bytes)"]
    notes += [data_starts.unplaced_text(gap) for gap in result["unplaced"]]
    for repeat in result["repeats"]:
        notes.append(f"repeat: {repeat['bytes']} bytes of {place_text(repeat['at'])} are those "
                     f"of {place_text(repeat['repeats'])}")
    more = result["repeated_blocks"] - sum(r["bytes"] for r in result["repeats"]) // 16
    if more > 0:
        notes.append(f"and {more} more repeated blocks")
    notes.append(f"verdict at family-wise level {result['alpha']:g} (Holm): {result['verdict']}"
                 + (f": {', '.join(result['failed'])}" if result["failed"] else ""))
    return Table(rows, notes)


def alpha_value(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(f"expected a level between 0 and 1, found {text!r}")
    return value


def run_randomness(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    try:
        result = battery(args.files, args.level, args.alpha, args.program)
    except Stopped as stop:
        # The status a shell gives a command that the signal ended; nothing of the battery is
        # shown. After a hangup there may be no terminal left to say it on.
        try:
            print(f"{args.program}: stopped by {signal.Signals(stop.signum).name}",
                  file=sys.stderr)
        except OSError:
            pass
        return "", 128 + stop.signum
    records: object = result if args.format == "json" else result["tests"]
    return render(args.format, records, table_of(result)), 1 if result["verdict"] == "fail" else 0


def add_randomness_command(commands: "argparse._SubParsersAction[OneLineParser]") -> None:
    command = commands.add_parser(
        "randomness", help="a calibrated randomness battery over the program's data file",
        description="Tests the FILEs' bytes, taken together, as output of a random generator: "
        "repeated 16-byte blocks (named by offset, start and buffer), the failures of each of "
        "rngtest's FIPS 140-2 tests against their rate for a good source, ent's chi-square, "
        "serial correlation and Monte Carlo pi, the dieharder tests that fit in the bytes "
        "without a rewind, and with 10 starts or more their byte frequencies against each "
        "other; one verdict by Holm's method at family-wise level ALPHA. Exit status 0 pass, "
        "1 fail, 2 an error (too few bytes for the level among them, a file that is not a "
        "regular file, is given twice or shrinks while it is read, a tool that fails); "
        "stopped by INT, TERM or HUP, 128 and the signal's number (130 for INT).")
    command.add_argument("--level", choices=tuple(LEVELS), default="standard",
                         help="quick: repeats, rngtest, ent (1 MiB or more); standard: and the "
                         "dieharder tests chosen for one start (16 MiB or more, the default); "
                         "thorough: every dieharder test that fits, with up to 1000 p-values "
                         "each (160 MiB or more)")
    command.add_argument("--alpha", type=alpha_value, default=0.01,
                         help="the chance that good output fails, at most (default 0.01)")
    command.add_argument("--format", choices=FORMATS, default="text")
    command.add_argument("files", nargs="+", metavar="FILE")
    command.set_defaults(run=run_randomness,
                         program=os.environ.get("OPENSSL_RNG_REPORT_NAME") or "report")
