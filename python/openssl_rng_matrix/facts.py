"""The facts of every start (the machine, the build, the load just before), written beside each
time file by the report's own module, so that the matrix and scripts/start write them alike."""

import os
from collections.abc import Mapping

from openssl_rng_report.data import collect, facts
from openssl_rng_report.data.errors import ReportError

from .messages import MatrixError

# The helper that measures the costly facts, built beside the program in every native build.
PROBE = os.path.join("tools", "machine_facts")


class Facts:
    """The facts of one library's program (or twin) in one run: measured once, then a copy with
    the start's own time and load before each start."""

    def __init__(self, build: str, program: str, fence: str, source: str | None = None) -> None:
        probe = os.path.join(build, PROBE)
        self.machine = collect.machine_facts(program, fence, probe if os.path.exists(probe)
                                             else None, source)

    def before_start(self) -> Mapping[str, object]:
        return collect.start_facts(self.machine)

    @staticmethod
    def outcome(status: int, before: int, after: int) -> Mapping[str, object]:
        return facts.outcome(status, before, after)

    @staticmethod
    def append(time_file: str, found: Mapping[str, object]) -> None:
        try:
            facts.append_facts(time_file, found)
        except ReportError as error:
            raise MatrixError(str(error)) from None

    @staticmethod
    def path(time_file: str) -> str:
        return facts.facts_path(time_file)
