#!/usr/bin/env bash
# scripts/lib.sh's run_tests_quietly, which the matrix's test command runs for each library,
# against a stand-in ctest: the whole output in the build's tests.log, and on standard output
# that output without a line per test started or passed (the summary, and each failure with
# its output, are left), and a failure its status, 1.
#   quiet_tests_test.sh SOURCE
set -euo pipefail
source=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/openssl_rng_quiet_tests_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "quiet_tests_test: $*" >&2
    exit 1
}

mkdir "$scratch/bin" "$scratch/build"
# The stand-in prints what CTest prints with --output-on-failure, one test failing where
# FAILING is set, and ends with CTest's status for that.
cat >"$scratch/bin/ctest" <<'CTEST'
#!/bin/sh
echo "Test project $2"
echo "      Start  1: unit_tests"
echo "      Start  2: report_html"
echo " 1/2 Test  #1: unit_tests .......................   Passed    0.52 sec"
if [ -n "${FAILING:-}" ]; then
    echo " 2/2 Test  #2: report_html ......................***Failed    1.10 sec"
    echo "assert 'History' in page"
    echo ""
    echo "50% tests passed, 1 tests failed out of 2"
    exit 8
fi
echo " 2/2 Test  #2: report_html ......................   Passed    1.10 sec"
echo ""
echo "100% tests passed, 0 tests failed out of 2"
CTEST
chmod +x "$scratch/bin/ctest"

quietly() {
    # The repeats that CI asks of every suite (OPENSSL_RNG_REPEAT) are not this stand-in's.
    PATH="$scratch/bin:$PATH" SCRIPT_NAME=matrix OPENSSL_RNG_REPEAT=0 bash -c \
        '. "$1/scripts/lib.sh" && run_tests_quietly "$2"' quietly "$source" "$scratch/build" \
        >"$scratch/out" 2>&1
}

# failing, the status, the lines shown
for case in "|0|Test project $scratch/build
100% tests passed, 0 tests failed out of 2
matrix: CTest's whole output: $scratch/build/tests.log" \
    "1|1|Test project $scratch/build
 2/2 Test  #2: report_html ......................***Failed    1.10 sec
assert 'History' in page

50% tests passed, 1 tests failed out of 2
matrix: CTest's whole output: $scratch/build/tests.log"; do
    IFS="|" read -r failing status _ <<<"$case" || true
    shown=${case#*|*|}
    found=0
    FAILING=$failing quietly || found=$?
    [ "$found" = "$status" ] || fail "FAILING=$failing: status $found, expected $status"
    # A blank line or two where lines were dropped, squeezed to one.
    [ "$(grep -v '^$' "$scratch/out")" = "$(grep -v '^$' <<<"$shown")" ] ||
        fail "FAILING=$failing: shown: $(cat "$scratch/out")"
    ! grep -q "Start \|Passed" "$scratch/out" || fail "a test's start or pass shown"
    grep -q "Start  2: report_html" "$scratch/build/tests.log" ||
        fail "FAILING=$failing: the log lacks the starts: $(cat "$scratch/build/tests.log")"
done
echo "quiet_tests_test: passed"
