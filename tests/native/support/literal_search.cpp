/*
 * Runs agglomerative clustering of rows and columns by brute force: every candidate merge is tried
 * by reordering the data and scoring the whole state again. literal_distmatrix finds the best pair
 * for one step, and literal_zelmoclust applies it and repeats until one row cluster and one column
 * cluster remain. Scores are negated log likelihoods, so smaller is better. A merge puts the
 * joined cluster first and keeps the others in order, and data, repeat counts, sizes and labels
 * must all follow that same order. Cluster numbers k and r count from 1.
 */
#include "support/literal_search.h"

#include <cstddef>
#include <vector>

#include "api/zelmo_api.h"
#include "base/hyper.h"
#include "model/mixture_term.h"
#include "support/dense_block_model.h"

namespace zelmo::test {

namespace {

// Sizes of the merged-first order of (k, r): size k + size r, then the others.
std::vector<int> merged_sizes(const int* sizes, int count, int k, int r) {
    // Sizes {2, 3, 1, 4} with k = 2 and r = 4 become {7, 2, 1}.
    std::vector<int> merged;
    merged.push_back(sizes[k - 1] + sizes[r - 1]);
    for (int p = 1; p <= count; ++p)
        if (p != k && p != r) merged.push_back(sizes[p - 1]);
    return merged;
}

// Uses the same order as merged_sizes, so position p keeps naming the same cluster in both
// vectors. Labels {-1, -2, -3} with k = 1, r = 3 and label 1 become {1, -2}.
std::vector<int> merged_labels(const std::vector<int>& labels, int k, int r, int label) {
    std::vector<int> merged{label};
    for (int p = 1; p <= static_cast<int>(labels.size()); ++p)
        if (p != k && p != r) merged.push_back(labels[p - 1]);
    return merged;
}

}  // namespace

// The no-effect densities come from the library's logmarg0dataG and the block-effect ones from the
// dense route, so an error in the library's closed form for the block effect cannot carry over
// into this score.
double literal_score(const double* data, int nrow, int ncol, const int* repno, int nunits,
                     const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                     const double* hyper) {
    const std::size_t blocks = static_cast<std::size_t>(nrowclust) * ncolclust;
    std::vector<double> no_effect(blocks), block_effect(blocks);
    logmarg0dataG(data, nrow, ncol, repno, nunits, rowsizes, nrowclust, colsizes, ncolclust, hyper,
                  no_effect.data());
    dense_block_effect(data, nrow, ncol, repno, nunits, rowsizes, nrowclust, colsizes, ncolclust,
                       hyper, block_effect.data());
    const model::LogMixingProbs probs = model::log_mixing_probs(hyper[4]);
    double total = 0.0;
    for (std::size_t b = 0; b < blocks; ++b)
        total += model::mixture_term(no_effect[b], block_effect[b], probs);
    return -total;
}

// Leaves the input state untouched and works in scratch copies. Returns false only when both a row
// and a column merge are possible and their best scores cannot be ordered because of a NaN; none
// of the outputs is written then.
bool literal_distmatrix(const double* data, int nrow, int ncol, const int* repno, int nunits,
                        const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                        const double* hyper, double* bestscore, int* bestpair, int* rowflag,
                        bool posterior, double* height, LiteralScore rescore) {
    const std::size_t values = static_cast<std::size_t>(nrow) * ncol;
    std::vector<double> scratch(values);
    std::vector<int> scratch_repno(static_cast<std::size_t>(nunits));
    // Minus ldirich of the row and the column sizes of a state.
    auto partition_score = [&](const int* rs, int nr, const int* cs, int nc) {
        double row_term = 0.0, col_term = 0.0;
        ldirich(rs, nr, &row_term);
        ldirich(cs, nc, &col_term);
        return -(row_term + col_term);
    };
    // With posterior set, the pairs compete on the score plus the partition term. The bare score
    // is kept beside it, because the reported merge height leaves that term out.
    auto rank = [&](double score, const int* rs, int nr, const int* cs, int nc) {
        return posterior ? score + partition_score(rs, nr, cs, nc) : score;
    };

    double row_best = 0.0, row_height = 0.0;
    int row_pair[2] = {1, 2};
    if (nrowclust >= 2) {
        // Pair (1, 2) sets the starting best. Its clusters are already first and adjacent, so the
        // data can be scored without reordering and just the sizes change. If this score is NaN,
        // the comparisons below stay false and the NaN remains the row best.
        std::vector<int> sizes = merged_sizes(rowsizes, nrowclust, 1, 2);
        row_height = rescore(data, nrow, ncol, repno, nunits, sizes.data(), nrowclust - 1, colsizes,
                             ncolclust, hyper);
        row_best = rank(row_height, sizes.data(), nrowclust - 1, colsizes, ncolclust);
        for (int k = 1; k < nrowclust; ++k)
            for (int r = k + 1; r <= nrowclust; ++r) {
                // Reordering reads the original data for every pair, so candidates do not build on
                // one another. The repeat counts must move with the rows, or the units would be
                // matched to the wrong rows.
                yrowreorder(data, nrow, ncol, repno, nunits, rowsizes, nrowclust, k, r,
                            scratch.data());
                repnoreorder(repno, nunits, rowsizes, nrowclust, k, r, scratch_repno.data());
                sizes = merged_sizes(rowsizes, nrowclust, k, r);
                const double score =
                    rescore(scratch.data(), nrow, ncol, scratch_repno.data(), nunits, sizes.data(),
                            nrowclust - 1, colsizes, ncolclust, hyper);
                const double ranked = rank(score, sizes.data(), nrowclust - 1, colsizes, ncolclust);
                // The strict comparison keeps the earliest of tied pairs. Scores 5, 4, 4 for (1,
                // 2), (1, 3), (2, 3) choose (1, 3).
                if (row_best > ranked) {
                    row_best = ranked;
                    row_height = score;
                    row_pair[0] = k;
                    row_pair[1] = r;
                }
            }
    }
    double col_best = 0.0, col_height = 0.0;
    int col_pair[2] = {1, 2};
    if (ncolclust >= 2) {
        std::vector<int> sizes = merged_sizes(colsizes, ncolclust, 1, 2);
        col_height = rescore(data, nrow, ncol, repno, nunits, rowsizes, nrowclust, sizes.data(),
                             ncolclust - 1, hyper);
        col_best = rank(col_height, rowsizes, nrowclust, sizes.data(), ncolclust - 1);
        for (int k = 1; k < ncolclust; ++k)
            for (int r = k + 1; r <= ncolclust; ++r) {
                // Moving columns leaves the units alone, so the original repno and rowsizes are
                // passed on.
                ycolreorder(data, nrow, ncol, colsizes, ncolclust, k, r, scratch.data());
                sizes = merged_sizes(colsizes, ncolclust, k, r);
                const double score = rescore(scratch.data(), nrow, ncol, repno, nunits, rowsizes,
                                             nrowclust, sizes.data(), ncolclust - 1, hyper);
                const double ranked = rank(score, rowsizes, nrowclust, sizes.data(), ncolclust - 1);
                // Unlike the row search, >= lets a later tied pair win: scores 5, 4, 4 choose (2,
                // 3) here. Changing either comparison changes which merge is reported on ties.
                if (col_best >= ranked) {
                    col_best = ranked;
                    col_height = score;
                    col_pair[0] = k;
                    col_pair[1] = r;
                }
            }
    }

    // bestscore receives the value used for ranking and height the score without the partition
    // term; the two are equal when posterior is false.
    auto write = [&](int flag, double score, double merge_height, const int* pair) {
        *rowflag = flag;
        *bestscore = score;
        if (height != nullptr) *height = merge_height;
        bestpair[0] = pair[0];
        bestpair[1] = pair[1];
    };
    // A tie between the best row and the best column merge goes to the column. Equality is spelled
    // out so that a NaN on either side falls through to the false return.
    if (nrowclust >= 2 && ncolclust >= 2) {
        if (row_best < col_best)
            write(1, row_best, row_height, row_pair);
        else if (row_best > col_best || row_best == col_best)
            write(0, col_best, col_height, col_pair);
        else
            return false;
    } else if (nrowclust >= 2) {
        // With one kind of merge left there is nothing to compare, so its best is written even
        // when it is NaN.
        write(1, row_best, row_height, row_pair);
    } else if (ncolclust >= 2) {
        write(0, col_best, col_height, col_pair);
    } else {
        *rowflag = 0;
        // Nothing is left to merge. bestscore and height stay as the caller set them, and
        // literal_zelmoclust ends its loop before reaching this state.
        bestpair[0] = 1;
        bestpair[1] = 2;
    }
    return true;
}

// Start sizes, when given, describe clusters whose rows and columns already lie together in data.
// With R starting row clusters, rowmerge needs 2 * (R - 1) entries and rowheight R - 1; the column
// outputs follow the same rule.
void literal_zelmoclust(const double* data, int nrow, int ncol, const int* repno, int nunits,
                        const double* hyper, int* rowmerge, int* colmerge, double* rowheight,
                        double* colheight, std::vector<int>* steprows,
                        const std::vector<int>* start_rowsizes,
                        const std::vector<int>* start_colsizes, bool posterior,
                        LiteralScore rescore) {
    const std::size_t values = static_cast<std::size_t>(nrow) * ncol;
    std::vector<double> work(data, data + values), scratch(values);
    std::vector<int> work_repno(repno, repno + nunits), scratch_repno(nunits);
    std::vector<int> row_sizes = start_rowsizes ? *start_rowsizes : std::vector<int>(nunits, 1);
    std::vector<int> col_sizes = start_colsizes ? *start_colsizes : std::vector<int>(ncol, 1);
    std::vector<int> row_labels, col_labels;
    // Starting clusters carry negative labels and merged ones the positive number of the step that
    // made them. A merge row holding -3 and 2 therefore joins starting cluster 3 with the result
    // of step 2.
    for (int i = 1; i <= static_cast<int>(row_sizes.size()); ++i) row_labels.push_back(-i);
    for (int i = 1; i <= static_cast<int>(col_sizes.size()); ++i) col_labels.push_back(-i);
    int row_step = 1;
    int col_step = 1;
    while (row_sizes.size() > 1 || col_sizes.size() > 1) {
        const int nrowclust = static_cast<int>(row_sizes.size());
        const int ncolclust = static_cast<int>(col_sizes.size());
        double ranked = 0.0;
        double score = 0.0;
        int pair[2] = {0, 0};
        int flag = -1;
        // On a NaN stop, the steps recorded so far stay in the outputs and the later entries are
        // not written.
        if (!literal_distmatrix(work.data(), nrow, ncol, work_repno.data(), nunits,
                                row_sizes.data(), nrowclust, col_sizes.data(), ncolclust, hyper,
                                &ranked, pair, &flag, posterior, &score, rescore))
            return;
        const int k = pair[0];
        const int r = pair[1];
        if (flag == 1) {
            // Row and column merges are numbered separately, so t is the row step, not the overall
            // one. Step 3 fills rowmerge[4] and rowmerge[5]. The two labels must be read before
            // merged_labels replaces the list.
            const int t = row_step++;
            rowmerge[2 * t - 2] = row_labels[k - 1];
            rowmerge[2 * t - 1] = row_labels[r - 1];
            row_labels = merged_labels(row_labels, k, r, t);
            rowheight[t - 1] = score;
            // Both reorder calls need the sizes from before the merge, and this one also the old
            // repeat counts. Hence the data move first, then work_repno, and row_sizes changes
            // last. The swaps make the reordered copy current without copying it back.
            yrowreorder(work.data(), nrow, ncol, work_repno.data(), nunits, row_sizes.data(),
                        nrowclust, k, r, scratch.data());
            work.swap(scratch);
            repnoreorder(work_repno.data(), nunits, row_sizes.data(), nrowclust, k, r,
                         scratch_repno.data());
            work_repno.swap(scratch_repno);
            row_sizes = merged_sizes(row_sizes.data(), nrowclust, k, r);
        } else {
            const int t = col_step++;
            colmerge[2 * t - 2] = col_labels[k - 1];
            colmerge[2 * t - 1] = col_labels[r - 1];
            col_labels = merged_labels(col_labels, k, r, t);
            colheight[t - 1] = score;
            // The same order holds for columns: col_sizes is replaced after the data have been
            // moved with the old sizes. Repeat counts need no update.
            ycolreorder(work.data(), nrow, ncol, col_sizes.data(), ncolclust, k, r, scratch.data());
            work.swap(scratch);
            col_sizes = merged_sizes(col_sizes.data(), ncolclust, k, r);
        }
        // Records the interleaving of row and column steps, which the two separately numbered
        // merge lists cannot show.
        if (steprows != nullptr) steprows->push_back(flag == 1 ? 1 : 0);
    }
}

}  // namespace zelmo::test
