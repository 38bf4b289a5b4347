"""Debian's rngtest (rng-tools5), ent and dieharder, fed the files' bytes as one stream through a
pipe, and their outputs read back as figures that have a known distribution for good output."""

import math
import os
import re
import subprocess
import tempfile
from collections.abc import Sequence
from typing import IO, NamedTuple

from .errors import ReportError

PACKAGES = {"rngtest": "rng-tools5", "ent": "ent", "dieharder": "dieharder"}
PIECE = 1 << 20


class Stream:
    """The files' bytes one after another, without a copy: any range of them written to a pipe."""

    def __init__(self, files: Sequence[str]) -> None:
        self.files = list(files)
        self.sizes = [os.path.getsize(path) for path in files]
        self.size = sum(self.sizes)

    def write(self, pipe: IO[bytes], start: int, stop: int) -> int:
        """Writes bytes START to STOP to PIPE until the reader closes it: the bytes written."""
        written = 0
        offset = 0
        try:
            for path, size in zip(self.files, self.sizes):
                if offset + size > start and offset < stop:
                    with open(path, "rb") as stream:
                        stream.seek(max(start - offset, 0))
                        left = min(stop, offset + size) - max(start, offset)
                        while left > 0:
                            piece = stream.read(min(PIECE, left))
                            if not piece:
                                break
                            pipe.write(piece)
                            written += len(piece)
                            left -= len(piece)
                offset += size
            pipe.close()
        except BrokenPipeError:
            # The tool had enough (dieharder stops reading when its tests are done).
            pass
        return written


class Output(NamedTuple):
    stdout: str
    stderr: str
    status: int


def run_tool(command: Sequence[str], stream: Stream, start: int = 0,
             stop: int | None = None) -> Output:
    """COMMAND with bytes START to STOP of STREAM on its standard input. Its outputs go to files,
    so that a tool that writes much while it reads never waits on a full pipe."""
    stop = stream.size if stop is None else stop
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        try:
            process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=out, stderr=err)
        except FileNotFoundError:
            raise ReportError(f"{command[0]}: not found; as root: apt-get install "
                              f"--no-install-recommends {PACKAGES[command[0]]}") from None
        assert process.stdin is not None
        stream.write(process.stdin, start, stop)
        try:
            process.stdin.close()
        except BrokenPipeError:
            pass
        status = process.wait()
        out.seek(0)
        err.seek(0)
        return Output(out.read().decode(errors="replace"), err.read().decode(errors="replace"),
                      status)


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


def rngtest_chunk(stream: Stream, start: int, stop: int) -> tuple[int, dict[str, int]]:
    # rngtest exits 1 when any block failed: the counts are what it found.
    output = run_tool(["rngtest"], stream, start, stop)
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


def ent(stream: Stream) -> EntFigures:
    return ent_figures(run_tool(["ent", "-t"], stream).stdout)


# --- dieharder -----------------------------------------------------------------------------------

class Diehard(NamedTuple):
    """A dieharder test as the battery runs it: its number, the bytes one p-value reads at the
    default -t (the larger of its samples' bytes and what it was measured to read, with
    dieharder's rate header off), the levels that run it, and where its p-values are slow, the
    most that thorough collects."""

    number: int
    name: str
    per_p_value: int
    thorough_only: bool = False
    most: int | None = None


# Not here: the tests that dieharder itself marks Suspect or Do Not Use (opso, oqso, dna,
# sums), operm5 (whose p-values are known wrong in 3.31), and those whose single p-value needs
# more than a 160 MiB file of ten starts holds many times over (the dab_filltree tests,
# dab_bytedistrib, dab_monobit2).
DIEHARDER_TESTS = (
    Diehard(0, "diehard_birthdays", 153_600),
    Diehard(4, "diehard_bitstream", 1_048_576),
    Diehard(8, "diehard_count_1s_str", 256_000),
    Diehard(10, "diehard_parking_lot", 96_256),
    Diehard(11, "diehard_2dsphere", 64_000),
    Diehard(12, "diehard_3dsphere", 49_152),
    Diehard(15, "diehard_runs", 400_000),
    Diehard(100, "sts_monobit", 400_000),
    Diehard(101, "sts_runs", 400_000),
    Diehard(204, "rgb_kstest_test", 40_960),
    Diehard(2, "diehard_rank_32x32", 5_120_000, True),
    Diehard(3, "diehard_rank_6x8", 2_400_256, True),
    Diehard(9, "diehard_count_1s_byt", 5_120_000, True),
    Diehard(13, "diehard_squeeze", 9_218_048, True),
    Diehard(16, "diehard_craps", 5_404_672, True),
    Diehard(17, "marsaglia_tsang_gcd", 80_000_000, True),
    Diehard(102, "sts_serial", 400_000, True, 100),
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


def dieharder(stream: Stream, test: Diehard, p_values: int) -> list[DiehardLine] | None:
    # -g 200 reads standard input, which stops at its end where -g 201 would rewind the file.
    output = run_tool(["dieharder", "-g", "200", "-d", str(test.number), "-p", str(p_values),
                       "-D", "test_name", "-D", "ntuple", "-D", "65536", "-c", ","], stream)
    found = dieharder_lines(output.stdout, output.stderr)
    if found is not None and (not found or any(not line.p_values for line in found)):
        raise ReportError(f"dieharder: {test.name}: expected its p-values, found "
                          f"{(output.stdout + output.stderr).strip()[-200:]!r}")
    return found

