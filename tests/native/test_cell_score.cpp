// Closed-form cell scores and the mixture total over cells.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "api/zelmo_api.h"
#include "model/mixture_term.h"

namespace {

// The Gaussian constant of one value; a cell of n values takes it n times.
const double kLog2Pi = std::log(2 * M_PI);

// Log density of n values, computed from the multivariate normal with
// covariance a I + b J by its eigenvalues, independently of the closed form.
double direct_cell_log_density(const std::vector<double>& y, double a, double b, double c) {
    // The values must not be empty, since the mean divides by n. For a single value the factor n -
    // 1 removes the first log from the determinant.
    const double n = static_cast<double>(y.size());
    double mean = 0;
    for (double v : y) mean += v;
    mean /= n;
    double css = 0;
    for (double v : y) css += (v - mean) * (v - mean);
    // Eigenvalues: a (n - 1 times) and a + n b (along the ones vector).
    const double logdet = (n - 1) * std::log(a) + std::log(a + n * b);
    // Deviations from the mean lie in the directions with eigenvalue a, and the mean's distance
    // from c lies along the ones vector. For {1, 2} with a = 0.3, b = 1.7 and c = 0.4 the mean is
    // 1.5 and css 0.5, so the form is 0.5 / 0.3 + 2 * 1.21 / 3.7, about 2.321.
    const double quad = css / a + n * (mean - c) * (mean - c) / (a + n * b);
    return -0.5 * (n * kLog2Pi + logdet + quad);
}

// With one replicate there is no spread within the cell, so a and b act only through their sum:
// variance 3.2 and squared distance 2.3 * 2.3 = 5.29 give an exponent of -5.29 / 6.4.
TEST(CellScore, OneReplicateIsNormalDensity) {
    const double a = 0.7, b = 2.5, c = -1.0, m = 1.3;
    const double means[] = {m}, css[] = {0.0};
    const int repno[] = {1};
    double out = 0;
    logmarg0tmG(a, b, c, means, css, 1, repno, 1, &out);
    const double expected =
        -0.5 * kLog2Pi - 0.5 * std::log(a + b) - (m - c) * (m - c) / (2 * (a + b));
    EXPECT_NEAR(out, expected, 1e-14);
}

TEST(CellScore, MatchesDirectDensityForReplicates) {
    const std::vector<std::vector<double>> cells{{1.0, 2.0}, {0.5, -0.25, 3.0}, {4, 4, 4, 4}};
    const double a = 0.3, b = 1.7, c = 0.4;
    for (const auto& y : cells) {
        const int n = static_cast<int>(y.size());
        double mean = 0, css = 0;
        // Mean and css come from the library's own summary step, so this checks the path from raw
        // values to score. The address of n serves as a replicate array of one unit.
        cssofmatrix_oneside(y.data(), n, &n, 1, &mean, &css);
        double out = 0;
        logmarg0tmG(a, b, c, &mean, &css, 1, &n, 1, &out);
        EXPECT_NEAR(out, direct_cell_log_density(y, a, b, c), 1e-12);
    }
}

// Cells run down the units before moving to the next column, so the replicate count is found from
// the cell index modulo the number of units. Scoring each cell alone with its own count must give
// the identical double.
TEST(CellScore, ReplicateCountsFollowUnits) {
    // Two units (repno 2 and 3) over two columns: cells 0 and 2 use n = 2.
    const double means[] = {0.1, 0.2, 0.3, 0.4}, css[] = {0.5, 0.6, 0.7, 0.8};
    const int repno[] = {2, 3};
    std::vector<double> out(4);
    logmarg0tmG(1.1, 0.9, 0.0, means, css, 4, repno, 2, out.data());
    for (int i = 0; i < 4; ++i) {
        const int n = repno[i % 2];
        double single = 0;
        logmarg0tmG(1.1, 0.9, 0.0, &means[i], &css[i], 1, &n, 1, &single);
        EXPECT_EQ(out[i], single) << "cell " << i;
    }
}

// The block variance just adds to the cell variance: 1.25 + 0.75 is exactly 2.0 in binary, so the
// results can be compared without a tolerance. A block variance of zero must give back the model
// without a block effect.
TEST(CellScore, BlockModelAddsVariances) {
    const double means[] = {0.1, 2.0}, css[] = {0.3, 1.0};
    const int repno[] = {3, 2};
    std::vector<double> zero(2), with_zero_block(2), one(2), sum(2);
    logmarg0tmG(0.5, 1.25, 0.2, means, css, 2, repno, 2, zero.data());
    logmarg1tmG(0.5, 1.25, 0.0, 0.2, means, css, 2, repno, 2, with_zero_block.data());
    EXPECT_EQ(zero, with_zero_block);
    logmarg1tmG(0.5, 1.25, 0.75, 0.2, means, css, 2, repno, 2, one.data());
    logmarg0tmG(0.5, 2.0, 0.2, means, css, 2, repno, 2, sum.data());
    EXPECT_EQ(one, sum);
}

// A count of zero or below is accepted and leaves the output as it was; the -5 shows that nothing
// was written.
TEST(CellScore, NoCellsNothingWritten) {
    const double means[] = {1}, css[] = {0};
    const int repno[] = {1};
    double out = -5;
    logmarg0tmG(1, 1, 0, means, css, 0, repno, 1, &out);
    logmarg1tmG(1, 1, 1, 0, means, css, -2, repno, 1, &out);
    EXPECT_EQ(out, -5);
}

// Lets the tests state a case by its logit; the mixture itself works on the two log probabilities
// derived from it.
double mixture(double log_lik0, double log_lik1, double logit) {
    return zelmo::model::mixture_term(log_lik0, log_lik1, zelmo::model::log_mixing_probs(logit));
}

// Far from zero the larger log term decides. For {50, 1050, -800} the effect counts 1050 - 800 =
// 250 against 50 for no effect, so the result is 250; with 60 in place of 1050 it counts -740 and
// the result stays 50.
TEST(MixtureTerm, RightValueAtAnyLogitAndGain) {
    const double inf = std::numeric_limits<double>::infinity();
    const double logit_03 = std::log(0.3 / 0.7);
    struct Case {
        double l0, l1, logit, expected;
    };
    // Expected values in closed form: ln((1 - p) e^L0 + p e^L1) with
    // ln p = -ln(1 + e^-t); terms below 1e-17 of the result are dropped.
    const std::vector<Case> cases{
        {0, 1000, logit_03, 1000 + std::log(0.3)},
        {0, -1000, logit_03, std::log(0.7)},
        {-1, -2, logit_03, std::log(0.3 * std::exp(-2.0) + 0.7 * std::exp(-1.0))},
        // p = e^-800 underflows as a probability, not as a log: the block
        // effect still counts once it is large enough.
        {50, 60, -800, 50},
        {50, 1050, -800, 250},
        {0, 2000, -800, 1200},
        // 1 - p = e^-800, and 1 - p = e^-40 where p rounds to 1.
        {50, 40, 800, 40},
        {50, -1000, 800, -750},
        {0, -100, 40, -40},
        {0, 10, 40, 10},
        // p exactly 0 or 1.
        {3, 7, -inf, 3},
        {3, -1e300, -inf, 3},
        {3, 7, inf, 7},
        {3e300, 7, inf, 7},
    };
    // EXPECT_DOUBLE_EQ allows four units in the last place, so the tolerance follows the size of
    // the result, from below 1 up to 3e300.
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(mixture(c.l0, c.l1, c.logit), c.expected)
            << c.l0 << " " << c.l1 << " " << c.logit;
    // A NaN in a likelihood or in the logit has to come through and must not be hidden by the
    // other, finite term.
    EXPECT_TRUE(std::isnan(mixture(std::nan(""), 1.0, 0.0)));
    EXPECT_TRUE(std::isnan(mixture(1.0, 2.0, std::nan(""))));
}

TEST(MixtureTerm, AgreesWithTheProbabilityFormAtOrdinaryLogits) {
    // The steps 2.5 and 7.5 are exact in binary, so both loops reach their upper ends without
    // drift, and gain 0 is among the cases.
    for (double logit = -30; logit <= 30; logit += 2.5)
        for (double gain = -60; gain <= 60; gain += 7.5) {
            // 1 - p as 1 / (e^t + 1): formed as 1 - p it would lose digits
            // for positive logits.
            const double p = 1 / (std::exp(-logit) + 1), stay = 1 / (std::exp(logit) + 1);
            const double l0 = -12.5, l1 = l0 + gain;
            // The larger likelihood is taken out of the sum, so the remaining exponential has an
            // exponent of at most zero and cannot overflow, whichever sign the gain has.
            const double by_prob = gain > 0 ? l1 + std::log(p + stay * std::exp(-gain))
                                            : l0 + std::log(stay + p * std::exp(gain));
            EXPECT_NEAR(mixture(l0, l1, logit), by_prob, 1e-13 * std::fabs(by_prob) + 1e-13)
                << logit << " " << gain;
        }
}

// The first three hyperparameters are logs of variances, here 0.5, 2 and 3. The reference
// therefore scores each cell with 2 for no effect and 2 + 3 = 5 for the effect, then mixes the two
// as plain probabilities, which works because these likelihoods are moderate.
TEST(MixtureTotal, SumOfMixtureTermsOverCells) {
    const double hyper[] = {std::log(0.5), std::log(2.0), std::log(3.0), 0.25, 0.4};
    const double means[] = {0.1, -1.0, 2.5, 0.7}, css[] = {0.2, 0.0, 1.1, 0.3};
    const int repno[] = {2, 1};
    double total = 0;
    logmargtmG(hyper, means, css, 4, repno, 2, &total);
    const double pi = 1 / (1 + std::exp(-0.4));
    double expected = 0;
    for (int i = 0; i < 4; ++i) {
        const int n = repno[i % 2];
        double l0 = 0, l1 = 0;
        logmarg0tmG(0.5, 2.0, 0.25, &means[i], &css[i], 1, &n, 1, &l0);
        logmarg0tmG(0.5, 5.0, 0.25, &means[i], &css[i], 1, &n, 1, &l1);
        expected += std::log(pi * std::exp(l1) + (1 - pi) * std::exp(l0));
    }
    EXPECT_NEAR(total, expected, 1e-12);
}

// Logs of zero make all three variances 1, so the effect raises the cell variance from 1 to 2. At
// a logit of 60 the other outcome has probability near 1e-26, far below the tolerance, and one
// model remains.
TEST(MixtureTotal, LimitsOfTheBlockProbability) {
    const double means[] = {0.1, -1.0}, css[] = {0.2, 0.0};
    const int repno[] = {2, 1};
    double l0[2], l1[2];
    logmarg0tmG(1.0, 1.0, 0.0, means, css, 2, repno, 2, l0);
    logmarg0tmG(1.0, 2.0, 0.0, means, css, 2, repno, 2, l1);
    const double high[] = {0, 0, 0, 0, 60}, low[] = {0, 0, 0, 0, -60};
    double total_high = 0, total_low = 0;
    logmargtmG(high, means, css, 2, repno, 2, &total_high);
    logmargtmG(low, means, css, 2, repno, 2, &total_low);
    EXPECT_NEAR(total_high, l1[0] + l1[1], 1e-12);
    EXPECT_NEAR(total_low, l0[0] + l0[1], 1e-12);
}

// A sum over no cells is 0 and is written, whereas the per-cell scores leave their output alone.
// The data pointers may be null here.
TEST(MixtureTotal, NoCellsWritesZero) {
    const double hyper[] = {0, 0, 0, 0, 0};
    double out = -1;
    logmargtmG(hyper, nullptr, nullptr, 0, nullptr, 1, &out);
    EXPECT_EQ(out, 0.0);
    out = -1;
    // The temporary vectors live until the end of the full expression, so their pointers stay
    // valid during the call.
    RlogmargtmG(hyper, nullptr, nullptr, std::vector<int>{0}.data(), nullptr,
                std::vector<int>{1}.data(), &out);
    EXPECT_EQ(out, 0.0);
}

}  // namespace
