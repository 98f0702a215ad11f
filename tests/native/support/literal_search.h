// The search step and the biclustering driver computed literally: every
// candidate merge rearranges a scratch copy of the data (yrowreorder,
// repnoreorder, ycolreorder) and is rescored in full (logmarg0dataG, the
// dense block-effect route per block, the mixture term). The oracle for the
// engine; slow, so keep inputs small. Makes no interrupt checks and prints
// nothing.
#pragma once

#include <vector>

namespace zelmo::test {

// Minus the log marginal likelihood of a biclustering, by the dense route.
double literal_score(const double* data, int nrow, int ncol, const int* repno, int nunits,
                     const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                     const double* hyper);

// A score of a biclustering with the arguments of literal_score; the search
// and the driver rescore every candidate with it (for data with missing
// values as NaN: dense_observed_score).
using LiteralScore = double (*)(const double* data, int nrow, int ncol, const int* repno,
                                int nunits, const int* rowsizes, int nrowclust, const int* colsizes,
                                int ncolclust, const double* hyper);

// One search step; returns false (and writes nothing) when both phases ran
// and a best score is NaN. With posterior, candidates are ranked by their
// score minus ldirich of the merged row sizes and of the column sizes (the
// log posterior after the merge, negated); bestscore receives the ranking
// score and height (if given) the score of the chosen merge alone.
bool literal_distmatrix(const double* data, int nrow, int ncol, const int* repno, int nunits,
                        const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                        const double* hyper, double* bestscore, int* bestpair, int* rowflag,
                        bool posterior = false, double* height = nullptr,
                        LiteralScore rescore = literal_score);

// A full run; steprows (optional) receives 1 per row step, 0 per column step.
// Ends at a step whose search writes nothing. Starting sizes (optional): the
// run starts from these consecutive clusters, labelled -1 .. -count. With
// posterior, steps rank as in literal_distmatrix; heights are the scores of
// the merges (minus the log ML after them) under either ranking.
void literal_zelmoclust(const double* data, int nrow, int ncol, const int* repno, int nunits,
                        const double* hyper, int* rowmerge, int* colmerge, double* rowheight,
                        double* colheight, std::vector<int>* steprows = nullptr,
                        const std::vector<int>* start_rowsizes = nullptr,
                        const std::vector<int>* start_colsizes = nullptr, bool posterior = false,
                        LiteralScore rescore = literal_score);

}  // namespace zelmo::test
