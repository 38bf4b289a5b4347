"""Where the report's output files go (every -o), what it makes of facts no reader can use, how
its errors name the files of many runs, and file names whose bytes are not UTF-8 in its JSON and
CSV."""

import csv
import io
import json
import os
import shutil
import stat
import subprocess
import threading

import pytest

from runs_support import BASELINE, CONTENDER, CONTROL, STARTS, run_directory
from support import REPORT, one_line, time_file

RUN = "20261218-223000"
SECOND = "20261219-223000"


def is_export(data):
    return "benchmarks" in json.loads(data)


def is_page(data):
    return data.startswith(b"<!DOCTYPE html>") and b"</html>" in data


def is_svg(data):
    return b"<svg" in data


# Each command with -o: its arguments before the runs, its output's suffix, and what its
# output must look like.
COMMANDS = {
    "export": (["export", "--format", "gbench"], ".json", is_export),
    "html": (["html"], ".html", is_page),
    "history": (["history"], ".svg", is_svg),
    "plot": (["plot"], ".svg", is_svg),
}


def runs_of(scratch):
    """Two runs of one machine, as openssl-matrix leaves them in results/matrix/."""
    return [run_directory(scratch, RUN), run_directory(scratch, SECOND, contender_shift=1.0)]


def arguments(command, runs, output):
    """The command line of command writing output: export's one run, plot's time files."""
    words, _, _ = COMMANDS[command]
    inputs = {"export": runs[:1], "plot": [os.path.join(runs[0], BASELINE)]}.get(command, runs)
    return [*words, "-o", output, *inputs]


def read(path):
    with open(path, "rb") as stream:
        return stream.read()


def fifo_reader(path, into):
    """A reader of the FIFO, as a shell's `cat FIFO` would be, keeping what it read."""
    def read_all():
        with open(path, "rb") as stream:
            into.append(stream.read())
    thread = threading.Thread(target=read_all, daemon=True)
    thread.start()
    return thread


def regular(scratch, name):
    path = os.path.join(scratch, name)
    with open(path, "wb") as stream:
        stream.write(b"old")
    os.chmod(path, 0o640)
    return path, path


def missing(scratch, name):
    path = os.path.join(scratch, name)
    return path, path


def link(scratch, name):
    target, _ = regular(scratch, "target" + name)
    path = os.path.join(scratch, name)
    os.symlink(os.path.basename(target), path)
    return path, target


def chain(scratch, name):
    _, target = link(scratch, "first" + name)
    path = os.path.join(scratch, name)
    os.symlink("first" + name, path)
    return path, target


def dangling(scratch, name):
    os.mkdir(os.path.join(scratch, "elsewhere"))
    path = os.path.join(scratch, name)
    os.symlink(os.path.join("elsewhere", name), path)
    return path, os.path.join(scratch, "elsewhere", name)


# A file, or links to one: replaced whole at the links' end, each link left a link.
FILES = {"regular": regular, "new": missing, "link": link, "chain of links": chain,
         "dangling link": dangling}


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("kind", FILES)
def test_a_file_or_a_link_to_one_is_replaced_at_its_target(report, scratch, capsys, command,
                                                           kind):
    runs = runs_of(scratch)
    _, suffix, looks_right = COMMANDS[command]
    path, target = FILES[kind](scratch, "out" + suffix)
    links = {p: os.readlink(p) for p in (path, os.path.join(scratch, "first" + "out" + suffix))
             if os.path.islink(p)}
    assert report.main(arguments(command, runs, path)) == 0, capsys.readouterr().err
    assert looks_right(read(target))
    assert {p: os.readlink(p) for p in links if os.path.islink(p)} == links
    assert stat.S_ISREG(os.lstat(target).st_mode)
    if kind in ("regular", "link", "chain of links"):
        # A file replaced keeps its own mode.
        assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    # Nothing left beside it.
    assert not [name for name in os.listdir(os.path.dirname(target)) if name.endswith(".tmp")]


@pytest.mark.parametrize("command", COMMANDS)
def test_a_fifo_is_written_through(report, scratch, capsys, command):
    runs = runs_of(scratch)
    _, suffix, looks_right = COMMANDS[command]
    path = os.path.join(scratch, "out" + suffix)
    os.mkfifo(path)
    found = []
    reader = fifo_reader(path, found)
    assert report.main(arguments(command, runs, path)) == 0, capsys.readouterr().err
    reader.join(60)
    assert found and looks_right(found[0])
    assert stat.S_ISFIFO(os.lstat(path).st_mode)


@pytest.mark.parametrize("command", COMMANDS)
def test_a_descriptor_is_written_through(scratch, command):
    # A link to /proc/self/fd/1 is /dev/stdout's own kind, in the test's directory: the link
    # that a rename would replace is one of the test's.
    runs = runs_of(scratch)
    _, suffix, looks_right = COMMANDS[command]
    path = os.path.join(scratch, "stdout" + suffix)
    os.symlink("/proc/self/fd/1", path)
    result = subprocess.run([REPORT, *arguments(command, runs, path)], capture_output=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert looks_right(result.stdout)
    assert os.readlink(path) == "/proc/self/fd/1"


def private_namespace_reason():
    """Why a device node cannot be made here, in a mount namespace of its own; None where it
    can."""
    if os.geteuid() != 0:
        return "making a device node needs root"
    if shutil.which("unshare") is None:
        return "no unshare (util-linux)"
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=30)
    if probe.returncode != 0:
        return f"unshare -m fails here: {probe.stderr.decode(errors='replace').strip()}"
    return None


@pytest.mark.parametrize("command", COMMANDS)
def test_a_character_device_stays_one(scratch, command):
    reason = private_namespace_reason()
    if reason:
        pytest.skip(reason)
    runs = runs_of(scratch)
    _, suffix, _ = COMMANDS[command]
    # A tmpfs of a private mount namespace, gone with the shell: /dev/null's own device there.
    devices = os.path.join(scratch, "devices")
    os.mkdir(devices)
    null = os.path.join(devices, "null" + suffix)
    line = " ".join(f"'{word}'" for word in [REPORT, *arguments(command, runs, null)])
    script = (f"mount -t tmpfs tmpfs '{devices}' && mknod '{null}' c 1 3 && {line} && "
              f"stat -c %F '{null}'")
    result = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    # history prints its table too, before stat's word.
    assert result.stdout.splitlines()[-1] == "character special file"


def hard_link(runs, name):
    path = os.path.join(os.path.dirname(runs[0]), name)
    os.link(os.path.join(runs[0], CONTENDER), path)
    return path


# What no output can be: one of the command's inputs, by whatever name, a directory, or a path
# whose directory does not exist. (the output, the file that must stay as it was, the line)
REFUSED = {
    "run.json": (lambda runs: os.path.join(runs[0], "run.json"), "run.json",
                 "is one of the files this command reads"),
    "a time file": (lambda runs: os.path.join(runs[0], BASELINE), BASELINE,
                    "is one of the files this command reads"),
    "a facts file": (lambda runs: os.path.join(runs[0], "openssl-3.0.17.facts.jsonl"),
                     "openssl-3.0.17.facts.jsonl", "is one of the files this command reads"),
    "a link to run.json": (lambda runs: link_to(runs, "run.json"), "run.json",
                           "is one of the files this command reads"),
    "a hard link to a time file": (lambda runs: hard_link(runs, "hard.txt"), CONTENDER,
                                   "is one of the files this command reads"),
    "a directory": (lambda runs: runs[0], "run.json", "is a directory"),
    "a missing directory": (lambda runs: os.path.join(runs[0], "missing", "out"), "run.json",
                            "cannot write: No such file or directory"),
}


def link_to(runs, name):
    path = os.path.join(os.path.dirname(runs[0]), "link-" + name)
    os.symlink(os.path.join(runs[0], name), path)
    return path


@pytest.mark.parametrize("command", ["export", "html", "history"])
@pytest.mark.parametrize("case", REFUSED)
def test_an_output_that_is_an_input_or_no_file_is_refused(report, scratch, capsys, command,
                                                         case):
    runs = runs_of(scratch)
    output, kept, message = REFUSED[case]
    path = output(runs)
    words = arguments(command, runs, path)
    if command == "history" and not path.endswith(".svg") and os.path.isfile(path):
        # history draws SVG or PNG alone: the same file by a link of that suffix.
        named = os.path.join(scratch, "named.svg")
        os.symlink(path, named)
        words = arguments(command, runs, named)
    before = {run: read(os.path.join(run, kept)) for run in runs}
    assert report.main(words) == 2
    out, err = capsys.readouterr()
    assert out == ""
    one_line(err)
    assert message in err, err
    assert {run: read(os.path.join(run, kept)) for run in runs} == before


def test_another_run_s_file_is_refused_too(report, scratch, capsys):
    runs = runs_of(scratch)
    path = os.path.join(runs[1], CONTENDER)
    before = read(path)
    assert report.main(["html", "-o", path, *runs]) == 2
    err = capsys.readouterr().err
    one_line(err)
    assert err.startswith(f"report: {path}: is one of the files this command reads"), err
    assert read(path) == before


# Facts that no reader can use, each in the contender's third facts line. (fact, its value as
# the file holds it)
MALFORMED = [
    ("tsc_mhz", '"2000"'), ("tsc_mhz", "NaN"), ("tsc_mhz", "Infinity"), ("tsc_mhz", "-Infinity"),
    ("tsc_mhz", "1e-320"), ("tsc_mhz", "-2600.0"), ("tsc_mhz", "0"), ("tsc_mhz", "true"),
    ("tsc_mhz", "1e400"), ("tsc_mhz", "1" + "0" * 40), ("tsc_mhz", "[2600]"),
    ("tsc_step_ticks", '"27"'), ("tsc_step_ticks", "2.5"), ("tsc_step_ticks", "0"),
    ("tsc_step_ticks", "false"), ("logical_cpus", "-1"), ("logical_cpus", '"16"'),
    ("load_average", "-0.5"), ("load_average", "NaN"), ("cpuid_ticks", "-150"),
    ("cpuid_ticks", '"150"'), ("lfence_serialising", '"yes"'), ("constant_tsc", "1"),
    ("libcrypto", "3"), ("cpu", "{}"), ("started", "20261218"),
    ("status", '"0"'), ("status", "1.0"), ("data_offset", "-1"), ("data_bytes", '"16777216"'),
]
READERS = {
    "summary": lambda runs: ["summary", "--format", "json", os.path.join(runs[1], CONTENDER)],
    "compare": lambda runs: ["compare", "--format", "json", runs[1]],
    "changes": lambda runs: ["changes", "--format", "json", *runs],
    "history": lambda runs: ["history", "--format", "json", *runs],
    "export": lambda runs: ["export", "--format", "gbench", runs[1]],
    "html": lambda runs: ["html", "-o", os.path.join(os.path.dirname(runs[0]), "page.html"),
                          *runs],
}


def edit_fact(path, line, key, text):
    with open(path) as stream:
        lines = stream.read().splitlines()
    found = json.loads(lines[line - 1])
    assert key in found or key in ("tsc_step_ticks", "constant_tsc", "lfence_serialising",
                                   "status", "data_offset", "data_bytes")
    found[key] = "HERE"
    lines[line - 1] = json.dumps(found).replace('"HERE"', text)
    with open(path, "w") as stream:
        stream.write("\n".join(lines) + "\n")


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("key, text", MALFORMED)
def test_a_fact_no_reader_can_use_is_not_known_and_said(report, scratch, capsys, monkeypatch,
                                                       reader, key, text):
    monkeypatch.chdir(scratch)
    runs = [os.path.relpath(run) for run in runs_of(scratch)]
    facts = os.path.join(runs[1], CONTENDER[:-len(".txt")] + ".facts.jsonl")
    edit_fact(facts, 3, key, text)
    status = report.main(READERS[reader](runs))
    out, err = capsys.readouterr()
    assert status == 0, err
    assert "internal error" not in err
    if out:
        json.loads(out, parse_constant=lambda word: pytest.fail(f"{word} in the JSON"))
    ours = [line for line in err.splitlines() if f"{facts}:3:" in line]
    assert len(ours) == 1, err
    assert ours[0].startswith(f"report: warning: {facts}:3: expected ") and \
        f" as {key}, found " in ours[0] and ours[0].endswith(": taken as not known"), ours[0]


@pytest.mark.parametrize("reader", READERS)
def test_a_null_fact_is_not_known_without_a_word(report, scratch, capsys, monkeypatch, reader):
    monkeypatch.chdir(scratch)
    runs = [os.path.relpath(run) for run in runs_of(scratch)]
    facts = os.path.join(runs[1], CONTENDER[:-len(".txt")] + ".facts.jsonl")
    edit_fact(facts, 3, "tsc_mhz", "null")
    assert report.main(READERS[reader](runs)) == 0
    assert "facts.jsonl" not in capsys.readouterr().err


def test_a_rate_taken_as_not_known_is_left_out_of_the_figures(report, scratch, capsys):
    directory = os.path.join(scratch, "one")
    os.mkdir(directory)
    path = time_file(directory, "x.txt", [26_000] * 3)
    with open(os.path.join(directory, "x.facts.jsonl"), "w") as stream:
        stream.write('{"tsc_mhz": 2600.0}\n{"tsc_mhz": 1e-320}\n{"tsc_mhz": 2600.0}\n')
    assert report.main(["summary", "--format", "json", path]) == 0
    [summary] = json.loads(capsys.readouterr().out)
    assert summary["ns_per_call"] == pytest.approx(10_000.0)


# A record cut short in the second run's contender: each command that reads many runs names
# it with its run's directory, all the runs' files having the same names.
MANY_RUNS = {
    "history": lambda runs: ["history", *runs],
    "changes": lambda runs: ["changes", *runs],
    "html": lambda runs: ["html", "-o", "page.html", *runs],
}


@pytest.mark.parametrize("command", MANY_RUNS)
@pytest.mark.parametrize("damaged", [CONTENDER, "openssl-3.6.0.facts.jsonl"])
def test_an_error_of_many_runs_names_its_run(report, scratch, capsys, monkeypatch, command,
                                             damaged):
    monkeypatch.chdir(scratch)
    runs = [os.path.relpath(run) for run in runs_of(scratch)]
    path = os.path.join(runs[1], damaged)
    with open(path, "ab") as stream:
        stream.write(b"MEDIAN: x\n" if damaged == CONTENDER else b"[1]\n")
    assert report.main(MANY_RUNS[command](runs)) == 2
    err = capsys.readouterr().err
    one_line(err)
    assert err.startswith(f"report: {path}:"), err


NAME = b"x\xff.txt"


def strings(value):
    """Every string of a JSON value, keys and all."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for key, item in value.items():
            yield key
            yield from strings(item)
    elif isinstance(value, list):
        for item in value:
            yield from strings(item)


def test_a_name_that_is_not_utf8_is_escaped_in_json_and_csv(scratch):
    base = time_file(scratch, os.fsdecode(NAME), [50_000 + v for v in range(STARTS)])
    other = time_file(scratch, "y.txt", [55_000 + v for v in range(STARTS)])
    for words in (["summary"], ["compare", base]):
        target = [other] if words[0] == "compare" else [base]
        for output_format in ("json", "csv"):
            result = subprocess.run([REPORT, *words, "--format", output_format, *target],
                                    capture_output=True, timeout=120)
            assert result.returncode == 0, result.stderr
            text = result.stdout.decode("utf-8")  # strict: no byte that is not UTF-8
            if output_format == "json":
                assert any(s.endswith("x\\xff.txt") for s in strings(json.loads(text)))
            else:
                assert any("x\\xff.txt" in cell for row in csv.reader(io.StringIO(text))
                           for cell in row)


def test_a_run_s_name_that_is_not_utf8_in_export_and_the_page(scratch):
    directory = run_directory(scratch)
    os.rename(os.path.join(directory, CONTENDER), os.path.join(directory, os.fsdecode(NAME)))
    os.rename(os.path.join(directory, "openssl-3.6.0.facts.jsonl"),
              os.path.join(directory, os.fsdecode(b"x\xff.facts.jsonl")))
    manifest = os.path.join(directory, "run.json")
    with open(manifest) as stream:
        # JSON holds the name's byte as the lone surrogate Python reads it as.
        text = stream.read().replace(json.dumps(CONTENDER), json.dumps(os.fsdecode(NAME)))
    with open(manifest, "w") as stream:
        stream.write(text)
    result = subprocess.run([REPORT, "export", "--format", "gbench", directory],
                            capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    data = json.loads(result.stdout.decode("utf-8"))
    assert "x\\xff.txt" in [entry["time_file"] for entry in data["context"]["openssl_rng"]
                            ["libraries"]]
    page = os.path.join(scratch, "page.html")
    result = subprocess.run([REPORT, "html", "-o", page, directory], capture_output=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert "x\\xff.txt" in read(page).decode("utf-8")
    assert CONTROL in read(page).decode("utf-8")
