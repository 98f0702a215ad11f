#!/usr/bin/env bash
# Installs the package into library folder $1 from a clean copy of the tree,
# so that the build leaves no objects in src/ and parallel builds do not meet.
# Further arguments go to R CMD INSTALL (e.g. --no-test-load).
set -euo pipefail
cd "$(dirname "$0")/.."
lib=$1
shift
mkdir -p "$lib"
lib=$(cd "$lib" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/zelmo"
tar --exclude=./build --exclude=./.git --exclude='*.o' --exclude='*.so' -cf - . |
    tar -xf - -C "$stage/zelmo"
log="$stage/install.log"
if ! R CMD INSTALL --no-multiarch "$@" -l "$lib" "$stage/zelmo" >"$log" 2>&1; then
    cat "$log"
    exit 1
fi
