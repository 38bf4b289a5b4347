"""What the matrix passes on of the report's commands for a run: each warning once."""

import os

import pytest

from openssl_rng_matrix import report
from openssl_rng_matrix.messages import MatrixError


def stand_in_report(root, lines, status=0):
    """ROOT/scripts/report: says LINES on standard error, prints its arguments, exits STATUS."""
    os.makedirs(os.path.join(root, "scripts"), exist_ok=True)
    path = os.path.join(root, "scripts", "report")
    with open(path, "w") as stream:
        stream.write("#!/bin/sh\n" + "".join(f"echo '{line}' >&2\n" for line in lines)
                     + f'echo "$@"\nexit {status}\n')
    os.chmod(path, 0o755)


def test_a_warning_that_the_page_gives_again_is_said_once(tmp_path, capsys):
    root, run = str(tmp_path), str(tmp_path / "run")
    os.mkdir(run)
    warnings = ["report: warning: a.txt: CPUID traps to the hypervisor",
                "report: warning: b.txt: the MEDIANs trend with the start number"]
    stand_in_report(root, warnings)
    report.report(root, run, "compare", run)
    stand_in_report(root, warnings[::-1] + ["report: warning: the page alone"])
    report.report(root, run, "html", "-o", "page.html", run)
    out, err = capsys.readouterr()
    assert err.splitlines() == warnings + ["report: warning: the page alone"]
    assert out == f"compare {run}\nhtml -o page.html {run}\n"
    # Another run's report says its own warnings; a failure is always said.
    other = str(tmp_path / "other")
    os.mkdir(other)
    stand_in_report(root, warnings[:1] + ["report: run.json: cannot read"], status=2)
    with pytest.raises(MatrixError, match="the report failed: compare"):
        report.report(root, other, "compare", other)
    assert capsys.readouterr().err.splitlines() == [warnings[0],
                                                    "report: run.json: cannot read"]
