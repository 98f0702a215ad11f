/*
 * Sets up and starts a greedy merge search over row and column clusters, or evaluates a single
 * step of it. Both biclustering entry points build a checked starting layout, construct a
 * MergeEngine on it and hand over to run_engine(), differing only in whether the engine gets raw
 * data or ready cells. best_merge() uses an engine for one choice and writes it out without
 * merging. ClusterOrder tracks the labels and members of the clusters as merges move them to the
 * front.
 */
#include "search/biclustering.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/hyper.h"

namespace zelmo::search {

// Starting clusters get negative labels and 0-based members: a count of 3 gives labels -1, -2, -3
// and members {0}, {1}, {2}. A negative count gives an empty order.
ClusterOrder::ClusterOrder(int count) {
    const int n = count > 0 ? count : 0;
    labels_.resize(n);
    members_.resize(n);
    for (int i = 0; i < n; ++i) {
        labels_[i] = -(i + 1);
        members_[i] = {i};
    }
}

// In place: positions before k move one up, those after r one down, the
// ones between stay.
void ClusterOrder::merge(int k, int r, int new_label) {
    // Needs 1 <= k < r <= the current number of clusters. The two member lists are joined first
    // because the shifts below overwrite their slots; k's members stay ahead of r's.
    std::vector<int> merged = std::move(members_[k - 1]);
    merged.insert(merged.end(), members_[r - 1].begin(), members_[r - 1].end());
    // Example with labels a b c d e, k = 2, r = 4: this shift gives a a c d e, the next a a c e e,
    // and dropping the last and setting the front gives new a c e.
    std::move_backward(labels_.begin(), labels_.begin() + (k - 1), labels_.begin() + k);
    std::move(labels_.begin() + r, labels_.end(), labels_.begin() + (r - 1));
    labels_.pop_back();
    labels_[0] = new_label;
    std::move_backward(members_.begin(), members_.begin() + (k - 1), members_.begin() + k);
    std::move(members_.begin() + r, members_.end(), members_.begin() + (r - 1));
    members_.pop_back();
    members_[0] = std::move(merged);
}

namespace {

// Sizes of the starting clusters of one dimension of `members` units or
// columns: the given ones, checked, or all 1.
std::vector<int> start_sizes(const int* sizes, int count, int members, const char* what) {
    // A count of 0 asks for singletons, and sizes is then not looked at.
    if (count == 0) return std::vector<int>(static_cast<std::size_t>(members), 1);
    std::int64_t total = 0;
    bool valid = count > 0 && sizes != nullptr;
    // Stops at the first size below 1, and never enters the loop for a null array or a negative
    // count.
    for (int i = 0; valid && i < count; ++i) {
        valid = sizes[i] >= 1;
        total += sizes[i];
    }
    if (!valid || total != members)
        throw std::invalid_argument(std::string("the starting ") + what +
                                    " cluster sizes must be at least 1 and add up to the " + what +
                                    "s");
    return std::vector<int>(sizes, sizes + count);
}

}  // namespace

namespace {

// Owns the sizes whose raw pointers go to the engine. Callers declare it before the engine, so it
// is destroyed after it.
struct StartLayout {
    std::vector<int> rows;
    std::vector<int> cols;
};

StartLayout start_layout(const RunSettings& settings, int nunits, int ncol) {
    return {start_sizes(settings.start_rowsizes, settings.start_nrowclust, nunits, "unit"),
            start_sizes(settings.start_colsizes, settings.start_ncolclust, ncol, "column")};
}

EngineSettings engine_settings(const RunSettings& settings) {
    EngineSettings engine;
    engine.checks_by_time = settings.checks_by_time;
    // The requested thread count takes effect only with checks by time; asking for 4 threads
    // without them still gives 1.
    engine.threads = settings.checks_by_time ? settings.threads : 1;
    engine.portable_kernel = settings.portable_kernel;
    return engine;
}

void run_engine(host::Session& session, MergeEngine& engine, const StartLayout& start,
                const RunOutputs& out, const RunSettings& settings) {
    // Read before the search receives the engine, so it describes the starting layout. The
    // engine's score has the opposite sign to the stored value.
    if (out.start_logml != nullptr) *out.start_logml = -engine.score();
    run_biclustering(
        session, engine, static_cast<int>(start.rows.size()), static_cast<int>(start.cols.size()),
        out, settings.progress, [](const ClusterOrder&, const ClusterOrder&) {}, true,
        settings.checks_by_time);
}

}  // namespace

void biclustering(host::Session& session, const double* data, int nrow, int ncol, const int* repno,
                  int nunits, const double* hyper, const RunOutputs& out,
                  const RunSettings& settings) {
    // Fewer than one unit or column is outside the layouts; nothing to do.
    if (nunits < 1 || ncol < 1) return;
    // Throws std::invalid_argument on bad sizes, before an engine exists or an output is written.
    const StartLayout start = start_layout(settings, nunits, ncol);
    const int nrowclust = static_cast<int>(start.rows.size());
    const int ncolclust = static_cast<int>(start.cols.size());
    // One cluster in each dimension leaves no pair to merge, so the outputs, start_logml included,
    // stay untouched.
    if (nrowclust <= 1 && ncolclust <= 1) return;
    MergeEngine engine(data, nrow, ncol, repno, nunits, start.rows.data(), nrowclust,
                       start.cols.data(), ncolclust, read_hyper(hyper), &session, settings.ranking,
                       settings.observed, engine_settings(settings), settings.block_variance);
    run_engine(session, engine, start, out, settings);
}

void biclustering_from_cells(host::Session& session, const MergeEngine::GivenCells& cells,
                             const double* hyper, const RunOutputs& out,
                             const RunSettings& settings) {
    if (cells.nunits < 1 || cells.ncol < 1) return;
    const StartLayout start = start_layout(settings, cells.nunits, cells.ncol);
    const int nrowclust = static_cast<int>(start.rows.size());
    const int ncolclust = static_cast<int>(start.cols.size());
    if (nrowclust <= 1 && ncolclust <= 1) return;
    // The given cells take the place of data, repno and settings.observed; the remaining settings
    // apply as in biclustering().
    MergeEngine engine(cells, start.rows.data(), nrowclust, start.cols.data(), ncolclust,
                       read_hyper(hyper), &session, settings.ranking, engine_settings(settings),
                       settings.block_variance);
    run_engine(session, engine, start, out, settings);
}

void best_merge(host::Session& session, const double* data, int nrow, int ncol, const int* repno,
                int nunits, const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                const double* hyper, double* bestscore, int* bestpair, int* rowflag) {
    // This choice stands when a dimension has no cluster, and the score written is then NaN.
    StepChoice choice{true, 0, 1, 2, std::numeric_limits<double>::quiet_NaN()};
    if (nrowclust >= 1 && ncolclust >= 1) {
        // The engine makes the step's interrupt checks while it scores the pairs.
        const MergeEngine engine(data, nrow, ncol, repno, nunits, rowsizes, nrowclust, colsizes,
                                 ncolclust, read_hyper(hyper), &session);
        choice = engine.best();
    } else {
        // Number of pairs in each dimension: 4 clusters give 4 * 3 / 2 = 6. Counts below 2 are set
        // to 0, since -3 would otherwise also yield 6.
        const std::int64_t nr = nrowclust >= 2 ? nrowclust : 0;
        const std::int64_t nc = ncolclust >= 2 ? ncolclust : 0;
        host::check_interrupts(session, nr * (nr - 1) / 2 + nc * (nc - 1) / 2);
    }
    // Without a choice to write, all three outputs keep their previous contents.
    if (!choice.written) return;
    *rowflag = choice.rowflag;
    bestpair[0] = choice.k;
    bestpair[1] = choice.r;
    *bestscore = choice.score;
}

}  // namespace zelmo::search
