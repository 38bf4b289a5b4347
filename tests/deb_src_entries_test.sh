#!/usr/bin/env bash
# deb_src_entries (scripts/lib.sh) on apt sources of both formats, in a scratch directory: the
# URIs and keys of the system's entries for its release and its security updates, mapped to the
# suites asked for; comments, disabled entries and other suites ignored; suites that a deb-src
# entry of the system has already left out; no entry for the release an error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib.sh"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/deb_src_entries_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
export OPENSSL_RNG_CODENAME=bookworm

# check NAME EXPECTED_STATUS EXPECTED_OUTPUT FILE...: deb_src_entries of the suites below, with
# the apt sources FILE...
suites=(bullseye bullseye-security sid experimental)
check() {
    local name=$1 expected_status=$2 expected=$3 status=0 output
    shift 3
    output=$(OPENSSL_RNG_APT_SOURCES=$(
        IFS=:
        echo "$*"
    ) deb_src_entries "${suites[@]}" 2>"$scratch/stderr") || status=$?
    if [ "$status" -ne "$expected_status" ] || [ "$output" != "$expected" ]; then
        echo "FAILED: $name (status $status, expected $expected_status)"
        diff <(echo "$expected") <(echo "$output") || true
        cat "$scratch/stderr"
        failures=$((failures + 1))
    fi
}

# What Debian 12's installer writes, deb822 (bookworm's cloud and container images).
cat >"$scratch/debian.sources" <<'EOF'
Types: deb
# http://snapshot.debian.org/archive/debian/20250520T000000Z
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
deb822_expected='Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bullseye sid experimental
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bullseye-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg'
check "deb822" 0 "$deb822_expected" "$scratch/debian.sources"

# A disabled stanza first, keys in any case, an inline key over continuation lines, a stanza of
# another release, and no security updates.
cat >"$scratch/mirror.sources" <<'EOF'
Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Components: main
Enabled: no

types: deb deb-src
uris: http://mirror.example/debian
suites: trixie
components: main

Types: deb
URIs: http://mirror.example/debian
Suites: bookworm
Components: main contrib
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----
EOF
check "deb822: disabled, other release, inline key, no security suite" 0 'Types: deb-src
URIs: http://mirror.example/debian
Suites: bullseye sid experimental
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----' "$scratch/mirror.sources"

# What the installer and debootstrap write, one entry a line: options, comments, a commented-out
# entry, a deb-src entry for a suite asked for (which apt must not see twice).
cat >"$scratch/sources.list" <<'EOF'
# deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 NETINST]/ bookworm main
#deb http://commented.example/debian bookworm main

deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://ftp.example/debian/ bookworm main non-free-firmware # the mirror
deb-src http://ftp.example/debian/ sid main

deb [ trusted=yes ] http://security.example/debian-security bookworm-security main
deb http://ftp.example/debian/ bookworm-updates main
EOF
check "one-line" 0 'Types: deb-src
URIs: http://ftp.example/debian/
Suites: bullseye experimental
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://security.example/debian-security
Suites: bullseye-security
Components: main
Trusted: yes' "$scratch/sources.list"

# Both formats at once: the first entry for the release gives the URIs; a deb-src entry in either
# format covers its suite.
cat >"$scratch/extra.list" <<'EOF'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian experimental main
EOF
check "both formats" 0 'Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bullseye sid
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bullseye-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' "$scratch/debian.sources" "$scratch/extra.list"

# Every suite covered already: nothing to add, and no error.
cat >"$scratch/everything.list" <<'EOF'
deb http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bullseye main
deb-src http://deb.debian.org/debian sid main
deb-src http://deb.debian.org/debian experimental main
deb-src http://deb.debian.org/debian-security bullseye-security main
EOF
check "every suite covered" 0 '' "$scratch/everything.list"

# No enabled entry for the release: an error that names the script and the suites.
cat >"$scratch/other.list" <<'EOF'
# deb http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian trixie main
EOF
check "no entry for the release" 1 '' "$scratch/other.list"
if ! grep -qx "$SCRIPT_NAME: no enabled entry for bookworm in the apt sources to take the URIs of bullseye sid experimental from" \
    "$scratch/stderr"; then
    echo "FAILED: the error names the script, the release and the suites: $(cat "$scratch/stderr")"
    failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || exit 1
echo "deb_src_entries: every case passed"
