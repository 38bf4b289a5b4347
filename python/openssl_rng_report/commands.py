"""The command line: the top parser of scripts/report, whose commands each module registers
for itself (docs/report.md lists them); cli.py runs them, and says their exit statuses."""

import argparse

from collections.abc import Sequence

from .changes import add_changes_command
from .data.collect import add_facts_command
from .compare import add_compare_command
from .data.counts import add_counts_command
from .data.errors import OneLineParser
from .export import add_export_command
from .history import add_history_command
from .html import add_html_command
from .data.output import check_output, forget_inputs
from .overhead import add_overhead_command
from .present.plots import add_plot_command
from .battery.randomness import add_randomness_command
from .scaling import add_scaling_commands
from .sliding_windows import add_windows_command
from .summary import add_summary_command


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
