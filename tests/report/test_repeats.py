"""Repeated 16-byte blocks found in bounded memory: on a table of small fixtures, with the reads,
the partitions, the candidates and the kept repeats made tiny so that every pass, split and round
runs, the results are those of a plain dict over the blocks; a file that shrinks while it is
read is one line."""

import os

import numpy as np
import pytest

from openssl_rng_report.battery import randomness, repeats
from openssl_rng_report.data.errors import ReportError
from openssl_rng_report.battery.repeats import BLOCK, NAMED, Sizes
from support import one_line


def good(size, seed=3):
    return np.random.Generator(np.random.PCG64(seed)).bytes(size)


def copied(data, source, target, size):
    data = bytearray(data)
    data[target:target + size] = data[source:source + size]
    return bytes(data)


def reference(paths):
    """The blocks' count, the repeated ones' count and the first NAMED runs as (file, offset,
    file of the first such bytes, its offset, bytes), by a dict of every block's first place."""
    first: dict[bytes, tuple[int, int, int]] = {}
    found = []
    index = 0
    for number, path in enumerate(paths):
        with open(path, "rb") as stream:
            data = stream.read()
        for offset in range(0, len(data) // BLOCK * BLOCK, BLOCK):
            block = data[offset:offset + BLOCK]
            if block in first:
                found.append(((index, number, offset), first[block]))
            else:
                first[block] = (index, number, offset)
            index += 1
    runs: list[list] = []
    for (at, at_file, at_offset), (earlier, earlier_file, earlier_offset) in found:
        last = runs[-1] if runs else None
        if (last and at == last[5] + last[4] // BLOCK and earlier == last[6] + last[4] // BLOCK
                and (at_file, earlier_file) == (last[0], last[2])):
            last[4] += BLOCK
        else:
            runs.append([at_file, at_offset, earlier_file, earlier_offset, BLOCK, at, earlier])
    return index, len(found), [tuple(run[:5]) for run in runs[:NAMED]]


def counter_blocks(count, word):
    """COUNT blocks of which one word counts and the other is 0: distinct, but alike in all but
    a few bits, which must still spread over the partitions."""
    words = np.zeros((count, 2), dtype="<u8")
    words[:, word] = np.arange(count)
    return words.tobytes()


KIB = 1024
# Each: the files' bytes, a few KiB: the tiny sizes below read 16 blocks at once and hold 512
# keys in a pass, 16 candidates and 48 repeats.
FIXTURES = {
    "good output, no repeat": lambda: [good(64 * KIB)],
    "a copy within a file": lambda: [copied(good(32 * KIB), 1024, 9000, 3000)],
    "a file given twice": lambda: [good(4 * KIB)] * 2,
    "a copy across files, the second one shorter": lambda: [good(8 * KIB),
                                                          good(8 * KIB)[2048:5000]],
    "copies across the reads' boundaries": lambda: [
        copied(copied(good(16 * KIB), 48, 256 * 5 - 16, 48), 0, 256 * 9 - 32, 16)],
    "all blocks equal": lambda: [bytes(6 * KIB)],
    "all blocks equal, across files with tails": lambda: [b"\xab" * 1000, b"\xab" * 3001],
    "more runs than are named": lambda: [b"".join(good(BLOCK, seed) for seed in range(40)) * 3],
    "a run longer than the repeats kept": lambda: [good(2 * KIB) * 3],
    "a counter in the first word": lambda: [counter_blocks(2000, 0) + counter_blocks(50, 0)],
    "a counter in the second word": lambda: [counter_blocks(2000, 1), counter_blocks(70, 1)],
    "an empty file between": lambda: [good(KIB, 1), b"", good(KIB, 1)[:500]],
    "one block": lambda: [good(BLOCK)],
}
LIMITS = {
    "tiny": Sizes(chunk_bytes=256, partition_blocks=512, candidate_blocks=16, kept_repeats=48),
    "small": Sizes(chunk_bytes=1000, partition_blocks=2048, candidate_blocks=64, kept_repeats=64),
    "the defaults": Sizes(),
}


def written(scratch, datas):
    paths = []
    for number, data in enumerate(datas):
        paths.append(os.path.join(scratch, f"{number}.bin"))
        with open(paths[-1], "wb") as stream:
            stream.write(data)
    return paths


@pytest.mark.parametrize("limits", LIMITS.values(), ids=LIMITS.keys())
@pytest.mark.parametrize("fixture", FIXTURES.values(), ids=FIXTURES.keys())
def test_repeats_are_those_of_a_plain_dict(scratch, fixture, limits):
    paths = written(scratch, fixture())
    blocks, repeated, named = repeats.find_repeats(
        paths, [os.path.getsize(path) for path in paths], limits)
    got = [(paths.index(r["at"]["file"]), r["at"]["offset"], paths.index(r["repeats"]["file"]),
            r["repeats"]["offset"], r["bytes"]) for r in named]
    assert (blocks, repeated, got) == reference(paths)


def test_a_partition_of_too_many_distinct_blocks_is_split(scratch, monkeypatch):
    """A pass that cannot hold a partition's distinct blocks splits it: the rows' room is 2
    blocks, so every partition splits until each row holds at most one."""
    paths = written(scratch, [good(2 * KIB) * 2])
    splits = []
    halves = repeats.Partition.halves

    def counted(self):
        splits.append(self)
        return halves(self)
    monkeypatch.setattr(repeats.Partition, "halves", counted)
    found = repeats.find_repeats(paths, [4 * KIB], Sizes(256, 128, 64, 64))
    assert splits and found == repeats.find_repeats(paths, [4 * KIB])


def test_bytes_past_the_size_given_are_not_read(scratch):
    """A file that grew since its size was taken is read up to that size."""
    paths = written(scratch, [good(KIB) * 2])
    assert repeats.find_repeats(paths, [KIB + 8], Sizes(64, 512, 8, 8)) == (64, 0, [])


@pytest.mark.parametrize("limits", [Sizes(64, 512, 8, 8), Sizes()], ids=["tiny", "defaults"])
def test_a_file_that_shrank_is_an_error(scratch, limits):
    paths = written(scratch, [good(KIB), good(KIB)])
    with pytest.raises(ReportError, match=rf"^{paths[1]}: shrank from 2000 to 1024 bytes while it "
                       r"was read$"):
        repeats.find_repeats(paths, [KIB, 2000], limits)


def test_the_command_says_in_one_line_that_a_file_shrank(report, scratch, capsys, monkeypatch):
    """The file is cut after the command took its size, before the repeats read it."""
    paths = written(scratch, [good(1 << 20)])
    repeats_apart = randomness.repeats_apart

    def cut_first(files, *rest):
        os.truncate(files[0].path, files[0].size // 2)
        return repeats_apart(files, *rest)
    monkeypatch.setattr(randomness, "repeats_apart", cut_first)
    assert report.main(["randomness", "--level", "quick", paths[0]]) == 2
    out, err = capsys.readouterr()
    assert out == ""
    one_line(err)
    assert err == (f"report: {paths[0]}: shrank from {1 << 20} to {1 << 19} bytes while it was "
                   "read\n")
