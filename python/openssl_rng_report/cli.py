"""The one way into every command of scripts/report: the command line parsed, the command run,
its warnings and output written, and whatever a user can make fail said in one line.

Exit status: 0, 1 only when compare's --fail-if-slower gate fires, randomness fails or a counted
start's dumps make no count, 2 for any error (input that is not a record, an output that cannot
be written, a closed standard output, too little memory), with one line on standard error and
never a traceback; 130 when interrupted.

No numpy here: facts and counts, which the scripts run around every start, are parsed and run
without the statistics' modules (commands.py and what it imports), which only the other
commands load.
"""

import argparse
import importlib.util
import os
import sys
from collections.abc import Sequence

from .data.errors import ReportError
from .data.output import printable

PROGRAM = "report"
# The commands that need none of these, and are run without loading them.
NUMPY_FREE = ("facts", "counts")
PACKAGES = {"numpy": "python3-numpy", "scipy": "python3-scipy", "matplotlib": "python3-matplotlib"}


def command_parser(words: Sequence[str], program: str) -> argparse.ArgumentParser:
    """The parser for the command that WORDS name: a numpy-free command's own, else every
    command's (importing the statistics)."""
    command = words[0] if words else None
    if command == "facts":
        from .data.collect import facts_parser
        return facts_parser(program)
    if command == "counts":
        from .data.counts import counts_parser
        return counts_parser(program)
    from .commands import parser
    return parser(program)


def parsed(top: argparse.ArgumentParser, words: Sequence[str]) -> argparse.Namespace:
    """The command line parsed; for every command's parser, its output files checked before any
    input is read."""
    if words and words[0] in NUMPY_FREE:
        return top.parse_args(words[1:])
    from .commands import check_outputs, parsed as parsed_commands
    args = parsed_commands(top, words)
    check_outputs(args)
    return args


def main(argv: Sequence[str] | None = None, program: str | None = None) -> int:
    """Runs one command; returns the exit status."""
    program = program or os.environ.get("OPENSSL_RNG_REPORT_NAME") or PROGRAM
    words = list(sys.argv[1:] if argv is None else argv)
    try:
        top = command_parser(words, program)
    except MemoryError:
        print(f"{program}: out of memory, before the report could start", file=sys.stderr)
        return 2
    from .data.facts import unknown_facts
    warnings: list[str] = []
    # What the command writes, as a closed standard output names it, and the status then.
    written, closed_status = "the output", 2
    try:
        args = parsed(top, words)
        written = getattr(args, "written", written)
        closed_status = getattr(args, "closed_status", closed_status)
        unknown_facts()
        output, status = args.run(args, warnings)
        warnings[:0] = unknown_facts()
        for warning in warnings:
            print(f"{program}: warning: {printable(warning)}", file=sys.stderr)
        if output:
            if sys.stdout is None:
                # Started with standard output closed (>&-): Python has no stream for it.
                raise ReportError(f"standard output: closed before {written} was written")
            sys.stdout.write(output)
            sys.stdout.flush()
        return int(status)
    except ReportError as error:
        message, status = str(error), error.status
    except MemoryError:
        message, status = ("out of memory: the command's work on its input needs more memory "
                           "than this machine has free"), 2
    except BrokenPipeError:
        # Nothing more can go out: the interpreter's own flush at exit must not fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        message, status = f"standard output: closed before {written} was written", closed_status
    except OSError as error:
        if error.filename is None and sys.stdout is not None:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        message, status = f"{error.filename or 'standard output'}: {error.strerror or error}", 2
    except KeyboardInterrupt:
        print(f"{program}: interrupted", file=sys.stderr)
        return 130
    print(f"{program}: {printable(message)}", file=sys.stderr)
    return status


def run() -> int:
    """What python3 -m openssl_rng_report runs: the Debian packages the command needs, then the
    command; a failure that no command foresees is one line too."""
    program = os.environ.get("OPENSSL_RNG_REPORT_NAME") or PROGRAM
    numpy_free = len(sys.argv) > 1 and sys.argv[1] in NUMPY_FREE
    missing = [package for module, package in PACKAGES.items()
               if not numpy_free and importlib.util.find_spec(module) is None]
    if missing:
        print(f"{program}: missing Debian packages for the report; as root: apt-get install "
              f"--no-install-recommends {' '.join(missing)}", file=sys.stderr)
        return 2
    try:
        return main(program=program)
    except KeyboardInterrupt:
        print(f"{program}: interrupted", file=sys.stderr)
        return 130
    except Exception as error:
        # Whatever went wrong, one line and the status of an error; the traceback only for a
        # developer who asks for it.
        if os.environ.get("OPENSSL_RNG_TRACEBACK") == "1":
            raise
        print(f"{program}: internal error: {type(error).__name__}: {error} "
              "(OPENSSL_RNG_TRACEBACK=1 shows where)", file=sys.stderr)
        return 2
