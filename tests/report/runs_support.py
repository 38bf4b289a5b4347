"""Small run directories as scripts/openssl-matrix leaves them, for the tests."""

import json
import os

from support import time_file

BASELINE, CONTROL, CONTENDER = "openssl-3.0.17.txt", "control-3.0.17.txt", "openssl-3.6.0.txt"
STARTS = 8


def manifest(**changes):
    found = {
        "format": 1, "kind": "benchmark",
        "command": ["scripts/openssl-matrix", "benchmark", str(STARTS), "3.0", "3.6"],
        "started": "2026-12-18T22:30:00Z", "finished": "2026-12-18T22:31:00Z",
        "starts": STARTS, "fence": "cpuid", "paired": True, "tsc_mhz": 2600.0,
        "sets": [
            {"time_file": BASELINE, "library": "3.0", "version": "3.0.17",
             "program": "openssl_rng", "fence": "cpuid", "role": "baseline"},
            {"time_file": CONTROL, "library": "3.0", "version": "3.0.17",
             "program": "openssl_rng", "fence": "cpuid", "role": "control"},
            {"time_file": CONTENDER, "library": "3.6", "version": "3.6.0",
             "program": "openssl_rng", "fence": "cpuid", "role": "contender"}],
        "rounds": [[CONTENDER, CONTROL, BASELINE]] * STARTS,
        "comparisons": [
            {"title": "libraries, openssl_rng (cpuid)", "baseline": BASELINE, "control": CONTROL,
             "contenders": [CONTENDER]},
            {"title": "the control alone", "baseline": BASELINE, "contenders": [CONTROL]}],
    }
    found.update(changes)
    return found


def facts_lines(path, count, **facts):
    with open(path[:-len(".txt")] + ".facts.jsonl", "w") as stream:
        for _ in range(count):
            stream.write(json.dumps(facts) + "\n")


def run_directory(parent, name="20261218-223000", contender_shift=1.10, started=None,
                  contender_facts=None, machine_facts=None, **changes):
    """A benchmark run of STARTS starts a set: the baseline and its control alike, the contender
    contender_shift times slower; latest beside it points at it."""
    directory = os.path.join(parent, name)
    os.makedirs(directory)
    base = [50_000 + v for v in (310, 20, 470, 150, 260, 90, 400, 205)][:STARTS]
    time_file(directory, BASELINE, base)
    time_file(directory, CONTROL, [m + 3 for m in base])
    time_file(directory, CONTENDER, [int(m * contender_shift) for m in base])
    common = {"cpu": "Intel(R) Xeon(R) Processor", "tsc_mhz": 2600.0, "logical_cpus": 16,
              "hypervisor": "KVM", "kernel": "6.1.0-28-amd64", "program": "openssl_rng",
              "fence": "cpuid", "load_average": 0.5, "cpuid_ticks": 150, **(machine_facts or {})}
    for name_, version in ((BASELINE, "3.0.17"), (CONTROL, "3.0.17"), (CONTENDER, "3.6.0")):
        chosen = dict(common, libcrypto=version, started=started or "2026-12-18T22:30:00Z")
        if name_ == CONTENDER and contender_facts:
            chosen.update(contender_facts)
        facts_lines(os.path.join(directory, name_), STARTS, **chosen)
    with open(os.path.join(directory, "run.json"), "w") as stream:
        json.dump(manifest(**({"started": started} if started else {}), **changes), stream)
    latest = os.path.join(parent, "latest")
    if os.path.lexists(latest):
        os.unlink(latest)
    os.symlink(name, latest)
    return directory
