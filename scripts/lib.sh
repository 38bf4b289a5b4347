# Sourced by every script: messages, quiet commands, Debian packages installed before they are
# needed, a build's tests, and Debian's OpenSSL source packages.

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
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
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
    local log
    log=$(mktemp "${TMPDIR:-/tmp}/openssl_rng-apt.XXXXXX")
    say "installing ${missing[*]} ($why)"
    if ! DEBIAN_FRONTEND=noninteractive quietly "$log" apt-get \
        -o DPkg::Lock::Timeout=600 -o Dpkg::Use-Pty=0 install -y --no-install-recommends \
        "${missing[@]}"; then
        # The package lists may be missing or old (a fresh system has none): once more after an
        # update.
        if ! quietly "$log" apt_update_retrying ||
            ! DEBIAN_FRONTEND=noninteractive quietly "$log" apt-get \
                -o DPkg::Lock::Timeout=600 -o Dpkg::Use-Pty=0 install -y \
                --no-install-recommends "${missing[@]}"; then
            rm -f "$log"
            fail "could not install ${missing[*]}"
        fi
    fi
    rm -f "$log"
}

# Runs the tests of a CMake build directory with CTest, in parallel. With OPENSSL_RNG_REPEAT=N
# (CI sets it), a suite that passed runs N more times, every test up to N times in a random order
# beside the others: a test that shares a file with another, or depends on the order or the
# timing of the others, fails here rather than at random later. Only a failure's output is shown.
run_tests() {
    local build=$1 repeat=${OPENSSL_RNG_REPEAT:-0} log started
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || return 1
    [ "$repeat" -gt 0 ] || return 0
    log="$build/repeated-tests.log"
    started=$SECONDS
    say "running every test of $build $repeat more times, in a random order"
    if ! ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --schedule-random \
        --repeat until-fail:"$repeat" >"$log" 2>&1; then
        cat "$log"
        say "a repeated run failed: see above ($log)"
        return 1
    fi
    say "every test passed $repeat more times in $((SECONDS - started)) s"
}

# apt-get update, tried again for a while: another apt may hold the lock, or a mirror may fail.
apt_update_retrying() {
    local attempt
    for attempt in 1 2 3 4 5 6 7 8 9 10; do
        if apt-get -o DPkg::Lock::Timeout=600 update -qq </dev/null >&2; then
            return 0
        fi
        say "apt-get update failed (attempt $attempt), retrying"
        sleep 15
    done
    return 1
}

# The versions of Debian's openssl source package that apt lists and that begin with PREFIX,
# newest first.
openssl_source_versions() {
    apt-cache showsrc openssl 2>/dev/null |
        awk -v prefix="$1" '/^Package: / { package = $2 }
            /^Version: / && package == "openssl" && index($2, prefix) == 1 { print $2 }' |
        sort -u -V -r || true
}

# deb-src entries (main) for the suites given, from the system's deb822 entries for its own
# release and that release's security updates: their URIs and keyrings, mapped to those suites.
# The system's own codename given as a suite gives entries for the system's own sources.
deb_src_entries() {
    local system_sources=/etc/apt/sources.list.d/debian.sources
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    if [ ! -r "$system_sources" ]; then
        echo "no $system_sources to take the archive's URIs from" >&2
        return 1
    fi
    awk -v codename="$codename" -v targets="$*" '
        function flush(   n, i, j, suites, mapped) {
            if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "") {
                mapped = ""
                n = split(suiteList, suites, " ")
                for (i = 1; i <= n; i++) {
                    for (j = 1; j <= ntargets; j++) {
                        if (suites[i] == codename)
                            mapped = mapped " " target[j]
                        else if (suites[i] == codename "-security")
                            mapped = mapped " " target[j] "-security"
                    }
                }
                if (mapped != "") {
                    printf "Types: deb-src\nURIs: %s\nSuites:%s\nComponents: main\n", uris, mapped
                    if (signedBy != "") printf "Signed-By: %s\n", signedBy
                    print ""
                }
            }
            types = uris = suiteList = signedBy = enabled = ""
        }
        BEGIN { ntargets = split(targets, target, " ") }
        /^#/ { next }
        /^[ \t]*$/ { flush(); next }
        {
            key = $1; sub(/:$/, "", key)
            value = $0; sub(/^[^:]*:[ \t]*/, "", value)
            if (key == "Types") types = value
            else if (key == "URIs") uris = value
            else if (key == "Suites") suiteList = value
            else if (key == "Signed-By") signedBy = value
            else if (key == "Enabled") enabled = value
        }
        END { flush() }
    ' "$system_sources"
}

BUILD_PACKAGES=(g++ cmake ninja-build libssl-dev)
# scripts/report runs with Debian's own Python and its numpy, scipy and matplotlib.
REPORT_PACKAGES=(python3 python3-numpy python3-scipy python3-matplotlib)
TEST_PACKAGES=(libgtest-dev rng-tools5 qemu-user gzip "${REPORT_PACKAGES[@]}" python3-pytest
    python3-hypothesis)
BENCH_PACKAGES=(libbenchmark-dev)
