"""Repeated output: every 16-byte block of the files, mapped and never copied whole, checked
for a block seen before, in the same file or in another. A good generator repeats a 16-byte
block among n with a chance of about n^2 / 2^129 (the birthday bound): any repeat fails."""

import concurrent.futures
import mmap
import os
from collections.abc import Sequence

import numpy as np
from scipy import stats

from .data_starts import Layout
from .results import Place, Repeat

BLOCK = 16
# The program's data file: a start appends 1,024 buffers of 16 KiB.
BUFFER_BYTES = 16_384
START_BYTES = 1_024 * BUFFER_BYTES
# The runs of repeated blocks named one by one; the count says how many more blocks there are.
NAMED = 20


def blocks_of(path: str, size: int) -> np.ndarray:
    """The whole 16-byte blocks of the file's first SIZE bytes as (hi, lo) pairs of uint64,
    mapped: the pages are read on demand, and only the key columns are copied."""
    count = size // BLOCK
    if not count:
        return np.zeros((0, 2), dtype=np.uint64)
    with open(path, "rb") as stream:
        mapped = mmap.mmap(stream.fileno(), count * BLOCK, access=mmap.ACCESS_READ)
    return np.frombuffer(mapped, dtype=np.uint64, count=count * 2).reshape(count, 2)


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


def sorted_words(words: np.ndarray) -> np.ndarray:
    """WORDS sorted, spread over the processors: put in order of their top 6 bits (a radix
    sort, numpy's stable sort of bytes), each of the 64 runs then sorted on a thread of its own
    (numpy lets go of the interpreter while it sorts)."""
    top = (words >> np.uint64(58)).astype(np.uint8)
    ordered = words[np.argsort(top, kind="stable")]
    del top
    ends = np.cumsum(np.bincount((ordered >> np.uint64(58)).astype(np.uint8), minlength=64))
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        list(pool.map(lambda run: run.sort(), np.split(ordered, ends[:-1])))
    return ordered


def find_repeats(files: Sequence[str], sizes: Sequence[int] | None = None,
                 layouts: Sequence[Layout | None] | None = None
                 ) -> tuple[int, int, list[Repeat]]:
    """The blocks of all FILES taken together (their first SIZES bytes, where given: the sizes
    the caller took once): their count, how many are a repeat of a block before them (in the
    files' order), and the first runs of repeated blocks, each with the first place those bytes
    were seen (in the starts that LAYOUTS place, where given)."""
    sizes = list(sizes) if sizes is not None else [os.path.getsize(path) for path in files]
    parts = [blocks_of(path, size) for path, size in zip(files, sizes)]
    total = sum(len(part) for part in parts)
    if total < 2:
        return total, 0, []
    # The first word of each block, copied: 8 bytes a block. Only blocks whose first word
    # occurs twice can be equal; for good output there are next to none, so the second word is
    # read for those alone.
    first = np.empty(total, dtype=np.uint64)
    filled = 0
    for part in parts:
        first[filled:filled + len(part)] = part[:, 0]
        filled += len(part)
    ordered = sorted_words(first)
    doubled = np.unique(ordered[1:][ordered[1:] == ordered[:-1]])
    del ordered
    if not len(doubled):
        return total, 0, []
    candidates = np.flatnonzero(np.isin(first, doubled))
    del first
    starts: np.ndarray = np.cumsum([0] + [len(part) for part in parts])
    owner = np.searchsorted(starts, candidates, side="right") - 1
    pairs = np.empty((len(candidates), 2), dtype=np.uint64)
    for index, part in enumerate(parts):
        mine = owner == index
        pairs[mine] = part[candidates[mine] - starts[index]]
    # Equal blocks side by side, each group in file order (lexsort is stable).
    order = np.lexsort((pairs[:, 1], pairs[:, 0]))
    same = np.all(pairs[order][1:] == pairs[order][:-1], axis=1)
    grouped = np.concatenate(([False], same))
    repeated = int(grouped.sum())
    # Each block's group's first (its earliest in the files' order, lexsort being stable).
    first_of = np.maximum.accumulate(np.where(grouped, 0, np.arange(len(order))))
    # Every repeated block and the first block equal to it, in the files' order; a run of
    # them (a buffer, a start written again) is named once, with its length.
    shown = np.flatnonzero(grouped)
    at = candidates[order[shown]]
    earlier = candidates[order[first_of[shown]]]
    del shown
    by_place = np.argsort(at, kind="stable")
    at, earlier = at[by_place], earlier[by_place]
    at_owner = np.searchsorted(starts, at, side="right") - 1
    earlier_owner = np.searchsorted(starts, earlier, side="right") - 1
    begins = np.flatnonzero(np.concatenate(([True], (np.diff(at) != 1) | (np.diff(earlier) != 1)
                                            | (np.diff(at_owner) != 0)
                                            | (np.diff(earlier_owner) != 0))))
    ends = np.append(begins[1:], len(at))
    named: list[Repeat] = []
    for first_index, end_index in zip(begins[:NAMED], ends[:NAMED]):
        here, there = int(at_owner[first_index]), int(earlier_owner[first_index])
        named.append(Repeat(
            at=place(files, sizes, here, int(at[first_index] - starts[here]) * BLOCK, layouts),
            repeats=place(files, sizes, there, int(earlier[first_index] - starts[there]) * BLOCK,
                          layouts),
            bytes=int(end_index - first_index) * BLOCK))
    return total, repeated, named
