"""A stop that lands while a child is being started (forked, its Popen not yet returned), where
no whole run can aim it: a stand-in program and a seam in subprocess deliver INT, TERM or HUP
at that moment. The child has ended when the stop reaches the run, and a stopped run's kept
records each have their facts line."""

import os
import signal
import subprocess
import sys
import threading
import time

import pytest
from conftest import whole_starts

from openssl_rng_matrix import benchmark, scaling, stopping
from openssl_rng_matrix.facts import Facts
from openssl_rng_report.data.records import format_record

# Opens its files as the program does, at its start, and says so (its pid); told to, it writes
# its record only once the run has moved its time file away, as a program still running at the
# run's end would.
STAND_IN = f"""#!{sys.executable}
import os, time
with open("osslRb1b.txt", "a") as record, open("RAND_bytes.bin", "ab") as data:
    data.write(bytes(16))
    with open(os.environ["STAND_IN_PIDS"], "a") as pids:
        pids.write(f"{{os.getpid()}}\\n")
    deadline = time.monotonic() + 10
    while os.environ.get("STAND_IN_WAIT") and os.path.exists("osslRb1b.txt") \\
            and time.monotonic() < deadline:
        time.sleep(0.01)
    record.write(os.environ["STAND_IN_RECORD"])
"""

SIGNALS = [(signal.SIGINT, KeyboardInterrupt), (signal.SIGTERM, stopping.Stopped),
           (signal.SIGHUP, stopping.Stopped)]


class StandInFacts:
    """A start's facts without the machine's: what the bookkeeping needs."""

    @staticmethod
    def before_start():
        return {"started": "2027-01-03T06:00:00Z"}

    append = staticmethod(Facts.append)


@pytest.fixture
def stand_in(tmp_path, monkeypatch):
    program = tmp_path / "stand_in"
    program.write_text(STAND_IN)
    program.chmod(0o755)
    pids = tmp_path / "pids"
    pids.touch()
    monkeypatch.setenv("STAND_IN_PIDS", str(pids))
    monkeypatch.setenv("STAND_IN_RECORD", format_record("RAND_bytes:", 1000, 10, 10, 0.25))
    monkeypatch.delenv("STAND_IN_WAIT", raising=False)
    yield str(program), pids
    for pid in started(pids):
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


def started(pids):
    return [int(line) for line in pids.read_text().split()]


def alive(pid):
    """PID still running (not yet ended, or ended and not yet reaped)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as stream:
            return stream.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_until_ended(pid):
    deadline = time.monotonic() + 20
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.01)


@pytest.fixture
def stopping_signals():
    """The run's own handling of INT, TERM and HUP, whatever the test's parent ignores."""
    before = {number: signal.getsignal(number) for number in stopping.ENDING}
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    try:
        with stopping.handled():
            yield
    finally:
        for number, handler in before.items():
            signal.signal(number, handler)


def stop_as_the_child_starts(monkeypatch, pids, number):
    """The signal sent once the next child has been started and has opened its files, while
    subprocess is still making its Popen."""
    original = subprocess.Popen._execute_child

    def execute_child(self, *arguments, **options):
        original(self, *arguments, **options)
        deadline = time.monotonic() + 20
        while self.pid not in started(pids) and time.monotonic() < deadline:
            time.sleep(0.01)
        os.kill(os.getpid(), number)

    monkeypatch.setattr(subprocess.Popen, "_execute_child", execute_child)


@pytest.mark.parametrize("number, raised", SIGNALS, ids=[s[0].name for s in SIGNALS])
def test_a_stop_as_a_start_begins_keeps_records_and_facts_alike(
        tmp_path, monkeypatch, stand_in, stopping_signals, number, raised):
    program, pids = stand_in
    target = str(tmp_path / "run" / "openssl-3.0.22.txt")
    starts = benchmark.Starts(target, StandInFacts())
    starts.start(program, "start 1 failed")
    monkeypatch.setenv("STAND_IN_WAIT", "1")
    stop_as_the_child_starts(monkeypatch, pids, number)
    with pytest.raises(raised):
        starts.start(program, "start 2 failed")
    monkeypatch.undo()
    [_, second] = started(pids)
    running = alive(second)
    starts.keep()
    # Where the child outlived the stop, its record lands in the kept file now.
    wait_until_ended(second)
    found, lines = whole_starts(target)
    assert len(found) == 1
    assert not running


@pytest.mark.parametrize("number, raised", SIGNALS, ids=[s[0].name for s in SIGNALS])
def test_a_stop_as_a_scaling_child_begins_ends_the_child_first(
        tmp_path, monkeypatch, stand_in, stopping_signals, number, raised):
    program, pids = stand_in
    monkeypatch.setenv("STAND_IN_WAIT", "1")
    stop_as_the_child_starts(monkeypatch, pids, number)
    with pytest.raises(raised):
        scaling.run_to([program], str(tmp_path / "output.log"), "the child failed",
                       cwd=str(tmp_path))
    monkeypatch.undo()
    [child] = started(pids)
    assert not alive(child)


@pytest.mark.parametrize("number, raised", SIGNALS, ids=[s[0].name for s in SIGNALS])
def test_a_stop_as_a_start_s_facts_are_written_keeps_that_start(
        tmp_path, stand_in, stopping_signals, number, raised):
    """The program ended whole and its facts are written: the stop acts once keep() knows of
    them, and the run keeps the start (a run whose only start it was would leave nothing)."""
    program, _ = stand_in

    class StopAfterTheFacts(StandInFacts):
        @staticmethod
        def append(time_file, found):
            Facts.append(time_file, found)
            os.kill(os.getpid(), number)

    target = str(tmp_path / "run" / "openssl-3.0.22.txt")
    starts = benchmark.Starts(target, StopAfterTheFacts())
    with pytest.raises(raised):
        starts.start(program, "start 1 failed")
    starts.keep()
    found, _ = whole_starts(target)
    assert len(found) == 1


@pytest.mark.parametrize("number, raised", SIGNALS, ids=[s[0].name for s in SIGNALS])
def test_a_stop_in_a_deferring_block_acts_at_its_end_whichever_thread_takes_it(
        stopping_signals, number, raised):
    """With another thread beside the main one (as numpy starts them), the kernel gives a
    signal that the main thread blocks to that thread: the block must still hold it."""
    parked = threading.Event()
    beside = threading.Thread(target=parked.wait, daemon=True)
    beside.start()
    ended = False
    try:
        with pytest.raises(raised):
            with stopping.deferred():
                os.kill(os.getpid(), number)
                # The handler's chance to run, were it to run inside the block.
                for _ in range(50):
                    time.sleep(0.001)
                ended = True
    finally:
        parked.set()
        beside.join()
    assert ended
