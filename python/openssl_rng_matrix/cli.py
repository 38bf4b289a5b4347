"""The command line of scripts/openssl-matrix: its modes, options and usage; everything else is
in the modules it calls."""

import os
import sys
from collections.abc import Sequence
from dataclasses import dataclass, field

from .messages import NAME, MatrixError, exit_status, say, shell_helper
from .series import SERIES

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


@dataclass
class Command:
    mode: str
    starts: int = 100
    series: list[str] = field(default_factory=list)
    roots: list[str] = field(default_factory=list)
    baseline: str | None = None
    fence: str = "cpuid"
    sizes: list[int] = field(default_factory=list)
    threads: list[int] = field(default_factory=list)
    rounds: int = 6
    repetitions: int = 2
    scaling_starts: int = 5


def positive(option: str, value: str) -> int:
    # isdigit alone takes digits such as "²" that int() refuses.
    if not (value.isascii() and value.isdigit()) or int(value) < 1:
        raise UsageError(f"{option} takes a whole number of 1 or more, not {value!r}")
    return int(value)


def numbers(option: str, value: str) -> list[int]:
    return [positive(option, part) for part in value.split(",")]


def parse(arguments: Sequence[str]) -> Command | None:
    """The command, or None for --help."""
    if any(argument in ("-h", "--help") for argument in arguments):
        return None
    if not arguments or arguments[0] not in MODES:
        raise UsageError(f"the first word is a mode: {', '.join(MODES)}")
    command = Command(arguments[0])
    rest = list(arguments[1:])
    if command.mode == "benchmark" and rest and rest[0].isdigit():
        command.starts = positive("N", rest.pop(0))
    takes_value = {"--openssl-root", "--baseline", "--fence"}
    if command.mode == "scaling":
        takes_value |= {"--sizes", "--threads", "--rounds", "--repetitions", "--starts"}
    while rest:
        argument = rest.pop(0)
        option, equals, value = argument.partition("=")
        if option in takes_value:
            if not equals:
                if not rest:
                    raise UsageError(f"{option} takes a value")
                value = rest.pop(0)
            if option == "--openssl-root":
                command.roots.append(value)
            elif option == "--baseline":
                command.baseline = value
            elif option == "--fence":
                if command.mode == "test" or value not in FENCES:
                    raise UsageError(f"--fence is {'|'.join(FENCES)}, for benchmark and scaling")
                command.fence = value
            elif option == "--sizes":
                command.sizes = numbers(option, value)
            elif option == "--threads":
                command.threads = numbers(option, value)
            elif option == "--rounds":
                command.rounds = positive(option, value)
            elif option == "--repetitions":
                command.repetitions = positive(option, value)
            else:
                command.scaling_starts = positive(option, value)
        elif argument.startswith("-"):
            raise UsageError(f"unknown option {argument} for {command.mode}")
        elif argument not in SERIES:
            raise UsageError(f"unknown series {argument} ({' '.join(SERIES)})")
        elif argument not in command.series:
            command.series.append(argument)
    command.series = command.series or list(SERIES)
    return command


def run(command: Command, words: list[str]) -> None:
    root = os.environ.get("OPENSSL_RNG_ROOT") or os.getcwd()
    # Only a command line that was read installs anything.
    if not shell_helper(root, "require_package_list", "MATRIX_PACKAGES",
                        "the builds against each libcrypto"):
        raise MatrixError("", status=2)
    # Here, not above: --help and a wrong command line need none of python3-apt.
    from . import libraries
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
        benchmark(root, words, found, baseline, command.starts, command.fence)
    else:
        from .scaling import Plan, scaling
        plan = Plan(rounds=command.rounds, repetitions=command.repetitions,
                    starts=command.scaling_starts, sizes=command.sizes, threads=command.threads)
        scaling(root, words, found, baseline, plan, command.fence)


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
    return exit_status(lambda: run(chosen, words))
