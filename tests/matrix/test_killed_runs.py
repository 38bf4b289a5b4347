"""openssl-matrix benchmark killed (SIGKILL: nothing can be written at its end), with the real
program against the system's libcrypto: it strands nothing outside its run directory; while it
lives, history and the next run take it for a live run, and once killed they name it, and the
next run keeps its whole starts as a stopped run's."""

import os
import re
import signal

from conftest import time_files, whole_starts

from openssl_rng_report.data import facts

STARTS = 2000


def outside(checkout, run):
    """Every path of the checkout and of TMPDIR outside RUN, the suite's own sources aside."""
    found = set()
    for top in (checkout.root, checkout.temporary):
        for directory, names, files in os.walk(top):
            names[:] = [name for name in names
                        if os.path.join(directory, name) != run
                        and not os.path.islink(os.path.join(directory, name))]
            found.update(os.path.join(directory, name) for name in names + files)
    return found


def history_lines(checkout, *made):
    shown = checkout.report("history", *(run + "/" for run in made))
    assert shown.returncode == 0, shown.stderr
    return shown.stderr.splitlines()


def test_a_killed_run_strands_nothing_and_the_next_run_names_it(checkout, series):
    status, _, stderr = checkout.run("benchmark", "3", "--no-count", series)
    assert status == 0, stderr
    [whole_run] = checkout.runs()
    process = checkout.start("benchmark", str(STARTS), series)
    checkout.wait_for_starts(process)
    [run] = [found for found in checkout.runs() if found != whole_run]
    # Live: history leaves it out as a run still running, and a run beside it leaves it alone.
    lines = history_lines(checkout, whole_run, run)
    assert any(re.fullmatch(rf"report: warning: {re.escape(run)}/: still running: \d+ whole "
                            rf"starts of {2 * STARTS}, left out", line) for line in lines), lines
    before = outside(checkout, run)
    os.killpg(process.pid, signal.SIGKILL)
    process.communicate(timeout=120)
    assert process.returncode == -signal.SIGKILL
    # Nothing outside the run's directory: no scratch, no data, in TMPDIR or elsewhere.
    assert os.listdir(checkout.temporary) == []
    assert outside(checkout, run) == before
    assert {"run.lock", "starts", "programs"} <= set(os.listdir(run))
    lines = history_lines(checkout, whole_run, run)
    said = [re.fullmatch(rf"report: warning: {re.escape(run)}/: killed \(nothing could be written "
                         rf"at its end\): (\d+) whole starts of {2 * STARTS}, left out", line)
            for line in lines]
    [whole] = [int(match.group(1)) for match in said if match]
    assert whole >= 1
    # The next run names it, and keeps its whole starts as a stopped run keeps them.
    status, _, stderr = checkout.run("benchmark", "3", "--no-count", series)
    assert status == 0, stderr
    assert (f"openssl-matrix: {run}: killed (nothing could be written at its end): {whole} "
            f"whole starts of {2 * STARTS}, kept in it as a stopped run's, with no run.json"
            ) in stderr.splitlines()
    kept = time_files(run)
    assert sorted(os.listdir(run)) == sorted([*kept, *map(facts.facts_path, kept)])
    assert sum(len(whole_starts(os.path.join(run, name))[0]) for name in kept) == whole
    assert checkout.scratch_left() == []
    # Said once: from then on it is a stopped run.
    lines = history_lines(checkout, *checkout.runs())
    assert f"report: warning: {run}/: no run.json, a run that stopped before its end: left " \
        "out" in lines, lines
