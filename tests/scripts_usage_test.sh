#!/usr/bin/env bash
# Every entry script (scripts/ and .ci/run) in a scratch copy, asked for --help, -h and a wrong
# argument, under a PATH where apt-get, dpkg, CMake, the compilers and the other tools the
# scripts run are stand-ins that write down each call: --help and -h print the usage on standard
# output with status 0, a wrong argument is one line on standard error with status 2, and none of
# them runs any of those tools (so installs nothing, builds nothing) or writes in the checkout.
# The report is asked again with a Python that lacks numpy, scipy and matplotlib: its --help then
# comes from its launcher, still without an install.
#   scripts_usage_test.sh SOURCE
set -euo pipefail
source=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/openssl_rng_scripts_usage_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "scripts_usage_test: $*" >&2
    exit 1
}

copy="$scratch/checkout"
mkdir -p "$copy" "$scratch/bin"
cp -r "$source/scripts" "$source/python" "$source/.ci" "$copy/"
find "$copy" -name __pycache__ -prune -exec rm -rf {} +
for tool in apt-get apt dpkg dpkg-query cmake ctest ninja make cc c++ gcc g++ git valgrind \
    clang-tidy cppcheck shellcheck wine wine64 wineserver qemu-aarch64 qemu-x86_64 flock \
    deb-systemd-helper update-rc.d x86_64-w64-mingw32-g++ aarch64-linux-gnu-g++; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$tool" "$scratch/calls.log" \
        >"$scratch/bin/$tool"
    chmod +x "$scratch/bin/$tool"
done

# SCRIPT ARGUMENT STATUS STREAM LINE: for status 0, the first line of standard output (the other
# stream empty); otherwise the one line of standard error.
check() {
    local script=$1 argument=$2 expected=$3 stream=$4 line=$5 status=0 other=err
    [ "$stream" = out ] || other=out
    PATH="$scratch/bin:$PATH" "$copy/$script" "$argument" >"$scratch/out" 2>"$scratch/err" ||
        status=$?
    [ "$status" -eq "$expected" ] ||
        fail "$script $argument: status $status, not $expected: $(cat "$scratch/err")"
    [ ! -s "$scratch/$other" ] || fail "$script $argument: std$other reads: $(cat "$scratch/$other")"
    if [ "$expected" -eq 0 ]; then
        [ "$(head -n 1 "$scratch/out")" = "$line" ] ||
            fail "$script $argument: its usage begins: $(head -n 1 "$scratch/out")"
    else
        [ "$(cat "$scratch/err")" = "$line" ] || fail "$script $argument: stderr reads: $(cat "$scratch/err")"
    fi
    [ ! -s "$scratch/calls.log" ] || fail "$script $argument ran: $(cat "$scratch/calls.log")"
}

while IFS=@ read -r script help wrong; do
    for argument in --help -h; do
        check "$script" "$argument" 0 out "$help"
    done
    check "$script" --bogus 2 err "$wrong"
done <<'CASES'
scripts/start@usage: scripts/start [--count] [--fence cpuid|lfence]@start: usage: scripts/start [--count] [--fence cpuid|lfence]
scripts/test@usage: scripts/test@test: unknown argument --bogus: scripts/test takes none (--help says what it does)
scripts/check-gates@usage: scripts/check-gates@check-gates: unknown argument --bogus: scripts/check-gates takes none (--help says what it does)
scripts/windows-check@usage: scripts/windows-check@windows-check: unknown argument --bogus: scripts/windows-check takes none (--help says what it does)
scripts/aarch64-check@usage: scripts/aarch64-check@aarch64-check: unknown argument --bogus: scripts/aarch64-check takes none (--help says what it does)
.ci/run@usage: .ci/run@ci: unknown argument --bogus: .ci/run takes none (--help says what it does)
scripts/openssl-matrix@usage: scripts/openssl-matrix test [OPTION...] [SERIES...]@openssl-matrix: unrecognized arguments: --bogus; scripts/openssl-matrix --help gives the usage
scripts/report@usage: report [-h] COMMAND ...@report: unrecognized arguments: --bogus
CASES
check scripts/report frob 2 err "report: argument COMMAND: invalid choice: 'frob' (choose from 'summary', 'compare', 'windows', 'plot', 'scaling-collect', 'scaling', 'html', 'overhead', 'history', 'changes', 'facts', 'counts', 'randomness', 'export')"

# help HEAD ARGUMENT...: the report, asked for help, prints a usage whose first line begins with
# HEAD, with status 0.
help() {
    local head=$1 status=0
    shift
    PATH="$scratch/bin:$PATH" "$copy/scripts/report" "$@" >"$scratch/out" 2>&1 || status=$?
    if [ "$status" -ne 0 ] || [[ $(head -n 1 "$scratch/out") != "$head"* ]]; then
        fail "report $*: status $status: $(cat "$scratch/out")"
    fi
    [ ! -s "$scratch/calls.log" ] || fail "report $* ran: $(cat "$scratch/calls.log")"
}

# The commands that the launcher lets through are the report's own.
for command in summary compare windows plot scaling-collect scaling html overhead history changes \
    facts randomness export; do
    help "usage: report $command " "$command" --help
done

# Without numpy, scipy and matplotlib, the launcher's own usage; facts needs none of them.
printf '#!/bin/sh\nexec /usr/bin/python3 -S "$@"\n' >"$scratch/python-alone"
chmod +x "$scratch/python-alone"
sed -i "s|^python=.*|python=$scratch/python-alone|" "$copy/scripts/report"
for argument in --help -h; do
    check scripts/report "$argument" 0 out "usage: report COMMAND [ARGUMENT...]"
done
grep -qx '  report export --format gbench \[-o OUT.json\] RUN_DIR' "$scratch/out" ||
    fail "the launcher's usage lacks export: $(cat "$scratch/out")"
help "usage: report COMMAND [ARGUMENT...]" summary --help
help "usage: report facts [-h]" facts --help

if [ -e "$copy/build" ] || [ -e "$copy/results" ]; then
    fail "a script wrote in the checkout"
fi
echo "scripts_usage_test: every script"
