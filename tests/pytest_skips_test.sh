#!/usr/bin/env bash
# A pytest suite run as CTest runs the report's and the matrix's (tests/pytest_suite.py) writes
# the cases it skipped, with their reasons, and scripts/lib.sh's skipped_cases names them after
# CTest's summary: a line per suite and reason, in the order they came, with each case's name;
# an expected failure is no skip; a run that skips nothing replaces the last run's list, and then
# one line says none skipped.
#   pytest_skips_test.sh SOURCE PYTHON
set -euo pipefail
source=$1 python=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/openssl_rng_pytest_skips_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "pytest_skips_test: $*" >&2
    exit 1
}

mkdir "$scratch/suite"
cat >"$scratch/suite/test_fixture.py" <<'SUITE'
import os

import pytest

SKIPPING = os.environ.get("SKIPPING") == "1"


def test_runs():
    pass


@pytest.mark.skipif(SKIPPING, reason="Rscript is missing: apt-get install r-base-core")
@pytest.mark.parametrize("case", ["a", "b"])
def test_against_r(case):
    pass


def test_in_its_body():
    if SKIPPING:
        pytest.skip("no chromium on PATH:\n  apt-get install chromium")


@pytest.mark.xfail(reason="not a skip")
def test_expected_to_fail():
    assert False
SUITE
# suite NAME SKIPPING: the fixture as the CTest test NAME, in the scratch's build.
suite() {
    SKIPPING=$2 PYTHONDONTWRITEBYTECODE=1 "$python" "$source/tests/pytest_suite.py" \
        "$scratch/build/pytest-skips/$1.txt" -p no:cacheprovider -q --rootdir "$scratch/suite" \
        "$scratch/suite/test_fixture.py" >"$scratch/pytest.log" 2>&1 ||
        fail "$1: pytest failed: $(cat "$scratch/pytest.log")"
}
named() {
    SCRIPT_NAME="test" bash -c '. "$1/scripts/lib.sh" && skipped_cases "$2"' named "$source" \
        "$scratch/build"
}

suite report_one 1
suite report_two 0
expected="test: 3 test cases skipped, each suite's by reason:
test: report_one: 2 skipped: Rscript is missing: apt-get install r-base-core (test_fixture.py::test_against_r[a], test_fixture.py::test_against_r[b])
test: report_one: 1 skipped: no chromium on PATH: apt-get install chromium (test_fixture.py::test_in_its_body)"
[ "$(named)" = "$expected" ] || fail "skipped_cases says: $(named)"

suite report_one 0
[ "$(named)" = "test: no test case skipped" ] || fail "after a run without skips: $(named)"
echo "pytest_skips_test: passed"
