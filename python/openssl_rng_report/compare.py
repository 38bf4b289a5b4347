"""compare BASELINE CONTENDER... | RUN_DIR: the command, its arguments turned into a
CompareRequest here and nowhere further in."""

import argparse

from .present.arguments import formats_option, percentage, threshold_option, tsc_option
from .comparisons import CompareRequest, compare_sets, render_compared
from .data.errors import OneLineParser
from .data.records import TimeFiles
from .run_tables import compare_run


def run_compare(args: argparse.Namespace, warnings: list[str]) -> tuple[str, int]:
    data = TimeFiles()
    if not args.contenders:
        # One argument: a run directory, compared as its manifest says.
        return compare_run(args.baseline, args.control, args.paired, args.threshold,
                           args.tsc_mhz, args.fail_if_slower, args.format, data, warnings)
    found = compare_sets(CompareRequest(
        baseline=args.baseline, contenders=tuple(args.contenders), control=args.control,
        paired=args.paired, threshold=args.threshold, tsc_mhz=args.tsc_mhz,
        fail_if_slower=args.fail_if_slower), data, warnings)
    return render_compared(args.format, found), found.status


def add_compare_command(commands: "argparse._SubParsersAction[OneLineParser]") -> None:
    compare = commands.add_parser(
        "compare", parents=[tsc_option(), formats_option(), threshold_option()],
        help="whether the contenders' MEDIANs differ from the baseline's",
        description="Compares every CONTENDER with BASELINE, per label in both: the ratio of "
        "MEDIANs with its 95% interval, the Mann-Whitney U p-value and a verdict at the "
        "threshold. A group of files joined by commas (a,b) counts as one set of starts. With a "
        "run directory of scripts/openssl-matrix alone (results/matrix/latest), every "
        "comparison that its run.json lists, in order.")
    compare.add_argument("baseline", metavar="BASELINE|RUN_DIR")
    compare.add_argument("contenders", nargs="*", metavar="CONTENDER")
    compare.add_argument(
        "--control", metavar="FILE",
        help="the baseline's program run again from a copy of its binary, in the same rounds: "
        "compared first, it shows what the run can resolve; when it comes out faster or slower, "
        "no verdict of the run is to be trusted")
    compare.add_argument(
        "--paired", action="store_true",
        help="the k-th start of each side come from one round (taken in turns, as "
        "openssl-matrix benchmark takes them): the ratio is the median of the rounds' ratios "
        "with its distribution-free interval, the p-value the exact sign test; every side must "
        "have as many kept starts as the baseline")
    compare.add_argument("--fail-if-slower", type=percentage, metavar="PERCENT",
                         help='exit with status 1 when a contender\'s verdict is "slower" and '
                         "its ratio exceeds 1 + PERCENT/100")
    compare.set_defaults(run=run_compare)
