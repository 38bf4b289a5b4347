"""The command line of scripts/openssl-matrix: its modes, options and usage; everything else is
in the modules it calls."""

import argparse
import os
import platform
import re
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import NoReturn

from .messages import NAME, MatrixError, exit_status, say, shell_helper
from .series import SERIES
from .stopping import Stopped, handled

USAGE = f"""\
usage: scripts/openssl-matrix test [OPTION...] [SERIES...]
           builds the program and its tests against each library and runs every test
       scripts/openssl-matrix benchmark [N] [OPTION...] [SERIES...]
           the same, then N starts (default 100) of each library's program, in turns with a
           second copy of the baseline's (the control), into results/matrix/YYYYMMDD-HHMMSS
       scripts/openssl-matrix scaling [OPTION...] [SCALING OPTION...] [SERIES...]
           the same tests, then the generators by request size and by thread count for each
           (bench/rand_scaling), beside openssl speed, into results/matrix/YYYYMMDD-HHMMSS

  --openssl-root DIR   also the libcrypto installed at DIR (DIR/include, DIR/lib), named by the
                       version it reports; may be given more than once
  --baseline NAME      what the others are compared with: a SERIES, or an --openssl-root build
                       by its name or its DIR (default: the series of the system's libssl-dev)
  --fence FENCE        benchmark and scaling: cpuid (the program, default), lfence (its twin
                       openssl_rng_lfence) or both, in the same rounds
  --no-count           benchmark and scaling: no counts of instructions; by default each set
                       is counted once under valgrind after the timed starts, beside its time
                       file (X.counts.jsonl), or one line says why not, and the run goes on
  --count              benchmark and scaling: the counts, or no run at all (status 2) where
                       valgrind cannot count here

scaling options (a subset, for a shorter run):
  --sizes N,N...       request sizes of rand_scaling (default: all it has)
  --threads N,N...     thread counts (1: the one-thread benchmarks; default: all it has)
  --rounds N           rounds in turns (default 6)
  --repetitions N      repetitions of every benchmark per round (default 2)
  --starts N           starts of each program per round (default 5)

SERIES is {', '.join(SERIES)} (all five when none is named). docs/versions.md and
docs/scaling.md say more.
"""

MODES = ("test", "benchmark", "scaling")
FENCES = ("cpuid", "lfence", "both")


class UsageError(Exception):
    pass


class HelpWanted(Exception):
    pass


@dataclass
class Command:
    mode: str
    starts: int = 100
    series: list[str] = field(default_factory=list)
    roots: list[str] = field(default_factory=list)
    baseline: str | None = None
    fence: str = "cpuid"
    count: str = "auto"
    sizes: list[int] = field(default_factory=list)
    threads: list[int] = field(default_factory=list)
    rounds: int = 6
    repetitions: int = 2
    scaling_starts: int = 5


class Parser(argparse.ArgumentParser):
    """argparse, its failures one UsageError (argparse's own would print the usage and exit),
    its help the usage above."""

    def __init__(self) -> None:
        super().__init__(add_help=False, allow_abbrev=False)
        self.add_argument("-h", "--help", nargs=0, action=Help, default=argparse.SUPPRESS)

    def error(self, message: str) -> NoReturn:
        raise UsageError(re.sub(r"^argument ([^:]+): ", r"\1: ", message))


class Help(argparse.Action):
    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: object, option_string: str | None = None) -> None:
        raise HelpWanted


# The types below raise UsageError, which argparse lets through with its message as it is.
def mode(value: str) -> str:
    if value not in MODES:
        raise UsageError(f"the first word is a mode: {', '.join(MODES)}")
    return value


def positive(option: str) -> Callable[[str], int]:
    def number(value: str) -> int:
        # isdigit alone takes digits such as "²" that int() refuses.
        if not (value.isascii() and value.isdigit()) or int(value) < 1:
            raise UsageError(f"{option} takes a whole number of 1 or more, not {value!r}")
        return int(value)
    return number


def numbers(option: str) -> Callable[[str], list[int]]:
    return lambda value: [positive(option)(part) for part in value.split(",")]


def fence(value: str) -> str:
    if value not in FENCES:
        raise UsageError(f"--fence is {'|'.join(FENCES)}, for benchmark and scaling")
    return value


def mode_parser(name: str) -> Parser:
    parser = Parser()
    # benchmark's N and the series share one list: N is the first word, where it is no series.
    parser.add_argument("words", nargs="*")
    parser.add_argument("--openssl-root", dest="roots", action="append", default=[])
    parser.add_argument("--baseline")
    if name != "test":
        parser.add_argument("--fence", type=fence, default="cpuid")
        counted = parser.add_mutually_exclusive_group()
        counted.add_argument("--count", dest="count", action="store_const", const="yes",
                             default="auto")
        counted.add_argument("--no-count", dest="count", action="store_const", const="no")
    if name == "scaling":
        parser.add_argument("--sizes", type=numbers("--sizes"), default=[])
        parser.add_argument("--threads", type=numbers("--threads"), default=[])
        parser.add_argument("--rounds", type=positive("--rounds"), default=6)
        parser.add_argument("--repetitions", type=positive("--repetitions"), default=2)
        parser.add_argument("--starts", dest="scaling_starts", type=positive("--starts"),
                            default=5)
    return parser


def parse(arguments: Sequence[str]) -> Command | None:
    """The command, or None for --help."""
    top = Parser()
    top.add_argument("mode", nargs="?", type=mode)
    top.add_argument("rest", nargs=argparse.REMAINDER)
    try:
        first = top.parse_args(arguments)
        if first.mode is None:
            raise UsageError(f"the first word is a mode: {', '.join(MODES)}")
        # Intermixed: options may come before, between and after the series.
        known, unknown = mode_parser(first.mode).parse_known_intermixed_args(first.rest)
    except HelpWanted:
        return None
    if unknown:
        raise UsageError(f"unknown option {unknown[0]} for {first.mode}")
    given = vars(known)
    words: list[str] = given.pop("words")
    command = Command(first.mode, **given)
    if command.mode == "benchmark" and words and words[0] not in SERIES:
        try:
            command.starts = positive("N")(words[0])
        except UsageError as error:
            raise UsageError(f"{error} (nor is it a series: {' '.join(SERIES)})") from None
        words.pop(0)
    for word in words:
        if word not in SERIES:
            raise UsageError(f"unknown series {word} ({' '.join(SERIES)})")
        if word not in command.series:
            command.series.append(word)
    command.series = command.series or list(SERIES)
    return command


def run(command: Command, words: list[str]) -> None:
    root = os.environ.get("OPENSSL_RNG_ROOT") or os.getcwd()
    # Only a command line that was read installs anything.
    if not shell_helper(root, "require_package_list", "MATRIX_PACKAGES",
                        "the builds against each libcrypto"):
        raise MatrixError("", status=2)
    # Before any build: --count where valgrind cannot count stops here.
    from . import counting
    valgrind = counting.ready(root, command.count, shell_helper) if command.mode != "test" \
        else None
    # Here, not above: --help and a wrong command line need none of python3-apt.
    from . import libraries
    if command.mode == "scaling" and not libraries.BENCHMARKS:
        raise MatrixError(f"scaling runs bench/rand_scaling, which builds on x86-64 only, not "
                          f"on {platform.machine()}", 2)
    found, baseline = libraries.resolve(root, command.series, command.roots, command.baseline,
                                        command.mode != "test")
    from .locks import build_locked
    for library in found:
        with build_locked(library.build):
            libraries.build_program(root, library)
            libraries.run_tests(root, library)
            libraries.check_scaling(library)
    if command.mode == "test" or baseline is None:
        return
    if command.mode == "benchmark":
        from .benchmark import benchmark
        benchmark(root, words, found, baseline, command.starts, command.fence, valgrind)
    else:
        from .scaling import Plan, scaling
        plan = Plan(rounds=command.rounds, repetitions=command.repetitions,
                    starts=command.scaling_starts, sizes=command.sizes, threads=command.threads)
        scaling(root, words, found, baseline, plan, command.fence, valgrind)


def main(given: Sequence[str] | None = None) -> int:
    arguments = list(sys.argv[1:] if given is None else given)
    try:
        command = parse(arguments)
    except UsageError as error:
        say(f"{error}; scripts/{NAME} --help gives the usage")
        return 2
    if command is None:
        sys.stdout.write(USAGE)
        return 0
    chosen, words = command, [f"scripts/{NAME}", *arguments]
    with handled():
        try:
            return exit_status(lambda: run(chosen, words))
        except Stopped as stop:
            # As the terminal's interrupt is said: what the run kept is said before this.
            say(f"stopped by {stop.name}")
            return stop.status
