// Runs from cells given by their sums (Rzelmo_cells_run): per unit they are
// the run of the data; summed over start clusters they are the run from
// those clusters, under either block model and with gaps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "api/zelmo_api.h"
#include "base/hyper.h"
#include "model/cell_score.h"
#include "model/closed_form.h"
#include "model/variance_model.h"
#include "stats/replicate_runs.h"
#include "support/compare.h"
#include "support/random_inputs.h"

namespace {

using zelmo::test::Gapped;
using zelmo::test::relative_difference;
using zelmo::test::uniform_int;

// Per cell (unit + column * nunits) the sums a run takes, and K.
struct Cells {
    int nunits = 0;
    int ncol = 0;
    // w is the cell weight, wz the weight times the unit's offset, n the number of observed values
    // and q the quadratic term. All four can be added over units, which is what summed relies on.
    std::vector<double> w, wz, n, q;
    // One total over all cells, kept in long double while it is added up and rounded once when
    // cells_run passes it on.
    long double constant = 0.0L;
};

Cells cells_of(const Gapped& g, int model) {
    const zelmo::Hyper h = zelmo::read_hyper(g.p.hyper.data());
    Cells c;
    c.nunits = g.p.nunits;
    c.ncol = g.p.ncol;
    const std::size_t nu = static_cast<std::size_t>(c.nunits);
    const std::size_t count = nu * static_cast<std::size_t>(c.ncol);
    c.w.assign(count, 0.0);
    c.wz.assign(count, 0.0);
    c.n.assign(count, 0.0);
    c.q.assign(count, 0.0);
    std::vector<int> counts(nu);
    std::vector<double> offsets(nu), css(nu);
    for (int col = 0; col < c.ncol; ++col) {
        const std::size_t at = static_cast<std::size_t>(col) * static_cast<std::size_t>(g.p.nrow);
        // Works on one column at a time and fills a count, an offset and a css value per unit from
        // the observed entries. The prior mean goes in here, and the later steps use the offsets
        // without it.
        zelmo::stats::observed_run_stats(g.p.data.data() + at, g.observed.data() + at,
                                         g.p.repno.data(), c.nunits, h.prior_mean, counts.data(),
                                         offsets.data(), css.data());
        for (std::size_t u = 0; u < nu; ++u) {
            // A cell with nothing observed keeps its zeros and adds nothing to the constant, so it
            // has no effect on any sum it enters.
            if (counts[u] == 0) continue;
            const std::size_t i = u + static_cast<std::size_t>(col) * nu;
            const double n = counts[u];
            const double w = zelmo::model::cell_weight(h.noise_var, h.cell_var, n);
            c.w[i] = w;
            c.wz[i] = w * offsets[u];
            c.n[i] = n;
            c.q[i] = zelmo::model::variance_cell_quad(h.noise_var, w, offsets[u], css[u]);
            // The constant depends on the block model, while w, wz, n and q are computed alike for
            // both. A run must therefore be given the same model number as its cells.
            c.constant += model == 1
                              ? zelmo::model::variance_cell_constant(h.noise_var, h.cell_var, n)
                              : zelmo::model::cell_log_marginal(h.noise_var, h.cell_var, 0.0, n,
                                                                offsets[u], css[u]);
        }
    }
    return c;
}

// The cells of consecutive start clusters of the given sizes, summed.
Cells summed(const Cells& c, const std::vector<int>& sizes) {
    Cells s;
    s.nunits = static_cast<int>(sizes.size());
    s.ncol = c.ncol;
    // The constant is a total over all units, so grouping them does not change it.
    s.constant = c.constant;
    const std::size_t count = sizes.size() * static_cast<std::size_t>(c.ncol);
    for (std::vector<double>* v : {&s.w, &s.wz, &s.n, &s.q}) v->assign(count, 0.0);
    for (int col = 0; col < c.ncol; ++col) {
        // The unit index runs on from one cluster to the next and restarts in each column. Sizes
        // {2, 3} put units 0 and 1 in the first cell and units 2 to 4 in the second, so the sizes
        // must add up to nunits.
        int unit = 0;
        for (std::size_t k = 0; k < sizes.size(); ++k) {
            long double w = 0, wz = 0, n = 0, q = 0;
            for (int j = 0; j < sizes[k]; ++j, ++unit) {
                const std::size_t i =
                    static_cast<std::size_t>(unit) + static_cast<std::size_t>(col) * c.nunits;
                w += c.w[i];
                wz += c.wz[i];
                n += c.n[i];
                q += c.q[i];
            }
            // The output has one row per cluster, so its column stride is the number of clusters,
            // where the input's was nunits.
            const std::size_t o = k + static_cast<std::size_t>(col) * sizes.size();
            s.w[o] = static_cast<double>(w);
            s.wz[o] = static_cast<double>(wz);
            s.n[o] = static_cast<double>(n);
            s.q[o] = static_cast<double>(q);
        }
    }
    return s;
}

struct Run {
    std::vector<int> rowmerge, colmerge, steprows;
    std::vector<double> rowheight, colheight;
    double start_logml = 0.0;
    // Both counts must be at least 1, since the lengths are n - 1 per dimension. They count start
    // clusters, not units, when a run begins from clusters. The step record starts at -1, which is
    // not a row or column mark.
    Run(int nr, int nc)
        : rowmerge(2 * static_cast<std::size_t>(nr - 1)),
          colmerge(2 * static_cast<std::size_t>(nc - 1)),
          steprows(static_cast<std::size_t>(nr + nc - 2), -1),
          rowheight(static_cast<std::size_t>(nr - 1)),
          colheight(static_cast<std::size_t>(nc - 1)) {}
};

// The entry points take their settings by address, so these need to be named objects and not
// literals.
const int kNoReport = 0;
const int kLogMl = 0;
const int kThreads = 3;
const int kVectorKernel = 0;
const int kAlone = 0;

Run cells_run(const Cells& c, const std::vector<double>& hyper, int model) {
    Run r(c.nunits, c.ncol);
    // The long double total is rounded to double once, at the call.
    const double constant = static_cast<double>(c.constant);
    // Each given cell row starts as its own cluster, with null in place of the start sizes. For
    // summed cells the start clusters are therefore already built into the rows.
    Rzelmo_cells_run(&c.nunits, &c.ncol, c.w.data(), c.wz.data(), c.n.data(), c.q.data(), &constant,
                     hyper.data(), r.rowmerge.data(), r.colmerge.data(), r.rowheight.data(),
                     r.colheight.data(), r.steprows.data(), &kNoReport, &kAlone, nullptr, &kAlone,
                     nullptr, &kLogMl, &kThreads, &model, &kVectorKernel);
    return r;
}

Run data_run(const Gapped& g, const std::vector<int>& start_rows, int model) {
    const int nr = static_cast<int>(start_rows.size());
    Run r(nr, g.p.ncol);
    // The mask is passed even when there are no gaps; observed then holds 1 for each value.
    const int masked = 1;
    Rzelmo_model_run(g.p.data.data(), &g.p.nrow, &g.p.ncol, g.p.repno.data(), &g.p.nunits,
                     g.p.hyper.data(), r.rowmerge.data(), r.colmerge.data(), r.rowheight.data(),
                     r.colheight.data(), r.steprows.data(), &kNoReport, &nr, start_rows.data(),
                     &kAlone, nullptr, &kLogMl, &masked, g.observed.data(), &kThreads, &model,
                     &kVectorKernel, &r.start_logml);
    // start_logml is filled by this call and not by cells_run, so the comparison leaves it out.
    return r;
}

void expect_same_run(const Run& a, const Run& b, double tolerance, int seed) {
    // Merges and their order must match exactly; the tolerance applies to the heights alone.
    EXPECT_EQ(a.rowmerge, b.rowmerge) << "seed " << seed;
    EXPECT_EQ(a.colmerge, b.colmerge) << "seed " << seed;
    EXPECT_EQ(a.steprows, b.steprows) << "seed " << seed;
    for (std::size_t t = 0; t < a.rowheight.size(); ++t)
        EXPECT_LT(relative_difference(a.rowheight[t], b.rowheight[t]), tolerance) << seed;
    for (std::size_t t = 0; t < a.colheight.size(); ++t)
        EXPECT_LT(relative_difference(a.colheight[t], b.colheight[t]), tolerance) << seed;
}

TEST(GivenCells, CellsOfTheDataAndOfStartClustersGiveTheRunsOfTheData) {
    std::mt19937_64 rng(22001);
    for (int seed = 0; seed < 40; ++seed) {
        zelmo::test::Problem p =
            zelmo::test::planted_problem(rng, uniform_int(rng, 6, 60), uniform_int(rng, 2, 12), 3);
        // These go in before the gaps are made and before p is copied into g, so g.p.hyper carries
        // seven values for both block models.
        p.hyper.push_back(2.5);  // shape and scale of the block-variance model
        p.hyper.push_back(1.5);
        const Gapped g = seed % 2 == 0 ? zelmo::test::with_gaps(rng, p)
                                       : Gapped{p, std::vector<int>(p.data.size(), 1)};
        // Gaps alternate with period 2 and the model with period 3, so any six seeds in a row
        // cover both models with and without gaps. Seed 0 has gaps under model 0, and seed 3 has
        // model 0 without them.
        const int model = seed % 3 == 0 ? 0 : 1;
        const Cells cells = cells_of(g, model);
        // Every unit its own cell: the run of the data.
        const std::vector<int> alone(static_cast<std::size_t>(p.nunits), 1);
        // No sums are formed here, so the heights are held to 1e-12, against 1e-9 for the summed
        // cells below, where rounding enters in a different order.
        expect_same_run(cells_run(cells, g.p.hyper, model), data_run(g, alone, model), 1e-12, seed);
        // Start clusters summed into one cell per column: the run from them.
        const std::vector<int> start = zelmo::test::random_sizes(rng, p.nunits);
        // A single start cluster leaves no row merges to compare, so that draw is passed over.
        if (start.size() < 2) continue;
        expect_same_run(cells_run(summed(cells, start), g.p.hyper, model),
                        data_run(g, start, model), 1e-9, seed);
    }
}

}  // namespace
