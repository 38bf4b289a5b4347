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
                  contender_facts=None, machine_facts=None, control_shift=None, **changes):
    """A benchmark run of STARTS starts a set: the baseline and its control alike (or the
    control control_shift times the baseline), the contender contender_shift times slower;
    latest beside it points at it."""
    directory = os.path.join(parent, name)
    os.makedirs(directory)
    base = [50_000 + v for v in (310, 20, 470, 150, 260, 90, 400, 205)][:STARTS]
    time_file(directory, BASELINE, base)
    time_file(directory, CONTROL, [int(m * control_shift) if control_shift else m + 3
                                   for m in base])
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


def both_fences_run(parent, name="20261218-223000"):
    """A run of --fence both, as the matrix lays it out: the libraries by each program with its
    control, then the fences of each library; CPUID traps to the hypervisor."""
    directory = os.path.join(parent, name)
    os.makedirs(directory)
    base = [50_000 + v for v in (310, 20, 470, 150, 260, 90, 400, 205)][:STARTS]
    machine = {"cpu": "Intel(R) Xeon(R) Processor", "tsc_mhz": 2600.0, "logical_cpus": 16,
               "hypervisor": "KVM", "kernel": "6.1.0-28-amd64", "load_average": 0.5,
               "cpuid_ticks": 3000, "cpuid_after_effect_ticks": 400, "tsc_step_ticks": 1,
               "lfence_serialising": True, "started": "2026-12-18T22:30:00Z"}
    sets, names = [], {}
    for fence, program, suffix, shift in (("cpuid", "openssl_rng", "", 1.0),
                                          ("lfence", "openssl_rng_lfence", "-lfence", 0.9)):
        for role, library, version, factor, offset in (
                ("baseline", "3.0", "3.0.17", 1.0, 0), ("control", "3.0", "3.0.17", 1.0, 3),
                ("contender", "3.6", "3.6.0", 1.1, 0)):
            stem = "control" if role == "control" else "openssl"
            file = f"{stem}-{version}{suffix}.txt"
            names[(fence, role)] = file
            time_file(directory, file, [int(m * shift * factor) + offset for m in base])
            facts_lines(os.path.join(directory, file), STARTS, **machine, program=program,
                        fence=fence, libcrypto=version)
            sets.append({"time_file": file, "library": library, "version": version,
                         "program": program, "fence": fence, "role": role})
    comparisons = [
        {"title": f"libraries, {program} ({fence})", "baseline": names[(fence, "baseline")],
         "control": names[(fence, "control")], "contenders": [names[(fence, "contender")]]}
        for fence, program in (("cpuid", "openssl_rng"), ("lfence", "openssl_rng_lfence"))]
    comparisons += [
        {"title": "the fences, 3.0.17", "baseline": names[("cpuid", "baseline")],
         "control": names[("cpuid", "control")], "contenders": [names[("lfence", "baseline")]]},
        {"title": "the fences, 3.6.0", "baseline": names[("cpuid", "contender")],
         "control": None, "contenders": [names[("lfence", "contender")]]}]
    with open(os.path.join(directory, "run.json"), "w") as stream:
        json.dump(manifest(fence="both", sets=sets, comparisons=comparisons,
                           rounds=[[s["time_file"] for s in sets]] * STARTS), stream)
    return directory
