"""scripts/openssl-matrix with its build stage taken from the suite: the run of the system's
libcrypto with the program, twin and helpers that this build of the suite made against it.

The matrix's own build stage configures, builds and tests the whole project against each
library: minutes, and the suite inside the suite. Everything else is the matrix's own, in the
checkout that OPENSSL_RNG_ROOT names (a test's scratch directory): the libraries resolved, the
build's lock, the run, its copies, records, facts, manifest, comparisons, picture and page.

  OPENSSL_RNG_SUITE_BUILD  the suite's build directory
  SUITE_FAILING_MODULE     preloaded into every start after the build stage: starts that fail
  SUITE_PROBE              the facts' probe in place of the build's tools/machine_facts
  SUITE_EMULATOR           the command that runs the build's programs (a cross build's under
                           qemu-aarch64): each is started through a script that runs it so
"""

import fcntl
import os
import shlex
import sys

from openssl_rng_matrix import cli, libraries, locks

SUITE = os.environ["OPENSSL_RNG_SUITE_BUILD"]
# What a run starts of a library's build, and the facts' probe.
PROBE = "tools/machine_facts"
LINKED = ("openssl_rng", "openssl_rng_lfence", "bench/rand_scaling", "bench/rand_calls", PROBE)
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
    emulator = shlex.split(os.environ.get("SUITE_EMULATOR", ""))
    for name in LINKED:
        target = os.path.join(library.build, name)
        given = name == PROBE and "SUITE_PROBE" in os.environ
        source = os.environ["SUITE_PROBE"] if given else os.path.join(SUITE, name)
        # A build without the twin or the benchmarks (aarch64's) has none to link.
        if os.path.lexists(target) or not os.path.exists(source):
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if emulator and not given:
            with open(target, "w") as stream:
                stream.write(f"#!/bin/sh\nexec {shlex.join([*emulator, source])} \"$@\"\n")
            os.chmod(target, 0o755)
        else:
            os.symlink(source, target)


def run_tests(root: str, library: libraries.Library) -> None:
    """The suite runs them."""


def check_then_fail(library: libraries.Library) -> None:
    if os.path.exists(libraries.rand_scaling(library)):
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
