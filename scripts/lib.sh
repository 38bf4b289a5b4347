# shellcheck shell=bash
# Sourced by every script: messages, quiet commands, Debian packages installed before they are
# needed, a build's tests, and the start of the Python behind the thin entry scripts.

# Every message of a script starts with its name.
SCRIPT_NAME=${SCRIPT_NAME:-$(basename "$0")}
say() { echo "$SCRIPT_NAME: $*" >&2; }
fail() {
    say "$*"
    exit 1
}

# stage NAME COMMAND...: runs one stage of a script, saying when it starts and how long it took.
stage() {
    local name=$1 started=$SECONDS
    shift
    echo "== $SCRIPT_NAME: $name"
    "$@"
    echo "== $SCRIPT_NAME: $name passed in $((SECONDS - started)) s"
}

# Runs a command with its output in LOG, which is shown only if the command fails.
quietly() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1 </dev/null; then
        cat "$log" >&2
        return 1
    fi
}

# locked_build [--quiet] BUILD PRESET [TARGET...]: configures BUILD with CMake's preset PRESET
# and builds the targets (all of them if none is named), holding an exclusive lock of BUILD
# (BUILD/.build.lock): two scripts at once would configure and build into each other's files,
# and run a half-linked executable. The lock is then held shared until the script ends, so that
# no other script rebuilds what this one runs. With --quiet, CMake's and the compiler's output is
# shown only if a step fails. A failed step ends the script with one line saying which.
locked_build() {
    local quiet=0
    if [ "$1" = --quiet ]; then
        quiet=1
        shift
    fi
    local build=$1 preset=$2 checkout log status=0
    shift 2
    checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    { mkdir -p "$build" && exec {BUILD_LOCK}>"$build/.build.lock"; } 2>/dev/null ||
        fail "cannot write in $build"
    wait_for_lock "$BUILD_LOCK" "another script's build in $build"
    log=$(mktemp "${TMPDIR:-/tmp}/openssl_rng-build.XXXXXX")
    if [ "$quiet" -eq 1 ]; then
        (cd "$checkout" && quietly "$log" cmake --preset "$preset") || status=1
    else
        (cd "$checkout" && cmake --preset "$preset") || status=1
    fi
    if [ "$status" -ne 0 ]; then
        rm -f "$log"
        fail "configuring $build failed (CMake's messages are above)"
    fi
    local targets=()
    [ $# -eq 0 ] || targets=(--target "$@")
    if [ "$quiet" -eq 1 ]; then
        quietly "$log" cmake --build "$build" "${targets[@]}" || status=1
    else
        cmake --build "$build" "${targets[@]}" || status=1
    fi
    rm -f "$log"
    [ "$status" -eq 0 ] || fail "building ${*:-everything} in $build failed (the compiler's messages are above)"
    flock -s "$BUILD_LOCK"
}

# wait_for_lock FD WHAT: takes the exclusive flock of FD, saying first in one line that it waits
# for WHAT if another process holds it, and only then: a script that blocks in silence looks hung.
wait_for_lock() {
    flock -n "$1" && return 0
    say "waiting for $2"
    flock "$1"
}

# usage_only USAGE ARGUMENT...: for a script that takes no arguments (USAGE's first line is
# "usage: SCRIPT"). --help or -h prints USAGE on standard output and ends the script with status 0;
# anything else is one line and status 2. Called first, before anything is installed or built.
usage_only() {
    local usage=$1 script
    shift
    script=${usage%%$'\n'*}
    script=${script#usage: }
    [ $# -gt 0 ] || return 0
    if [ $# -eq 1 ] && { [ "$1" = --help ] || [ "$1" = -h ]; }; then
        printf '%s\n' "$usage"
        exit 0
    fi
    say "unknown argument $1: $script takes none (--help says what it does)"
    exit 2
}

# package_installed PACKAGE: whether dpkg has PACKAGE installed for this machine's architecture
# (or for all): with a foreign architecture added, dpkg-query names an arm64 libssl-dev as
# readily as the machine's own, and the arm64 one builds nothing here. A name with its
# architecture (libssl-dev:arm64) asks for that one.
package_installed() {
    local package=$1 native line status
    native=$(dpkg --print-architecture 2>/dev/null) || native=
    # Read whole, not piped into grep -q: under pipefail a grep that stops at its match could
    # leave dpkg-query a broken pipe and count an installed package as missing.
    status=$(dpkg-query -W -f='${Status} ${Architecture}\n' "$package" 2>/dev/null) || true
    while IFS= read -r line; do
        [[ $line == "install ok installed "* ]] || continue
        if [[ $package == *:* || ${line##* } == "$native" || ${line##* } == all ]]; then
            return 0
        fi
    done <<<"$status"
    return 1
}

# require_packages WHY PACKAGE...: makes sure the Debian packages are installed. As root, the
# missing ones are installed without their Recommends, with one line saying what and why; apt's
# and dpkg's output goes to a log that is shown only if the install fails. Otherwise the script
# stops with one line naming them, and exit status 2.
require_packages() {
    local why=$1
    shift
    if ! command -v dpkg-query >/dev/null 2>&1; then
        return 0 # not Debian: CMake names whatever is missing
    fi
    local missing=() package
    for package in "$@"; do
        if ! package_installed "$package"; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        say "missing Debian packages for $why; as root: apt-get install --no-install-recommends ${missing[*]}"
        exit 2
    fi
    local log status=0 policy=0 traps
    log=$(mktemp "${TMPDIR:-/tmp}/openssl_rng-apt.XXXXXX")
    say "installing ${missing[*]} ($why)"
    # rngtest comes in rng-tools5 with rngd, a daemon that the package would start and enable at
    # boot. No service starts while it installs (unless the system has a policy of its own), and
    # rngd is left disabled. The policy would stop every later package's service from starting
    # too, so it goes however the script ends: done, failed or interrupted.
    if [[ " ${missing[*]} " == *" rng-tools5 "* ]] && [ ! -e "$POLICY_RC_D" ]; then
        traps=$(trap -p EXIT INT TERM HUP)
        policy=1
        policy_removed_on_exit
        write_policy_rc_d
    fi
    # The package lists may be missing or old (a fresh system has none): once more after an
    # update.
    apt_install "$log" "${missing[@]}" ||
        { apt_update_retrying >>"$log" 2>&1 && apt_install "$log" "${missing[@]}"; } || status=$?
    if [ "$policy" -eq 1 ]; then
        remove_policy_rc_d
        trap - EXIT INT TERM HUP
        eval "$traps"
    fi
    if [ "$status" -ne 0 ]; then
        cat "$log" >&2
        rm -f "$log"
        fail "could not install ${missing[*]}"
    fi
    rm -f "$log"
    if [[ " ${missing[*]} " == *" rng-tools5 "* ]]; then
        deb-systemd-helper disable rngd.service >/dev/null 2>&1 || true
        update-rc.d rngd disable >/dev/null 2>&1 || true
        say "rngd, the daemon that comes with rngtest, is not started and stays disabled at boot"
    fi
}

# The policy that keeps services from starting while packages install; the tests name one in
# their scratch directory.
POLICY_RC_D=${OPENSSL_RNG_POLICY_RC_D:-/usr/sbin/policy-rc.d}
# The line that marks a policy as this process's own: only that one is removed, never one that
# the system or another script wrote meanwhile.
POLICY_MARK="# openssl_rng, process $$: no service starts while rng-tools5 installs"

write_policy_rc_d() {
    # noclobber: another script may have written one since it was looked for.
    (set -C && printf '#!/bin/sh\n%s\nexit 101\n' "$POLICY_MARK" >"$POLICY_RC_D") 2>/dev/null &&
        chmod 755 "$POLICY_RC_D"
    return 0
}

remove_policy_rc_d() {
    if grep -qxF "$POLICY_MARK" "$POLICY_RC_D" 2>/dev/null; then
        rm -f "$POLICY_RC_D"
    fi
}

# The policy removed at exit and on INT, TERM and HUP, each of which then ends the script as it
# would have without the trap (the traps run once apt-get, which has the signal too, has ended).
policy_removed_on_exit() {
    local signal
    trap remove_policy_rc_d EXIT
    for signal in INT TERM HUP; do
        # shellcheck disable=SC2064 # the signal's name, now
        trap "remove_policy_rc_d; trap - $signal EXIT; kill -$signal \$\$" "$signal"
    done
}

# require_architecture ARCH WHY: makes sure dpkg installs packages of the Debian architecture
# ARCH (arm64, ...) beside the machine's own. As root it adds ARCH and updates the package
# lists, which have none of its packages until then; otherwise the script stops with one line
# saying how, and exit status 2.
require_architecture() {
    local arch=$1 why=$2
    if ! command -v dpkg >/dev/null 2>&1 || [ "$(dpkg --print-architecture)" = "$arch" ] ||
        [[ " $(dpkg --print-foreign-architectures | tr '\n' ' ') " == *" $arch "* ]]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        say "dpkg has no $arch architecture for $why; as root: dpkg --add-architecture $arch && apt-get update"
        exit 2
    fi
    say "adding the $arch architecture to dpkg ($why)"
    dpkg --add-architecture "$arch" || fail "dpkg --add-architecture $arch failed"
    apt_update_quietly || fail "apt-get update failed after adding the $arch architecture"
}

# apt-get install without Recommends, apt's and dpkg's output appended to LOG.
apt_install() {
    local log=$1
    shift
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -o Dpkg::Use-Pty=0 \
        install -y --no-install-recommends "$@" </dev/null >>"$log" 2>&1
}

# run_tests BUILD [CTEST_ARGUMENT...]: runs the tests of a CMake build directory with CTest, in
# parallel. With OPENSSL_RNG_REPEAT=N (CI sets it), a suite that passed runs N more times, every
# test up to N times in a random order beside the others: a test that shares a file with another, or depends on the order or the
# timing of the others, fails here rather than at random later. Only a failure's output is shown.
run_tests() {
    local build=$1 repeat=${OPENSSL_RNG_REPEAT:-0} log started cores
    shift
    cores=$(nproc)
    rm -rf "$build/pytest-skips"
    if ! ctest --test-dir "$build" --output-on-failure -j "$cores" "$@"; then
        skipped_cases "$build"
        return 1
    fi
    skipped_cases "$build"
    [ "$repeat" -gt 0 ] || return 0
    # Below 8 processors the repeats shrink with them (to 3 at the least): one pass of the
    # suite takes some 200 s on 2, and 10 more would take half of CI's 90 minutes by themselves.
    if [ "$cores" -lt 8 ]; then
        repeat=$(((repeat * cores + 7) / 8))
        [ "$repeat" -ge 3 ] || repeat=3
    fi
    log="$build/repeated-tests.log"
    started=$SECONDS
    say "running every test of $build $repeat more times, in a random order"
    if ! ctest --test-dir "$build" --output-on-failure -j "$cores" --schedule-random \
        --repeat until-fail:"$repeat" "$@" >"$log" 2>&1; then
        cat "$log"
        say "a repeated run failed: see above ($log)"
        return 1
    fi
    say "every test passed $repeat more times in $((SECONDS - started)) s"
}

# run_tests_quietly BUILD [CTEST ARGUMENTS]: run_tests with all of its output in BUILD/tests.log,
# and on the standard output that output without a line per test started or passed: what is
# left is the summary, what skipped, and every failure with its output.
run_tests_quietly() {
    local log=$1/tests.log status=0
    run_tests "$@" >"$log" 2>&1 || status=$?
    grep -v -E '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' \
        "$log" | cat -s
    say "CTest's whole output: $log"
    return "$status"
}

# skipped_cases BUILD: every test case that skipped in the last run of BUILD's pytest suites,
# named with its reason, a line per suite and reason (CTest counts a suite whose cases skipped as
# passed, and shows its output to no one); or one line saying none did.
skipped_cases() {
    local skips=$1/pytest-skips count
    [ -d "$skips" ] || return 0
    count=$(cat "$skips"/*.txt 2>/dev/null | wc -l)
    if [ "$count" -eq 0 ]; then
        echo "$SCRIPT_NAME: no test case skipped"
        return 0
    fi
    echo "$SCRIPT_NAME: $count test cases skipped, each suite's by reason:"
    local file
    for file in "$skips"/*.txt; do
        awk -F '\t' -v prefix="$SCRIPT_NAME: $(basename "$file" .txt): " '
            !($2 in count) { order[++reasons] = $2 }
            { count[$2]++; names[$2] = names[$2] (count[$2] > 1 ? ", " : "") $1 }
            END {
                for (i = 1; i <= reasons; i++)
                    print prefix count[order[i]] " skipped: " order[i] " (" names[order[i]] ")"
            }' "$file"
    done
}

# apt-get update, tried again for a while: another apt may hold the lock, or a mirror may fail.
apt_update_retrying() {
    local attempt output status
    for attempt in 1 2 3 4 5 6 7 8 9 10; do
        status=0
        output=$(apt-get -o DPkg::Lock::Timeout=600 update -qq </dev/null 2>&1) || status=$?
        [ -z "$output" ] || echo "$output" >&2
        [ "$status" -ne 0 ] || return 0
        # A Release file that is stale, not yet valid or not signed by a known key stays so:
        # trying again would only wait.
        if grep -qE 'is expired|is not valid yet|NO_PUBKEY|is not signed' <<<"$output"; then
            say "apt-get update failed: the mirror's Release files are refused (see above)"
            return 1
        fi
        say "apt-get update failed (attempt $attempt), retrying"
        sleep 15
    done
    return 1
}

# apt_update_retrying, its output in a log that is shown only if it fails.
apt_update_quietly() {
    local log status=0
    say "updating the package lists"
    log=$(mktemp "${TMPDIR:-/tmp}/openssl_rng-apt.XXXXXX")
    quietly "$log" apt_update_retrying || status=$?
    rm -f "$log"
    return "$status"
}

# require_package_list LIST WHY: require_packages with one of the package lists below, by its
# name, for the Python that installs only once it has read its command line.
require_package_list() {
    local -n list=$1
    require_packages "$2" "${list[@]}"
}

# python_module MODULE ARGUMENT...: in place of the script, one of python/'s packages run by
# Debian's own Python (whatever Python comes first on PATH), the user's site-packages left out.
python_module() {
    local module=$1 checkout
    shift
    checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    OPENSSL_RNG_ROOT=$checkout OPENSSL_RNG_MATRIX_NAME=$SCRIPT_NAME PYTHONPATH=$checkout/python \
        PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 -s -m "$module" "$@"
}

# The Debian packages each kind of script needs.
# shellcheck disable=SC2034 # for the scripts that source this file
{
    BUILD_PACKAGES=(g++ cmake ninja-build libssl-dev)
    # scripts/report runs with Debian's own Python and its numpy, scipy and matplotlib.
    REPORT_PACKAGES=(python3 python3-numpy python3-scipy python3-matplotlib)
    # report randomness feeds the data file to Debian's rngtest, ent and dieharder.
    RANDOMNESS_PACKAGES=(rng-tools5 ent dieharder)
    # libbenchmark-tools: Google Benchmark's compare.py, which reads report export's JSON.
    # valgrind: the counted starts (start --count) that the tests run.
    TEST_PACKAGES=(libgtest-dev qemu-user gzip "${REPORT_PACKAGES[@]}" python3-pytest
        python3-hypothesis python3-apt "${RANDOMNESS_PACKAGES[@]}" libbenchmark-tools valgrind)
    # GNU R with its coin and strucchange packages, the independent check of the report's statistics; Chromium,
    # which renders the report's HTML page: without them those tests skip.
    CHECK_PACKAGES=(r-base-core r-cran-coin r-cran-strucchange chromium)
    BENCH_PACKAGES=(libbenchmark-dev)
    # Debian's source packages, unpacked and built; apt's own view of its sources; openssl speed.
    LIBCRYPTO_BUILD_PACKAGES=(dpkg-dev make perl python3-apt)
    MATRIX_PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
        "${LIBCRYPTO_BUILD_PACKAGES[@]}" openssl)
    WINDOWS_PACKAGES=(cmake ninja-build libgtest-dev "${LIBCRYPTO_BUILD_PACKAGES[@]}"
        g++-mingw-w64-x86-64 wine wine64)
    # Debian's cross compiler and its objdump, and arm64's own libcrypto and GoogleTest beside
    # the build machine's (both Multi-Arch: same), run under qemu-user; Python for the check of
    # the stamps' instructions.
    AARCH64_PACKAGES=(cmake ninja-build python3 g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
        libssl-dev:arm64 libgtest-dev:arm64 qemu-user)
}
