"""The facts of every start (the machine, the build, the load just before), written beside each
time file by the report's own module, so that the matrix and scripts/start write them alike."""

import importlib
import os
from collections.abc import Mapping
from typing import Any

from .messages import say

# The helper that measures the costly facts, built beside the program in every native build.
PROBE = "machine_facts"


class Facts:
    """The facts of one library's program (or twin) in one run: measured once, then a copy with
    the start's own time and load before each start."""

    def __init__(self, module: Any, build: str, program: str, fence: str) -> None:
        self.module = module
        probe = os.path.join(build, PROBE)
        self.machine: Mapping[str, object] | None = (
            module.machine_facts(program, fence, probe if os.path.exists(probe) else None)
            if module is not None else None)

    def before_start(self) -> Mapping[str, object] | None:
        return None if self.machine is None else self.module.start_facts(self.machine)

    def append(self, time_file: str, facts: Mapping[str, object] | None) -> None:
        if facts is not None:
            self.module.append_facts(time_file, facts)

    def path(self, time_file: str) -> str:
        if self.module is not None:
            return str(self.module.facts_path(time_file))
        return os.path.splitext(time_file)[0] + ".facts.jsonl"


def report_facts() -> Any:
    """The report's facts module, or None (with one line) where this checkout has none yet."""
    try:
        return importlib.import_module("openssl_rng_report.facts")
    except ImportError:
        say("no facts module in python/openssl_rng_report: the starts' facts are not written")
        return None
