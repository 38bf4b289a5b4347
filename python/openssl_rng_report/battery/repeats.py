"""Repeated output: every 16-byte block of the files checked for a block seen before, in the same
file or in another, in memory bounded whatever the files' size. A good generator repeats a
16-byte block among n with a chance of about n^2 / 2^129 (the birthday bound): any repeat fails.

The files are read with plain reads of CHUNK_BYTES at most, in passes. Each block is given a
64-bit hash of both its words; the hashes are split by their top bits into partitions of at most
half of PARTITION_BLOCKS blocks, one pass over the files each, which holds 4 bytes of each of the
partition's hashes, never all the blocks' hashes. A pass finds the keys (the hash's top 38 bits
and more) that occur twice or more (for good output, a few by chance); a further pass over the
files, for the doubled keys of as many partitions as fit, takes those blocks' whole bytes and
places (CANDIDATE_BLOCKS at once at most) and tells the true repeats from equal keys. Many equal
blocks (a file of zeros) are counted as they come: of equal keys, or equal bytes, only one is
kept, so the memory is that of the distinct ones. The places of the first KEPT_REPEATS repeated
blocks are kept to name the first NAMED runs; where those runs are longer, the passes are made
again from where the kept ones end."""

import concurrent.futures
import os
from collections.abc import Iterator, Sequence
from typing import NamedTuple

import numpy as np
from scipy import stats

from ..data.errors import ReportError
from ..data.data_starts import Layout
from ..data.records import BYTES_PER_CALL, CALLS_PER_START
from ..stats.results import Place, Repeat

BLOCK = 16
# The program's data file: a start appends a buffer of each call's bytes, as records has the
# run's size.
BUFFER_BYTES = BYTES_PER_CALL
START_BYTES = CALLS_PER_START * BUFFER_BYTES
# The runs of repeated blocks named one by one; the count says how many more blocks there are.
NAMED = 20
# A read: 16 MiB, a whole number of blocks.
CHUNK_BYTES = 16 << 20
# The hashes one pass holds, 4 bytes each: 512 MiB.
PARTITION_BLOCKS = 128 << 20
# Blocks whose hash occurs twice, held with their bytes and place (24 bytes each) at once.
CANDIDATE_BLOCKS = 4 << 20
# The places of repeated blocks kept to name the runs (16 bytes each).
KEPT_REPEATS = 4 << 20
# Odd 64-bit constants (from splitmix64): a product's top bits depend on every bit below them.
MIX_LOW = np.uint64(0xBF58476D1CE4E5B9)
MIX = np.uint64(0x94D049BB133111EB)


class Sizes(NamedTuple):
    """How much one call holds at most: the bytes of a read, the hashes of a pass, the candidate
    blocks and the kept repeats; the tests make them tiny so that every path runs."""
    chunk_bytes: int = CHUNK_BYTES
    partition_blocks: int = PARTITION_BLOCKS
    candidate_blocks: int = CANDIDATE_BLOCKS
    kept_repeats: int = KEPT_REPEATS


def expected_pairs(blocks: int) -> float:
    """How many equal pairs n random 16-byte blocks hold on average: n(n-1)/2 / 2^128."""
    return blocks * (blocks - 1) / 2 / 2.0**128


def p_value(blocks: int, repeats: int) -> float:
    """The chance that good output holds this many repeated blocks or more."""
    if not repeats:
        return 1.0
    return float(stats.poisson.sf(repeats - 1, expected_pairs(blocks)))


def place(files: Sequence[str], sizes: Sequence[int], index: int, offset: int,
          layouts: Sequence[Layout | None] | None = None) -> Place:
    """A block's file and offset, and the start and the buffer it falls in (counted from 0)
    where that is known: where the facts beside the file place its starts (LAYOUTS, one per
    file), by the whole start recorded there, and only there; else where the file is a whole
    number of the program's starts."""
    known = layouts[index] if layouts else None
    if known is not None:
        found = known.start_of(offset)
        return Place(file=files[index], offset=offset,
                     start=found[0] if found else None,
                     buffer=(offset - found[1]) // BUFFER_BYTES if found else None)
    whole = sizes[index] and sizes[index] % START_BYTES == 0
    return Place(file=files[index], offset=offset,
                 start=offset // START_BYTES if whole else None,
                 buffer=offset % START_BYTES // BUFFER_BYTES if whole else None)


def chunks(files: Sequence[str], sizes: Sequence[int],
           chunk_bytes: int) -> Iterator[tuple[int, np.ndarray]]:
    """The files' whole blocks, CHUNK_BYTES at a time, as (index of the first block counted over
    all the files, (n, 2) uint64 words). The words are those of one buffer, read again for the
    next chunk: what is kept is copied. Never more than each file's SIZE is read; a file that
    gives fewer bytes (it shrank) is an error, not a shorter test."""
    chunk_bytes = max(BLOCK, chunk_bytes // BLOCK * BLOCK)
    buffer = bytearray(chunk_bytes)
    view = memoryview(buffer)
    first = 0
    for path, size in zip(files, sizes):
        left = size // BLOCK * BLOCK
        if not left:
            continue
        with open(path, "rb", buffering=0) as stream:
            while left:
                want = min(left, chunk_bytes)
                got = 0
                while got < want:
                    read = stream.readinto(view[got:want])
                    if not read:
                        raise ReportError(
                            f"{path}: shrank from {size} to {size - left + got} bytes while it "
                            "was read")
                    got += read
                left -= want
                words = np.frombuffer(buffer, dtype=np.uint64, count=want // 8).reshape(-1, 2)
                yield first, words
                first += len(words)


def hashed(words: np.ndarray) -> np.ndarray:
    """A 64-bit hash of each block's two words, whose top bits are spread for structured blocks
    too (a counter in either word), so that they split the blocks into even partitions."""
    out = np.multiply(words[:, 1], MIX_LOW)
    np.bitwise_xor(out, words[:, 0], out=out)
    np.multiply(out, MIX, out=out)
    np.bitwise_xor(out, out >> np.uint64(29), out=out)
    return out


# A partition's hashes are held in SPREAD rows by the next 6 bits of the hash, each row sorted in
# place on a thread of its own; of each hash, the next 32 bits are held (4 bytes a block).
SPREAD = 64
HELD_BITS = 32
# Hash bits a key has beyond its partition's: the row's and the held ones.
KEY_BITS = 6 + HELD_BITS
# The doubled keys' top bits, a table of 16 MiB.
FILTER_BITS = 24


class Partition(NamedTuple):
    """The blocks whose hash begins with the BITS bits of PREFIX (all blocks where BITS is 0)."""
    prefix: int
    bits: int

    def chosen(self, hashes: np.ndarray) -> np.ndarray:
        if not self.bits:
            return hashes
        return hashes[(hashes >> np.uint64(64 - self.bits)) == np.uint64(self.prefix)]

    def halves(self) -> list["Partition"]:
        if self.bits + 1 + KEY_BITS > 64:
            raise ReportError("repeats: too many distinct blocks of equal hash to hold")
        return [Partition(self.prefix * 2 + half, self.bits + 1) for half in (0, 1)]

    def keys(self, hashes: np.ndarray) -> np.ndarray:
        """The top BITS + KEY_BITS bits of each hash: two blocks are candidates where these are
        equal (for good output, a chance of n / 2^(BITS + KEY_BITS) for each block)."""
        return hashes >> np.uint64(64 - self.bits - KEY_BITS)


def doubled_keys(files: Sequence[str], sizes: Sequence[int], part: Partition,
                 limits: Sizes) -> np.ndarray | None:
    """The partition's keys that occur twice or more, sorted; None where a row of the partition
    holds more distinct keys than three quarters of its room (it is then split in two)."""
    room = max(2, limits.partition_blocks // SPREAD)
    held = np.empty((SPREAD, room), dtype=np.uint32)
    filled = [0] * SPREAD
    doubled: list[list[np.ndarray]] = [[] for _ in range(SPREAD)]
    row_shift = np.uint64(64 - part.bits - 6)
    held_mask = np.uint64((1 << HELD_BITS) - 1)

    def compacted(row: int) -> None:
        run = held[row, :filled[row]]
        if not len(run):
            return
        run.sort()
        begins = np.concatenate(([True], run[1:] != run[:-1]))
        twice = begins & np.concatenate((~begins[1:], [False]))
        if twice.any():
            doubled[row].append(run[twice].astype(np.uint64))
        distinct = run[begins]
        filled[row] = len(distinct)
        held[row, :len(distinct)] = distinct

    for _, words in chunks(files, sizes, limits.chunk_bytes):
        hashes = part.chosen(hashed(words))
        rows = ((hashes >> row_shift) & np.uint64(SPREAD - 1)).astype(np.uint8)
        order = np.argsort(rows, kind="stable")
        values = (part.keys(hashes)[order] & held_mask).astype(np.uint32)
        counts = np.bincount(rows, minlength=SPREAD)
        ends = np.cumsum(counts).tolist()
        for row in np.flatnonzero(counts).tolist():
            begin, end = ends[row] - int(counts[row]), ends[row]
            while begin < end:
                taken = min(end - begin, room - filled[row])
                held[row, filled[row]:filled[row] + taken] = values[begin:begin + taken]
                filled[row] += taken
                begin += taken
                if filled[row] == room:
                    compacted(row)
                    if filled[row] > room * 3 // 4:
                        return None
    if sum(filled) < 1 << 20:
        for row in range(SPREAD):
            compacted(row)
    else:
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            list(pool.map(compacted, range(SPREAD)))
    base = np.uint64(part.prefix) << np.uint64(KEY_BITS)
    # The rows in order of their bits, each sorted: the keys are sorted.
    return np.concatenate([np.unique(np.concatenate(found)) | base
                           | (np.uint64(row) << np.uint64(HELD_BITS))
                           for row, found in enumerate(doubled) if found]
                          or [np.zeros(0, dtype=np.uint64)])


class Found:
    """What the candidate passes gather: how many blocks repeat one before them, and the places
    of the first of those (at and earlier, as block indices over all the files) at or past
    AFTER, KEPT at most: beyond LIMIT none are kept."""

    def __init__(self, after: int, kept: int) -> None:
        self.after, self.kept = after, kept
        self.repeated = 0
        self.limit: int | None = None
        self.at = np.zeros(0, dtype=np.int64)
        self.earlier = np.zeros(0, dtype=np.int64)

    def add(self, at: np.ndarray, earlier: np.ndarray) -> None:
        self.repeated += len(at)
        keep = at >= self.after
        if self.limit is not None:
            keep &= at < self.limit
        self.at = np.concatenate((self.at, at[keep]))
        self.earlier = np.concatenate((self.earlier, earlier[keep]))
        if len(self.at) > self.kept:
            order = np.argpartition(self.at, self.kept)
            self.limit = int(self.at[order[self.kept]])
            self.at, self.earlier = self.at[order[:self.kept]], self.earlier[order[:self.kept]]


def gather_repeats(files: Sequence[str], sizes: Sequence[int], doubled: dict[int, np.ndarray],
                   limits: Sizes, found: Found) -> None:
    """Every block whose key is among DOUBLED (sorted keys of partitions of each number of bits),
    by its bytes: each one equal to a block before it is added to FOUND with the first block of
    those bytes. Of each bytes only the first block is held from one compaction to the next."""
    size = limits.candidate_blocks
    high = np.empty(size, dtype=np.uint64)
    low = np.empty(size, dtype=np.uint64)
    where = np.empty(size, dtype=np.int64)
    filled = 0

    def compacted() -> int:
        # Stable: the first block of equal bytes stays first, the held ones being the earliest.
        order = np.lexsort((low[:filled], high[:filled]))
        hi, lo, at = high[order], low[order], where[order]
        begins = np.concatenate(([True], (hi[1:] != hi[:-1]) | (lo[1:] != lo[:-1])))
        if not begins.all():
            first_of = np.maximum.accumulate(np.where(begins, np.arange(len(order)), 0))
            found.add(at[~begins], at[first_of[~begins]])
        kept = int(begins.sum())
        high[:kept], low[:kept], where[:kept] = hi[begins], lo[begins], at[begins]
        return kept

    # A table of the keys' top FILTER_BITS bits: a block is looked up among the keys (a binary
    # search, slow for keys in no order) only where the table has its top bits.
    table = np.zeros(1 << FILTER_BITS, dtype=bool)
    for bits, wanted in doubled.items():
        table[wanted >> np.uint64(bits + KEY_BITS - FILTER_BITS)] = True
    for first, words in chunks(files, sizes, limits.chunk_bytes):
        hashes = hashed(words)
        chosen = np.flatnonzero(table[hashes >> np.uint64(64 - FILTER_BITS)])
        hashes = hashes[chosen]
        match = np.zeros(len(hashes), dtype=bool)
        for bits, wanted in doubled.items():
            keys = Partition(0, bits).keys(hashes)
            slot = np.minimum(np.searchsorted(wanted, keys), len(wanted) - 1)
            match |= wanted[slot] == keys
        chosen = chosen[match]
        while len(chosen):
            taken = chosen[:size - filled]
            end = filled + len(taken)
            high[filled:end], low[filled:end] = words[taken, 0], words[taken, 1]
            where[filled:end] = taken + first
            filled, chosen = end, chosen[len(taken):]
            if filled == size:
                filled = compacted()
    if filled:
        compacted()


def find_in_passes(files: Sequence[str], sizes: Sequence[int], total: int, limits: Sizes,
                   after: int) -> Found:
    """One round of passes over every partition: the repeated blocks' count, and the places of
    the first ones at or past AFTER."""
    found = Found(after, limits.kept_repeats)
    # Partitions of at most half of what a pass holds: good output fills the rows evenly.
    bits = max(0, (2 * total - 1) // limits.partition_blocks).bit_length()
    waiting = [Partition(prefix, bits) for prefix in range(1 << bits)]
    # The doubled keys of several partitions are gathered in one pass, as many at once as the
    # candidates' room holds distinct (half of it).
    most = max(1, limits.candidate_blocks // 2)
    doubled: dict[int, list[np.ndarray]] = {}
    count = 0

    def gathered() -> None:
        nonlocal count
        if count:
            gather_repeats(files, sizes, {bits: np.concatenate(keys)
                                          for bits, keys in doubled.items()}, limits, found)
        doubled.clear()
        count = 0

    while waiting:
        part = waiting.pop(0)
        keys = doubled_keys(files, sizes, part, limits)
        if keys is None:
            waiting[:0] = part.halves()
            continue
        for begin in range(0, len(keys), most):
            piece = keys[begin:begin + most]
            if count + len(piece) > most:
                gathered()
            doubled.setdefault(part.bits, []).append(piece)
            count += len(piece)
    gathered()
    return found


class Run(NamedTuple):
    at: int
    earlier: int
    blocks: int


def runs_of(at: np.ndarray, earlier: np.ndarray, starts: np.ndarray,
            before: Run | None) -> list[Run]:
    """The runs of repeated blocks (AT in order, each with the first block of its bytes): a run
    goes on while both go on by one block within the same files. BEFORE, the last run of the
    previous round, is continued where it goes on."""
    if not len(at):
        return [before] if before else []
    owner = np.searchsorted(starts, at, side="right") - 1
    earlier_owner = np.searchsorted(starts, earlier, side="right") - 1
    begins = np.flatnonzero(np.concatenate(([True], (np.diff(at) != 1) | (np.diff(earlier) != 1)
                                            | (np.diff(owner) != 0)
                                            | (np.diff(earlier_owner) != 0))))
    ends = np.append(begins[1:], len(at))
    runs = [Run(int(at[b]), int(earlier[b]), int(e - b)) for b, e in zip(begins[:NAMED + 1],
                                                                      ends[:NAMED + 1])]
    if before:
        goes_on = (runs[0].at == before.at + before.blocks
                   and runs[0].earlier == before.earlier + before.blocks
                   and owner[0] == np.searchsorted(starts, before.at, side="right") - 1
                   and earlier_owner[0] == np.searchsorted(starts, before.earlier,
                                                           side="right") - 1)
        if goes_on:
            runs[0] = Run(before.at, before.earlier, before.blocks + runs[0].blocks)
        else:
            runs.insert(0, before)
    return runs


def find_repeats(files: Sequence[str], sizes: Sequence[int], limits: Sizes = Sizes(),
                 layouts: Sequence[Layout | None] | None = None
                 ) -> tuple[int, int, list[Repeat]]:
    """The blocks of all FILES taken together, each read up to its SIZE in bytes (taken once by
    the caller, before: a file that has shrunk since is a ReportError; bytes past it are not
    read): their count, how many are a repeat of a block before them (in the files' order), and
    the first NAMED runs of repeated blocks, each with the first place those bytes were seen.
    LIMITS bounds what is held at once; LAYOUTS, where given, place the runs in the starts that
    the facts beside each file record."""
    counts = [size // BLOCK for size in sizes]
    total = sum(counts)
    if total < 2:
        return total, 0, []
    starts = np.cumsum([0] + counts)
    found = find_in_passes(files, sizes, total, limits, 0)
    repeated = found.repeated
    runs: list[Run] = []
    while True:
        order = np.argsort(found.at, kind="stable")
        more = runs_of(found.at[order], found.earlier[order], starts, runs.pop() if runs else None)
        runs += more
        # The runs are whole where a later one begins, or where no repeat was left out.
        if found.limit is None or len(runs) > NAMED:
            break
        found = find_in_passes(files, sizes, total, limits, found.limit)
    named: list[Repeat] = []
    for run in runs[:NAMED]:
        here = int(np.searchsorted(starts, run.at, side="right") - 1)
        there = int(np.searchsorted(starts, run.earlier, side="right") - 1)
        named.append(Repeat(
            at=place(files, sizes, here, int(run.at - starts[here]) * BLOCK, layouts),
            repeats=place(files, sizes, there, int(run.earlier - starts[there]) * BLOCK, layouts),
            bytes=run.blocks * BLOCK))
    return total, repeated, named
