#!/usr/bin/env bash
# Installs zelmo from this tree into build/bench-quality/rlib and runs the
# quality benchmark. Options go to bench/quality/quality.R, e.g.
#   bash bench/quality/run.sh --seeds=10 --cores=6 --out=quality.md
# With --missing first, the benchmark of missing values runs instead
# (bench/quality/missing.R; its options follow), e.g.
#   bash bench/quality/run.sh --missing --seeds=5 --cores=4
# The full run (11 settings x 10 seeds, zelmo and four peers) takes about 10
# minutes on 6 cores. The peers sbm and greed come from CRAN, not Debian:
#   Rscript -e 'install.packages(c("sbm", "greed"), lib = "DIR")'
# then R_LIBS=DIR bash bench/quality/run.sh ... (on R 4.2 sbm's dependency
# aricode needs C++17: R_MAKEVARS_USER pointing to a file with the line
# CXX14STD = -std=gnu++17). A peer that is missing gets NA rows.
# The benchmark on real, labelled data sets (zelmo, mclust and Ward on the
# same sets) has its own script: bash bench/quality/run-real.sh --help
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    exit 0
fi
. bench/install.sh
out=${ZELMO_BENCH_BUILD:-build/bench-quality}
bench_install "$out" || exit 1
out=$(cd "$out" && pwd)
# One thread per fit: the data sets run in parallel already.
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1
script=bench/quality/quality.R
if [ "${1:-}" = "--missing" ]; then
    script=bench/quality/missing.R
    shift
fi
R_LIBS="$out/rlib${R_LIBS:+:$R_LIBS}" Rscript --vanilla "$script" "$@"
