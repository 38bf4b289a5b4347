"""The figures of bench/compare: whole starts of the program beside a bare loop of its calls and
appends and beside `openssl rand`, from hyperfine's JSON and from rounds of starts timed by the
shell; the fences' cost from stamp_overhead's JSON."""

import argparse

import numpy as np

from .data.errors import OneLineParser
from .data.records import ReportError, read_json

# Two CPUIDs fence each of a start's 1,024 samples.
FENCES = 2048
COMMANDS = ("openssl_rng", "bare loop", "openssl rand")


def cpuid_ns(path: str) -> float:
    """The best time of one CPUID in stamp_overhead's Google Benchmark JSON, in its unit (ns)."""
    try:
        [best] = [b["real_time"] for b in read_json(path)["benchmarks"]
                  if str(b.get("run_name", "")).startswith("one_cpuid")
                  and b.get("aggregate_name") == "best"]
        return float(best)
    except (KeyError, TypeError, ValueError):
        raise ReportError(f"{path}: expected stamp_overhead's output with the best of one_cpuid, "
                          "found something else") from None


def row(caption: str, *cells: str) -> str:
    return f"{caption:<48} " + " ".join(cells)


def ratio(a: float, b: float) -> float:
    """A ratio of two times, a float as everywhere in the report; printed with three decimals."""
    return a / b


def ratios(a: float, b: float, c: float, d: float) -> tuple[str, str]:
    """The best's ratio a / b and the median's c / d, as the table prints them."""
    return f"{ratio(a, b):.3f}", f"{ratio(c, d):.3f}"


def starts_table(hyperfine: str, cpuid: float) -> str:
    """hyperfine's three commands, in the order of COMMANDS: best and median of whole starts."""
    try:
        results = read_json(hyperfine)["results"]
        best, median = (np.array([float(r[key]) * 1000 for r in results]) for key in ("min",
                                                                                     "median"))
        if len(results) != len(COMMANDS):
            raise ValueError
    except (KeyError, TypeError, ValueError):
        raise ReportError(f"{hyperfine}: expected hyperfine's JSON of {len(COMMANDS)} commands, "
                          "found something else") from None
    fences = FENCES * cpuid / 1e6
    return "\n".join([
        row("whole starts, ms:", "best", "median"),
        row(COMMANDS[0], f"{best[0]:.2f}", f"{median[0]:.2f}"),
        row(COMMANDS[1], f"{best[1]:.2f}", f"{median[1]:.2f}"),
        row("2048 CPUID fences, at the best CPUID", f"{fences:.2f}"),
        row("openssl rand -out FILE 16777216", f"{best[2]:.2f}", f"{median[2]:.2f}"),
        row("start / bare loop", *ratios(best[0], best[1], median[0], median[1])),
        row("start / (bare loop + fences), target <= 1.03",
            *ratios(best[0], best[1] + fences, median[0], median[1] + fences)),
        row("start / openssl rand, target < 1", *ratios(best[0], best[2], median[0], median[2])),
    ]) + "\n"


def rounds_table(rounds: str, cpuid: float) -> str:
    """Rounds of the three commands side by side, a line each of the shell's clock before and
    after each command (seconds): their best, and the median of the ratios within a round."""
    try:
        with open(rounds) as stream:
            clocks = np.array([[float(value) for value in line.split()] for line in stream
                               if line.strip()])
        if clocks.ndim != 2 or clocks.shape[1] != 2 * len(COMMANDS) or not len(clocks):
            raise ValueError
    except OSError as error:
        raise ReportError(f"{rounds}: cannot read: {error.strerror or error}") from None
    except ValueError:
        raise ReportError(f"{rounds}: expected lines of {2 * len(COMMANDS)} clock readings, "
                          "found something else") from None
    ms = (clocks[:, 1::2] - clocks[:, 0::2]) * 1000
    fences = FENCES * cpuid / 1e6
    best = ms.min(axis=0)

    def pairs(ratios: np.ndarray) -> str:
        return f"{np.median(ratios):10.3f}"
    lines = [f"{'ms, and ratios:':<48} {'best':>10} {'pairs':>10}"]
    lines += [f"{name:<48} {value:10.2f}" for name, value in zip(COMMANDS, best)]
    lines += [
        f"{'start / bare loop':<48} {best[0] / best[1]:10.3f} " + pairs(ms[:, 0] / ms[:, 1]),
        f"{'start / (bare loop + fences), target <= 1.03':<48} "
        f"{best[0] / (best[1] + fences):10.3f} " + pairs(ms[:, 0] / (ms[:, 1] + fences)),
        f"{'start / openssl rand, target < 1':<48} {best[0] / best[2]:10.3f} "
        + pairs(ms[:, 0] / ms[:, 2]),
        f"(pairs: the median of the {len(ms)} ratios of starts side by side)",
    ]
    return "\n".join(lines) + "\n"


def run_overhead(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    cpuid = cpuid_ns(args.stamp_overhead)
    if args.hyperfine:
        return starts_table(args.hyperfine, cpuid), 0
    return rounds_table(args.rounds, cpuid), 0


def add_overhead_command(commands: "argparse._SubParsersAction[OneLineParser]") -> None:
    costs = commands.add_parser(
        "overhead", help="bench/compare's figures of whole starts",
        description="The figures of bench/compare: from hyperfine's JSON of the program, the bare "
        "loop and openssl rand (--hyperfine), or from rounds of the three timed by the shell "
        "(--rounds, a line per round of each one's clock before and after, in seconds), with "
        "the fences' cost from stamp_overhead's JSON.")
    costs.add_argument("--stamp-overhead", required=True, metavar="JSON")
    source = costs.add_mutually_exclusive_group(required=True)
    source.add_argument("--hyperfine", metavar="JSON")
    source.add_argument("--rounds", metavar="FILE")
    costs.set_defaults(run=run_overhead)
