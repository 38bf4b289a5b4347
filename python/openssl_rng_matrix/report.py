"""What the matrix asks of scripts/report, in one place: the run's comparisons, its picture,
the scaling figures and tables."""

import json
import os
import subprocess

from .libraries import Library
from .messages import MatrixError
from .rundir import MANIFEST


def tsc_mhz(library: Library) -> float:
    """The counter's rate, measured by a benchmark helper that every build has."""
    result = subprocess.run([os.path.join(library.build, "bench", "tsc_rate")],
                            capture_output=True, text=True, stdin=subprocess.DEVNULL)
    try:
        return float(result.stdout.strip())
    except ValueError:
        raise MatrixError(f"bench/tsc_rate gave no rate: {result.stderr.strip()}") from None


def report(root: str, *arguments: str, cwd: str | None = None) -> None:
    command = [os.path.join(root, "scripts", "report"), *arguments]
    if subprocess.run(command, stdin=subprocess.DEVNULL, cwd=cwd).returncode != 0:
        raise MatrixError(f"the report failed: {' '.join(command[1:])}")


def manifest_of(run: str) -> dict:
    with open(os.path.join(run, MANIFEST), encoding="utf-8") as stream:
        manifest: dict = json.load(stream)
    return manifest


def compare_run(root: str, run: str) -> None:
    """Each comparison of the run's manifest in order, a heading then its table: the report
    reads the run as any user's `scripts/report compare RUN_DIR` would, so the two print the
    same."""
    print(f"scripts/report compare {os.path.relpath(run, root)}\n", flush=True)
    report(root, "compare", run)


def plot_run(root: str, run: str) -> None:
    manifest = manifest_of(run)
    order = {"baseline": 0, "control": 1, "contender": 2}
    sets = sorted(manifest["sets"], key=lambda s: order[s["role"]])
    report(root, "plot", "--tsc-mhz", str(manifest["tsc_mhz"]), "-o", "openssl.png",
           *(s["time_file"] for s in sets), cwd=run)


def page_run(root: str, run: str) -> None:
    """The run as one self-contained page, RUN/report.html, made from the run directory as
    `scripts/report html` makes it for any user."""
    page = os.path.join(run, "report.html")
    report(root, "html", "-o", page, run)
    print(f"the page of this run: {page}", flush=True)


def scaling_tables(root: str, run: str, index: str, mhz: float, baseline: str) -> None:
    """The figures of the runs that INDEX describes, into RUN/scaling.json, then its tables and
    picture."""
    figures = os.path.join(run, "scaling.json")
    report(root, "scaling-collect", "--tsc-mhz", str(mhz), "-o", figures, index)
    report(root, "scaling", "--baseline", baseline, "--plot", os.path.join(run, "scaling.png"),
           figures)
