# Sourced by the bench scripts, from the tree's root. bench_install DIR
# builds zelmo from this tree and installs it into DIR/rlib with R's usual
# compiler flags, as a user gets it (the log in DIR/install.log); it prints
# the log's end and fails if either step does.
bench_install() {
    local out root
    root=$(pwd)
    mkdir -p "$1/rlib"
    out=$(cd "$1" && pwd)
    (cd "$out" && R CMD build --no-build-vignettes --no-manual "$root" >"$out/install.log" 2>&1 &&
        MAKEFLAGS=-j4 R CMD INSTALL --no-docs --no-multiarch --library="$out/rlib" zelmo_*.tar.gz \
            >>"$out/install.log" 2>&1 && rm -f zelmo_*.tar.gz) ||
        { tail -20 "$out/install.log"; return 1; }
}
