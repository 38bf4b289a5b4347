"""Run directories: their manifest read back, and compare RUN_DIR printing the run's own tables."""

import glob
import json
import os

import pytest

from openssl_rng_report.data.errors import ReportError
from openssl_rng_report.data.runs import MANIFEST, Run, RunComparison, RunSet, load_run
from runs_support import BASELINE, CONTENDER, CONTROL, STARTS, manifest, run_directory


def test_the_manifest_through_latest(scratch):
    directory = run_directory(scratch)
    run = load_run(os.path.join(scratch, "latest"))
    assert run.directory == os.path.realpath(directory) and run.name == "20261218-223000"
    assert (run.kind, run.starts, run.paired, run.tsc_mhz) == ("benchmark", 8, True, 2600.0)
    assert [s.role for s in run.sets] == ["baseline", "control", "contender"]
    assert run.sets[2].time_file == os.path.join(run.directory, CONTENDER)
    assert run.rounds[0] == tuple(os.path.join(run.directory, name)
                                  for name in (CONTENDER, CONTROL, BASELINE))
    first = run.comparisons[0]
    assert (first.title, first.control) == ("libraries, openssl_rng (cpuid)",
                                            os.path.join(run.directory, CONTROL))
    assert run.comparisons[1].control is None
    assert load_run(os.path.join(directory, "run.json")) == run


HERE = os.path.dirname(os.path.abspath(__file__))
# The matrix's own run.json files, as its runs wrote them.
WRITTEN = sorted(glob.glob(os.path.join(HERE, "nightly_runs*", "*", MANIFEST)))


@pytest.mark.parametrize("path", WRITTEN, ids=lambda path: os.path.relpath(path, HERE))
def test_a_run_json_is_written_back_byte_for_byte(path):
    with open(path, encoding="utf-8") as stream:
        text = stream.read()
    run = load_run(path)
    assert json.dumps(run.to_json(), indent=1) + "\n" == text
    assert Run.from_json(json.loads(text), run.directory, path) == run


def paths(directory, *names):
    return tuple(os.path.join(directory, name) for name in names)


# Runs as the matrix makes them, the edges of what run.json holds among them: fields not known
# (null), a comparison without its control, a set of no library (a root of the user's), both
# fences, and a scaling run's manifest, which compares nothing.
MODELS = {
    "benchmark, both fences": dict(
        kind="benchmark", command=("scripts/openssl-matrix", "benchmark", "--fence", "both"),
        started="2026-12-18T22:30:00Z", finished="2026-12-18T22:31:00Z", starts=3,
        fence="both", paired=True, tsc_mhz=2600.123,
        sets=(RunSet("d/openssl-3.0.17.txt", "3.0", "3.0.17", "openssl_rng", "cpuid",
                     "baseline"),
              RunSet("d/openssl-3.0.17-lfence.txt", "3.0", "3.0.17", "openssl_rng_lfence",
                     "lfence", "contender")),
        rounds=(("d/openssl-3.0.17.txt", "d/openssl-3.0.17-lfence.txt"),) * 3,
        comparisons=(RunComparison("the fences, 3.0.17", "d/openssl-3.0.17.txt", None,
                                   ("d/openssl-3.0.17-lfence.txt",)),)),
    "nothing known": dict(
        kind="benchmark", command=(), started=None, finished=None, starts=None, fence=None,
        paired=False, tsc_mhz=None,
        sets=(RunSet("d/mine.txt", None, None, None, None, "baseline"),), rounds=(),
        comparisons=()),
    "scaling, aarch64's rate": dict(
        kind="scaling", command=("scripts/openssl-matrix", "scaling"),
        started="2027-01-03T08:00:00Z", finished="2027-01-03T08:10:00Z", starts=30,
        fence="cpuid", paired=False, tsc_mhz=62.5,
        sets=(RunSet("d/openssl-3.0.22.txt", "3.0", "3.0.22", "openssl_rng", "cpuid",
                     "baseline"),), rounds=(("d/openssl-3.0.22.txt",),), comparisons=()),
}


@pytest.mark.parametrize("fields", MODELS.values(), ids=MODELS)
def test_a_run_goes_to_json_and_back_unchanged(scratch, fields):
    # The reader resolves a run's directory through every link.
    scratch = os.path.realpath(scratch)
    directory = os.path.join(scratch, "d")
    os.makedirs(directory)

    def placed(value):
        """The model's paths under the test's directory, as the reader resolves them."""
        if isinstance(value, str) and value.startswith("d/"):
            return os.path.join(scratch, value)
        if isinstance(value, tuple):
            return tuple(placed(item) for item in value)
        if isinstance(value, (RunSet, RunComparison)):
            return type(value)(*(placed(getattr(value, name))
                                 for name in value.__dataclass_fields__))
        return value
    run = Run(directory, **{key: placed(value) for key, value in fields.items()})
    with open(os.path.join(directory, MANIFEST), "w", encoding="utf-8") as stream:
        json.dump(run.to_json(), stream, indent=1)
    assert load_run(directory) == run
    # The files are named in the run's directory, never by a path of this machine.
    assert scratch not in json.dumps(run.to_json())


def test_each_set_s_debian_source_and_a_manifest_without_one(scratch):
    directory = run_directory(scratch)
    assert [s.debian_source for s in load_run(directory).sets] == [None] * 3
    sets = manifest()["sets"]
    sets[0]["debian_source"] = "3.0.17-1~deb12u3 from bookworm-security"
    with open(os.path.join(directory, "run.json"), "w") as stream:
        json.dump(manifest(sets=sets), stream)
    assert [s.debian_source for s in load_run(directory).sets] == [
        "3.0.17-1~deb12u3 from bookworm-security", None, None]


@pytest.mark.parametrize("changes, message", [
    ({"format": 2}, "format: expected 1, found 2"),
    ({"sets": [{"time_file": BASELINE, "role": "baseline", "debian_source": 3}]},
     "sets[0].debian_source: expected a string or null, found 3"),
    ({"kind": "both"}, 'kind: expected "benchmark" or "scaling", found "both"'),
    ({"paired": "yes"}, 'paired: expected true or false, found "yes"'),
    ({"starts": 0}, "starts: expected a whole number of 1 or more, found 0"),
    ({"comparisons": None}, "comparisons: expected a list, found null"),
    ({"comparisons": [{"title": "t", "baseline": BASELINE, "contenders": []}]},
     "comparisons[0].contenders: expected one time file or more, found []"),
    ({"comparisons": [{"title": "t", "baseline": "../elsewhere.txt", "contenders": [CONTROL]}]},
     'comparisons[0].baseline: expected a file name in the run\'s directory, found '
     '"../elsewhere.txt"'),
    ({"sets": [{"time_file": BASELINE, "role": "judge"}]},
     'sets[0].role: expected "baseline" or "control" or "contender", found "judge"'),
    ({"tsc_mhz": -1}, "tsc_mhz: expected a positive number or null, found -1"),
])
def test_a_bad_manifest_is_one_line(scratch, changes, message):
    directory = run_directory(scratch)
    with open(os.path.join(directory, "run.json"), "w") as stream:
        json.dump(manifest(**changes), stream)
    with pytest.raises(ReportError) as error:
        load_run(directory)
    assert str(error.value) == f"{directory}/run.json: {message}"


@pytest.mark.parametrize("content, message", [
    (None, "expected a run directory's manifest, found no such file"),
    ("{", "expected JSON, found"),
    ("[]", "the manifest: expected an object, found []"),
])
def test_no_manifest(scratch, content, message):
    directory = os.path.join(scratch, "run")
    os.makedirs(directory)
    if content is not None:
        with open(os.path.join(directory, "run.json"), "w") as stream:
            stream.write(content)
    with pytest.raises(ReportError, match=message.replace("[", r"\[").replace("]", r"\]")):
        load_run(directory)


def test_compare_run_prints_each_comparison_as_compare_would(report, scratch, capsys,
                                                             monkeypatch):
    monkeypatch.chdir(scratch)
    directory = run_directory(scratch)
    assert report.main(["compare", "latest"]) == 0
    out = capsys.readouterr().out
    assert out.startswith(f"run 20261218-223000: {os.path.realpath(directory)}\n"
                          "scripts/openssl-matrix benchmark 8 3.0 3.6; 8 starts a set, paired by "
                          "round; started 2026-12-18T22:30:00Z\n")
    first, second = out.split("libraries, openssl_rng (cpuid)\n")[1].split("the control alone\n")
    # The run's tables name its files as its manifest does.
    monkeypatch.chdir(directory)
    for text, arguments in ((first, ["--control", CONTROL, CONTENDER]), (second, [CONTROL])):
        # The run is paired by round, so compare RUN_DIR is compare --paired.
        assert report.main(["compare", "--paired", BASELINE, *arguments]) == 0
        table = capsys.readouterr().out
        if arguments[0] == "--control":
            assert text.strip("\n-") == table.strip("\n")
        else:
            # Compared alone, the control is still the control, as the manifest names it.
            assert text.strip("\n-").split() == table.replace(
                CONTROL, f"{CONTROL} (control)").split()
    assert "slower" in first


def test_compare_run_as_json_and_csv(report, scratch, capsys):
    directory = run_directory(scratch)
    assert report.main(["compare", "--format", "json", directory]) == 0
    sections = json.loads(capsys.readouterr().out)
    assert [s["title"] for s in sections] == ["libraries, openssl_rng (cpuid)",
                                              "the control alone"]
    assert [c["role"] for c in sections[0]["comparisons"]] == ["control", "contender"]
    assert [c["role"] for c in sections[1]["comparisons"]] == ["control"]
    assert sections[0]["comparisons"][1]["verdict"] == "slower"
    assert report.main(["compare", "--format", "csv", directory]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("comparison,label,role,") and len(lines) == 4
    assert report.main(["compare", "--format", "markdown", directory]) == 0
    assert "### the control alone\n\n| facts |" in capsys.readouterr().out


@pytest.mark.parametrize("arguments, message", [
    (["--control", "x.txt", "RUN"], "a run directory names its own control"),
    (["RUN/openssl-3.0.17.txt"], "expected CONTENDER files after BASELINE, or a run directory"),
])
def test_compare_run_errors(report, scratch, capsys, arguments, message):
    directory = run_directory(scratch)
    arguments = [argument.replace("RUN", directory) for argument in arguments]
    assert report.main(["compare", *arguments]) == 2
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1


ROUND = [CONTENDER, CONTROL, BASELINE]


@pytest.mark.parametrize("changes, paired, warning", [
    ({}, True, None),
    ({"paired": False}, False, None),
    # The manifest's rounds are read back: a set with a record for each, once in each round.
    ({"rounds": [ROUND] * (STARTS - 1)}, False,
     f"{BASELINE}: {STARTS} records, and run.json lists {STARTS - 1} rounds: the k-th record "
     "is not the k-th round's, so libraries, openssl_rng (cpuid) is compared unpaired"),
    ({"rounds": [ROUND[:2]] * STARTS}, False,
     f"{BASELINE}: run.json's rounds do not hold it once each: libraries, openssl_rng (cpuid) "
     "compared unpaired"),
    ({"rounds": [ROUND + [CONTROL]] * STARTS}, False,
     f"{CONTROL}: run.json's rounds do not hold it once each"),
])
def test_compare_run_pairs_only_what_its_rounds_pair(report, scratch, capsys, changes, paired,
                                                     warning):
    directory = run_directory(scratch, **changes)
    assert report.main(["compare", directory]) == 0
    out, err = capsys.readouterr()
    first = out.split("the control alone\n")[0]
    assert ("p (sign test, paired rounds)" in first, "p (Mann-Whitney U)" in first) == (
        paired, not paired)
    assert (warning is None) == ("compared unpaired" not in err)
    assert warning is None or f"report: warning: {warning}" in err
    # --paired given asks for what the run did: refused where it took no rounds.
    status = report.main(["compare", "--paired", directory])
    err = capsys.readouterr().err
    if changes.get("paired") is False:
        assert status == 2 and err.count("\n") == 1
        assert "--paired: this run did not take its sets in turns" in err
    else:
        assert status == 0


def test_a_scaling_run_has_nothing_to_compare(report, scratch, capsys):
    directory = run_directory(scratch, kind="scaling", comparisons=[])
    assert report.main(["compare", directory]) == 2
    assert "a scaling run lists no comparisons (report scaling reads its scaling.json)" in \
        capsys.readouterr().err
