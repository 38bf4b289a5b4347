#!/usr/bin/env bash
# scripts/lib.sh's require_packages against stand-ins for dpkg, dpkg-query and id on PATH:
#   architectures  a machine of amd64 with arm64 added, where dpkg-query answers for each
#                  architecture a package has. A package counts as installed only where the
#                  machine's own architecture (or all) has it, or the architecture its name asks
#                  for.
#   policy-rc.d    as root, rng-tools5 missing, against a stand-in apt-get: the policy that keeps
#                  services from starting is there while apt-get runs, and gone however the
#                  script ends (installed, failed, or INT, TERM or HUP during the install), its
#                  caller's own traps kept; a policy that was there before is left as it was.
#   packages_test.sh SOURCE [CASE]
set -euo pipefail
source=$1 case=${2:-architectures}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/openssl_rng_packages_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "packages_test: $*" >&2
    exit 1
}

mkdir "$scratch/bin" "$scratch/status"
cat >"$scratch/bin/dpkg" <<'STANDIN'
#!/usr/bin/env bash
[ "$1" = --print-architecture ] && echo amd64
STANDIN
# dpkg-query -W -f=FORMAT PACKAGE: the lines of status/PACKAGE ("STATUS ARCH" each), of the
# architecture asked for where the name has one, as dpkg-query gives them.
cat >"$scratch/bin/dpkg-query" <<STANDIN
#!/usr/bin/env bash
package=\${3%%:*} arch=
[[ \$3 == *:* ]] && arch=\${3##*:}
[ -f "$scratch/status/\$package" ] || exit 1
while IFS= read -r line; do
    [ -z "\$arch" ] || [ "\${line##* }" = "\$arch" ] && printf '%s\n' "\$line"
done <"$scratch/status/\$package"
STANDIN

if [ "$case" = policy-rc.d ]; then
    policy="$scratch/policy-rc.d"
    # apt-get: says whether the policy is there and whose it is, then does what mode says: ok,
    # fail, or a signal to the script that runs it (whose traps run once apt-get has ended).
    cat >"$scratch/bin/apt-get" <<STANDIN
#!/usr/bin/env bash
if [ -e "$policy" ]; then echo "apt-get: policy \$(sed -n 2p "$policy")"; else echo "apt-get: no policy"; fi >>"$scratch/apt.log"
mode=\$(cat "$scratch/mode")
[[ " \$* " != *" update "* ]] || exit 0
case \$mode in
ok) exit 0 ;;
fail) exit 100 ;;
*) kill -"\$mode" "\$PPID"; exit 0 ;;
esac
STANDIN
    printf '#!/usr/bin/env bash\necho 0\n' >"$scratch/bin/id"
    printf '#!/usr/bin/env bash\nexit 0\n' >"$scratch/bin/deb-systemd-helper"
    cp "$scratch/bin/deb-systemd-helper" "$scratch/bin/update-rc.d"
    chmod +x "$scratch/bin/"*
    # apt-get's mode, the policy before (none or the system's), the status the script ends with.
    cases=(
        "ok none 0" "fail none 1" "INT none 130" "TERM none 143" "HUP none 129"
        "ok system 0" "TERM system 143"
    )
    for entry in "${cases[@]}"; do
        read -r mode before expected <<<"$entry"
        echo "$mode" >"$scratch/mode"
        rm -f "$policy" "$scratch/apt.log"
        [ "$before" = none ] || printf '#!/bin/sh\n# the system'"'"'s own\nexit 101\n' >"$policy"
        status=0
        # The caller's own EXIT trap must still run after require_packages has returned.
        out=$(PATH="$scratch/bin:$PATH" TMPDIR="$scratch" OPENSSL_RNG_POLICY_RC_D="$policy" bash -c \
            'trap "echo caller-exit" EXIT; . "$1/scripts/lib.sh"; require_packages "a test" ent rng-tools5' \
            packages_test "$source" 2>&1) || status=$?
        [ "$status" -eq "$expected" ] || fail "$entry: status $status, said: $out"
        during=$(head -n 1 "$scratch/apt.log")
        if [ "$before" = none ]; then
            [[ $during == "apt-get: policy # openssl_rng, process "* ]] ||
                fail "$entry: while apt-get ran: $during"
            [ ! -e "$policy" ] || fail "$entry: the policy was left behind: $(cat "$policy")"
        else
            [ "$during" = "apt-get: policy # the system's own" ] || fail "$entry: while apt-get ran: $during"
            [ "$(sed -n 2p "$policy" 2>/dev/null)" = "# the system's own" ] ||
                fail "$entry: the system's policy was not kept"
        fi
        if [ "$mode" = ok ] && [[ $out != *caller-exit ]]; then
            fail "$entry: the caller's EXIT trap did not run: $out"
        fi
    done
    echo "packages_test policy-rc.d: ${#cases[@]} cases"
    exit 0
fi

printf '#!/usr/bin/env bash\necho 1000\n' >"$scratch/bin/id"
chmod +x "$scratch/bin/"*

printf 'install ok installed arm64\n' >"$scratch/status/only-arm64"
printf 'install ok installed arm64\ninstall ok installed amd64\n' >"$scratch/status/both"
printf 'install ok installed all\n' >"$scratch/status/arch-all"
printf 'deinstall ok config-files amd64\n' >"$scratch/status/removed"

# CASE: the packages asked for, and the ones the one line must name as missing ("" for none).
cases=(
    "both arch-all|"
    "only-arm64:arm64|"
    "only-arm64|only-arm64"
    "removed both|removed"
    "absent only-arm64 arch-all|absent only-arm64"
)
for case in "${cases[@]}"; do
    asked=${case%%|*} missing=${case##*|}
    status=0
    # shellcheck disable=SC2086 # the packages are words
    out=$(PATH="$scratch/bin:$PATH" bash -c '. "$1/scripts/lib.sh"; shift; require_packages "a test" "$@"' \
        packages_test "$source" $asked 2>&1) || status=$?
    if [ -z "$missing" ]; then
        if [ "$status" -ne 0 ] || [ -n "$out" ]; then
            fail "$asked: status $status, said: $out"
        fi
    else
        [ "$status" -eq 2 ] || fail "$asked: status $status, not 2; said: $out"
        [[ $out == *"apt-get install --no-install-recommends $missing" ]] ||
            fail "$asked: said \"$out\", not that $missing is missing"
        [ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || fail "$asked: more than one line: $out"
    fi
done
echo "packages_test: ${#cases[@]} cases"
