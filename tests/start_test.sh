#!/usr/bin/env bash
# scripts/start in a scratch copy of the checkout (its tracked files as they are now, changes
# included), with one configure and build per case:
#   at-once  four starts at once on the fresh copy: no two of their CMake steps overlap (a cmake
#            first on PATH writes when each begins and ends), each start prints its one line and
#            nothing else, and the time file has four records and its facts four lines; a
#            start says at most that it waited for another
#   broken   a syntax error in src/main.cpp: the start fails with the compiler's own message,
#            then one line of its own, and leaves no record
#   waits    the results' lock, then the build's, held by another process: the start says in one
#            line that it waits for it, and ends as usual once it is let go
#   usage    --help prints the usage on stdout and exits 0; a wrong argument is one line on
#            stderr and status 2; neither builds
#   no-stdout standard output full, then closed: each start exits 1 with one line on stderr that
#            says so, and still leaves its record and its facts line, whose status is 1
#   outcome  two starts: each facts line holds its status (0) and its bytes' place in the data
#            file (offset 0, then 16 MiB, 16 MiB each)
#   full-disk results/ on a tmpfs of 24 MiB (in a private mount namespace; skipped, status 77,
#            where unshare -m and mount cannot make one): the second start finds the disk full, exits 1,
#            and its facts line holds status 1 and the bytes it left; summary leaves it out
#   start_test.sh SOURCE CASE
set -euo pipefail
source=$1 case=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/openssl_rng_start_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "start_test $case: $*" >&2
    exit 1
}
# Each facts line's outcome, as "status,offset,length", one per line.
outcomes() {
    /usr/bin/python3 -c 'import json, sys
for line in open(sys.argv[1]):
    facts = json.loads(line)
    print(",".join(str(facts.get(key)) for key in ("status", "data_offset", "data_bytes")))' "$1"
}

copy="$scratch/checkout"
mkdir "$copy"
files=$(git -C "$source" ls-files -z | tr '\0' '\n') || fail "$source is not a git checkout"
while IFS= read -r file; do
    [ ! -e "$source/$file" ] || printf '%s\0' "$file"
done <<<"$files" | (cd "$source" && xargs -0 cp --parents -t "$copy")

real_cmake=$(command -v cmake)
mkdir "$scratch/bin"
cat >"$scratch/bin/cmake" <<STANDIN
#!/usr/bin/env bash
echo "begin \$\$ \$*" >>"$scratch/cmake.log"
status=0
"$real_cmake" "\$@" || status=\$?
echo "end \$\$" >>"$scratch/cmake.log"
exit \$status
STANDIN
chmod +x "$scratch/bin/cmake"
export PATH="$scratch/bin:$PATH"

case $case in
at-once)
    for i in 1 2 3 4; do
        "$copy/scripts/start" >"$scratch/out$i" 2>"$scratch/err$i" &
        pids+=($!)
    done
    # Every start ends before any is judged, so that none is left writing in the scratch.
    statuses=()
    for pid in "${pids[@]}"; do
        status=0
        wait "$pid" || status=$?
        statuses+=("$status")
    done
    for i in 1 2 3 4; do
        status=${statuses[i - 1]}
        [ "$status" -eq 0 ] || fail "start $i exited with $status: $(cat "$scratch/err$i")"
        # At most the line that says it waited for another start.
        if grep -vqxF "start: waiting for another start in $copy/results" "$scratch/err$i" ||
            [ "$(wc -l <"$scratch/err$i")" -gt 1 ]; then
            fail "start $i wrote to stderr: $(cat "$scratch/err$i")"
        fi
        if ! grep -qxE 'Program executed in: [0-9.]+ sec' "$scratch/out$i" ||
            [ "$(wc -l <"$scratch/out$i")" -ne 1 ]; then
            fail "start $i printed more or other than its one line: $(cat "$scratch/out$i")"
        fi
    done
    # Each CMake step ends before the next begins.
    awk '$1 == "begin" { if (open) bad = 1; open = 1 } $1 == "end" { open = 0 }
        END { exit bad }' "$scratch/cmake.log" ||
        fail "CMake ran for two starts at once: $(cat "$scratch/cmake.log")"
    records=$(grep -c '^MEDIAN' "$copy/results/osslRb1b.txt" 2>/dev/null) || true
    facts=$({ wc -l <"$copy/results/osslRb1b.facts.jsonl"; } 2>/dev/null) || facts=0
    records=${records:-0}
    if [ "$records" -ne 4 ] || [ "$facts" -ne 4 ]; then
        fail "4 starts left $records records and $facts facts lines"
    fi
    ;;
broken)
    echo 'int broken(' >>"$copy/src/main.cpp"
    status=0
    "$copy/scripts/start" >"$scratch/out" 2>"$scratch/err" || status=$?
    [ "$status" -eq 1 ] || fail "exited with $status, expected 1: $(cat "$scratch/err")"
    grep -q 'src/main.cpp:[0-9]*:[0-9]*: error:' "$scratch/err" ||
        fail "the compiler's message is not shown: $(cat "$scratch/err")"
    tail -n 1 "$scratch/err" | grep -qE '^start: building .* failed \(the compiler.s messages are above\)$' ||
        fail "its last line does not say that the build failed: $(tail -n 1 "$scratch/err")"
    [ ! -s "$scratch/out" ] || fail "printed on stdout: $(cat "$scratch/out")"
    [ ! -e "$copy/results/osslRb1b.txt" ] || fail "left a time file"
    ;;
usage)
    # argument, status, the stream of the one line, that line
    while read -r argument expected stream line; do
        status=0
        "$copy/scripts/start" "$argument" >"$scratch/out" 2>"$scratch/err" || status=$?
        [ "$status" -eq "$expected" ] || fail "$argument: exited with $status, expected $expected"
        [ "$(cat "$scratch/$stream")" = "$line" ] ||
            fail "$argument: $stream reads: $(cat "$scratch/$stream")"
        other=out
        [ "$stream" = out ] && other=err
        [ ! -s "$scratch/$other" ] || fail "$argument: $other reads: $(cat "$scratch/$other")"
    done <<'CASES'
--help 0 out usage: scripts/start [--count] [--fence cpuid|lfence]
-h 0 out usage: scripts/start [--count] [--fence cpuid|lfence]
--fence=lfence 2 err start: usage: scripts/start [--count] [--fence cpuid|lfence]
CASES
    [ ! -e "$copy/build" ] || fail "built the program"
    ;;
waits)
    # A held lock: the start says in one line what it waits for, and goes on once it is free.
    # LOCK FILE, the line: the lock of the results' starts, then the build's (the first start
    # made the build).
    mkdir "$copy/results"
    while read -r lock line; do
        exec {held}>"$copy/$lock"
        flock "$held"
        # Gone first, so that the last case's lines are not taken for this one's.
        rm -f "$scratch/out" "$scratch/err"
        # Without the test's descriptor of the lock, which would hold it for as long as the
        # start runs.
        (exec {held}>&- && exec "$copy/scripts/start") >"$scratch/out" 2>"$scratch/err" &
        pid=$!
        # However long the start takes to reach the lock, it reaches it while the lock is held;
        # one that says nothing is let go after 5 minutes, and fails below.
        waited=$SECONDS
        until [ -s "$scratch/err" ] || ! kill -0 "$pid" 2>/dev/null ||
            [ $((SECONDS - waited)) -gt 300 ]; do
            sleep 0.1
        done
        exec {held}>&-
        status=0
        wait "$pid" || status=$?
        [ "$status" -eq 0 ] || fail "$lock: exited with $status: $(cat "$scratch/err")"
        [ "$(cat "$scratch/err")" = "start: waiting for $line" ] ||
            fail "$lock: stderr reads: $(cat "$scratch/err")"
        grep -qxE 'Program executed in: [0-9.]+ sec' "$scratch/out" ||
            fail "$lock: stdout reads: $(cat "$scratch/out")"
    done <<CASES
results/.start.lock another start in $copy/results
build/release/.build.lock another script's build in $copy/build/release
CASES
    # With no lock held, no such line.
    "$copy/scripts/start" >"$scratch/out" 2>"$scratch/err" || fail "exited with $?: $(cat "$scratch/err")"
    [ ! -s "$scratch/err" ] || fail "with no lock held, stderr reads: $(cat "$scratch/err")"
    ;;
no-stdout)
    for redirection in full closed; do
        status=0
        if [ "$redirection" = full ]; then
            "$copy/scripts/start" >/dev/full 2>"$scratch/err" || status=$?
        else
            "$copy/scripts/start" >&- 2>"$scratch/err" || status=$?
        fi
        [ "$status" -eq 1 ] || fail "$redirection: exited with $status, expected 1"
        if [ "$(wc -l <"$scratch/err")" -ne 1 ] || ! grep -qx \
            'start: openssl_rng ended with status 1: it says what failed on its standard output, or it could not write there (a full disk, a closed pipe)' \
            "$scratch/err"; then
            fail "$redirection: stderr reads: $(cat "$scratch/err")"
        fi
    done
    records=$(grep -c '^MEDIAN' "$copy/results/osslRb1b.txt") || true
    facts=$(wc -l <"$copy/results/osslRb1b.facts.jsonl")
    if [ "${records:-0}" -ne 2 ] || [ "$facts" -ne 2 ]; then
        fail "2 starts left ${records:-0} records and $facts facts lines"
    fi
    found=$(outcomes "$copy/results/osslRb1b.facts.jsonl" | tr '\n' ' ')
    [ "$found" = "1,0,16777216 1,16777216,16777216 " ] ||
        fail "the facts' outcomes read: $found"
    ;;
outcome)
    for i in 1 2; do
        "$copy/scripts/start" >/dev/null 2>"$scratch/err" || fail "start $i: $(cat "$scratch/err")"
    done
    found=$(outcomes "$copy/results/osslRb1b.facts.jsonl" | tr '\n' ' ')
    [ "$found" = "0,0,16777216 0,16777216,16777216 " ] ||
        fail "the facts' outcomes read: $found"
    size=$(stat -c %s "$copy/results/RAND_bytes.bin")
    [ "$size" -eq 33554432 ] || fail "the data file holds $size bytes"
    ;;
full-disk)
    mkdir -p "$copy/results" "$scratch/full" "$scratch/probe"
    # shellcheck disable=SC2016
    if ! unshare -m sh -c 'mount -t tmpfs -o size=1m probe "$1"' probe "$scratch/probe" \
        2>/dev/null; then
        echo "start_test $case: skipped: no tmpfs of its own here (unshare -m and mount need" \
            "root, and a container may forbid them)" >&2
        exit 77
    fi
    # The tmpfs is this namespace's alone, and goes with it. The paths come as arguments:
    # shellcheck disable=SC2016
    unshare -m bash -c 'set -e
        mount -t tmpfs -o size=24m openssl_rng_full "$1/results"
        for i in 1 2; do
            status=0
            "$1/scripts/start" >"$2/out$i" 2>"$2/err$i" || status=$?
            echo "$status" >"$2/status$i"
        done
        cp "$1/results/osslRb1b.txt" "$1/results/osslRb1b.facts.jsonl" "$2/"
        stat -c %s "$1/results/RAND_bytes.bin" >"$2/size"' full-disk "$copy" "$scratch/full" ||
        fail "could not fill a tmpfs of 24 MiB"
    full=$scratch/full
    [ "$(cat "$full/status1")" -eq 0 ] || fail "the first start failed: $(cat "$full/err1")"
    [ "$(cat "$full/status2")" -eq 1 ] ||
        fail "the second start exited with $(cat "$full/status2"), expected 1: $(cat "$full/err2")"
    grep -qx 'Problem with RAND_bytes.bin file' "$full/out2" ||
        fail "the program did not say the data file failed: $(cat "$full/out2")"
    size=$(cat "$full/size")
    written=$((size - 16777216))
    if [ "$written" -le 0 ] || [ "$written" -ge 16777216 ]; then
        fail "the data file holds $size bytes: the second start wrote all or none of its bytes"
    fi
    found=$(outcomes "$full/osslRb1b.facts.jsonl" | tr '\n' ' ')
    [ "$found" = "0,0,16777216 1,16777216,$written " ] || fail "the facts' outcomes read: $found"
    "$copy/scripts/report" summary "$full/osslRb1b.txt" >"$scratch/summary" 2>"$scratch/err" ||
        fail "summary failed: $(cat "$scratch/err")"
    grep -qE '^starts +1$' "$scratch/summary" || fail "summary counted: $(cat "$scratch/summary")"
    # The machine's own warnings (its load) may come beside it.
    grep -qxF "report: warning: $full/osslRb1b.txt: 1 failed start left out (record 2: status 1)" \
        "$scratch/err" || fail "summary's warnings read: $(cat "$scratch/err")"
    ;;
*)
    fail "no such case"
    ;;
esac
