"""The command line: the top parser of scripts/report, whose commands each module registers
for itself (docs/report.md lists them), and main, the one-line errors of them all.

Exit status: 0, 1 only when compare's --fail-if-slower gate fires or randomness fails, 2 for
any error (input that is not a record, an output that cannot be written, a closed standard
output, too little memory), with one line on standard error and never a traceback; 130 when
interrupted.
"""

import argparse
import os
import sys

from collections.abc import Sequence

from .changes import add_changes_command
from .compare import add_compare_command
from .counts import add_counts_command
from .errors import OneLineParser
from .export import add_export_command
from .facts import add_facts_command, unknown_facts
from .history import add_history_command
from .html import add_html_command
from .output import check_output, forget_inputs, printable
from .overhead import add_overhead_command
from .plots import add_plot_command
from .randomness import add_randomness_command
from .records import ReportError
from .scaling import add_scaling_commands
from .sliding_windows import add_windows_command
from .summary import add_summary_command

PROGRAM = "report"


def parsed(top: argparse.ArgumentParser, argv: Sequence[str] | None) -> argparse.Namespace:
    """The command line parsed. A CONTENDER after compare's options (BASELINE --control C
    CONTENDER) is left over by argparse once the optional CONTENDERs have matched none before
    them: it is still a contender."""
    args, extra = top.parse_known_args(argv)
    if extra and getattr(args, "command", None) == "compare" and not any(
            word.startswith("-") for word in extra):
        args.contenders = args.contenders + extra
    elif extra:
        command = getattr(args, "command", None)
        top.error(f"{command + ': ' if command else ''}unrecognized arguments: {' '.join(extra)}")
    return args


def parser(program: str) -> argparse.ArgumentParser:
    top = OneLineParser(
        prog=program, description="Statistics over many starts of openssl_rng, read from its "
        "time files (osslRb1b.txt). Exit status: 0; 1 when the gate of compare "
        "--fail-if-slower fires, or the verdict of randomness is fail; 2 for any error, with one "
        "line on standard error.")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    # In the order of the usage: the sets, the runs, then what the scripts run.
    for add in (add_summary_command, add_compare_command, add_windows_command, add_plot_command,
                add_scaling_commands, add_html_command, add_overhead_command,
                add_history_command, add_changes_command, add_facts_command, add_counts_command,
                add_randomness_command, add_export_command):
        add(commands)
    return top


def check_outputs(args: argparse.Namespace) -> None:
    """Every output file the command will write (-o, scaling's --plot), checked before the
    inputs are read: what no output can go to fails at once, and the files read from here on
    are the inputs that no output may replace."""
    forget_inputs()
    for name in ("output", "plot"):
        path = getattr(args, name, None)
        if isinstance(path, str):
            check_output(path)


def main(argv: Sequence[str] | None = None, program: str | None = None) -> int:
    """Runs one command; returns the exit status."""
    program = program or os.environ.get("OPENSSL_RNG_REPORT_NAME") or PROGRAM
    warnings: list[str] = []
    try:
        args = parsed(parser(program), argv)
        check_outputs(args)
        unknown_facts()
        output, status = args.run(args, warnings)
        warnings[:0] = unknown_facts()
        for warning in warnings:
            print(f"{program}: warning: {printable(warning)}", file=sys.stderr)
        if output and sys.stdout is None:
            # Started with standard output closed (>&-): Python has no stream for it.
            raise ReportError("standard output: closed before the output was written")
        sys.stdout.write(output)
        sys.stdout.flush()
        return status
    except ReportError as error:
        message = str(error)
    except MemoryError:
        message = ("out of memory: the command's work on its input needs more memory than this "
                   "machine has free")
    except BrokenPipeError:
        # Nothing more can go out: the interpreter's own flush at exit must not fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        message = "standard output: closed before the output was written"
    except OSError as error:
        if error.filename is None:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        message = f"{error.filename or 'standard output'}: {error.strerror or error}"
    except KeyboardInterrupt:
        print(f"{program}: interrupted", file=sys.stderr)
        return 130
    print(f"{program}: {printable(message)}", file=sys.stderr)
    return 2
