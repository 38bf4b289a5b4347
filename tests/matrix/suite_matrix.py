"""scripts/openssl-matrix with its build stage taken from the suite: the run of the system's
libcrypto with the program, twin and helpers that this build of the suite made against it.

The matrix's own build stage configures, builds and tests the whole project against each
library: minutes, and the suite inside the suite. Everything else is the matrix's own, in the
checkout that OPENSSL_RNG_ROOT names (a test's scratch directory): the libraries resolved, the
build's lock, the run, its copies, records, facts, manifest, comparisons, picture and page.

  OPENSSL_RNG_SUITE_BUILD  the suite's build directory
  SUITE_FAILING_MODULE     preloaded into every start after the build stage: starts that fail
"""

import fcntl
import os
import sys

from openssl_rng_matrix import cli, libraries, locks

SUITE = os.environ["OPENSSL_RNG_SUITE_BUILD"]
# What a run starts of a library's build, and the facts' probe.
LINKED = ("openssl_rng", "openssl_rng_lfence", "bench/tsc_rate", "bench/rand_scaling",
          "bench/rand_calls", "tools/machine_facts")
check_scaling = libraries.check_scaling


def build_program(root: str, library: libraries.Library) -> None:
    # The stage runs under the build's lock: another holder must not get it now.
    os.makedirs(os.path.dirname(library.build), exist_ok=True)
    with open(locks.build_lock(library.build), "w") as other:
        try:
            fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            pass
        else:
            sys.exit(f"suite_matrix: {library.build} was built without its lock")
    for name in LINKED:
        target = os.path.join(library.build, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if not os.path.lexists(target):
            os.symlink(os.path.join(SUITE, name), target)


def run_tests(root: str, library: libraries.Library) -> None:
    """The suite runs them."""


def check_then_fail(library: libraries.Library) -> None:
    check_scaling(library)
    if module := os.environ.get("SUITE_FAILING_MODULE"):
        os.environ["LD_PRELOAD"] = module


def packages(root: str, function: str, *arguments: str, to_stderr: bool = False) -> bool:
    """The suite's machine has what the matrix needs (the suite's configure checks): nothing is
    installed from a test."""
    return function == "require_package_list"


libraries.build_program = build_program
libraries.run_tests = run_tests
libraries.check_scaling = check_then_fail
cli.shell_helper = packages
sys.exit(cli.main())
