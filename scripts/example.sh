#!/usr/bin/env bash
# Runs the main job on the bundled example data.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh example
bash scripts/install_pkg.sh build/rlib
R_LIBS="$root/build/rlib" Rscript scripts/example.R "$@"
