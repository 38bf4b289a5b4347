"""What the matrix asks of scripts/report, in one place: the run's comparisons, its picture,
the scaling figures and tables."""

import os
import subprocess
import sys

from openssl_rng_report.data.errors import ReportError
from openssl_rng_report.data.runs import ROLES, Run, load_run

from .messages import MatrixError


# The warnings that each run's report commands have given: the page reads the files that
# compare read, and gives their warnings again; the run says each once.
SAID: dict[str, set[str]] = {}


def report(root: str, run: str, *arguments: str, cwd: str | None = None) -> None:
    """scripts/report with ARGUMENTS for RUN: what it says on standard error first (a warning
    that this run's report said before left out), then its output, as the report orders them."""
    command = [os.path.join(root, "scripts", "report"), *arguments]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, cwd=cwd, capture_output=True,
                            text=True, errors="replace")
    said = SAID.setdefault(os.path.realpath(run), set())
    for line in result.stderr.splitlines(keepends=True):
        if ": warning: " in line:
            if line in said:
                continue
            said.add(line)
        sys.stderr.write(line)
    sys.stderr.flush()
    sys.stdout.write(result.stdout)
    sys.stdout.flush()
    if result.returncode != 0:
        raise MatrixError(f"the report failed: {' '.join(command[1:])}")


def run_manifest(run: str) -> Run:
    try:
        return load_run(run)
    except ReportError as error:
        raise MatrixError(str(error)) from None


def compare_run(root: str, run: str) -> None:
    """Each comparison of the run's manifest in order, a heading then its table: the report
    reads the run as any user's `scripts/report compare RUN_DIR` would, so the two print the
    same."""
    print(f"scripts/report compare {os.path.relpath(run, root)}\n", flush=True)
    report(root, run, "compare", run)


def plot_run(root: str, run: str) -> None:
    """The run's picture, RUN/openssl.png: the baseline, the control, then the contenders, in
    nanoseconds by the counter's rate that their facts hold, as the report's tables take it."""
    manifest = run_manifest(run)
    sets = sorted(manifest.sets, key=lambda s: ROLES.index(s.role))
    report(root, run, "plot", "-o", "openssl.png",
           *(os.path.relpath(s.time_file, manifest.directory) for s in sets), cwd=run)


def page_run(root: str, run: str) -> None:
    """The run as one self-contained page, RUN/report.html, made from the run directory as
    `scripts/report html` makes it for any user."""
    page = os.path.join(run, "report.html")
    report(root, run, "html", "-o", page, run)
    print(f"the page of this run: {page}", flush=True)


def scaling_tables(root: str, run: str, index: str, mhz: float, baseline: str) -> None:
    """The figures of the runs that INDEX describes, into RUN/scaling.json, then its tables and
    picture."""
    figures = os.path.join(run, "scaling.json")
    report(root, run, "scaling-collect", "--tsc-mhz", str(mhz), "-o", figures, index)
    report(root, run, "scaling", "--baseline", baseline, "--plot", os.path.join(run, "scaling.png"),
           figures)
