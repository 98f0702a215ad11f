#!/usr/bin/env bash
# Runs the main job on the bundled example data.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
mkdir -p build/rlib
R CMD INSTALL --no-multiarch -l build/rlib . >build/rinstall.log 2>&1 ||
    { cat build/rinstall.log; exit 1; }
R_LIBS="$root/build/rlib" Rscript scripts/example.R "$@"
