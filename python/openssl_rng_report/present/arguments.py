"""The arguments that several commands share, and their types: each command's module registers
its own command with these, and the command line (commands) holds the top parser alone."""

import argparse
import math

from ..data.errors import OneLineParser
from .render import FORMATS


def positive_number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"expected a positive number, found {text!r}")
    return value


def percentage(text: str) -> float:
    """A PERCENT argument: 0 or more (a threshold, a gate)."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"expected a percentage of 0 or more, found {text!r}")
    return value


def whole_number(text: str) -> int:
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of 1 or more, found {text!r}")
    return int(text)


def tsc_option() -> OneLineParser:
    tsc = OneLineParser(add_help=False)
    tsc.add_argument("--tsc-mhz", type=positive_number, metavar="MHZ",
                     help="the time-stamp counter's rate: adds nanoseconds per call and MB/s")
    return tsc


def formats_option() -> OneLineParser:
    formats = OneLineParser(add_help=False)
    formats.add_argument("--format", choices=FORMATS, default="text")
    return formats


def threshold_option() -> OneLineParser:
    threshold = OneLineParser(add_help=False)
    threshold.add_argument(
        "--threshold", type=percentage, default=1.0, metavar="PERCENT",
        help='the smallest difference that counts (default 1): "faster" or "slower" when the '
        "test shows a difference and the ratio lies beyond 1 + PERCENT/100 (or below its "
        'inverse), "equivalent" when the ratio\'s 95%% interval lies within both, otherwise '
        '"inconclusive"')
    return threshold
