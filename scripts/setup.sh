#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing zelmo.
# As root it installs through apt-get; otherwise it names what to install.
set -euo pipefail

need_debs=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { [ -e "$1" ]; }
have_r_pkg() { Rscript -e "quit(status = !requireNamespace('$1', quietly = TRUE))" >/dev/null 2>&1; }

have_cmd R || need_debs+=(r-base-dev)
have_cmd g++ || need_debs+=(g++)
have_cmd gfortran || need_debs+=(gfortran)
have_cmd cmake || need_debs+=(cmake)
have_cmd make || need_debs+=(make)
have_file /usr/include/gtest/gtest.h || need_debs+=(libgtest-dev)
{ have_file /usr/lib/x86_64-linux-gnu/liblapack.so || ls /usr/lib/*/liblapack.so >/dev/null 2>&1; } ||
    need_debs+=(liblapack-dev libblas-dev)
have_cmd valgrind || need_debs+=(valgrind)
have_cmd tar || need_debs+=(tar)
have_cmd pandoc || need_debs+=(pandoc)
have_cmd clang-format || need_debs+=(clang-format)
have_cmd qpdf || need_debs+=(qpdf)
if have_cmd Rscript; then
    have_r_pkg testthat || need_debs+=(r-cran-testthat)
    have_r_pkg callr || need_debs+=(r-cran-callr)
    have_r_pkg knitr || need_debs+=(r-cran-knitr)
    have_r_pkg rmarkdown || need_debs+=(r-cran-rmarkdown)
    have_r_pkg png || need_debs+=(r-cran-png)
else
    need_debs+=(r-cran-testthat r-cran-callr r-cran-knitr r-cran-rmarkdown r-cran-png)
fi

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
