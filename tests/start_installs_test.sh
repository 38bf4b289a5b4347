#!/usr/bin/env bash
# What scripts/start installs says so under its own name: in a scratch copy, with stand-ins for
# dpkg and dpkg-query that call every build package installed and python3 missing, for id that
# says root, and for an apt-get that writes down its calls and fails to install, the start's line of
# what it installs names python3 and the facts as its reason, and no other script's name.
#   start_installs_test.sh SOURCE
set -euo pipefail
source=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/openssl_rng_start_installs_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "start_installs_test: $*" >&2
    exit 1
}

copy="$scratch/checkout"
mkdir -p "$copy" "$scratch/bin"
cp -r "$source/scripts" "$source/python" "$copy/"
cat >"$scratch/bin/dpkg" <<'STAND_IN'
#!/bin/sh
echo amd64
STAND_IN
cat >"$scratch/bin/dpkg-query" <<'STAND_IN'
#!/bin/sh
for package; do :; done
[ "$package" = python3 ] && exit 1
echo "install ok installed amd64"
STAND_IN
printf '#!/bin/sh\necho 0\n' >"$scratch/bin/id"
# Its update succeeds, so that no retry waits; its install fails.
printf '#!/bin/sh\necho "apt-get $*" >>"%s"\ncase "$*" in *update*) exit 0 ;; esac\nexit 100\n' \
    "$scratch/calls.log" >"$scratch/bin/apt-get"
chmod +x "$scratch/bin/"*

status=0
PATH="$scratch/bin:$PATH" "$copy/scripts/start" >"$scratch/out" 2>"$scratch/err" || status=$?
[ "$status" -ne 0 ] || fail "the start went on without python3: $(cat "$scratch/err")"
installing=$(grep "installing" "$scratch/err") || fail "no install said: $(cat "$scratch/err")"
[ "$installing" = "start: installing python3 (the facts beside every start)" ] ||
    fail "the install is said as: $installing"
grep -q "install.* python3" "$scratch/calls.log" ||
    fail "apt-get was not asked for python3: $(cat "$scratch/calls.log" 2>/dev/null)"
echo "start_installs_test: passed"
