// Block models, covariance and normal density, mixture score, partition term.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "api/zelmo_api.h"
#include "model/mixture_term.h"
#include "support/compare.h"
#include "support/dense_block_model.h"
#include "support/stand_in_host.h"

namespace {

using zelmo::test::relative_difference;

const double kLog2Pi = std::log(2 * M_PI);
// Put into output buffers before a call, so that an entry the call left alone can be recognised
// afterwards.
const double kSentinel = -12345.0;

// A data matrix with its replicate counts and a biclustering of it.
struct Layout {
    // Stored column by column: row r of column c is at r + c * nrow.
    std::vector<double> data;
    int nrow = 0, ncol = 0;
    // repno gives the data rows of each unit and adds up to nrow in a consistent layout. rowsizes
    // counts units, not data rows, and adds up to nunits(), while colsizes adds up to ncol.
    std::vector<int> repno, rowsizes, colsizes;
    int nunits() const { return static_cast<int>(repno.size()); }
    int nrowclust() const { return static_cast<int>(rowsizes.size()); }
    int ncolclust() const { return static_cast<int>(colsizes.size()); }
};

// Splits `total` members into `parts` consecutive runs of random sizes >= 1.
std::vector<int> random_runs(std::mt19937& rng, int total, int parts) {
    // Picks parts - 1 distinct cut points from 1..total-1 and returns the distances between them.
    // With total 6 and cuts 2 and 5 the runs are 2, 3 and 1. It needs 1 <= parts <= total: with
    // more parts the resize would append zeros and yield empty runs.
    std::vector<int> cuts(static_cast<std::size_t>(total - 1));
    std::iota(cuts.begin(), cuts.end(), 1);
    std::shuffle(cuts.begin(), cuts.end(), rng);
    cuts.resize(static_cast<std::size_t>(parts - 1));
    // The cuts come out of the shuffle in random order; sorted and distinct, they give differences
    // of at least 1.
    std::sort(cuts.begin(), cuts.end());
    std::vector<int> sizes;
    int last = 0;
    for (int c : cuts) {
        sizes.push_back(c - last);
        last = c;
    }
    // The last run takes what is left, so the sizes always add up to total. With one part there
    // are no cuts and this is the whole result.
    sizes.push_back(total - last);
    return sizes;
}

// Random replicate counts in 1..max_rep, values with a shift per block so
// that block effects of either sign show up.
Layout random_layout(std::mt19937& rng, int nunits, int max_rep, int ncol, int nrowclust,
                     int ncolclust, double spread) {
    Layout l;
    std::uniform_int_distribution<int> rep(1, max_rep);
    for (int u = 0; u < nunits; ++u) l.repno.push_back(rep(rng));
    // The row count follows from the replicate counts drawn above, so it differs from layout to
    // layout.
    l.nrow = std::accumulate(l.repno.begin(), l.repno.end(), 0);
    l.ncol = ncol;
    l.rowsizes = random_runs(rng, nunits, nrowclust);
    l.colsizes = random_runs(rng, ncol, ncolclust);
    std::normal_distribution<double> noise(0.0, 1.0);
    // The shift is a row factor times a column factor, drawn per data row and per column. It
    // therefore varies inside a block as well, and its sign flips with either factor. Both factors
    // are scaled by spread, so the product grows with its square: spread 3 gives shifts with a
    // standard deviation of 9 against noise of 1.
    std::vector<double> row_shift(static_cast<std::size_t>(l.nrow)),
        col_shift(static_cast<std::size_t>(ncol));
    for (auto& s : row_shift) s = spread * noise(rng);
    for (auto& s : col_shift) s = spread * noise(rng);
    l.data.resize(static_cast<std::size_t>(l.nrow) * ncol);
    for (int c = 0; c < ncol; ++c)
        for (int r = 0; r < l.nrow; ++r)
            l.data[r + static_cast<std::size_t>(c) * l.nrow] =
                row_shift[r] * col_shift[c] + noise(rng);
    return l;
}

// Returns one log score per block, row cluster i and column cluster j at i + j * nrowclust(). A
// block the model skips keeps kSentinel.
std::vector<double> block_effect(const Layout& l, const double* hyper) {
    std::vector<double> out(static_cast<std::size_t>(l.nrowclust() * l.ncolclust()), kSentinel);
    logmarg1dataG(l.data.data(), l.nrow, l.ncol, l.repno.data(), l.nunits(), l.rowsizes.data(),
                  l.nrowclust(), l.colsizes.data(), l.ncolclust(), hyper, out.data());
    return out;
}

std::vector<double> no_effect(const Layout& l, const double* hyper) {
    std::vector<double> out(static_cast<std::size_t>(l.nrowclust() * l.ncolclust()), kSentinel);
    logmarg0dataG(l.data.data(), l.nrow, l.ncol, l.repno.data(), l.nunits(), l.rowsizes.data(),
                  l.nrowclust(), l.colsizes.data(), l.ncolclust(), hyper, out.data());
    return out;
}

// The mixture score is a single number for the whole biclustering, so a plain double takes the
// place of the per-block vector.
double mixture_total(const Layout& l, const double* hyper) {
    double out = kSentinel;
    sumlogmargdataG(l.data.data(), l.nrow, l.ncol, l.repno.data(), l.nunits(), l.rowsizes.data(),
                    l.nrowclust(), l.colsizes.data(), l.ncolclust(), hyper, &out);
    return out;
}

// ---- Block-effect model: closed form against the dense route

struct DenseCase {
    int nunits, max_rep, ncol, nrowclust, ncolclust;
    double spread;
    // Entries 0 to 2 are logs of variances: within a group, between groups and shared by the
    // block. Entry 3 is the prior mean and entry 4 the logit of the block probability, which the
    // block-effect model does not read.
    double hyper[5];
};

TEST(BlockEffect, ClosedFormMatchesDenseRoute) {
    const DenseCase cases[] = {
        {1, 1, 1, 1, 1, 1.0, {0.0, 0.0, 0.0, 0.0, 0.0}},
        {6, 1, 5, 2, 3, 1.0, {-0.3, 0.4, 1.1, 0.2, 0.0}},   // single replicates
        {5, 3, 4, 2, 2, 1.5, {0.2, -0.5, 0.8, -0.4, 1.0}},  // mixed replicates
        {8, 4, 6, 3, 2, 2.0, {-1.0, 0.0, 2.0, 1.0, -2.0}},
        {4, 6, 3, 1, 1, 1.0, {0.5, 0.5, 0.5, 0.0, 0.0}},     // one block
        {7, 2, 7, 7, 7, 1.0, {0.0, -1.0, 0.0, 0.3, 0.0}},    // every cell a block
        {6, 3, 5, 3, 2, 3.0, {-4.0, 0.0, 4.0, 0.0, 0.0}},    // small noise, large block
        {6, 3, 5, 2, 3, 1.0, {3.0, 3.0, -6.0, 0.0, 0.0}},    // large noise, tiny block
        {5, 2, 6, 2, 2, 0.5, {-3.0, -5.0, -3.0, 5.0, 0.0}},  // far-off prior mean
        {9, 3, 4, 4, 1, 2.0, {1.0, -3.0, 3.0, -1.0, 0.0}},
    };
    // One generator serves all the cases in turn, so inserting or reordering a case changes the
    // data of those after it.
    std::mt19937 rng(20261222);
    for (const auto& tc : cases) {
        for (int rep = 0; rep < 3; ++rep) {
            const Layout l = random_layout(rng, tc.nunits, tc.max_rep, tc.ncol, tc.nrowclust,
                                           tc.ncolclust, tc.spread);
            const auto closed = block_effect(l, tc.hyper);
            // Filled with the sentinel, so a block the dense route skipped would show up as a
            // large difference.
            std::vector<double> dense(closed.size(), kSentinel);
            zelmo::test::dense_block_effect(
                l.data.data(), l.nrow, l.ncol, l.repno.data(), l.nunits(), l.rowsizes.data(),
                l.nrowclust(), l.colsizes.data(), l.ncolclust(), tc.hyper, dense.data());
            for (std::size_t b = 0; b < closed.size(); ++b)
                EXPECT_LT(relative_difference(closed[b], dense[b]), 1e-10)
                    << "case nunits=" << tc.nunits << " ncol=" << tc.ncol << " block " << b << ": "
                    << closed[b] << " vs " << dense[b];
        }
    }
}

TEST(BlockEffect, LayoutOfBlocksAndGroups) {
    // nrow 5, ncol 4, repno (2, 1, 2), rowsizes (2, 1), colsizes (1, 3).
    Layout l;
    l.nrow = 5;
    l.ncol = 4;
    // Row cluster 0 holds units 0 and 1, that is 2 + 1 = 3 data rows (0 to 2). Row cluster 1 holds
    // unit 2 and its rows 3 and 4.
    l.repno = {2, 1, 2};
    l.rowsizes = {2, 1};
    l.colsizes = {1, 3};
    for (int i = 0; i < 20; ++i) l.data.push_back(std::sin(1.0 + 0.7 * i) * 3.0);
    const double hyper[5] = {-0.2, 0.3, 0.6, 0.4, 0.0};
    const auto out = block_effect(l, hyper);

    struct Expected {
        // Position in the output, i + 2 * j for two row clusters: offset 2 is row cluster 0 with
        // column cluster 1, and offset 1 is row cluster 1 with column cluster 0.
        int offset;
        // groups lists the replicate counts of the block's units, which covmaker needs to place
        // the replicates of one unit together.
        std::vector<int> rows, cols, groups;
    };
    const Expected blocks[] = {
        {0, {0, 1, 2}, {0}, {2, 1}},
        {2, {0, 1, 2}, {1, 2, 3}, {2, 1}},
        {1, {3, 4}, {0}, {2}},
        {3, {3, 4}, {1, 2, 3}, {2}},
    };
    for (const auto& b : blocks) {
        // The values are gathered column by column, rows inside. This order must match covmaker's,
        // which repeats the groups once per column: for offset 2, groups {2, 1} over 3 columns
        // give 9 values and a 9 x 9 matrix.
        std::vector<double> x;
        for (int c : b.cols)
            for (int r : b.rows) x.push_back(l.data[r + 5 * c]);
        const int d = static_cast<int>(x.size());
        std::vector<double> mu(x.size(), hyper[3]), sigma(x.size() * x.size());
        covmaker(std::exp(hyper[0]), std::exp(hyper[1]), std::exp(hyper[2]), b.groups.data(),
                 static_cast<int>(b.groups.size()), static_cast<int>(b.cols.size()), sigma.data());
        double expected = 0;
        dmvnorm(x.data(), d, mu.data(), sigma.data(), &expected);
        EXPECT_LT(relative_difference(out[b.offset], expected), 1e-12) << "offset " << b.offset;
    }
}

TEST(BlockEffect, SingleValueIsNormalDensity) {
    const double y = 1.7;
    const int one = 1;
    const double hyper[5] = {-0.5, 0.25, 1.5, -0.3, 4.0};
    double out = kSentinel;
    logmarg1dataG(&y, 1, 1, &one, 1, &one, 1, &one, 1, hyper, &out);
    // A single value carries all three variance components, so its variance is their sum, about
    // 0.607 + 1.284 + 4.482 = 6.372. With y - mean = 2 the quadratic term is 4 / 12.74, about
    // 0.314.
    const double var = std::exp(hyper[0]) + std::exp(hyper[1]) + std::exp(hyper[2]);
    const double expected =
        -0.5 * kLog2Pi - 0.5 * std::log(var) - (y - hyper[3]) * (y - hyper[3]) / (2 * var);
    EXPECT_NEAR(out, expected, 1e-14);
}

TEST(BlockEffect, SingleCellBlockEqualsCellScore) {
    const std::vector<std::vector<double>> cells{{2.5}, {0.3, -1.1}, {4.0, 4.5, 3.25, 5.0}};
    const double hyper[5] = {0.4, -0.7, 0.9, 1.2, 0.0};
    for (const auto& y : cells) {
        const int n = static_cast<int>(y.size());
        // One unit with n replicates in one column. The same variable serves as cluster size and
        // as count, since both are 1.
        const int one = 1;
        double out = kSentinel;
        logmarg1dataG(y.data(), n, 1, &n, 1, &one, 1, &one, 1, hyper, &out);
        double mean = 0, css = 0, expected = 0;
        // The cell score sees the values only through these two summaries, while logmarg1dataG
        // gets the raw values. For a block of one cell the two must agree.
        cssofmatrix_oneside(y.data(), n, &n, 1, &mean, &css);
        logmarg1tmG(std::exp(hyper[0]), std::exp(hyper[1]), std::exp(hyper[2]), hyper[3], &mean,
                    &css, 1, &n, 1, &expected);
        EXPECT_LT(relative_difference(out, expected), 1e-13) << "n = " << n;
    }
}

TEST(BlockModels, IgnoreTheHyperparametersTheyDoNotUse) {
    std::mt19937 rng(7);
    const Layout l = random_layout(rng, 6, 3, 5, 2, 3, 1.0);
    double hyper[5] = {0.1, -0.2, 0.3, 0.4, 0.5};
    const auto l1 = block_effect(l, hyper);
    const auto l0 = no_effect(l, hyper);
    hyper[4] = -7.0;  // logit_block_prob: read by neither model
    // Exact equality is meant: a parameter that is not read cannot change even the last bit.
    EXPECT_EQ(block_effect(l, hyper), l1);
    EXPECT_EQ(no_effect(l, hyper), l0);
    hyper[2] = 2.5;  // log_block_var: the no-effect model does not read it
    EXPECT_EQ(no_effect(l, hyper), l0);
    // Shows that the change to hyper[2] is large enough to matter, so the no-effect check above is
    // not passing for lack of a real change.
    EXPECT_NE(block_effect(l, hyper), l1);
}

TEST(BlockModels, NothingWrittenWithoutClusters) {
    std::mt19937 rng(3);
    const Layout l = random_layout(rng, 3, 2, 2, 1, 1, 1.0);
    const double hyper[5] = {0, 0, 0, 0, 0};
    // The layout itself still has one cluster each way; only the counts passed in are zero, so the
    // size arrays stay valid pointers.
    const int counts[][2] = {{0, 1}, {1, 0}, {0, 0}};
    for (const auto& c : counts) {
        double out[2] = {kSentinel, kSentinel};
        logmarg1dataG(l.data.data(), l.nrow, l.ncol, l.repno.data(), l.nunits(), l.rowsizes.data(),
                      c[0], l.colsizes.data(), c[1], hyper, out);
        logmarg0dataG(l.data.data(), l.nrow, l.ncol, l.repno.data(), l.nunits(), l.rowsizes.data(),
                      c[0], l.colsizes.data(), c[1], hyper, out);
        EXPECT_EQ(out[0], kSentinel);
        EXPECT_EQ(out[1], kSentinel);
    }
}

TEST(BlockModels, MissingValueSpoilsOnlyItsBlock) {
    std::mt19937 rng(11);
    Layout l = random_layout(rng, 4, 2, 4, 2, 2, 1.0);
    // A NaN spreads through any sum it enters. Scores formed by subtracting running totals would
    // carry it into later blocks, so each block has to be summed from its own values.
    l.data[0] = std::numeric_limits<double>::quiet_NaN();  // block (0, 0)
    const double hyper[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    for (const auto& out : {block_effect(l, hyper), no_effect(l, hyper)}) {
        EXPECT_TRUE(std::isnan(out[0]));
        for (std::size_t b = 1; b < out.size(); ++b) EXPECT_TRUE(std::isfinite(out[b])) << b;
    }
}

// Sizes that do not add up (outside the caller's contract) must keep every
// read and write inside the arrays their counts give: each layout below is
// scored as the layout that fits, whose sizes are cut at the end of the rows,
// units or columns, with negative sizes taken as empty.
TEST(BlockModels, SizesThatDoNotAddUpAreCutToTheArrays) {
    std::vector<double> data(6 * 4);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::sin(1.7 * i) * (1 + i % 5);
    // The layout that fits: 2 + 1 + 3 = 6 rows, 2 + 1 = 3 units and 1 + 3 = 4 columns. The cases
    // below bend one or more of these sizes.
    const Layout base{data, 6, 4, {2, 1, 3}, {2, 1}, {1, 3}};
    struct Case {
        const char* what;
        std::vector<int> repno, rowsizes, colsizes;  // as passed
        std::vector<int> fit_repno, fit_rowsizes, fit_colsizes;
        int fit_nrow;  // rows the fitted layout covers
    };
    // How the cuts work out: rowsizes {2, 5} start the second cluster at unit 2 of 3, leaving 1.
    // repno {2, 1, 9} starts the last unit at row 3 of 6, leaving 3. repno {1, 2} covers 3 rows,
    // so the other 3 are ignored. {-1, 3} becomes {0, 3}, keeping an empty cluster in its place in
    // the output.
    const Case cases[] = {
        {"row clusters past the units", {2, 1, 3}, {2, 5}, {1, 3}, {2, 1, 3}, {2, 1}, {1, 3}, 6},
        {"column clusters past the columns",
         {2, 1, 3},
         {2, 1},
         {1, 9},
         {2, 1, 3},
         {2, 1},
         {1, 3},
         6},
        {"units past the rows", {2, 1, 9}, {2, 1}, {1, 3}, {2, 1, 3}, {2, 1}, {1, 3}, 6},
        {"units short of the rows", {1, 2}, {1, 1}, {2, 2}, {1, 2}, {1, 1}, {2, 2}, 3},
        {"negative sizes", {2, 1, 3}, {-1, 3}, {-2, 4}, {2, 1, 3}, {0, 3}, {0, 4}, 6},
    };
    const double hyper[5] = {0.2, -0.3, 0.5, 0.1, -0.4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The given layout keeps the true nrow and ncol of data, since these bound what may be
        // read; only the sizes are off.
        const Layout given{data, base.nrow, base.ncol, c.repno, c.rowsizes, c.colsizes};
        Layout fitted{{}, c.fit_nrow, base.ncol, c.fit_repno, c.fit_rowsizes, c.fit_colsizes};
        // The values are copied row by row because the fitted layout may have fewer rows. With 3
        // rows instead of 6 the distance between columns changes, so the original buffer could not
        // be reused.
        for (int col = 0; col < base.ncol; ++col)
            for (int r = 0; r < c.fit_nrow; ++r) fitted.data.push_back(data[r + col * base.nrow]);
        const auto l0 = no_effect(given, hyper), l1 = block_effect(given, hyper);
        const auto want0 = no_effect(fitted, hyper), want1 = block_effect(fitted, hyper);
        // Stops here on a mismatch, as the loop indexes both results with the length of the first.
        ASSERT_EQ(l0.size(), want0.size());
        for (std::size_t b = 0; b < l0.size(); ++b) {
            EXPECT_DOUBLE_EQ(l0[b], want0[b]) << b;
            EXPECT_DOUBLE_EQ(l1[b], want1[b]) << b;
        }
        EXPECT_DOUBLE_EQ(mixture_total(given, hyper), mixture_total(fitted, hyper));
    }
}

// ---- No-effect model

std::vector<double> cell_scores_of(const Layout& l, const double* hyper) {
    const int cells = l.nunits() * l.ncol;
    std::vector<double> means(cells), css(cells), scores(cells);
    // The matrix is passed as one long column of nrow * ncol values, and the groups in repno are
    // applied again for each column. The results are in cell order, unit u of column c at u + c *
    // nunits.
    cssofmatrix_oneside(l.data.data(), l.nrow * l.ncol, l.repno.data(), l.nunits(), means.data(),
                        css.data());
    logmarg0tmG(std::exp(hyper[0]), std::exp(hyper[1]), hyper[3], means.data(), css.data(), cells,
                l.repno.data(), l.nunits(), scores.data());
    return scores;
}

TEST(NoEffect, BlocksSumTheirCellScores) {
    std::mt19937 rng(5);
    const double hyper[5] = {0.3, -0.4, 0.0, 0.7, 0.0};
    Layout l = random_layout(rng, 5, 3, 4, 1, 1, 1.0);
    const auto cells = cell_scores_of(l, hyper);
    const double all = std::accumulate(cells.begin(), cells.end(), 0.0);
    // The tolerance scales with the total, because the blocks may add the cells in another order
    // and round differently.
    EXPECT_NEAR(no_effect(l, hyper)[0], all, 1e-12 * std::fabs(all));

    l.rowsizes.assign(5, 1);
    l.colsizes.assign(4, 1);
    // With clusters of size 1 a block is one cell and the block order is the cell order, so no
    // summing takes place and equality is exact.
    EXPECT_EQ(no_effect(l, hyper), cells);

    // Row clusters (2, 3) and column clusters (3, 1), summed by hand.
    l.rowsizes = {2, 3};
    l.colsizes = {3, 1};
    const auto out = no_effect(l, hyper);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            double sum = 0;
            // Row cluster 0 is units 0 and 1, row cluster 1 units 2 to 4; column cluster 0 is
            // columns 0 to 2, column cluster 1 column 3. The cells have 5 units per column, hence
            // u + 5 * c.
            for (int u = i * 2; u < (i == 0 ? 2 : 5); ++u)
                for (int c = j * 3; c < (j == 0 ? 3 : 4); ++c) sum += cells[u + 5 * c];
            EXPECT_NEAR(out[i + 2 * j], sum, 1e-12 * std::fabs(sum));
        }
}

// ---- Mixture score

TEST(MixtureScore, FinestBiclusteringEqualsCellTotal) {
    std::mt19937 rng(13);
    const double hyper[5] = {-0.4, 0.2, 0.9, 0.3, -0.6};
    Layout l = random_layout(rng, 6, 3, 5, 1, 1, 1.5);
    l.rowsizes.assign(6, 1);
    l.colsizes.assign(5, 1);
    const int cells = 6 * 5;
    std::vector<double> means(cells), css(cells);
    cssofmatrix_oneside(l.data.data(), l.nrow * l.ncol, l.repno.data(), 6, means.data(),
                        css.data());
    double expected = 0;
    // logmargtmG takes the hyperparameters on their log and logit scales, whereas logmarg0tmG
    // above is given the exponentials.
    logmargtmG(hyper, means.data(), css.data(), cells, l.repno.data(), 6, &expected);
    EXPECT_LT(relative_difference(mixture_total(l, hyper), expected), 1e-12);
}

TEST(MixtureScore, SumsTheMixtureTermOfEveryBlock) {
    std::mt19937 rng(17);
    const double hyper[5] = {0.1, 0.1, 1.0, 0.0, 0.8};
    // The inverse logit turns hyper[4] = 0.8 into a probability of about 0.69. It is computed in
    // long double so that the reference is not limited by its own rounding at the 1e-14 tolerance.
    const long double prob = 1.0L / (1.0L + std::exp(-static_cast<long double>(hyper[4])));
    for (int ncolclust : {1, 3}) {
        const Layout l = random_layout(rng, 5, 2, 4, 2, ncolclust, 2.0);
        const auto l0 = no_effect(l, hyper);
        const auto l1 = block_effect(l, hyper);
        double expected = 0;
        // The block's term is log((1 - prob) * e^l0 + prob * e^l1). Taking l0 out leaves the
        // exponential of a difference, as e^l0 and e^l1 alone could underflow to 0 for large
        // negative scores.
        for (std::size_t b = 0; b < l0.size(); ++b)
            expected += static_cast<double>(
                l0[b] +
                std::log((1 - prob) + prob * std::exp(static_cast<long double>(l1[b]) - l0[b])));
        EXPECT_LT(relative_difference(mixture_total(l, hyper), expected), 1e-14);
    }
}

TEST(MixtureScore, StrongBlockEffectDoesNotOverflow) {
    // Every value near 40 with a prior mean of 0: the shared shift makes the
    // block-effect model win by hundreds of log units.
    Layout l;
    l.repno.assign(10, 2);
    l.nrow = 20;
    l.ncol = 10;
    l.rowsizes = {10};
    l.colsizes = {10};
    for (int i = 0; i < 200; ++i) l.data.push_back(40.0 + 0.1 * std::sin(i * 1.3));
    const double hyper[5] = {-2.0, -2.0, 8.0, 0.0, -1.0};
    const double l0 = no_effect(l, hyper)[0], l1 = block_effect(l, hyper)[0];
    // A double overflows in exp above about 709.8, so a gap over 800 makes sure that a plain
    // exp(l1 - l0) would give infinity.
    ASSERT_GT(l1 - l0, 800.0);
    const double prob = 1.0 / (1.0 + std::exp(1.0));
    // With such a gap the (1 - prob) part is lost in rounding, so the score tends to l1 +
    // log(prob). hyper[4] = -1 gives prob = 1 / (1 + e), about 0.269.
    EXPECT_NEAR(mixture_total(l, hyper), l1 + std::log(prob), 1e-9 * std::fabs(l1));
}

// ---- Partition term

TEST(PartitionTerm, KnownValues) {
    struct Case {
        std::vector<int> counts;
        double expected;
    };
    // For k clusters with N members in total, the values follow (1/N) Gamma(k) times the product
    // of the counts' factorials over Gamma(k + N). For {2, 1} that is (1/3) * 1 * 2 / 24 = 1/36.
    const Case cases[] = {
        {{1}, 0.0},
        {{7}, -std::log(7.0)},
        {{1, 1}, -std::log(12.0)},
        {{2, 1}, -std::log(36.0)},
        // (1/6) Gamma(3) 3! 2! 1! / Gamma(9)
        {{3, 2, 1}, std::log(2.0 * 6 * 2 / (6.0 * 40320.0))},
    };
    for (const auto& tc : cases) {
        // The number of log-gamma calls is checked per case, so the counter has to start from zero
        // each time.
        zelmo::test::reset_stand_in();
        double out = kSentinel;
        ldirich(tc.counts.data(), static_cast<int>(tc.counts.size()), &out);
        EXPECT_NEAR(out, tc.expected, 1e-12);
        // One log-gamma per cluster, then one for k and one for k + N.
        EXPECT_EQ(zelmo::test::stand_in().lgamma_calls,
                  static_cast<std::int64_t>(tc.counts.size()) + 2);
    }
}

// ---- Covariance

std::vector<double> covariance(double a, double b, double c, const std::vector<int>& groups,
                               int ngroups, int nrepeat, std::size_t room) {
    // room may exceed the matrix size D x D; the entries beyond it keep the sentinel and reveal a
    // write past the end.
    std::vector<double> sigma(room, kSentinel);
    covmaker(a, b, c, groups.data(), ngroups, nrepeat, sigma.data());
    return sigma;
}

TEST(Covariance, Examples) {
    // D is (2 + 1) * 2 = 6, so 36 entries and one spare. The diagonal is a + b + c = 111, two
    // values of the same group share b + c = 11, and other pairs share c = 1, including those of
    // the same unit in different repeats.
    const auto six = covariance(100, 10, 1, {2, 1}, 2, 2, 37);
    const std::vector<double> expected6 = {111, 11, 1,   1,  1,   1, 11, 111, 1, 1,   1,  1,
                                           1,   1,  111, 1,  1,   1, 1,  1,   1, 111, 11, 1,
                                           1,   1,  1,   11, 111, 1, 1,  1,   1, 1,   1,  111};
    EXPECT_EQ(std::vector<double>(six.begin(), six.begin() + 36), expected6);
    EXPECT_EQ(six[36], kSentinel);  // nothing written past D x D

    const auto three = covariance(4, 2, 1, {3}, 1, 1, 10);
    EXPECT_EQ(std::vector<double>(three.begin(), three.begin() + 9),
              (std::vector<double>{7, 3, 3, 3, 7, 3, 3, 3, 7}));
    EXPECT_EQ(three[9], kSentinel);
}

TEST(Covariance, OnlyTheFirstGroupsCountAndEmptyGroupsAddNothing) {
    // ngroups is 2, so the 9 must not be read. D is 4 * 3 = 12, which fills 144 of the 150
    // entries, and comparing whole vectors covers the six untouched ones too.
    EXPECT_EQ(covariance(1.5, 0.5, 0.25, {2, 2, 9}, 2, 3, 150),
              covariance(1.5, 0.5, 0.25, {2, 2}, 2, 3, 150));
    EXPECT_EQ(covariance(3, 2, 1, {0, 2}, 2, 1, 6), covariance(3, 2, 1, {2}, 1, 1, 6));
    // A zero or negative count of groups or repeats means an empty matrix, and the buffer stays as
    // it was.
    for (const auto& [ngroups, nrepeat] : {std::pair{0, 2}, std::pair{2, 0}, std::pair{-1, 1}})
        EXPECT_EQ(covariance(1, 1, 1, {2, 1}, ngroups, nrepeat, 4),
                  std::vector<double>(4, kSentinel));
}

// ---- Normal density

TEST(NormalDensity, OneDimension) {
    const double x = 0.8, mu = -0.4, s = 2.5;
    double out = kSentinel;
    dmvnorm(&x, 1, &mu, &s, &out);
    // The squared distance is 1.2 * 1.2 = 1.44, divided by the variance 2.5 to give 0.576. s is a
    // variance, not a standard deviation, hence the square root in the log term.
    EXPECT_NEAR(out, -0.5 * ((x - mu) * (x - mu) / s + kLog2Pi) - std::log(std::sqrt(s)), 1e-14);
    const double one = 1.0;
    // At the mean with unit variance the distance and log-determinant terms vanish, leaving just
    // the constant, about -0.919.
    dmvnorm(&mu, 1, &mu, &one, &out);
    EXPECT_NEAR(out, -kLog2Pi / 2, 1e-15);
}

// A length of zero or below still writes a result: the log density of no values is 0. This differs
// from covmaker, which leaves its output alone in the empty case.
TEST(NormalDensity, EmptyVectorGivesZero) {
    for (int n : {0, -3}) {
        double out = kSentinel;
        const double unused = 1.0;
        dmvnorm(&unused, n, &unused, &unused, &out);
        EXPECT_EQ(out, 0.0);
    }
}

TEST(NormalDensity, AgreesWithEigenDecompositionOfOneGroup) {
    // One group of n values: sigma = a I + (b + c) J has eigenvalues a
    // (n - 1 times) and a + n (b + c) along the ones vector.
    const int n = 5;
    // In a single group with one repeat b and c enter only as their sum, so the split of 1.9 into
    // 1.4 and 0.5 does not affect the expected value.
    const double a = 0.6, bc = 1.9;
    const int groups[] = {n};
    std::vector<double> sigma(n * n);
    covmaker(a, bc - 0.5, 0.5, groups, 1, 1, sigma.data());
    const std::vector<double> x = {1.0, -0.5, 2.0, 0.25, 0.0}, mu(n, 0.3);
    double mean = 0;
    // Splits the centred vector into its mean, which lies along the ones vector, and the remainder
    // at right angles to it. Each part is then divided by its own eigenvalue: spread by a = 0.6,
    // and n * mean^2 by a + n * bc = 10.1.
    for (double v : x) mean += (v - 0.3) / n;
    double spread = 0;
    for (double v : x) spread += (v - 0.3 - mean) * (v - 0.3 - mean);
    const double quad = spread / a + n * mean * mean / (a + n * bc);
    // The log-determinant is the sum of the logs of the eigenvalues, with a counted n - 1 = 4
    // times.
    const double logdet = (n - 1) * std::log(a) + std::log(a + n * bc);
    double out = 0;
    dmvnorm(x.data(), n, mu.data(), sigma.data(), &out);
    EXPECT_NEAR(out, -0.5 * (n * kLog2Pi + logdet + quad), 1e-13);
}

TEST(NormalDensity, ReadsOnlyLowerTriangleAndLeavesInputs) {
    const int n = 4;
    const int groups[] = {2, 2};
    std::vector<double> sigma(n * n);
    covmaker(0.7, 0.4, 0.2, groups, 2, 1, sigma.data());
    const std::vector<double> x = {0.5, -1.0, 1.5, 0.1}, mu = {0.0, 0.2, -0.1, 0.3};
    // Copies taken before the call: a factorisation done in place would otherwise overwrite the
    // caller's sigma unnoticed.
    const auto x0 = x, mu0 = mu, sigma0 = sigma;
    double ref = 0;
    dmvnorm(x.data(), n, mu.data(), sigma.data(), &ref);
    EXPECT_EQ(x, x0);
    EXPECT_EQ(mu, mu0);
    EXPECT_EQ(sigma, sigma0);

    // Garbage above the diagonal (column-major: entry (i, j), i < j).
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < j; ++i) sigma[i + j * n] = 1e6 * (i + 1) - 3 * j;
    double out = 0;
    dmvnorm(x.data(), n, mu.data(), sigma.data(), &out);
    // The lower triangle and the diagonal are unchanged, so the result must match to the last bit;
    // reading even one of the altered entries would move it.
    EXPECT_EQ(out, ref);
}

}  // namespace
