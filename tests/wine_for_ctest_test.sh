#!/usr/bin/env bash
# cmake/wine-for-ctest against a stand-in wine: a second run only where Wine itself failed.
set -euo pipefail
wrapper=$(cd "$(dirname "$0")/.." && pwd)/cmake/wine-for-ctest
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# case: what the stand-in does on its first run (its later runs pass); the status and the runs
# expected.
check() {
    local name=$1 first=$2 status=$3 runs=$4 got=0
    cat >"$scratch/wine" <<STANDIN
#!/usr/bin/env bash
echo run >>"$scratch/runs"
[ "\$(wc -l <"$scratch/runs")" -gt 1 ] && { echo "[  PASSED  ] 1 test."; exit 0; }
$first
STANDIN
    chmod +x "$scratch/wine"
    rm -f "$scratch/runs"
    PATH=$scratch:$PATH "$wrapper" test.exe >"$scratch/out" 2>"$scratch/err" || got=$?
    if [ "$got" != "$status" ] || [ "$(wc -l <"$scratch/runs")" != "$runs" ]; then
        echo "$name: status $got after $(wc -l <"$scratch/runs") runs, expected $status after $runs"
        cat "$scratch/out" "$scratch/err"
        exit 1
    fi
}
check "passes" 'echo "[  PASSED  ] 1 test."; exit 0' 0 1
check "the executable fails" 'echo "[  FAILED  ] 1 test."; exit 1' 1 1
check "the executable fails and says so on stderr" 'echo oops >&2; exit 3' 3 1
check "Wine's client loses its server" \
    'echo "[  PASSED  ] 1 test."; echo "wine client error:144: write: Bad file descriptor" >&2; exit 1' 0 2
check "Wine ends before the executable says anything" 'exit 1' 0 2
grep -q "running it once more" "$scratch/err"
check "the executable fails, then Wine's client loses its server" \
    'echo "[  FAILED  ] 1 test."; echo "wine client error:144: write: Bad file descriptor" >&2; exit 1' 1 1
check "the executable fails on stderr's side, then Wine's client loses its server" \
    'echo "[  FAILED  ] Suite.Case (1 ms)" >&2; echo "wine client error:144: write: Bad file descriptor"; exit 1' 1 1
echo "wine-for-ctest: 7 cases"
