"""Pictures of the starts, drawn without a display; matplotlib loads only when one is asked for."""

import argparse
import logging
import os
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from .arguments import tsc_option
from ..data.errors import OneLineParser
from .facts_table import files_rate
from ..data.output import write_output
from ..data.records import ReportError, TimeFiles
from ..data.units import ticks_to_ns

PLOT_FORMATS = {".png": "png", ".svg": "svg"}


def write_atomically(path: str, write: Callable[[Any], object]) -> None:
    """Calls write(stream) for the output path: output.write_output, the one writer of -o."""
    write_output(path, write)


def plot_output_format(path: str) -> str:
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in PLOT_FORMATS:
        raise ReportError(f"{path}: expected an output file ending in .png or .svg, "
                          f"found {suffix or 'no suffix'}")
    return PLOT_FORMATS[suffix]


def save_picture(figure: Any, path: str, output_format: str) -> None:
    # An SVG without its date is the same file for the same figures.
    write_atomically(path, lambda stream: figure.savefig(
        stream, format=output_format, dpi=80,
        metadata={"Date": None} if output_format == "svg" else None))


def plot_series(paths: Sequence[str], warnings: list[str],
                data: TimeFiles) -> list[tuple[str, np.ndarray, np.ndarray]]:
    """(name, start numbers, MEDIANs) per file and label, the excluded starts left out."""
    series = []
    files = [(path, data.starts([path], warnings)) for path in paths]
    several_labels = len({label for _, by_label in files for label in by_label}) > 1
    for path, by_label in files:
        for label, starts in by_label.items():
            kept = starts.kept
            if np.any(kept):
                name = f"{path} {label}" if several_labels else path
                series.append((name, starts.number[kept], starts.median[kept]))
    if not series:
        raise ReportError(f"{', '.join(paths)}: expected a record with a MEDIAN below 2^63, "
                          "found none")
    return series


def new_figure(width: float, height: float) -> Any:
    # On a machine's first picture matplotlib builds its font cache and says so on standard
    # error, where the report says only what went wrong.
    logging.getLogger("matplotlib.font_manager").setLevel(logging.ERROR)
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib.figure import Figure
    return Figure(figsize=(width, height), layout="constrained")


def draw(series: Sequence[tuple[str, np.ndarray, np.ndarray]], tsc_mhz: float | None) -> Any:
    from matplotlib.ticker import MaxNLocator
    scale = 1.0 if tsc_mhz is None else ticks_to_ns(1.0, tsc_mhz)
    unit = "ticks" if tsc_mhz is None else f"ns per call, counter at {tsc_mhz:g} MHz"
    figure = new_figure(10, 4.2)
    spread, by_start = figure.subplots(1, 2, sharey=True, width_ratios=(1, 2))
    jitter = np.random.default_rng(0)
    # File names are text: a "$" would start matplotlib's mathematics.
    names = [name.replace("$", r"\$") for name, _, _ in series]
    values = [np.asarray(medians, dtype=np.float64) * scale for _, _, medians in series]
    spread.boxplot(values, labels=names, showfliers=False, widths=0.5)
    for position, name, (_, numbers, _), medians in zip(range(1, len(series) + 1), names, series,
                                                        values):
        spread.scatter(position + jitter.uniform(-0.15, 0.15, len(medians)), medians,
                       s=10, alpha=0.6, zorder=3)
        by_start.plot(numbers, medians, marker="o", markersize=3, linewidth=0.8, label=name)
    spread.set_ylabel(f"MEDIAN ({unit})")
    spread.set_title("MEDIAN of each start")
    spread.tick_params(axis="x", labelrotation=15 if len(series) > 1 else 0)
    by_start.set_title("MEDIAN by start")
    by_start.set_xlabel("start number in its file")
    by_start.xaxis.set_major_locator(MaxNLocator(integer=True))
    by_start.grid(alpha=0.3)
    if len(series) > 1:
        by_start.legend(fontsize="small")
    return figure


def svg_text(figure: Any) -> str:
    """The figure as SVG text, its words drawn as paths (no font is needed to show it) and its
    ids the same from one call to the next, so that the same figures give the same text."""
    import io
    from matplotlib import rc_context
    out = io.StringIO()
    with rc_context({"svg.fonttype": "path", "svg.hashsalt": "openssl_rng"}):
        figure.savefig(out, format="svg", dpi=80, metadata={"Date": None})
    return out.getvalue()


def run_plot(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    output_format = plot_output_format(args.output)
    data = TimeFiles()
    # The rate given wins; else the one the files' facts hold, as summary and compare take it.
    rate = args.tsc_mhz or files_rate(args.files, data)
    save_picture(draw(plot_series(args.files, warnings, data), rate), args.output, output_format)
    return "", 0


def add_plot_command(commands: "argparse._SubParsersAction[OneLineParser]") -> None:
    plot = commands.add_parser(
        "plot", parents=[tsc_option()], help="a picture of the MEDIANs of the files' starts",
        description="Draws, for each FILE, the spread of its starts' MEDIANs and MEDIAN by start "
        "number, into a PNG or SVG file: in nanoseconds per call with --tsc-mhz, or where the "
        "files' facts hold one counter rate, else in ticks.")
    plot.add_argument("-o", "--output", required=True, metavar="OUT.png|OUT.svg")
    plot.add_argument("files", nargs="+", metavar="FILE")
    plot.set_defaults(run=run_plot)
