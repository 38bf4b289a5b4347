"""The HTML page, as a real browser shows it: Debian's chromium, headless, with no network."""

import json
import os
import re
import shutil
import subprocess
import tempfile
from html.parser import HTMLParser

import pytest

from openssl_rng_report.present.plots import draw
from runs_support import both_fences_run, run_directory as run_directory_of
from support import run_report, time_file

PROGRAM = os.environ.get("OPENSSL_RNG_EXECUTABLE")
CHROMIUM = shutil.which("chromium")
ROUNDS = 6
NAMES = ("openssl-3.0.txt", "control-3.0.txt", "<i>x.txt")
HOSTILE = "<script>document.title='owned'</script>"

needs_chromium = pytest.mark.skipif(not CHROMIUM, reason="no chromium on PATH (apt-get install "
                                    "--no-install-recommends chromium)")
needs_program = pytest.mark.skipif(not PROGRAM, reason="OPENSSL_RNG_EXECUTABLE names no program")


class Dom(HTMLParser):
    """What a test asks of a page: its elements with their attributes, the values and text of
    its <data> elements by class, its text and its style sheets."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.elements, self.data, self.text, self.styles = [], {}, [], []
        self.open_data, self.in_style = None, False
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        self.elements.append((tag, attributes))
        if tag == "data":
            self.open_data = [attributes.get("class"), attributes.get("value"), ""]
        self.in_style = tag == "style"

    def handle_endtag(self, tag):
        if tag == "data" and self.open_data:
            kind, value, text = self.open_data
            self.data.setdefault(kind, []).append((value, text))
            self.open_data = None
        self.in_style = False

    def handle_data(self, data):
        self.text.append(data)
        if self.open_data:
            self.open_data[2] += data
        if self.in_style:
            self.styles.append(data)


def chromium(page, scratch, *what):
    """Runs chromium on the page with the network off; its home, profile and output stay in
    scratch. Inside the namespace of `unshare -r` it runs as root too, where its sandbox
    refuses to start."""
    home = tempfile.mkdtemp(prefix="chromium-", dir=scratch)
    namespace = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-r", "-n"]
    command = ["timeout", "60", *namespace, CHROMIUM, "--headless", "--no-sandbox",
               "--disable-gpu", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", f"--user-data-dir={home}/profile",
               "--window-size=1280,2000", *what, "file://" + os.path.abspath(page)]
    environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home, XDG_CACHE_HOME=home)
    return subprocess.run(command, capture_output=True, text=True, timeout=90, env=environment,
                          cwd=home, stdin=subprocess.DEVNULL)


def browser_dom(page, scratch):
    result = chromium(page, scratch, "--dump-dom")
    assert result.returncode == 0, result.stderr[-2000:]
    return result.stdout


def screenshot(page, scratch):
    output = os.path.join(scratch, "page.png")
    result = chromium(page, scratch, f"--screenshot={output}")
    assert result.returncode == 0 and os.path.exists(output), result.stderr[-2000:]
    return output


def start_facts(number):
    return {"started": f"2026-12-18T22:30:{number:02d}Z", "program": "openssl_rng",
            "fence": "cpuid", "libcrypto": "OpenSSL 3.0.17 1 Jul 2025", "cpu": HOSTILE,
            "logical_cpus": 16, "hypervisor": "KVM", "tsc_mhz": 2600.0, "clocksource": "tsc",
            "governor": None, "load_average": 0.5 + number / 10}


@pytest.fixture(scope="module")
def run_directory():
    """A real small run: the program, a byte copy of it as the control and another copy as the
    contender, started in turns, into a run directory with its manifest; the baseline's starts
    have their facts."""
    root = tempfile.mkdtemp(prefix="report-test-html-")
    run = os.path.join(root, "run")
    os.mkdir(run)
    programs = []
    for number, name in enumerate(NAMES):
        directory = os.path.join(root, f"set{number}")
        os.mkdir(directory)
        programs.append((directory, os.path.join(directory, "openssl_rng")))
        shutil.copyfile(PROGRAM, programs[-1][1])
        shutil.copymode(PROGRAM, programs[-1][1])
    for _ in range(ROUNDS):
        for directory, program in programs:
            subprocess.run([program], cwd=directory, check=True, stdout=subprocess.DEVNULL,
                           timeout=300)
            os.remove(os.path.join(directory, "RAND_bytes.bin"))
    for (directory, _), name in zip(programs, NAMES):
        shutil.copyfile(os.path.join(directory, "osslRb1b.txt"), os.path.join(run, name))
    with open(os.path.join(run, "openssl-3.0.facts.jsonl"), "w") as stream:
        stream.writelines(json.dumps(start_facts(n)) + "\n" for n in range(ROUNDS))
    manifest = {
        "format": 1, "kind": "benchmark",
        "command": ["scripts/openssl-matrix", "benchmark", str(ROUNDS), "3.0", HOSTILE],
        "started": "2026-12-18T22:30:00Z", "finished": "2026-12-18T22:31:00Z",
        "starts": ROUNDS, "fence": "cpuid", "paired": True, "tsc_mhz": 2600.0,
        "sets": [{"time_file": name, "library": "3.0", "version": "3.0.17",
                  "program": "openssl_rng", "fence": "cpuid", "role": role}
                 for name, role in zip(NAMES, ("baseline", "control", "contender"))],
        "rounds": [list(NAMES)] * ROUNDS,
        "comparisons": [{"title": "libraries, openssl_rng (cpuid)", "baseline": NAMES[0],
                         "control": NAMES[1], "contenders": [NAMES[2]]}]}
    with open(os.path.join(run, "run.json"), "w") as stream:
        json.dump(manifest, stream)
    yield run
    shutil.rmtree(root)


@pytest.fixture(scope="module")
def rendered(run_directory):
    """The page of the run, its DOM as chromium built it, and its screenshot."""
    scratch = tempfile.mkdtemp(prefix="report-test-html-page-")
    page = os.path.join(scratch, "report.html")
    result = run_report("html", "-o", page, run_directory)
    # Real starts may drift, and the control may differ: warnings, and nothing else.
    assert (result.returncode, result.stdout) == (0, "")
    assert all(line.startswith("report: warning: ") for line in result.stderr.splitlines())
    with open(page, encoding="utf-8") as stream:
        text = stream.read()
    yield text, browser_dom(page, scratch), screenshot(page, scratch)
    shutil.rmtree(scratch)


@needs_program
@needs_chromium
def test_the_browser_shows_compare_s_verdicts_and_ratios(run_directory, rendered):
    text, dom, _ = rendered
    # The run pairs its rounds: the p-value is the sign test's, as compare names it.
    assert "p (sign test, paired rounds)" in text and "p (Mann-Whitney U)" not in text
    result = run_report("compare", "--format", "json", run_directory)
    assert result.returncode == 0, result.stderr
    [section] = json.loads(result.stdout)
    expected = section["comparisons"]
    shown = Dom(dom).data
    assert [json.loads(value) for value, _ in shown["ratio"]] == [c["ratio"] for c in expected]
    assert [text for _, text in shown["ratio"]] == [f"{c['ratio']:.3f}" for c in expected]
    assert [json.loads(value) for value, _ in shown["ratio-ci"]] == [
        c["ratio_ci"] or [None, None] for c in expected]
    assert [(value, text) for value, text in shown["verdict"]] == [
        (c["verdict"], c["verdict"] + ("" if c["trusted"] else ", not to be trusted"))
        for c in expected]
    assert [c["role"] for c in expected] == ["control", "contender"]


@needs_program
@needs_chromium
def test_the_screenshot_is_not_blank(rendered):
    from matplotlib import image
    pixels = image.imread(rendered[2])
    assert pixels.shape[:2] == (2000, 1280)
    colours = {tuple(pixel) for pixel in pixels[::7, ::7].reshape(-1, pixels.shape[2])}
    assert len(colours) > 20


@needs_program
@needs_chromium
def test_the_page_asks_for_nothing_and_runs_nothing(rendered):
    text, dom, _ = rendered
    for source in (text, dom):
        parsed = Dom(source)
        tags = [tag for tag, _ in parsed.elements]
        assert "script" not in tags and "link" not in tags and "iframe" not in tags
        for tag, attributes in parsed.elements:
            for name in ("src", "href", "xlink:href", "srcset", "data", "poster", "action"):
                assert not re.match(r"\s*(https?:|//)", attributes.get(name) or "", re.I), \
                    (tag, name, attributes[name])
            assert not re.search(r"url\(\s*['\"]?\s*(?!#)", attributes.get("style") or "")
        style = "".join(parsed.styles)
        assert "@import" not in style and "url(" not in style
    assert not re.search(r"https?://", text)


@needs_program
@needs_chromium
def test_input_shows_as_text_never_as_markup(rendered):
    text, dom, _ = rendered
    parsed = Dom(dom)
    words = "".join(parsed.text)
    assert "<i>x.txt" in words and HOSTILE in words
    assert "i" not in [tag for tag, _ in parsed.elements]
    assert "<title>openssl_rng" in dom and "owned" not in dom.split("</title>")[0]


@needs_chromium
def test_time_files_named_with_markup(scratch):
    # Out of order, so that no set drifts.
    baseline = time_file(scratch, "base.txt", [10000 + 7 * k % 10 for k in range(10)])
    contender = time_file(scratch, "<i>x.txt", [10500 + 7 * k % 10 for k in range(10)])
    page = os.path.join(scratch, "page.html")
    result = run_report("html", "-o", page, baseline, contender, cwd=scratch)
    assert (result.returncode, result.stderr) == (0, "")
    parsed = Dom(browser_dom(page, scratch))
    assert "i" not in [tag for tag, _ in parsed.elements]
    assert f"{contender} RAND_bytes:" in "".join(parsed.text)
    assert [value for value, _ in parsed.data["verdict"]] == ["slower"]


def scaling_figures():
    """Two libraries, two request sizes, one to four threads, with samples to compare."""
    from openssl_rng_report.scaling import scaling_figure
    figures = []
    for series, version, speed in (("3.0", "3.0.17", 1.0), ("3.6", "3.6.0", 1.3)):
        for generator in ("RAND_bytes", "RAND_priv_bytes"):
            for size in (32, 16384):
                for threads in (1, 2, 4):
                    calls = [speed * 1e7 / size ** 0.5 * threads ** 0.9 * (1 + k / 100)
                             for k in range(6)]
                    figures.append(scaling_figure(series, version, "threads", generator, size,
                                                  threads, calls, len(calls)))
        figures.append(scaling_figure(series, version, "program", "RAND_bytes", 16384, 1,
                                      [1.9e5 * speed * (1 + k / 50) for k in range(6)], 6))
    return figures


@needs_chromium
def test_a_scaling_run_fits_1280_pixels(scratch):
    run = os.path.join(scratch, "scaling")
    os.mkdir(run)
    with open(os.path.join(run, "scaling.json"), "w") as stream:
        json.dump(scaling_figures(), stream)
    with open(os.path.join(run, "run.json"), "w") as stream:
        json.dump({"format": 1, "kind": "scaling", "command": ["scripts/openssl-matrix",
                   "scaling", "3.0", "3.6"], "started": "2026-12-18T23:00:00Z", "sets": [],
                   "comparisons": []}, stream)
    page = os.path.join(scratch, "page.html")
    result = run_report("html", "-o", page, run)
    assert (result.returncode, result.stderr) == (0, "")
    # The page runs no script of its own: a copy of it gets one that writes down how wide the
    # page's content is, where the DOM that chromium dumps shows it.
    with open(page, encoding="utf-8") as stream:
        text = stream.read()
    measured = os.path.join(scratch, "measured.html")
    with open(measured, "w", encoding="utf-8") as stream:
        stream.write(text.replace("</body>", "<script>document.body.dataset.width = "
                                  "document.documentElement.scrollWidth</script></body>"))
    parsed = Dom(browser_dom(measured, scratch))
    [width] = [attributes["data-width"] for tag, attributes in parsed.elements
               if tag == "body" and "data-width" in attributes]
    assert int(width) <= 1280
    assert [tag for tag, attributes in parsed.elements if tag == "svg"] == ["svg"]
    words = "".join(parsed.text)
    assert "RAND_priv_bytes, 16384 bytes: threads" in words and "3.6 (3.6.0) calls/s" in words


def page_of(report, scratch, *inputs):
    page = os.path.join(scratch, "page.html")
    assert report.main(["html", "-o", page, *inputs]) == 0
    with open(page, encoding="utf-8") as stream:
        return Dom(stream.read())


@needs_program
def test_several_runs_give_their_history(report, run_directory, scratch):
    runs = []
    for day, started in enumerate(("2026-12-17T10:00:00Z", "2026-12-16T10:00:00Z")):
        copy = os.path.join(scratch, f"run{day}")
        shutil.copytree(run_directory, copy)
        with open(os.path.join(copy, "run.json")) as stream:
            manifest = json.load(stream)
        manifest["started"] = started
        with open(os.path.join(copy, "run.json"), "w") as stream:
            json.dump(manifest, stream)
        runs.append(copy)
    parsed = page_of(report, scratch, *runs)
    assert {"class": "history"} in [attributes for tag, attributes in parsed.elements
                                    if tag == "table"]
    words = "".join(parsed.text)
    history = words[words.index("History"):]
    # Oldest first: the second run, then the first, each with its control and its contender,
    # as each run's own verdict table has them (the two runs hold the same starts).
    assert history.index("run1") < history.index("run0")
    assert history.index("2026-12-16T10:00:00Z") < history.index("2026-12-17T10:00:00Z")
    ratios, verdicts = parsed.data["ratio"], parsed.data["verdict"]
    assert len(ratios) == len(verdicts) == 8
    assert ratios[4:] == ratios[:2] * 2 and verdicts[4:] == verdicts[:2] * 2
    # The starts of each run, and the ratios by run.
    assert [tag for tag, _ in parsed.elements].count("svg") == 3


def test_one_time_file_gives_its_starts(report, scratch, capsys, monkeypatch):
    path = time_file(scratch, "one.txt", [10000, 10100, 10050, 30000, 10000, 10020, 10010])
    parsed = page_of(report, scratch, path)
    words = "".join(parsed.text)
    assert "nothing to compare" not in words and "verdict" not in parsed.data
    assert "MEDIAN (ticks)" in words and "10020" in words
    assert [tag for tag, _ in parsed.elements].count("svg") == 1
    assert capsys.readouterr().err == ""
    # One heading for its starts; with the counter's rate in its facts, the picture in ns as
    # its table, as a run's page draws them.
    with open(os.path.join(scratch, "page.html"), encoding="utf-8") as stream:
        text = stream.read()
    assert text.count("<h3>The starts</h3>") == 1 and "<h4>" not in text
    with open(os.path.join(scratch, "one.facts.jsonl"), "w") as stream:
        stream.writelines(json.dumps(start_facts(n)) + "\n" for n in range(7))
    from openssl_rng_report import html
    rates = []
    monkeypatch.setattr(html, "draw", lambda series, rate: rates.append(rate) or draw(series,
                                                                                       rate))
    words = "".join(page_of(report, scratch, path).text)
    assert "ns per call" in words and rates == [2600.0]


@pytest.mark.parametrize("comparisons", [None, []])
def test_a_run_whose_path_has_a_comma(report, scratch, comparisons):
    # A run's set is its one file, whatever its path holds: its facts reach the page.
    run = run_directory_of(os.path.join(scratch, "x,y"), **(
        {} if comparisons is None else {"comparisons": comparisons}))
    words = "".join(page_of(report, scratch, run).text)
    assert "No facts files" not in words
    assert "The machine, as its starts recorded it" in words and "KVM" in words
    assert "Intel(R) Xeon(R) Processor" in words


def test_a_run_of_both_fences_says_each_warning_once(report, scratch, capsys):
    run = both_fences_run(scratch)
    parsed = page_of(report, scratch, run)
    err = capsys.readouterr().err
    items = [text for text in parsed.text if "CPUID traps" in text]
    assert len(items) == 1 and err.count("CPUID traps") == 1
    assert items[0].startswith("openssl-3.0.17.txt, control-3.0.17.txt, openssl-3.6.0.txt: ")
    # A set of another library, or the twin, differs from its baseline as the run meant.
    assert "differs from the baseline" not in err


def test_warnings_reach_the_page_and_standard_error(report, scratch, capsys):
    baseline = time_file(scratch, "base.txt", [10000] * 3 + [2**63] + list(range(10000, 10400,
                                                                                  50)))
    contender = time_file(scratch, "new.txt", range(10000, 10800, 100))
    parsed = page_of(report, scratch, baseline, contender)
    err = capsys.readouterr().err
    warning = f"{baseline}: 1 of 12 records left out"
    assert warning in err and warning in "".join(parsed.text)
    assert "the MEDIANs trend with the start number" in "".join(parsed.text)


def test_sets_compared_again_are_drawn_once(report, scratch):
    shuffled = [7 * k % 10 for k in range(10)]
    run = os.path.join(scratch, "run")
    os.mkdir(run)
    for name, median in (("base.txt", 10000), ("copy.txt", 10001), ("twin.txt", 9000),
                         ("new.txt", 11000)):
        time_file(run, name, [median + k for k in shuffled])
    comparisons = [
        {"title": "libraries", "baseline": "base.txt", "control": "copy.txt",
         "contenders": ["new.txt", "twin.txt"]},
        {"title": "the fences", "baseline": "base.txt", "contenders": ["twin.txt"]}]
    with open(os.path.join(run, "run.json"), "w") as stream:
        # Asked for 11 starts a set: every set stopped one short.
        json.dump({"format": 1, "kind": "benchmark", "command": ["m"], "starts": 11,
                   "sets": [], "comparisons": comparisons}, stream)
    parsed = page_of(report, scratch, run)
    words = "".join(parsed.text)
    for name in ("base.txt", "copy.txt", "twin.txt", "new.txt"):
        assert words.count(f"{name}: 10 records of RAND_bytes:; the run asked for 11") == 1
    assert [value for value, _ in parsed.data["verdict"]] == [
        "equivalent", "slower", "faster", "faster"]
    assert [tag for tag, _ in parsed.elements].count("svg") == 1
    assert "The starts of these sets are drawn above, in libraries." in words


def test_a_control_that_differs_untrusts_the_verdicts(report, scratch, capsys):
    shuffled = [7 * k % 10 for k in range(10)]
    baseline = time_file(scratch, "base.txt", [10000 + k for k in shuffled])
    control = time_file(scratch, "copy.txt", [10600 + k for k in shuffled])
    contender = time_file(scratch, "new.txt", [9000 + k for k in shuffled])
    parsed = page_of(report, scratch, "--control", control, baseline, contender)
    assert parsed.data["verdict"] == [("slower", "slower, not to be trusted"),
                                      ("faster", "faster, not to be trusted")]
    warning = "The control came out slower than the baseline for RAND_bytes: (ratio 1.060)"
    assert warning in "".join(parsed.text) and warning in capsys.readouterr().err


def test_facts_that_change_during_the_run_are_warnings(report, scratch, capsys):
    shuffled = [7 * k % 10 for k in range(10)]
    baseline = time_file(scratch, "base.txt", [10000 + k for k in shuffled])
    contender = time_file(scratch, "new.txt", [10000 + k for k in shuffled])
    # The measured facts differ a little at every measurement: a range, not a change.
    # A counter's step that changes is another counter (a migration): a change, not a range.
    lines = [dict(start_facts(n), governor="performance" if n < 5 else "powersave",
                  tsc_mhz=2599.998 - n / 1000, cpuid_ticks=14000 + 100 * n,
                  cpuid_after_effect_ticks=60 + 10 * n, tsc_step_ticks=2 if n < 5 else 27,
                  cpu_family=6, cpu_model=85, lfence_serialising=True)
             for n in range(10)]
    # A start run by hand between scripted ones has unknown facts, which change nothing.
    lines[3] = {}
    with open(os.path.join(scratch, "base.facts.jsonl"), "w") as stream:
        stream.writelines(json.dumps(line) + "\n" for line in lines)
    words = "".join(page_of(report, scratch, baseline, contender).text)
    warning = "the machine's governor changed during the run: performance, powersave"
    assert warning in words and warning in capsys.readouterr().err
    assert "changed from one start to the next" not in words
    assert "tsc_mhz changed" not in words and "cpuid_ticks changed" not in words
    assert "one CPUID (ticks)14000 to 14900" in words
    assert "CPUID's after-effect on a 32-byte call (ticks)60 to 150" in words
    assert "after_effect_ticks changed" not in words
    warning = "the machine's tsc_step_ticks changed during the run: 2, 27"
    assert warning in words
    assert "CPU family6" in words and "CPU model85" in words
    assert "LFENCE waits for earlier instructionsyes" in words
    # The starts' table: the coarsest step of the set, beside its MEDIAN of 10004.5 ticks.
    assert "counter step (ticks)27-" in words and "counter step / MEDIAN0.27%-" in words
    assert "load average (1 minute) before a start0.50 to 1.40" in words


@pytest.mark.parametrize("case, expected", [
    ("mixed", "expected run directories or time files, not both"),
    ("no manifest", "run.json: expected a run directory's manifest, found no such file"),
    ("bad manifest", "run.json: format: expected 1, found 2"),
    ("control with a run", "--control and --tsc-mhz go with time files"),
    ("not a record", "bad.txt:1: expected a label"),
])
def test_input_it_cannot_use(report, scratch, capsys, case, expected):
    run = os.path.join(scratch, "run")
    os.mkdir(run)
    path = time_file(scratch, "base.txt", [10000] * 6)
    if case == "bad manifest":
        with open(os.path.join(run, "run.json"), "w") as stream:
            json.dump({"format": 2, "kind": "benchmark"}, stream)
    with open(os.path.join(scratch, "bad.txt"), "w") as stream:
        stream.write("hello\n")
    inputs = {"mixed": [run, path], "no manifest": [run], "bad manifest": [run],
              "control with a run": ["--control", path, run],
              "not a record": [path, os.path.join(scratch, "bad.txt")]}[case]
    page = os.path.join(scratch, "page.html")
    assert report.main(["html", "-o", page, *inputs]) == 2
    err = capsys.readouterr().err
    assert expected in err and err.count("\n") == 1
    assert not os.path.exists(page)


def test_many_runs_give_a_page_of_bounded_size(report, scratch):
    # Eight months of nightly runs, the contender a step slower from run 150 (2025-05-31): the
    # latest 20 in full, the rest by month, the picture and the changes over all of them. A
    # section each made a page some 50 kB a run.
    from many_runs import nightly_runs
    runs = nightly_runs(scratch, 240, step_at=150)
    page = os.path.join(scratch, "page.html")
    assert report.main(["html", "-o", page, *reversed(runs)]) == 0
    assert os.path.getsize(page) < 2_500_000
    with open(page, encoding="utf-8") as stream:
        parsed = Dom(stream.read())
    words = "".join(parsed.text)
    headings = [heading for heading in re.findall(r"<h2[^>]*>([^<]*)</h2>", open(page).read())]
    # What the page leaves out, then the history, which leads a page of several runs.
    assert headings[:2] == ["240 runs", "History"] and headings[-1] == "Understanding this report"
    # The latest runs, newest first as given.
    assert headings[2:-1] == [f"benchmark run of 2025-08-{day:02d}T07:00:00Z"
                              for day in range(28, 8, -1)]
    assert "the 220 older ones, started 2025-01-01T07:00:00Z to 2025-08-08T07:00:00Z are " \
        "summarised by month" in words
    tables = [attributes.get("class") for tag, attributes in parsed.elements if tag == "table"]
    assert tables.count("history months") == tables.count("history") == 2
    # Each of the latest runs' verdicts in its section and in the history, and no other run's.
    assert len(parsed.data["ratio"]) == 20 * 3 * 2
    assert "libraries, openssl_rng (cpuid): the 220 older runs by month" in words
    assert "2025-01control 3.03120250101-070000 to 20250131-070000" in words
    assert "2025-053.63120250501-070000 to 20250531-0700001.1001.100 to 1.200slower 31" in words
    assert "from run 20250531-070000 on" in words
    # 20 runs' starts, and the history's one picture.
    assert [tag for tag, _ in parsed.elements].count("svg") == 21


def pages_started(*days):
    from types import SimpleNamespace
    from openssl_rng_report.html import RunPage
    return [RunPage(SimpleNamespace(started=f"2026-12-{day:02d}T07:00:00Z", name="run",
                                    directory=f"/runs/{day}"), (), ()) for day in days]


@pytest.mark.parametrize("days, shown, older", [
    # Given newest first: all of them, as given.
    (list(range(20, 0, -1)), list(range(20, 0, -1)), []),
    (list(range(21, 0, -1)), list(range(21, 1, -1)), [1]),
    # Copies of one run are two pages, each in its place.
    ([5] * 2 + list(range(6, 26)), list(range(6, 26)), [5, 5]),
    (list(range(1, 31)), list(range(11, 31)), list(range(1, 11))),
])
def test_the_latest_runs_get_their_sections(days, shown, older):
    from openssl_rng_report import html
    pages = pages_started(*days)
    latest, before = html.latest_pages(pages)
    assert [int(page.started[8:10]) for page in latest] == shown
    assert [int(page.started[8:10]) for page in before] == older
    assert len({id(page) for page in latest + before}) == len(pages)


def test_the_nightly_runs_page_gives_each_its_section(report, scratch):
    # Twelve runs: each its section, the history of them all, no month.
    nightly = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nightly_runs")
    runs = sorted(os.path.join(nightly, name) for name in os.listdir(nightly))
    parsed = page_of(report, scratch, *runs)
    headings = [attributes for tag, attributes in parsed.elements if tag == "h2"]
    assert len(headings) == 12 + 2
    words = "".join(parsed.text)
    assert "older" not in words and "by month" not in words
    tables = [attributes.get("class") for tag, attributes in parsed.elements if tag == "table"]
    assert tables.count("history") == 1 and "history months" not in tables
    assert [tag for tag, _ in parsed.elements].count("svg") == 13


# --- the page as a newcomer reads it: the answer first, facts in words, links that hold --------

NIGHTLY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nightly_runs")
FIRST, SECOND = (os.path.join(NIGHTLY, name) for name in ("20261219-071232", "20261219-071249"))
RUN_PARTS = ["Verdicts", "The starts", "Warnings", "What was run, and on which machine"]


def page_text(report, scratch, *inputs):
    page = os.path.join(scratch, "page.html")
    assert report.main(["html", "-o", page, *inputs]) == 0
    with open(page, encoding="utf-8") as stream:
        return stream.read()


def headings(text):
    return [(int(level), re.sub(r"<[^>]+>", "", words))
            for level, words in re.findall(r"<h([23])[^>]*>(.*?)</h\1>", text)]


def run_headings(started):
    return [(2, f"benchmark run of {started}")] + [(3, part) for part in RUN_PARTS]


@pytest.mark.parametrize("inputs, expected", [
    # One run: its verdicts and the picture of its starts, then its warnings, then what was run.
    ([FIRST], run_headings("2026-12-19T07:12:32Z")),
    # Several: their history first, then each run as one run's page has it.
    ([FIRST, SECOND], [(2, "History")] + run_headings("2026-12-19T07:12:32Z")
     + run_headings("2026-12-19T07:12:49Z")),
])
def test_the_answer_comes_first(report, scratch, inputs, expected):
    text = page_text(report, scratch, *inputs)
    assert headings(text) == expected + [(2, "Understanding this report")]
    first_table = re.search(r'<table class="([^"]*)"', text)[1]
    assert first_table == ("verdicts" if len(inputs) == 1 else "history")
    # The history leads with the changes, its tables of every run below them.
    if len(inputs) > 1:
        assert text.index("Changes in level") < text.index('<table class="history">')


def facts_rows(text):
    """The machine's facts table as {name: value}, its cells' text unescaped."""
    [body] = re.findall(r'<table class="facts">.*?<tbody>(.*?)</tbody>', text, re.S)
    parsed = Dom(body)
    cells = [cell.strip() for cell in parsed.text if cell.strip()]
    return dict(zip(cells[::2], cells[1::2]))


def facts_of_time_file(scratch, **facts):
    from runs_support import facts_lines
    path = time_file(scratch, "osslRb1b.txt", [10000 + 7 * k % 10 for k in range(8)])
    facts_lines(path, 8, **facts)
    return path


X86_64_ONLY = ("counter rate (MHz)", "one CPUID (ticks)", "counter step (ticks)", "CPU family",
               "LFENCE waits for earlier instructions", "CPUID's after-effect on a 32-byte call "
               "(ticks)", "counter at a constant rate (constant_tsc)")
AARCH64_ONLY = ("counter rate (MHz, CNTVCT_EL0)", "counter step (ticks, CNTVCT_EL0)",
                "CPU implementer (MIDR_EL1)", "CPU part (MIDR_EL1)")
ARM_FACTS = {"program": "openssl_rng", "fence": "isb", "cpu": "ARM Neoverse-N1",
             "logical_cpus": 16, "hypervisor": "KVM", "tsc_mhz": None, "cntvct_mhz": 25.0,
             "cntvct_step_ticks": 1, "cpu_implementer": "0x41", "cpu_part": "0xd0c",
             "governor": None}


@pytest.mark.parametrize("case, shown, left_out, unknown", [
    # A real run on an x86-64 guest: the time-stamp counter's facts by name, none of aarch64's.
    ("x86-64 run", {"counter read": "the time-stamp counter (x86-64)",
                    "counter rate (MHz)": "1995.312", "one CPUID (ticks)": "4036",
                    "counter step (ticks)": "2", "processor": "Intel(R) Xeon(R) Processor @ "
                    "2.00GHz", "load average (1 minute) before a start": "4.10 to 4.20"},
     AARCH64_ONLY, ("frequency governor",)),
    ("aarch64 starts", {"counter read": "CNTVCT_EL0, the generic timer (aarch64)",
                        "counter rate (MHz, CNTVCT_EL0)": "25.0", "CPU part (MIDR_EL1)": "0xd0c",
                        "processor": "ARM Neoverse-N1"},
     X86_64_ONLY, ("frequency governor",)),
    # No counter's rate: which machine is not known, so every fact may apply.
    ("no counter", {"processor": "ARM Neoverse-N1"}, ("counter read",),
     ("counter rate (MHz)", "counter rate (MHz, CNTVCT_EL0)", "CPU family")),
])
def test_the_facts_by_name_and_only_those_that_apply(report, scratch, case, shown, left_out,
                                                     unknown):
    from openssl_rng_report.data.facts import FACTS
    inputs = {"x86-64 run": lambda: FIRST,
              "aarch64 starts": lambda: facts_of_time_file(scratch, **ARM_FACTS),
              "no counter": lambda: facts_of_time_file(scratch, **dict(ARM_FACTS,
                                                                      cntvct_mhz=None))}[case]()
    rows = facts_rows(page_text(report, scratch, inputs))
    assert {name: rows.get(name) for name in shown} == shown
    not_recorded = rows["not recorded by these starts"].split("; ")
    for name in left_out:
        assert name not in rows and name not in not_recorded
    assert set(unknown) <= set(not_recorded)
    # No row is headed by a fact's key (tsc_mhz, cpuid_ticks, ...), nor shows one not known.
    assert not {key for key in FACTS if "_" in key} & set(rows)
    assert "not known" not in rows.values()


def test_every_fact_has_a_name_for_the_page():
    from openssl_rng_report.data.facts import FACTS
    from openssl_rng_report.present.facts_table import FACT_NAMES
    assert set(FACT_NAMES) == set(FACTS)
    names = [name for name, _ in FACT_NAMES.values()]
    assert len(set(names)) == len(names)


def inconclusive_files(scratch):
    # Spread wide about a ratio near 1: neither a difference nor within the threshold.
    spread = [300 * (7 * k % 10) for k in range(10)]
    return [time_file(scratch, "base.txt", [10000 + v for v in spread]),
            time_file(scratch, "new.txt", [10050 + v for v in spread[::-1]])]


def slower_files(scratch):
    spread = [7 * k % 10 for k in range(10)]
    return [time_file(scratch, "base.txt", [10000 + v for v in spread]),
            time_file(scratch, "new.txt", [11000 + v for v in spread])]


@pytest.mark.parametrize("inputs, column", [
    # A real run whose control is inconclusive: compare gives the rounds a rerun needs.
    (lambda scratch: [FIRST], "rounds to settle it"),
    (inconclusive_files, "starts per side to settle it"),
    (slower_files, None),
])
def test_an_inconclusive_verdict_says_what_would_settle_it(report, scratch, capsys, inputs,
                                                           column):
    files = inputs(scratch)
    assert report.main(["compare", "--format", "json", *files]) == 0
    found = json.loads(capsys.readouterr().out)
    expected = (found[0] if isinstance(found[0], dict) and "comparisons" in found[0]
                else {"comparisons": found})["comparisons"]
    text = page_text(report, scratch, *files)
    [verdicts] = re.findall(r'<table class="verdicts">.*?</table>', text, re.S)
    header = re.findall(r'<th scope="col">([^<]*)</th>', verdicts)
    if column is None:
        assert not [cell for cell in header if "settle" in cell]
        return
    assert header[-1] == column
    rows = re.findall(r"<tr><th scope=\"row\">.*?</tr>", verdicts, re.S)
    shown = [re.sub(r"<[^>]+>", "", row.rsplit("<td>", 1)[1]) for row in rows]
    assert shown == ["more than 10,000: too close to the threshold to settle"
                     if c["starts_needed"] is None else str(c["starts_needed"])
                     for c in expected if c["verdict"] == "inconclusive"]


def test_a_shared_page_links_only_within_itself(report, scratch, monkeypatch):
    # The page written inside the checkout that holds the report (results/matrix/...), then
    # attached to a bug: a link into the checkout would lead nowhere.
    from openssl_rng_report import html
    checkout = os.path.join(scratch, "checkout")
    for directory in ("docs", "python/openssl_rng_report", "results"):
        os.makedirs(os.path.join(checkout, directory))
    for name in ("docs/report.md", "docs/page.md"):
        open(os.path.join(checkout, name), "w").close()
    monkeypatch.setattr(html, "__file__",
                        os.path.join(checkout, "python", "openssl_rng_report", "html.py"))
    page = os.path.join(checkout, "results", "report.html")
    assert report.main(["html", "-o", page, FIRST]) == 0
    with open(page, encoding="utf-8") as stream:
        parsed = Dom(stream.read())
    ids = {attributes["id"] for _, attributes in parsed.elements if "id" in attributes}
    links = [attributes["href"] for tag, attributes in parsed.elements if tag == "a"]
    assert links and all(link.startswith("#") and link[1:] in ids for link in links)
    # What a reader needs is on the page, and the docs named where the repository holds them.
    words = "".join(parsed.text)
    assert "#understanding" in links
    assert "Understanding this report" in words and "docs/report.md" in words
