"""The comparison layer as a caller other than the command line uses it: a CompareRequest in a
directory, its sets named by their names there, and the Compared it gives."""

import dataclasses
import os

import pytest

from openssl_rng_report.comparisons import CompareRequest, Comparisons, render_compared
from openssl_rng_report.data.errors import ReportError
from support import time_file

BASE = [20_000 + step for step in range(0, 200, 10)]


@pytest.fixture
def run(scratch, monkeypatch):
    """A directory of three time files, the working directory its parent."""
    directory = os.path.join(scratch, "run")
    os.mkdir(directory)
    time_file(directory, "base.txt", BASE)
    time_file(directory, "same.txt", [m + 5 for m in BASE])
    time_file(directory, "slow.txt", [m * 11 // 10 for m in BASE])
    monkeypatch.chdir(scratch)
    return "run"


@pytest.mark.parametrize("contender, role, verdict", [
    ("same.txt", "control", "equivalent"),
    ("slow.txt", "contender", "slower"),
])
def test_a_request_names_its_files_as_given_and_reads_them_in_its_directory(
        run, contender, role, verdict):
    compare = Comparisons()
    request = CompareRequest(baseline="base.txt", contenders=(contender,), roles=(role,),
                             threshold=1.0, directory=run)
    started = os.getcwd()
    found = compare(request, [])
    assert os.getcwd() == started
    record, = found.records
    assert (record["role"], record["verdict"], found.status) == (role, verdict, 0)
    assert (record["baseline"]["files"], record["contender"]["files"]) == (["base.txt"],
                                                                           [contender])
    assert render_compared("text", found).splitlines()[0].split() == [
        "base.txt", "(baseline)", contender] + (["(control)"] if role == "control" else [])
    # The same request again is the one made, its warnings given once.
    assert compare(dataclasses.replace(request), []) is found


def test_a_gate_and_an_error_of_a_request(run):
    gated = CompareRequest(baseline="base.txt", contenders=("slow.txt",), fail_if_slower=5.0,
                           directory=run)
    assert Comparisons()(gated, []).status == 1
    with open(os.path.join(run, "torn.txt"), "w") as stream:
        stream.write("RAND_bytes:\n")
    torn = CompareRequest(baseline="base.txt", contenders=("torn.txt",), directory=run)
    with pytest.raises(ReportError) as error:
        Comparisons()(torn, [])
    # Named under its directory, as seen from the working one.
    assert str(error.value).startswith(os.path.join(run, "torn.txt") + ":2: ")
    with pytest.raises(dataclasses.FrozenInstanceError):
        torn.threshold = 2.0  # type: ignore[misc]
