#!/usr/bin/env bash
# Installs zelmo from this tree into build/bench-scale/rlib (R's usual
# compiler flags, as a user gets it) and runs the scale benchmark, every
# fit in its own Rscript process. Options go to bench/scale/scale.R, e.g.
#   bash bench/scale/run.sh --quick              # 1000, 2000 units on 1 and 4 cores
#   bash bench/scale/run.sh --sizes=1000,5000 --pin=4 --out=scale.md
#   bash bench/scale/run.sh --pin=none --threads=1,2,all   # unpinned thread sweep
# Every method runs pinned with taskset to the same cores (1, 4 and all by
# default; needs util-linux and fastcluster: bash scripts/setup.sh bench).
# The full run (1k to 20k units) takes well over an hour; run it only when
# nothing else is running on the machine, or the times mean little.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/install.sh
out=${ZELMO_BENCH_BUILD:-build/bench-scale}
bench_install "$out" || exit 1
out=$(cd "$out" && pwd)
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git status --porcelain -- R src DESCRIPTION 2>/dev/null)" ]; then
    commit="$commit+changes"
fi
ZELMO_BENCH_COMMIT=${ZELMO_BENCH_COMMIT:-$commit} R_LIBS="$out/rlib${R_LIBS:+:$R_LIBS}" \
    Rscript --vanilla bench/scale/scale.R "$@"
