#!/usr/bin/env bash
# scripts/start --count in a scratch copy of the checkout (its tracked files as they are now,
# changes included), one configure and build per case:
#   twice     a timed start, then two counted starts at once: the time file, the data file and
#             the facts file stay byte for byte as they were, the counts file gets one line each
#             with fields of the right types, both give the same steady-call median, each prints
#             its summary and nothing else, and no scratch directory is left in results/
#   preload   a counted start, then one with RAND_bytes preloaded from WRAPPER (a loop of a known
#             count of instructions in front of libcrypto's) and libcrypto loaded from a copy on
#             LD_LIBRARY_PATH: the steady call rises by the loop's count, within 0.1 %, and the
#             facts and the count both name the copy; compare of the two counted sets says
#             "more", by the loop's count
#   stand-in  a stand-in valgrind first on PATH, for each way a count fails: no version, no run,
#             the program failing, too few dumps, a dump without totals, and a TERM in the middle:
#             each is one line and its status, appends nothing, and leaves no scratch directory;
#             the twin's count fails in results/lfence/; --count out of place is a usage error
#   count_test.sh SOURCE WRAPPER CASE
set -euo pipefail
source=$1 wrapper=$2 case=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/openssl_rng_count_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "count_test $case: $*" >&2
    exit 1
}
# The wrapper's loop: LOOP_ITERATIONS of tests/counted_generator_calls.c, two instructions each.
LOOP_INSTRUCTIONS=200000

copy="$scratch/checkout"
mkdir "$copy"
files=$(git -C "$source" ls-files -z | tr '\0' '\n') || fail "$source is not a git checkout"
while IFS= read -r file; do
    [ ! -e "$source/$file" ] || printf '%s\0' "$file"
done <<<"$files" | (cd "$source" && xargs -0 cp --parents -t "$copy")
results="$copy/results"
counts="$results/osslRb1b.counts.jsonl"

# field FILE LINE EXPRESSION: a Python expression of the counts file's LINE-th object, "line".
field() {
    /usr/bin/python3 -c 'import json, sys
line = json.loads(open(sys.argv[1]).read().splitlines()[int(sys.argv[2]) - 1])
print(eval(sys.argv[3]))' "$@"
}
# No scratch directory of a counted start left behind.
no_scratch_left() {
    local left
    left=$(find "$results" -maxdepth 1 -name '.count.*' 2>/dev/null) || true
    [ -z "$left" ] || fail "$1: left $left"
}
# The summary a counted start prints, and only it.
summary_printed() {
    if [ "$(wc -l <"$1")" -ne 5 ] || ! grep -qxE 'calls +1024' "$1" ||
        ! grep -qE '^steady call +[0-9,]+ instructions' "$1" ||
        ! grep -qxE "appended to +$counts" "$1"; then
        fail "printed: $(cat "$1")"
    fi
}

case $case in
twice)
    "$copy/scripts/start" >/dev/null 2>"$scratch/err" || fail "the timed start: $(cat "$scratch/err")"
    hashes() { (cd "$results" && sha256sum osslRb1b.txt RAND_bytes.bin osslRb1b.facts.jsonl); }
    before=$(hashes)
    for i in 1 2; do
        "$copy/scripts/start" --count >"$scratch/out$i" 2>"$scratch/err$i" &
        pids+=($!)
    done
    statuses=()
    for pid in "${pids[@]}"; do
        status=0
        wait "$pid" || status=$?
        statuses+=("$status")
    done
    for i in 1 2; do
        [ "${statuses[i - 1]}" -eq 0 ] || fail "counted start $i exited with ${statuses[i - 1]}: $(cat "$scratch/err$i")"
        # At most the line that says it waited for the other counted start.
        if grep -vqxF "start: waiting for another start in $copy/results" "$scratch/err$i" ||
            [ "$(wc -l <"$scratch/err$i")" -gt 1 ]; then
            fail "counted start $i wrote to stderr: $(cat "$scratch/err$i")"
        fi
        summary_printed "$scratch/out$i"
    done
    [ "$(hashes)" = "$before" ] || fail "the time, data or facts file changed: $before / $(hashes)"
    no_scratch_left "two counted starts"
    [ "$(wc -l <"$counts")" -eq 2 ] || fail "the counts file has $(wc -l <"$counts") lines"
    for i in 1 2; do
        found=$(field "$counts" "$i" '" ".join(type(line.get(k)).__name__ for k in (
            "calls", "instructions_first_call", "instructions_per_call", "misses_per_call",
            "valgrind", "libcrypto", "libcrypto_path", "cpu", "compiler",
            "libcrypto_loaded", "instruction_counter", "perf_event_paranoid"))')
        [ "$found" = "int int dict dict str str str str str str str int" ] ||
            fail "line $i: the fields' types are $found"
        found=$(field "$counts" "$i" '" ".join(type(line[g][k]).__name__ for g, keys in (
            ("instructions_per_call", ("min", "median", "max")),
            ("misses_per_call", ("i1", "d1", "ll"))) for k in keys)')
        [ "$found" = "int int int int int int" ] || fail "line $i: the counts' types are $found"
        field "$counts" "$i" '(line["calls"] == 1024 and line["instructions_first_call"] >
            line["instructions_per_call"]["max"] >= line["instructions_per_call"]["median"] >=
            line["instructions_per_call"]["min"] > 0 and line["valgrind"].startswith("valgrind-"))' |
            grep -qx True || fail "line $i holds odd counts: $(sed -n "${i}p" "$counts")"
    done
    medians=$(for i in 1 2; do field "$counts" "$i" 'line["instructions_per_call"]["median"]'; done |
        tr '\n' ' ')
    [ "$(echo "$medians" | tr ' ' '\n' | sort -u | grep -c .)" -eq 1 ] ||
        fail "two counts of one build gave the steady medians $medians"
    ;;
preload)
    "$copy/scripts/start" --count >/dev/null 2>"$scratch/err" || fail "the plain count: $(cat "$scratch/err")"
    library=$(ldd "$copy/build/release/openssl_rng" | awk '$1 ~ /^libcrypto/ { print $3 }')
    [ -f "$library" ] || fail "ldd names no libcrypto: $(ldd "$copy/build/release/openssl_rng")"
    mkdir "$scratch/lib"
    cp "$library" "$scratch/lib/"
    copied="$scratch/lib/$(basename "$library")"
    LD_LIBRARY_PATH="$scratch/lib" LD_PRELOAD="$wrapper" "$copy/scripts/start" --count \
        >"$scratch/out" 2>"$scratch/err" || fail "the preloaded count: $(cat "$scratch/err")"
    [ ! -s "$scratch/err" ] || fail "the preloaded count wrote to stderr: $(cat "$scratch/err")"
    summary_printed "$scratch/out"
    plain=$(field "$counts" 1 'line["instructions_per_call"]["median"]')
    preloaded=$(field "$counts" 2 'line["instructions_per_call"]["median"]')
    raised=$((preloaded - plain))
    if [ "$raised" -lt "$LOOP_INSTRUCTIONS" ] || [ "$raised" -gt $((LOOP_INSTRUCTIONS * 1001 / 1000)) ]; then
        fail "the preloaded loop of $LOOP_INSTRUCTIONS instructions raised the steady call from $plain to $preloaded"
    fi
    for key in libcrypto_path libcrypto_loaded; do
        found=$(field "$counts" 2 "line['$key']")
        [ "$found" -ef "$copied" ] || fail "the preloaded count's $key is $found, not $copied"
    done
    found=$(field "$counts" 1 'line["libcrypto_loaded"]')
    [ "$found" -ef "$library" ] || fail "the plain count's libcrypto_loaded is $found, not $library"
    # compare of the two as sets, each count beside a time file of the golden records: the
    # preloaded set runs more instructions per call, by the loop's count over the plain one's.
    mkdir "$scratch/sets"
    for number in 1 2; do
        cp "$source/tests/golden/osslRb1b.txt" "$scratch/sets/$number.txt"
        sed -n "${number}p" "$counts" >"$scratch/sets/$number.counts.jsonl"
    done
    "$copy/scripts/report" compare --format json "$scratch/sets/1.txt" "$scratch/sets/2.txt" \
        >"$scratch/compared" 2>/dev/null || fail "compare of the two counts failed"
    said=$(/usr/bin/python3 -c 'import json, sys
found = json.load(open(sys.argv[1]))[0]
print(found["instructions_verdict"], found["instructions_per_call_contender"]
      - found["instructions_per_call_baseline"])' "$scratch/compared")
    [ "$said" = "more $raised" ] || fail "compare said $said of a loop that raised the count by $raised"
    ;;
stand-in)
    # The stand-in's behaviour comes from STANDIN in the environment; it writes its dumps where
    # --callgrind-out-file says, each a call's two (entering, leaving), CALLS calls.
    mkdir "$scratch/bin"
    cat >"$scratch/bin/valgrind" <<'STANDIN'
#!/usr/bin/env bash
dump() {
    printf 'version: 1\ncreator: callgrind-3.19.0\npart: %s\n\ndesc: Trigger: --dump-%s=RAND_bytes\n\npositions: line\nevents: Ir Dr Dw I1mr D1mr D1mw ILmr DLmr DLmw\n' "$2" "$3" >"$1.$2"
    [ "$4" = none ] || printf 'summary: %s\n\ntotals: %s\n' "$4" "$4" >>"$1.$2"
}
case "$1" in
--version) [ "$STANDIN" = no-version ] && exit 1; echo valgrind-3.19.0; exit 0 ;;
--tool=none) [ "$STANDIN" = no-run ] && exit 1; exit 0 ;;
esac
for argument; do
    case $argument in --callgrind-out-file=*) out=${argument#*=} ;; esac
done
case $STANDIN in
fails) echo 'Problem with RAND_bytes'; exit 1 ;;
term) echo $$ >"$STANDIN_PID"; touch "$out.1"; exec sleep 60 ;;
few-dumps) dump "$out" 1 before 100; dump "$out" 2 after 50000 ;;
no-totals) dump "$out" 1 before 100; dump "$out" 2 after none ;;
esac
exit 0
STANDIN
    chmod +x "$scratch/bin/valgrind"
    # the stand-in's case, the status expected, the one line on stderr
    while read -r standin expected line; do
        rm -rf "$results"
        status=0
        if [ "$standin" = term ]; then
            STANDIN=$standin STANDIN_PID="$scratch/standin.pid" PATH="$scratch/bin:$PATH" \
                "$copy/scripts/start" --count >"$scratch/out" 2>"$scratch/err" &
            pid=$!
            for _ in $(seq 600); do
                [ -z "$(find "$results" -name 'callgrind.out.1' 2>/dev/null)" ] || break
                sleep 0.1
            done
            kill -TERM "$pid"
            wait "$pid" || status=$?
            # The count itself ends with the script, not a minute later.
            ! kill -0 "$(cat "$scratch/standin.pid")" 2>/dev/null ||
                fail "term: the count outlived the script"
        else
            STANDIN=$standin PATH="$scratch/bin:$PATH" "$copy/scripts/start" --count \
                >"$scratch/out" 2>"$scratch/err" || status=$?
        fi
        [ "$status" -eq "$expected" ] ||
            fail "$standin: exited with $status, expected $expected: $(cat "$scratch/err")"
        # shellcheck disable=SC2053 # the line's pattern: * for a path
        [[ "$(cat "$scratch/err")" == $line ]] || fail "$standin: stderr reads: $(cat "$scratch/err")"
        [ ! -s "$scratch/out" ] || fail "$standin: printed: $(cat "$scratch/out")"
        [ ! -e "$counts" ] || fail "$standin: appended to the counts file: $(cat "$counts")"
        no_scratch_left "$standin"
        if [ -e "$results/osslRb1b.txt" ] || [ -e "$results/RAND_bytes.bin" ]; then
            fail "$standin: left a time or data file in results/"
        fi
    done <<'CASES'
no-version 2 start: valgrind does not run on this machine (valgrind --version failed): no count
no-run 2 start: valgrind cannot run programs here (as under an emulator such as qemu-user): no count
fails 1 start: openssl_rng failed under valgrind (status 1): Problem with RAND_bytes
few-dumps 1 report: */results/.count.*: 1 call of RAND_bytes in 2 dumps, expected 1024
no-totals 1 report: */results/.count.*/callgrind.out.2: a dump without its totals line: callgrind stopped before it finished callgrind.out.2
term 143 
CASES
    # The twin's count in results/lfence/, and --count where it does not belong.
    status=0
    STANDIN=few-dumps PATH="$scratch/bin:$PATH" "$copy/scripts/start" --count --fence lfence \
        >"$scratch/out" 2>"$scratch/err" || status=$?
    if [ "$status" -ne 1 ] || ! grep -q "/results/lfence/.count.*: 1 call of RAND_bytes" "$scratch/err"; then
        fail "the twin's count: status $status: $(cat "$scratch/err")"
    fi
    [ ! -e "$results/lfence/osslRb1b.counts.jsonl" ] || fail "the twin's failed count appended"
    for arguments in "--fence lfence --count" "--count --count" "--count --fence"; do
        status=0
        # shellcheck disable=SC2086 # one word per argument
        "$copy/scripts/start" $arguments >"$scratch/out" 2>"$scratch/err" || status=$?
        if [ "$status" -ne 2 ] || [ "$(cat "$scratch/err")" != \
            "start: usage: scripts/start [--count] [--fence cpuid|lfence]" ]; then
            fail "$arguments: status $status: $(cat "$scratch/err")"
        fi
    done
    ;;
*)
    fail "no such case"
    ;;
esac
