# shellcheck shell=bash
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
    local log status=0 policy=''
    log=$(mktemp "${TMPDIR:-/tmp}/openssl_rng-apt.XXXXXX")
    say "installing ${missing[*]} ($why)"
    # rngtest comes in rng-tools5 with rngd, a daemon that the package would start and enable at
    # boot. No service starts while it installs (unless the system has a policy of its own), and
    # rngd is left disabled.
    if [[ " ${missing[*]} " == *" rng-tools5 "* ]] && [ ! -e /usr/sbin/policy-rc.d ]; then
        policy=/usr/sbin/policy-rc.d
        printf '#!/bin/sh\n# openssl_rng: no service starts while rng-tools5 installs\nexit 101\n' \
            >"$policy"
        chmod 755 "$policy"
    fi
    # The package lists may be missing or old (a fresh system has none): once more after an
    # update.
    apt_install "$log" "${missing[@]}" ||
        { apt_update_retrying >>"$log" 2>&1 && apt_install "$log" "${missing[@]}"; } || status=$?
    [ -z "$policy" ] || rm -f "$policy"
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
    local build=$1 repeat=${OPENSSL_RNG_REPEAT:-0} log started
    shift
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@" || return 1
    [ "$repeat" -gt 0 ] || return 0
    log="$build/repeated-tests.log"
    started=$SECONDS
    say "running every test of $build $repeat more times, in a random order"
    if ! ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --schedule-random \
        --repeat until-fail:"$repeat" "$@" >"$log" 2>&1; then
        cat "$log"
        say "a repeated run failed: see above ($log)"
        return 1
    fi
    say "every test passed $repeat more times in $((SECONDS - started)) s"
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

# --- Debian's OpenSSL source packages, and libcrypto built from them ------------------------

# The libcrypto series that come from Debian's source packages, and the suites that serve each.
OPENSSL_SERIES=(1.1.1 3.0 3.5 3.6 4.0)
openssl_series_suites() {
    case $1 in
    1.1.1) echo bullseye bullseye-security ;;
    3.0) echo bookworm bookworm-security ;;
    3.5) echo trixie trixie-security ;;
    3.6) echo forky forky-security sid ;;
    4.0) echo experimental ;;
    *) return 1 ;;
    esac
}

# 1.1.1w belongs to 1.1.1, 3.5.7 to 3.5 (Debian's versions too: 3.5.7-1~deb13u2).
openssl_series_of() {
    awk -F. '{ print ($1 == 1) ? "1.1.1" : $1 "." $2 }' <<<"$1"
}

# The start of every version of a series: 1.1.1 for 1.1.1, 3.6. for 3.6.
openssl_version_prefix() {
    if [ "$1" = 1.1.1 ]; then echo 1.1.1; else echo "$1."; fi
}

# The versions of Debian's openssl source package that apt lists and that begin with PREFIX,
# newest first.
openssl_source_versions() {
    apt-cache showsrc openssl 2>/dev/null |
        awk -v prefix="$1" '/^Package: / { package = $2 }
            /^Version: / && package == "openssl" && index($2, prefix) == 1 { print $2 }' |
        sort -u -V -r || true
}

# Every script's deb-src entries, for every suite of every series at once, so that runs for
# different series leave the file as it is. The older scripts each had a file of their own.
OPENSSL_SOURCES_FILE=/etc/apt/sources.list.d/openssl_rng-src.sources
OPENSSL_OLD_SOURCES_FILES=(/etc/apt/sources.list.d/openssl_rng-matrix-src.sources
    /etc/apt/sources.list.d/openssl_rng-bookworm-src.sources)

# The system's apt sources, both formats: one-line entries (sources.list, sources.list.d/*.list)
# and deb822 stanzas (sources.list.d/*.sources). OPENSSL_RNG_APT_SOURCES (files separated by
# colons) reads others instead; the files of this script's own entries are never read.
apt_source_files() {
    local file own
    if [ -n "${OPENSSL_RNG_APT_SOURCES:-}" ]; then
        tr ':' '\n' <<<"$OPENSSL_RNG_APT_SOURCES"
        return 0
    fi
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
        /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        for own in "$OPENSSL_SOURCES_FILE" "${OPENSSL_OLD_SOURCES_FILES[@]}"; do
            [ "$file" != "$own" ] || continue 2
        done
        echo "$file"
    done
}

# deb_src_entries SUITE...: deb822 deb-src stanzas (main) for the suites given, with the URIs and
# keys of the system's own entries for its release (for SUITE) or for its security updates (for
# SUITE-security). A suite that an enabled deb-src entry of the system has already is left out,
# so that apt never sees one twice. Fails, saying so, when a suite has no entry to take its URIs
# from. The release's codename is /etc/os-release's, or OPENSSL_RNG_CODENAME.
deb_src_entries() {
    local codename files=()
    codename=${OPENSSL_RNG_CODENAME:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
    mapfile -t files < <(apt_source_files)
    awk -v codename="$codename" -v targets="$*" -v script="$SCRIPT_NAME" '
        function has(list, word) { return index(" " list " ", " " word " ") > 0 }
        # One entry of either format: its types, URIs, suites, components and options.
        function entry(types, uris, suites, components, signedBy, trusted, enabled,   n, i, role) {
            if (tolower(enabled) == "no") return
            n = split(suites, suite, " ")
            for (i = 1; i <= n; i++) {
                if (has(types, "deb-src") && has(components, "main")) covered[suite[i]] = 1
                if (suite[i] == codename) role = ""
                else if (suite[i] == codename "-security") role = "-security"
                else continue
                if (!(role in uriOf)) {
                    uriOf[role] = uris
                    signedOf[role] = signedBy
                    trustedOf[role] = trusted
                }
            }
        }
        function stanzaEnd() {
            if (inStanza) entry(field["types"], field["uris"], field["suites"], field["components"],
                field["signed-by"], field["trusted"], field["enabled"])
            inStanza = 0
            delete field
        }
        FNR == 1 { stanzaEnd(); deb822 = FILENAME ~ /\.sources$/ }
        deb822 && /^#/ { next }
        deb822 && /^[ \t]*$/ { stanzaEnd(); next }
        deb822 && /^[ \t]/ { field[key] = field[key] "\n" $0; next }
        deb822 {
            key = tolower($1); sub(/:.*/, "", key)
            value = $0; sub(/^[^:]*:[ \t]*/, "", value); sub(/[ \t]+$/, "", value)
            field[key] = value
            inStanza = 1
            next
        }
        # One-line entries: TYPE [OPTIONS] URI SUITE COMPONENT...
        {
            sub(/#.*/, "")
            if ($1 != "deb" && $1 != "deb-src") next
            type = $1; line = $0; sub(/^[ \t]*[^ \t]+[ \t]+/, "", line)
            signedBy = trusted = ""
            if (line ~ /^\[/) {
                options = line; sub(/\].*/, "", options); sub(/^\[/, "", options)
                sub(/^[^]]*\][ \t]*/, "", line)
                n = split(options, option, " ")
                for (i = 1; i <= n; i++) {
                    if (option[i] ~ /^signed-by=/) {
                        signedBy = substr(option[i], 11); gsub(/,/, " ", signedBy)
                    } else if (option[i] ~ /^trusted=/) trusted = substr(option[i], 9)
                }
            }
            n = split(line, word, " ")
            components = ""
            for (i = 3; i <= n; i++) components = components " " word[i]
            entry(type, word[1], word[2], components, signedBy, trusted, "")
        }
        END {
            stanzaEnd()
            n = split(targets, target, " ")
            for (i = 1; i <= n; i++) {
                if (target[i] in covered) continue
                role = target[i] ~ /-security$/ ? "-security" : ""
                if (!(role in uriOf)) {
                    if (role == "") missing = missing " " target[i]
                    continue
                }
                mapped[role] = mapped[role] " " target[i]
            }
            if (missing != "") {
                printf "%s: no enabled entry for %s in the apt sources to take the URIs of%s from\n",
                    script, codename, missing > "/dev/stderr"
                exit 1
            }
            for (role in mapped) order[role == "" ? 1 : 2] = role
            for (i = 1; i <= 2; i++) {
                if (!(i in order)) continue
                role = order[i]
                printf "Types: deb-src\nURIs: %s\nSuites:%s\nComponents: main\n", uriOf[role], mapped[role]
                # An inline key starts on the next line.
                if (signedOf[role] != "")
                    printf "Signed-By:%s%s\n", signedOf[role] ~ /^\n/ ? "" : " ", signedOf[role]
                if (trustedOf[role] != "") printf "Trusted: %s\n", trustedOf[role]
                print ""
            }
        }
    ' "${files[@]}" </dev/null
}

# Where libcrypto builds and their sources are kept: once per machine as root, once per user
# otherwise; OPENSSL_RNG_CACHE elsewhere.
openssl_cache() {
    if [ -n "${OPENSSL_RNG_CACHE:-}" ]; then
        echo "$OPENSSL_RNG_CACHE"
    elif [ "$(id -u)" -eq 0 ]; then
        echo /var/cache/openssl_rng
    else
        echo "${XDG_CACHE_HOME:-$HOME/.cache}/openssl_rng"
    fi
}

# openssl_sources_ready SERIES...: makes sure that apt lists the source packages of the series:
# writes the deb-src entries (as root) where they are missing or old, removes the older scripts'
# files, and updates the package lists where that changed something or a series has no version
# listed. Returns 1, having said why, when it cannot; a build in the cache may still do.
openssl_sources_ready() {
    local series suites=() series_suites=() entries stale=false file lock cache temporary
    for series in "${OPENSSL_SERIES[@]}"; do
        read -ra series_suites <<<"$(openssl_series_suites "$series")"
        suites+=("${series_suites[@]}")
    done
    entries=$(deb_src_entries "${suites[@]}") || return 1
    cache=$(openssl_cache)
    mkdir -p "$cache" 2>/dev/null || { say "cannot write to $cache"; return 1; }
    # One script at a time writes the entries and updates the lists.
    exec {lock}>"$cache/apt.lock"
    flock "$lock"
    for file in "${OPENSSL_OLD_SOURCES_FILES[@]}"; do
        if [ -e "$file" ]; then
            if [ "$(id -u)" -ne 0 ]; then
                say "as root, remove $file: $OPENSSL_SOURCES_FILE replaces it"
                exec {lock}>&-
                return 1
            fi
            say "removing $file: $OPENSSL_SOURCES_FILE replaces it"
            rm -f "$file"
            stale=true
        fi
    done
    if [ "$entries" != "$(cat "$OPENSSL_SOURCES_FILE" 2>/dev/null)" ]; then
        if [ "$(id -u)" -ne 0 ]; then
            say "run this once as root: it writes the deb-src entries of $OPENSSL_SOURCES_FILE"
            exec {lock}>&-
            return 1
        fi
        if [ -z "$entries" ]; then
            rm -f "$OPENSSL_SOURCES_FILE"
        else
            say "writing $OPENSSL_SOURCES_FILE"
            temporary=$(mktemp /etc/apt/openssl_rng-src.XXXXXX)
            printf '%s\n' "$entries" >"$temporary"
            chmod 644 "$temporary"
            mv "$temporary" "$OPENSSL_SOURCES_FILE"
        fi
        stale=true
    fi
    for series in "$@"; do
        [ -n "$(openssl_source_versions "$(openssl_version_prefix "$series")")" ] || stale=true
    done
    if $stale; then
        if [ "$(id -u)" -ne 0 ]; then
            say "run this once as root: the package lists need apt-get update"
            exec {lock}>&-
            return 1
        fi
        if ! apt_update_quietly; then
            say "apt-get update keeps failing"
            exec {lock}>&-
            return 1
        fi
    fi
    exec {lock}>&-
}

# openssl_fetch VERSION: the files of Debian's openssl source package VERSION, downloaded once
# into the cache; prints their directory. Returns 3 when the registry does not serve them (the
# package lists can name a version before its files reach the mirror). Every step is checked:
# callers test its status, where set -e does not hold.
openssl_fetch() {
    local version=$1 cache target work lock
    cache=$(openssl_cache)
    target=$cache/sources/openssl-$version
    mkdir -p "$cache/sources" || fail "cannot write to $cache"
    exec {lock}>"$target.lock"
    flock "$lock"
    # Not served at a try of the last day, with the package lists unchanged since: not tried
    # again yet.
    if [ ! -f "$target/.fetched" ] && [ "$target.unserved" -nt /var/lib/apt/lists ] &&
        [ -n "$(find "$target.unserved" -mmin -1440)" ]; then
        exec {lock}>&-
        return 3
    fi
    if [ ! -f "$target/.fetched" ]; then
        rm -rf "$target"
        work=$(mktemp -d "$cache/sources/.fetch.XXXXXX") || fail "cannot write to $cache"
        # Readable by apt's own unprivileged user, which downloads.
        chmod 755 "$work"
        say "fetching openssl $version"
        if ! (cd "$work" && apt-get source -q --download-only --only-source "openssl=$version" \
            </dev/null >fetch.log 2>&1); then
            sed -n "s/^E: //p" "$work/fetch.log" | head -n 1 | while IFS= read -r line; do
                say "$line"
            done
            if grep -q ' 404 ' "$work/fetch.log"; then touch "$target.unserved"; fi
            rm -rf "$work"
            exec {lock}>&-
            return 3
        fi
        rm -f "$work/fetch.log"
        touch "$work/.fetched"
        mv -T "$work" "$target" || fail "cannot move $work to $target"
    fi
    exec {lock}>&-
    echo "$target"
}

# openssl_build VARIANT VERSION: libcrypto from Debian's openssl source package VERSION, built
# once into the cache with upstream's default configuration; prints its prefix (include/, lib/).
# VARIANT is shared (for this machine) or mingw-static (static, for 64-bit Windows, MinGW-w64).
# A build is made aside and moved into place whole, under a lock, so that parallel runs neither
# collide nor see half a build. Returns 3 when the version is not served. Every step is checked.
openssl_build() {
    local variant=$1 version=$2 cache name prefix lock work log started jobs
    local configure=()
    cache=$(openssl_cache)
    case $variant in
    shared)
        name=openssl-$version
        configure=(./config shared no-tests)
        ;;
    mingw-static)
        name=mingw-openssl-$version
        configure=(perl Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared
            no-tests)
        ;;
    *) fail "unknown libcrypto variant $variant" ;;
    esac
    prefix=$cache/$name
    mkdir -p "$cache" || fail "cannot write to $cache: run this once as root"
    exec {lock}>"$prefix.lock"
    flock "$lock"
    if [ -f "$prefix/.built" ]; then
        exec {lock}>&-
        echo "$prefix"
        return 0
    fi
    # Left by a build that an older script did not finish.
    rm -rf "$prefix"
    local source status=0
    source=$(openssl_fetch "$version") || status=$?
    if [ "$status" -ne 0 ]; then
        exec {lock}>&-
        return "$status"
    fi
    work=$(mktemp -d "$cache/.build-$name.XXXXXX") || fail "cannot write to $cache"
    log=$cache/$name.log
    jobs=${OPENSSL_RNG_JOBS:-$(nproc)}
    say "building libcrypto $version ($variant) into $prefix, make -j$jobs (log: $log)"
    started=$SECONDS
    if ! (dpkg-source --no-check -x "$source"/openssl_*.dsc "$work/source" &&
        cd "$work/source" &&
        "${configure[@]}" --prefix="$prefix" --openssldir="$prefix/ssl" --libdir=lib &&
        make -j"$jobs" build_libs &&
        make install_dev DESTDIR="$work/staging") </dev/null >"$log" 2>&1; then
        tail -n 30 "$log" >&2
        rm -rf "$work"
        exec {lock}>&-
        fail "the build of libcrypto $version ($variant) failed; its log is $log"
    fi
    printf 'libcrypto %s (%s) built in %d s with make -j%s on %s logical processors\n' \
        "$version" "$variant" $((SECONDS - started)) "$jobs" "$(nproc)" \
        >"$work/staging$prefix/.built"
    if ! mv -T "$work/staging$prefix" "$prefix"; then
        rm -rf "$work"
        exec {lock}>&-
        fail "cannot move the build into $prefix"
    fi
    rm -rf "$work" "$log"
    exec {lock}>&-
    say "built libcrypto $version ($variant) in $((SECONDS - started)) s"
    echo "$prefix"
}

# openssl_build_series VARIANT SERIES: the newest served version of the series, built (or found
# built) by openssl_build; prints its prefix. A version that is listed but not served gives way
# to the next older one. With no version listed at all (no deb-src entries, lists that could not
# be updated) the newest build of the series in the cache does.
openssl_build_series() {
    local variant=$1 series=$2 versions version prefix status name
    versions=$(openssl_source_versions "$(openssl_version_prefix "$series")")
    for version in $versions; do
        status=0
        prefix=$(openssl_build "$variant" "$version") || status=$?
        case $status in
        0)
            echo "$prefix"
            return 0
            ;;
        3) say "openssl $version is listed but not served; trying an older one" ;;
        *) return "$status" ;;
        esac
    done
    if [ -z "$versions" ]; then
        name=openssl
        [ "$variant" = shared ] || name=mingw-openssl
        prefix=$(find "$(openssl_cache)" -mindepth 2 -maxdepth 2 -name .built \
            -path "*/$name-$(openssl_version_prefix "$series")*" -printf '%h\n' 2>/dev/null |
            sort -V | tail -n 1)
        if [ -n "$prefix" ]; then
            say "no openssl $series source is listed; using the build in $prefix"
            echo "$prefix"
            return 0
        fi
        say "no openssl $series source is listed, and none is built in $(openssl_cache)"
        return 1
    fi
    say "no listed openssl $series source could be fetched"
    return 1
}

# The Debian packages each kind of script needs.
# shellcheck disable=SC2034 # for the scripts that source this file
{
    BUILD_PACKAGES=(g++ cmake ninja-build libssl-dev)
    # scripts/report runs with Debian's own Python and its numpy, scipy and matplotlib.
    REPORT_PACKAGES=(python3 python3-numpy python3-scipy python3-matplotlib)
    TEST_PACKAGES=(libgtest-dev rng-tools5 qemu-user gzip "${REPORT_PACKAGES[@]}" python3-pytest
        python3-hypothesis)
    BENCH_PACKAGES=(libbenchmark-dev)
}
