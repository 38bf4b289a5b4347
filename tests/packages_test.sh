#!/usr/bin/env bash
# scripts/lib.sh's require_packages against stand-ins for dpkg, dpkg-query and id on PATH: a
# machine of amd64 with arm64 added, where dpkg-query answers for each architecture a package
# has. A package counts as installed only where the machine's own architecture (or all) has it,
# or the architecture its name asks for.
#   packages_test.sh SOURCE
set -euo pipefail
source=$1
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
