#!/usr/bin/env bash
# Builds and runs the search benchmark (full biclusterings against the
# literal search, and the engine from 250 to 2000 units). Pass --quick for
# the small sizes only.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZELMO_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -DZELMO_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j4 --target bench_search >/dev/null
"$build/bench_search" "$@"
