#!/usr/bin/env bash
# Runs every test: the native C++ suite (GoogleTest, through ctest) and the
# R suite (testthat, through .C()) against a freshly installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/setup.sh

echo "== native tests"
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMO_BENCH=OFF >/dev/null
cmake --build build/native -j "$jobs"
(cd build/native && ctest --output-on-failure -j "$jobs")

echo "== R tests"
bash scripts/install_pkg.sh build/rlib
R_LIBS="$root/build/rlib" Rscript scripts/run_testthat.R tests/testthat
