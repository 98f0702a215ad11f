#!/usr/bin/env bash
# Installs zelmo from this tree into build/bench-real/rlib and runs the
# real-data quality benchmark (bench/quality/real.R; options go to it), e.g.
#   bash bench/quality/run-real.sh --cores=4 --out=real.md
#   bash bench/quality/run-real.sh --variants=variants.R --sets=banknote,golub
# With ZELMO_BENCH_LIB=DIR it installs nothing and runs the zelmo installed in
# DIR (for example a library with a newer build). Needs the data packages of
# `bash scripts/setup.sh bench`. The full run (13 sets, zelmo, mclust, Ward)
# takes a few minutes on 4 cores, most of it mclust.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
    echo "Options:"
    sed -n '/^#   --variants/,/^#   --raw/p' bench/quality/real.R | sed 's/^#//'
    exit 0
fi
if [ -n "${ZELMO_BENCH_LIB:-}" ]; then
    lib=$(cd "$ZELMO_BENCH_LIB" && pwd)
else
    . bench/install.sh
    out=${ZELMO_BENCH_BUILD:-build/bench-real}
    bench_install "$out" || exit 1
    lib=$(cd "$out/rlib" && pwd)
fi
# One thread per fit: the data sets run in parallel already.
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -z "${ZELMO_BENCH_LIB:-}" ] && [ -n "$(git status --porcelain -- R src DESCRIPTION 2>/dev/null)" ]; then
    commit="$commit+changes"
fi
if [ -n "${ZELMO_BENCH_LIB:-}" ]; then
    commit="unknown (zelmo from $lib; this tree at $commit)"
fi
ZELMO_BENCH_COMMIT=${ZELMO_BENCH_COMMIT:-$commit} R_LIBS="$lib${R_LIBS:+:$R_LIBS}" \
    Rscript --vanilla bench/quality/real.R "$@"
