"""Debian's rngtest (rng-tools5), ent and dieharder, fed the files' bytes as one stream through a
pipe, and their outputs read back as figures that have a known distribution for good output."""

import math
import os
import re
import selectors
import signal
import stat
import subprocess
import threading
from collections.abc import Iterable, Iterator, Sequence
from typing import NamedTuple

from ..data.errors import ReportError

PACKAGES = {"rngtest": "rng-tools5", "ent": "ent", "dieharder": "dieharder"}
PIECE = 1 << 20
# What one tool may print on each of its outputs, kept in memory: the most the battery's tools
# print is dieharder's sts_serial at 100 p-values on each of 30 lines, 49,410 bytes.
MOST_OUTPUT = 4 << 20


# --- the files -----------------------------------------------------------------------------------

class DataFile(NamedTuple):
    """A file of the battery, open, with its size taken once: nothing past SIZE is read, so a
    file that grows while the battery runs is tested as it was when it was opened."""

    path: str
    fd: int
    size: int
    device: int
    inode: int


KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
         (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))


def not_regular(path: str, mode: int) -> ReportError:
    kind = next((name for test, name in KINDS if test(mode)), "not a regular file")
    return ReportError(f"{path}: {kind}, not a regular file")


def open_data_file(path: str) -> DataFile:
    """PATH refused by stat before it is opened, where it is not a regular file (opening a FIFO
    waits for a writer that may never come); then opened without waiting, and fstat'ed, so that
    what was opened is the regular file that was looked at, not one put in its place between.
    Links are followed, as a user's link to a data file is meant to be."""
    before = os.stat(path)
    if not stat.S_ISREG(before.st_mode):
        raise not_regular(path, before.st_mode)
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        now = os.fstat(fd)
        if not stat.S_ISREG(now.st_mode):
            raise not_regular(path, now.st_mode)
        if (now.st_dev, now.st_ino) != (before.st_dev, before.st_ino):
            raise ReportError(f"{path}: replaced by another file while it was opened")
    except BaseException:
        os.close(fd)
        raise
    return DataFile(path, fd, now.st_size, now.st_dev, now.st_ino)


def open_data_files(paths: Sequence[str]) -> list[DataFile]:
    """Every path opened, or none (a refusal closes those already open). One file named twice,
    under one name or through a link, would be compared with itself: its repeats test fails on
    its own copy."""
    files: list[DataFile] = []
    try:
        for path in paths:
            opened = open_data_file(path)
            files.append(opened)
            for earlier in files[:-1]:
                if (earlier.device, earlier.inode) == (opened.device, opened.inode):
                    raise ReportError(f"{path}: the same file as {earlier.path}; each file is "
                                      "taken once")
    except BaseException:
        close_data_files(files)
        raise
    return files


def close_data_files(files: Sequence[DataFile]) -> None:
    for one in files:
        os.close(one.fd)


def shrank(one: DataFile) -> ReportError:
    return ReportError(f"{one.path}: shrank from {one.size} to {os.fstat(one.fd).st_size} bytes "
                       "while it was read")


def read_at(one: DataFile, offset: int, count: int) -> bytes:
    """COUNT bytes of the file from OFFSET, all within the size taken: fewer means it shrank."""
    pieces = []
    while count > 0:
        piece = os.pread(one.fd, count, offset)
        if not piece:
            raise shrank(one)
        pieces.append(piece)
        offset += len(piece)
        count -= len(piece)
    return b"".join(pieces)


def check_unchanged(files: Sequence[DataFile]) -> None:
    """After the reading: a file now shorter than its size taken was cut while it was read, and
    what was read of it may not be what it held."""
    for one in files:
        if os.fstat(one.fd).st_size < one.size:
            raise shrank(one)


class Stream:
    """The files' bytes one after another, without a copy: any range of them in pieces."""

    def __init__(self, files: Sequence[DataFile]) -> None:
        self.files = list(files)
        self.size = sum(one.size for one in files)

    def pieces(self, start: int, stop: int) -> Iterator[bytes]:
        offset = 0
        for one in self.files:
            if offset + one.size > start and offset < stop:
                at = max(start - offset, 0)
                end = min(stop, offset + one.size) - offset
                while at < end:
                    piece = read_at(one, at, min(PIECE, end - at))
                    yield piece
                    at += len(piece)
            offset += one.size


# --- the processes -------------------------------------------------------------------------------

class Cancelled(Exception):
    """A part of the battery given up because the battery stopped."""


class Processes:
    """The tools of one battery, each the leader of a process group of its own, so that a
    signal from the terminal reaches the report alone and the report ends each tool with
    whatever the tool started. A group is ended only while its leader is not yet reaped, so
    its number cannot have been given to another process."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.running: set[subprocess.Popen[bytes]] = set()
        self.stopped = False

    def start(self, command: Sequence[str], pass_fds: Sequence[int] = (),
              env: dict[str, str] | None = None) -> "subprocess.Popen[bytes]":
        with self.lock:
            if self.stopped:
                raise Cancelled()
            try:
                process = subprocess.Popen(command, stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           process_group=0, pass_fds=pass_fds, env=env)
            except FileNotFoundError:
                package = PACKAGES.get(command[0])
                raise ReportError(f"{command[0]}: not found" + (
                    f"; as root: apt-get install --no-install-recommends {package}"
                    if package else "")) from None
            self.running.add(process)
            return process

    def reap(self, process: "subprocess.Popen[bytes]") -> int:
        # Waited for without reaping; reaped under the lock, so stop() never signals a group
        # whose leader is gone.
        os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
        with self.lock:
            self.running.discard(process)
            return process.wait()

    def stop_one(self, process: "subprocess.Popen[bytes]") -> None:
        with self.lock:
            if process in self.running:
                end_group(process)

    def stop(self) -> None:
        """Ends every tool's group (they hold nothing worth keeping) and starts no more."""
        with self.lock:
            self.stopped = True
            for process in self.running:
                end_group(process)


def end_group(process: "subprocess.Popen[bytes]") -> None:
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Output(NamedTuple):
    stdout: str
    stderr: str
    status: int


def exchange(process: "subprocess.Popen[bytes]", pieces: Iterable[bytes], name: str,
             processes: Processes) -> tuple[bytes, bytes]:
    """PIECES to the process's standard input while its two outputs are read, in one loop, so
    that neither side waits on a full pipe; the outputs stay in memory, never in a file that a
    full disk would cut short. The input ends early where the tool stops reading."""
    assert process.stdin and process.stdout and process.stderr
    feed = iter(pieces)
    pending = memoryview(b"")
    outputs = {process.stdout.fileno(): bytearray(), process.stderr.fileno(): bytearray()}
    os.set_blocking(process.stdin.fileno(), False)
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdin.fileno(), selectors.EVENT_WRITE)
        for fd in outputs:
            selector.register(fd, selectors.EVENT_READ)
        while selector.get_map():
            for key, _ in selector.select():
                if processes.stopped:
                    raise Cancelled()
                fd = key.fd
                if fd in outputs:
                    data = os.read(fd, 1 << 16)
                    outputs[fd] += data
                    if not data:
                        selector.unregister(fd)
                    elif len(outputs[fd]) > MOST_OUTPUT:
                        raise ReportError(f"{name}: printed more than {MOST_OUTPUT >> 20} MiB; "
                                          "expected its figures")
                    continue
                if not pending:
                    piece = next(feed, None)
                    if piece is None:
                        selector.unregister(fd)
                        process.stdin.close()
                        continue
                    pending = memoryview(piece)
                try:
                    pending = pending[os.write(fd, pending):]
                except BrokenPipeError:
                    # The tool had enough (dieharder stops reading when its tests are done).
                    selector.unregister(fd)
                    process.stdin.close()
    return bytes(outputs[process.stdout.fileno()]), bytes(outputs[process.stderr.fileno()])


def run_tool(command: Sequence[str], pieces: Iterable[bytes], processes: Processes,
             name: str | None = None, pass_fds: Sequence[int] = (),
             env: dict[str, str] | None = None) -> Output:
    """COMMAND with PIECES on its standard input, in a process group of its own; its outputs
    and its exit status."""
    name = name or command[0]
    process = processes.start(command, pass_fds, env)
    try:
        stdout, stderr = exchange(process, pieces, name, processes)
    except BaseException:
        processes.stop_one(process)
        raise
    finally:
        status = processes.reap(process)
        for pipe in (process.stdin, process.stdout, process.stderr):
            if pipe:
                pipe.close()
    if processes.stopped:
        raise Cancelled()
    return Output(stdout.decode(errors="replace"), stderr.decode(errors="replace"), status)


def ended_badly(name: str, output: Output, good: Sequence[int] = (0,)) -> ReportError | None:
    """The tool's exit status, where it is not one of GOOD, and the last line of its standard
    error (its standard output holds figures, not why it ended)."""
    if output.status in good:
        return None
    said = output.stderr.strip().splitlines()[-1:]
    how = (f"killed by {signal.Signals(-output.status).name}" if output.status < 0
           else f"exited with status {output.status}")
    return ReportError(f"{name}: {how}" + (f": {said[0][:200]}" if said else ""))


# --- rngtest -------------------------------------------------------------------------------------

# rngtest takes 32 bits to start its continuous test, then blocks of 20,000 bits.
RNGTEST_FIRST = 4
RNGTEST_BLOCK = 2_500
# Each process a whole number of blocks, so that splitting the stream loses none of them.
RNGTEST_CHUNK = RNGTEST_FIRST + 840 * RNGTEST_BLOCK

# The share of a good source's blocks that fail each FIPS 140-2 test (docs/randomness.md).
# Monobit: ones at most 9,725 or at least 10,275 of 20,000, the binomial's tails. Long run: a run
# of 26 or more, from the chance of no such run (a recursion over the run's length). Poker and
# Runs: measured by rngtest itself, failures in 6,442,440 blocks (15 GiB) of /dev/urandom (658
# and 2,010). Continuous run: a 32-bit word equal to the one before it, 625 words a block.
RNGTEST_RATES = {
    "Monobit": 1.0349700e-4,
    "Poker": 658 / 6_442_440,
    "Runs": 2_010 / 6_442_440,
    "Long run": 2.9762141e-4,
    "Continuous run": 625 / 2.0**32,
}
RNGTEST_LINE = re.compile(r"^rngtest: FIPS 140-2(?:\([0-9-]+\))? ([A-Za-z ]+): ([0-9]+)$", re.M)


def rngtest_counts(stderr: str) -> tuple[int, dict[str, int]]:
    """The blocks rngtest tested and each test's failures, from its standard error."""
    counts = {name.strip(): int(count) for name, count in RNGTEST_LINE.findall(stderr)}
    if "successes" not in counts or "failures" not in counts:
        raise ReportError(f"rngtest: expected its counts of successes and failures, found "
                          f"{stderr.strip().splitlines()[-1:] or 'nothing'}")
    blocks = counts.pop("successes") + counts.pop("failures")
    return blocks, {name: counts.get(name, 0) for name in RNGTEST_RATES}


def rngtest_chunks(size: int) -> list[tuple[int, int]]:
    return [(start, min(start + RNGTEST_CHUNK, size)) for start in range(0, size, RNGTEST_CHUNK)
            if min(start + RNGTEST_CHUNK, size) - start >= RNGTEST_FIRST + RNGTEST_BLOCK]


def rngtest_chunk(stream: Stream, processes: Processes, start: int,
                  stop: int) -> tuple[int, dict[str, int]]:
    # rngtest exits 1 when any block failed: the counts are what it found.
    output = run_tool(["rngtest"], stream.pieces(start, stop), processes)
    bad = ended_badly("rngtest", output, (0, 1))
    if bad:
        raise bad
    return rngtest_counts(output.stderr)


# --- ent -----------------------------------------------------------------------------------------

class EntFigures(NamedTuple):
    bytes: int
    entropy: float
    chi_square: float
    mean: float
    monte_carlo_pi: float
    serial_correlation: float


def ent_figures(stdout: str) -> EntFigures:
    """ent -t's line of figures: bytes, entropy, chi-square, mean, pi, serial correlation."""
    for line in stdout.splitlines():
        fields = line.split(",")
        if len(fields) == 7 and fields[0] == "1":
            try:
                return EntFigures(int(fields[1]), *(float(f) for f in fields[2:]))
            except ValueError:
                break
    raise ReportError(f"ent: expected a line of figures from ent -t, found {stdout.strip()!r}")


def ent(stream: Stream, processes: Processes) -> EntFigures:
    output = run_tool(["ent", "-t"], stream.pieces(0, stream.size), processes)
    bad = ended_badly("ent", output)
    if bad:
        raise bad
    return ent_figures(output.stdout)


# --- dieharder -----------------------------------------------------------------------------------

class Diehard(NamedTuple):
    """A dieharder test as the battery runs it: its number, the bytes one p-value reads at the
    default -t (the larger of its samples' bytes and what it was measured to read, with
    dieharder's rate header off), the levels that run it, and where its p-values are slow, the
    most that thorough collects, and its result lines."""

    number: int
    name: str
    per_p_value: int
    thorough_only: bool = False
    most: int | None = None
    lines: int = 1
    ntuple: int = 0
    least: int | None = None

    @property
    def label(self) -> str:
        """The test as the battery names it: with its ntuple where it is run at one."""
        return self.name + (f" ntuple {self.ntuple}" if self.ntuple else "")


# Chosen by what each caught of bench/weak_generators' files and by its false alarms on good
# files (bench/battery_power; docs/randomness.md has the table): OPSO, OQSO and DNA are in,
# whatever dieharder's labels, since at one start they alone catch drand48's 48-bit LCG and
# lagged Fibonacci generators that every other test passed, and good files fail them no more
# often than alpha; their p-values take megabytes each, so they run from one. rank_6x8 and
# squeeze stay at thorough: at one start they caught nothing that OQSO did not. Left out:
# diehard_sums (a fifth of good files' p-values at most 0.01), operm5 (RANDU alone, which many
# others catch), rgb_minimum_distance and rgb_bitdist (nothing beyond what the sphere and count
# tests catch), and those whose single p-value needs more than a 160 MiB file of ten starts
# holds many times over (the dab_filltree tests, dab_bytedistrib, dab_monobit2).
DIEHARDER_TESTS = (
    Diehard(0, "diehard_birthdays", 153_600),
    Diehard(4, "diehard_bitstream", 1_048_576),
    Diehard(8, "diehard_count_1s_str", 256_000),
    Diehard(10, "diehard_parking_lot", 96_256),
    Diehard(11, "diehard_2dsphere", 64_000),
    Diehard(12, "diehard_3dsphere", 49_152),
    Diehard(15, "diehard_runs", 400_000, lines=2),
    Diehard(100, "sts_monobit", 400_000),
    Diehard(101, "sts_runs", 400_000),
    Diehard(204, "rgb_kstest_test", 40_960),
    Diehard(5, "diehard_opso", 8_388_608, least=1),
    Diehard(6, "diehard_oqso", 5_593_088, least=1),
    Diehard(7, "diehard_dna", 2_621_440, least=1),
    Diehard(2, "diehard_rank_32x32", 5_120_000, True),
    Diehard(3, "diehard_rank_6x8", 2_400_256, True),
    Diehard(9, "diehard_count_1s_byt", 5_120_000, True),
    Diehard(13, "diehard_squeeze", 9_218_048, True),
    Diehard(16, "diehard_craps", 5_404_672, True, lines=2),
    Diehard(17, "marsaglia_tsang_gcd", 80_000_000, True, lines=2),
    Diehard(102, "sts_serial", 400_000, True, 100, 30),
    Diehard(202, "rgb_permutations", 2_000_000, True),
    Diehard(203, "rgb_lagged_sum", 4_000_000, True),
    Diehard(206, "dab_dct", 51_200_000, True),
)
# What dieharder reads beyond its p-values' bytes (its input buffer), and a margin of 2% for
# what a test reads beyond its samples: a test that still runs out is listed as not run.
DIEHARDER_SLACK = 65_536
DIEHARDER_MARGIN = 1.02


def p_values_that_fit(test: Diehard, size: int, most: int) -> int:
    most = min(most, test.most or most)
    return max(0, min(most, int((size - DIEHARDER_SLACK) / (test.per_p_value * DIEHARDER_MARGIN))))


def bytes_needed(test: Diehard, p_values: int) -> int:
    return math.ceil(p_values * test.per_p_value * DIEHARDER_MARGIN) + DIEHARDER_SLACK


class DiehardLine(NamedTuple):
    name: str
    ntuple: int
    p_values: list[float]


PSAMPLE = re.compile(r"^,([0-9.eE+-]+),$")


def dieharder_lines(stdout: str, stderr: str = "") -> list[DiehardLine] | None:
    """Each result line of dieharder's output (-D test_name -D ntuple -D 65536, its flag of the
    p-values each line combined, -c ,) with those p-values; None where the input ran out, which
    it says (or, of a file, that it was rewound)."""
    if any("Error: EOF" in text or "rewound" in text for text in (stdout, stderr)):
        return None
    lines: list[DiehardLine] = []
    for line in stdout.splitlines():
        fields = [field.strip() for field in line.split(",")]
        match = PSAMPLE.match(line.strip())
        if match and lines:
            lines[-1].p_values.append(float(match.group(1)))
        elif len(fields) == 2 and fields[0] and not fields[0].startswith("#") \
                and fields[1].isdigit():
            lines.append(DiehardLine(fields[0], int(fields[1]), []))
    return lines


def dieharder(stream: Stream, processes: Processes, test: Diehard,
              p_values: int) -> list[DiehardLine] | None:
    # -g 200 reads standard input, which stops at its end where -g 201 would rewind the file.
    output = run_tool(["dieharder", "-g", "200", "-d", str(test.number), "-p", str(p_values)]
                      + (["-n", str(test.ntuple)] if test.ntuple else [])
                      + ["-D", "test_name", "-D", "ntuple", "-D", "65536", "-c", ","],
                      stream.pieces(0, stream.size), processes, f"dieharder: {test.label}")
    bad = ended_badly(f"dieharder: {test.label}", output)
    if bad:
        raise bad
    found = dieharder_lines(output.stdout, output.stderr)
    if found is not None:
        check_p_values(test, p_values, found, output)
    return found


def check_p_values(test: Diehard, p_values: int, found: list[DiehardLine],
                   output: Output) -> None:
    """Each result line with every p-value asked for: dieharder prints them in order, so a
    list cut short keeps only the smallest, and would fail good output."""
    counts = [len(line.p_values) for line in found]
    if len(found) == test.lines and all(count == p_values for count in counts):
        return
    if not found:
        said = (output.stdout + output.stderr).strip()[-200:]
        raise ReportError(f"dieharder: {test.label}: expected its p-values, found {said!r}")
    raise ReportError(f"dieharder: {test.label}: expected {test.lines} result "
                      f"line{'s' if test.lines > 1 else ''} of {p_values} p-values each, found "
                      f"{len(found)} with {', '.join(map(str, counts))}")
