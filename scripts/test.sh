#!/usr/bin/env bash
# Runs every test gate of zelmo and fails if any of them fails:
#   native   GoogleTest suite and short fuzz run (ctest), normal build
#   asan     the same built with AddressSanitizer + UndefinedBehaviorSanitizer
#   r        testthat suite against the normally installed package
#   r-asan   testthat suite against the package built with the sanitizers
#   valgrind every entry point from R under valgrind (tests/reliability)
#   check    R CMD build (with the vignette) + R CMD check --as-cran --no-manual
#            (no ERROR, no WARNING, no NOTE but the clock check's)
#   format   clang-format --dry-run --Werror over every C++ file (skipped
#            where clang-format is missing)
#   layers   the folders of src/ include one way only (see run_layers)
#
# Usage: bash scripts/test.sh [--quick] [--only gate[,gate...]]
#   --quick  native and r only (for development)
# Build folders live under $ZELMO_BUILD_DIR (default build/test).
# First it runs scripts/setup.sh test, which installs the missing Debian
# packages of the test tool chain when run as root (apt-get); set
# ZELMO_SKIP_SETUP=1 to skip that. Exits non-zero if any gate fails; a failed
# gate counts at least one failed test in the summary.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

all_gates="native,asan,r,r-asan,valgrind,check,format,layers"
usage() { echo "usage: bash scripts/test.sh [--quick] [--only gate[,gate...]] (gates: $all_gates)" >&2; }
gates=$all_gates
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) gates="native,r" ;;
        --only)
            if [ $# -lt 2 ] || [ -z "$2" ]; then usage; exit 2; fi
            shift
            gates="$1"
            ;;
        -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
        *) echo "test.sh: unknown argument '$1'" >&2; usage; exit 2 ;;
    esac
    shift
done
# A misspelt gate would otherwise run nothing and pass.
for name in ${gates//,/ }; do
    case ",$all_gates," in
        *",$name,"*) ;;
        *) echo "test.sh: unknown gate '$name'" >&2; usage; exit 2 ;;
    esac
done

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
export MAKEFLAGS="-j$jobs"
out=${ZELMO_BUILD_DIR:-build/test}
mkdir -p "$out"
out=$(cd "$out" && pwd)
logs="$out/logs"
mkdir -p "$logs"

asan_opts="halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1"
ubsan_opts="halt_on_error=1:print_stacktrace=1"

passed=0
failed=0
failed_gates=()
summary=()

# Adds the counts of one ctest or testthat log to the totals; returns 1 if the
# log holds no count line.
count_ctest() {
    local line
    line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1)
    [ -n "$line" ] || return 1
    local bad total
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
}
count_testthat() {
    local line
    line=$(grep -E '^R tests: [0-9]+ passed, [0-9]+ failed' "$1" | tail -1)
    [ -n "$line" ] || return 1
    passed=$((passed + $(sed -E 's/^R tests: ([0-9]+) passed.*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/^R tests: [0-9]+ passed, ([0-9]+) failed.*/\1/' <<<"$line")))
}

# gate NAME COUNTER FUNCTION: runs FUNCTION with its output shown and logged,
# then records its result. A gate that fails without a counted failed test
# counts as one failed test, so that the total never hides it.
gate() {
    local name=$1 counter=$2 fn=$3 log="$logs/$1.log" status start
    case ",$gates," in *",$name,"*) ;; *) return 0 ;; esac
    echo
    echo "==== $name"
    start=$(date +%s)
    "$fn" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    local failed_before=$failed
    [ "$counter" = none ] || "$counter" "$log" || true
    # A failed gate whose log counts no failed test (no counter, no count
    # line, or a failure outside the tests) counts as one failed test.
    if [ "$status" -ne 0 ] && [ "$failed" -eq "$failed_before" ]; then
        failed=$((failed + 1))
    fi
    if [ "$status" -eq 0 ]; then
        summary+=("$(printf '%-9s ok      %4ds' "$name" $(($(date +%s) - start)))")
    else
        summary+=("$(printf '%-9s FAILED  %4ds  (log: %s)' "$name" $(($(date +%s) - start)) "$log")")
        failed_gates+=("$name")
    fi
}

native_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMO_BENCH=OFF "$@" >/dev/null &&
        cmake --build "$dir" -j "$jobs" -- --no-print-directory >"$dir.build.log" 2>&1 ||
        { cat "$dir.build.log"; return 1; }
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

run_native() { native_suite "$out/native"; }

run_asan() {
    ASAN_OPTIONS=$asan_opts UBSAN_OPTIONS=$ubsan_opts native_suite "$out/asan" -DZELMO_SANITIZE=ON
}

run_r() {
    bash scripts/install_pkg.sh "$out/rlib" &&
        NOT_CRAN=true R_LIBS="$out/rlib" Rscript scripts/run_testthat.R tests/testthat
}

run_r_asan() {
    local asan_rt
    asan_rt=$(gcc -print-file-name=libasan.so)
    R_MAKEVARS_USER="$root/tests/reliability/Makevars.asan" \
        bash scripts/install_pkg.sh "$out/rlib-asan" --no-test-load || return 1
    # R itself is not instrumented and keeps memory until exit: no leak report.
    LD_PRELOAD=$asan_rt ASAN_OPTIONS="detect_leaks=0:$asan_opts" UBSAN_OPTIONS=$ubsan_opts \
        NOT_CRAN=true ZELMO_SANITIZED=true R_LIBS="$out/rlib-asan" \
        Rscript scripts/run_testthat.R tests/testthat
}

run_valgrind() {
    [ -d "$out/rlib/zelmo" ] || bash scripts/install_pkg.sh "$out/rlib" || return 1
    R_LIBS="$out/rlib" R --vanilla --quiet \
        -d "valgrind --error-exitcode=42 --leak-check=full --errors-for-leak-kinds=definite --track-origins=yes" \
        -f tests/reliability/valgrind_subset.R
}

run_check() {
    local tmp status=0
    tmp=$(mktemp -d)
    mkdir -p "$tmp/src/zelmo"
    tar --exclude=./build --exclude=./.git --exclude='*.o' --exclude='*.so' -cf - . |
        tar -xf - -C "$tmp/src/zelmo"
    (
        cd "$tmp" &&
            R CMD build src/zelmo &&
            # The check's install strips the debug information that R's default -g
            # adds (about 4 of 5 MB) from the shared object, keeping its symbols for
            # the compiled-code check, so that the installed size counts the code.
            _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_LIMIT_CORES_=TRUE \
                _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="strip --strip-debug" \
                R CMD check --as-cran --no-manual zelmo_*.tar.gz
    ) || status=1
    local logf="$tmp/zelmo.Rcheck/00check.log" result notes unexpected
    # Expected NOTEs: the clock check, which needs the network, and the
    # examples' timing, which measures the machine (loading the Bioconductor
    # packages of one example takes seconds on a slow one), not the package.
    local expected='unable to verify current time|^\* checking examples \.\.\. \[[^]]*\] NOTE \| Examples with CPU'
    if [ -f "$logf" ]; then
        cp "$logf" "$logs/00check.log"
        [ -f "$tmp/zelmo.Rcheck/tests/testthat.Rout.fail" ] &&
            cat "$tmp/zelmo.Rcheck/tests/testthat.Rout.fail"
        # A finding ends its check's line ("... NOTE", or "... [10s/10s] NOTE"
        # where the check is timed) or stands on a line of its own after it;
        # each NOTE with its first line of detail.
        local finding='(\.\.\. (\[[^]]*\] )?|^ ?)'
        echo "-- R CMD check findings:"
        grep -E "${finding}(NOTE|WARNING|ERROR)\$" "$logf" || echo "   none"
        notes=$(awk -v pattern="${finding}NOTE\$" '$0 ~ pattern { line = $0; getline detail; print line " | " detail }' "$logf")
        unexpected=$(grep -vE "$expected" <<<"$notes")
        if [ -n "$unexpected" ]; then
            echo "-- unexpected NOTEs:"
            echo "$unexpected"
            status=1
        fi
        result=$(grep -E '^Status:' "$logf")
        echo "$result"
        grep -qE 'WARNING|ERROR' <<<"$result" && status=1
        # Every NOTE the status counts must be one found above and expected.
        local counted found
        counted=$(sed -nE 's/.* ([0-9]+) NOTEs?.*/\1/p' <<<"$result")
        found=$(grep -cE "$expected" <<<"$notes")
        if [ "${counted:-0}" -gt "$found" ]; then
            echo "-- the status counts ${counted} NOTE(s), ${found} of them expected"
            status=1
        fi
    else
        status=1
    fi
    rm -rf "$tmp"
    return "$status"
}

run_format() {
    if ! command -v clang-format >/dev/null 2>&1; then
        echo "clang-format not found: format gate skipped (scripts/setup.sh installs it)"
        return 0
    fi
    local files
    mapfile -t files < <(find src tests bench -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
    echo "$(clang-format --version): ${#files[@]} files"
    clang-format --dry-run --Werror "${files[@]}" && echo "all formatted"
}

# The folders of src/ from the bottom layer up. A folder includes only from
# itself and from folders below it; host_r.cpp (the R binding) from any.
layer_order=(base stats model rearrange search api)
run_layers() {
    local status=0 rank from to file
    declare -A rank_of
    for rank in "${!layer_order[@]}"; do rank_of[${layer_order[$rank]}]=$rank; done
    for from in "${layer_order[@]}"; do
        while IFS=: read -r file to; do
            [ -n "$file" ] || continue
            if [ -z "${rank_of[$to]+x}" ] ||
                { [ "$to" != "$from" ] && [ "${rank_of[$to]}" -ge "${rank_of[$from]}" ]; }; then
                echo "$file includes from $to/, which is not below $from/"
                status=1
            fi
        done < <(grep -roE '#include "[a-z_]+/' "src/$from" | sed -E 's/#include "([a-z_]+)\//\1/')
    done
    for file in src/*/; do
        from=$(basename "$file")
        [ -n "${rank_of[$from]+x}" ] || { echo "src/$from/ is not in the layer order"; status=1; }
    done
    [ "$status" -eq 0 ] && echo "layers: ${layer_order[*]} (each includes only from itself and below)"
    return "$status"
}

if [ -z "${ZELMO_SKIP_SETUP:-}" ]; then
    echo "==== setup"
    echo "setup: scripts/setup.sh test checks for these Debian packages and, as root, installs"
    echo "       the missing ones with apt-get (set ZELMO_SKIP_SETUP=1 to skip this step):"
    echo "       $(bash scripts/setup.sh --list test | tr '\n' ' ')"
    bash scripts/setup.sh test || exit 1
fi

gate native count_ctest run_native
gate asan count_ctest run_asan
gate r count_testthat run_r
gate r-asan count_testthat run_r_asan
gate valgrind none run_valgrind
gate check none run_check
gate format none run_format
gate layers none run_layers

echo
echo "==== summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed_gates[@]} -gt 0 ]; then
    echo "failed gates: ${failed_gates[*]}"
fi
echo "$passed passed, $failed failed"
[ ${#failed_gates[@]} -eq 0 ] && [ "$failed" -eq 0 ]
