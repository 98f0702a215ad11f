#!/usr/bin/env bash
# Installs zelmo from this tree into build/bench-scale/rlib (R's usual
# compiler flags, as a user gets it) and runs the scale benchmark, every
# fit in its own Rscript process. Options go to bench/scale/scale.R, e.g.
#   bash bench/scale/run.sh --sizes=1000,2000 --cap=300 --out=scale.md
# The full run (1k to 20k units, 1, 2 and all threads) takes about an hour
# or more; use all cores only when nothing else is being measured.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${ZELMO_BENCH_BUILD:-build/bench-scale}
root=$(pwd)
mkdir -p "$out/rlib"
out=$(cd "$out" && pwd)
(cd "$out" && R CMD build --no-build-vignettes --no-manual "$root" >"$out/install.log" 2>&1 &&
    MAKEFLAGS=-j4 R CMD INSTALL --no-docs --no-multiarch --library="$out/rlib" zelmo_*.tar.gz \
        >>"$out/install.log" 2>&1 && rm -f zelmo_*.tar.gz) ||
    { tail -20 "$out/install.log"; exit 1; }
R_LIBS="$out/rlib${R_LIBS:+:$R_LIBS}" Rscript --vanilla bench/scale/scale.R "$@"
