"""One pytest suite as a CTest test: pytest.main, and every case that skipped written with its
reason, one line each (NAME, a tab, REASON), to SKIPS (replaced whole at the end, empty when none skipped). CTest
shows no passing test's output, so scripts/lib.sh's run_tests reads these files to say what did
not run.

    pytest_suite.py SKIPS PYTEST_ARGUMENT..."""

import os
import sys

import pytest


class Skips:
    def __init__(self, path: str) -> None:
        self.path = path
        self.lines: list[str] = []

    def pytest_runtest_logreport(self, report: pytest.TestReport) -> None:
        if not report.skipped or hasattr(report, "wasxfail"):
            return
        reason = str(report.longrepr)
        if isinstance(report.longrepr, tuple):
            reason = str(report.longrepr[2]).removeprefix("Skipped: ")
        name = report.nodeid.rpartition("/")[2]
        self.lines.append(f"{name}\t{' '.join(reason.split())}\n")

    def pytest_sessionfinish(self) -> None:
        os.makedirs(os.path.dirname(self.path) or ".", exist_ok=True)
        partial = f"{self.path}.{os.getpid()}"
        with open(partial, "w", encoding="utf-8") as stream:
            stream.writelines(self.lines)
        os.replace(partial, self.path)


if __name__ == "__main__":
    sys.exit(pytest.main(sys.argv[2:], plugins=[Skips(sys.argv[1])]))
