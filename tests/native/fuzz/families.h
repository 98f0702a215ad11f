// The families of the fuzz harness: each calls a group of exported
// functions on a layout, with guarded arrays, and records what it finds.
#pragma once

#include "fuzz/harness.h"
#include "fuzz/layout.h"

namespace zelmo::fuzz {

// Cell statistics and cell scores (family_scores.cpp).
void fuzz_cells(Bytes& in, const Layout& L, Report& rep);
// Block scores of a biclustering, against the cell scores and the dense route.
void fuzz_models(Bytes& in, const Layout& L, Report& rep);
// Covariance matrices and the multivariate normal density.
void fuzz_covariance(Bytes& in, const Layout& L, Report& rep);
// The Dirichlet term of cluster sizes.
void fuzz_ldirich(Bytes& in, Report& rep);

// Sums over units and over blocks, and the transpose (family_sums.cpp).
void fuzz_oneside_sums(Bytes& in, const Layout& L, Report& rep);
void fuzz_twoside(Bytes& in, const Layout& L, Report& rep);

// Rearrangements (family_rearrange.cpp): the merged clusters first, runs of
// rows or columns taken out or picked up, units arranged by label.
void fuzz_reorder(Bytes& in, const Layout& L, Report& rep);
void fuzz_runs(Bytes& in, Report& rep);
void fuzz_labels(Bytes& in, const Layout& L, Report& rep);

// Shifted, scaled and identical-replicate layouts (family_numerics.cpp).
void fuzz_numerics(Bytes& in, const Layout& L, Report& rep);

// The best merge and the whole run, against the literal search and driver
// and with interrupts (family_search.cpp).
void fuzz_search(Bytes& in, const Layout& L, Report& rep, const Options& opt);
void fuzz_driver(Bytes& in, const Layout& L, Report& rep, const Options& opt);

// Missing values (family_observed.cpp).
void fuzz_observed(Bytes& in, const Layout& L, Report& rep, const Options& opt);

}  // namespace zelmo::fuzz
