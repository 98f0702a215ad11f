#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for zelmo. As root it installs
# through apt-get; otherwise it names what to install.
#
# Usage: bash scripts/setup.sh [example|test|bench]
#   example  what building the package and running scripts/example.sh needs
#   test     that and the test tool chain: every gate of scripts/test.sh, the
#            vignette and the suggested packages the tests use (the default)
#   bench    example's and the peers and data packages of the benchmarks
#            (bench/quality/run-real.sh, bench/scale/run.sh)
#        bash scripts/setup.sh --list example|test|bench
#   prints the Debian packages of that set, one per line, and installs nothing.
set -euo pipefail

list_only=0
if [ "${1:-}" = "--list" ]; then
    list_only=1
    shift
fi
mode=${1:-test}
case "$mode" in
    example|test|bench) ;;
    *) echo "usage: bash scripts/setup.sh [--list] [example|test|bench]" >&2; exit 2 ;;
esac

have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { [ -e "$1" ]; }
have_r_pkg() {
    have_cmd Rscript && Rscript -e "quit(status = !requireNamespace('$1', quietly = TRUE))" >/dev/null 2>&1
}
have_lapack() {
    have_file /usr/lib/x86_64-linux-gnu/liblapack.so || ls /usr/lib/*/liblapack.so >/dev/null 2>&1
}

# Each need: a test that it is there, and the Debian packages that provide it.
example_needs=(
    "have_cmd R|r-base-dev"
    "have_cmd g++|g++"
    "have_cmd gfortran|gfortran"
    "have_cmd make|make"
    "have_lapack|liblapack-dev libblas-dev"
    "have_cmd tar|tar"
)
test_needs=(
    "have_cmd cmake|cmake"
    "have_file /usr/include/gtest/gtest.h|libgtest-dev"
    "have_cmd valgrind|valgrind"
    "have_cmd pandoc|pandoc"
    "have_cmd clang-format|clang-format"
    "have_cmd qpdf|qpdf"
    "have_cmd checkbashisms|devscripts"
    "have_r_pkg testthat|r-cran-testthat"
    "have_r_pkg callr|r-cran-callr"
    "have_r_pkg knitr|r-cran-knitr"
    "have_r_pkg rmarkdown|r-cran-rmarkdown"
    "have_r_pkg png|r-cran-png"
    "have_r_pkg pheatmap|r-cran-pheatmap"
    "have_r_pkg ComplexHeatmap|r-bioc-complexheatmap"
    "have_r_pkg BiocParallel|r-bioc-biocparallel"
    "have_r_pkg DelayedArray|r-bioc-delayedarray"
    "have_r_pkg HDF5Array|r-bioc-hdf5array"
    "have_r_pkg igraph|r-cran-igraph"
    "have_r_pkg mclust|r-cran-mclust"
    "have_r_pkg dendextend|r-cran-dendextend"
    "have_r_pkg ape|r-cran-ape"
    "have_r_pkg ctc|r-bioc-ctc"
    "have_r_pkg SummarizedExperiment|r-bioc-summarizedexperiment"
    "have_r_pkg plotly|r-cran-plotly"
    "have_r_pkg htmlwidgets|r-cran-htmlwidgets"
    "have_cmd chromium|chromium"
)
bench_needs=(
    "have_cmd taskset|util-linux"
    "have_r_pkg mclust|r-cran-mclust"
    "have_r_pkg fastcluster|r-cran-fastcluster"
    "have_r_pkg MASS|r-cran-mass"
    "have_r_pkg multtest|r-bioc-multtest"
    "have_r_pkg pcaMethods|r-bioc-pcamethods"
    "have_r_pkg mlbench|r-cran-mlbench"
    "have_r_pkg palmerpenguins|r-cran-palmerpenguins"
    "have_r_pkg gclus|r-cran-gclus"
    "have_r_pkg dslabs|r-cran-dslabs"
)
needs=("${example_needs[@]}")
if [ "$mode" = test ]; then
    needs+=("${test_needs[@]}")
elif [ "$mode" = bench ]; then
    needs+=("${bench_needs[@]}")
fi

if [ "$list_only" -eq 1 ]; then
    for need in "${needs[@]}"; do
        for deb in ${need#*|}; do echo "$deb"; done
    done
    exit 0
fi

need_debs=()
for need in "${needs[@]}"; do
    # shellcheck disable=SC2086
    ${need%%|*} || need_debs+=(${need#*|})
done

if [ ${#need_debs[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ] && have_cmd apt-get; then
    echo "setup: installing ${need_debs[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${need_debs[@]}"
else
    echo "setup: missing packages; install them with:" >&2
    echo "  sudo apt-get install ${need_debs[*]}" >&2
    exit 1
fi
