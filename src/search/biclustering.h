// The biclustering driver and the single search step.
//
// The driver repeats one step until one row cluster and one column cluster
// remain: ask the search for the best merge, record it in the row or column
// merge table with its height, update the labels and the current order, and
// report it. It keeps the current order as bookkeeping (labels and members
// per position); no rearranged copy of the data is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/host.h"
#include "search/merge_engine.h"

namespace zelmo::search {

// Labels and members of one dimension's clusters, by current position.
// Singletons are labelled -1 .. -n; a merge puts the new cluster first
// (members of k, then of r) and keeps the others in their order.
class ClusterOrder {
  public:
    explicit ClusterOrder(int count);
    int count() const { return static_cast<int>(labels_.size()); }
    int label(int position) const { return labels_[position - 1]; }
    const std::vector<int>& members(int position) const { return members_[position - 1]; }
    void merge(int k, int r, int new_label);

  private:
    std::vector<int> labels_;
    std::vector<std::vector<int>> members_;
};

// Outputs of a run, written step by step; steprows may be null.
struct RunOutputs {
    int* rowmerge;
    int* colmerge;
    double* rowheight;
    double* colheight;
    int* steprows;  // per step in time order: 1 row merge, 0 column merge
    // Where given: the log ML of the starting clusters, as the run scored
    // them (NaN for a run that cannot be scored).
    double* start_logml = nullptr;
};

enum class Progress {
    none,    // print nothing
    lines,   // "nrow=%d, ncol=%d\n" after every merge
    status,  // an updating status line, at most about ten times a second
};

// Runs the driver over any search that offers best(), merge_rows(k, r) and
// merge_cols(k, r). observe(rows, cols) is called after every step.
// nunits and ncol count the search's starting clusters (the leaves).
// first_step_checked: the search has already made the interrupt checks of
// the first step (the engine makes them while it scores the first pairs).
// checks_by_time: one check per step instead of one per candidate pair (the
// search then checks by elapsed time within its long steps).
template <class Search, class Observer>
void run_biclustering(host::Session& session, Search& search, int nunits, int ncol,
                      const RunOutputs& out, Progress progress, Observer&& observe,
                      bool first_step_checked = false, bool checks_by_time = false) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point last_status = start;
    ClusterOrder rows(nunits);
    ClusterOrder cols(ncol);
    const int total_steps = (nunits > 1 ? nunits - 1 : 0) + (ncol > 1 ? ncol - 1 : 0);
    int row_step = 1;
    int col_step = 1;
    int done = 0;
    while (rows.count() > 1 || cols.count() > 1) {
        const StepChoice choice = search.best();
        // One check per candidate pair of this step (or one for the step),
        // made before anything of the step is written.
        const std::int64_t nr = rows.count();
        const std::int64_t nc = cols.count();
        if (checks_by_time)
            host::check_interrupts(session, 1);
        else if (done > 0 || !first_step_checked)
            host::check_interrupts(session, nr * (nr - 1) / 2 + nc * (nc - 1) / 2);
        // Left open (both phases ran and a best score is NaN): the run ends.
        if (!choice.written) return;
        const int k = choice.k;
        const int r = choice.r;
        // Step t of one dimension: its two labels, its height, the new labels.
        auto record = [&](ClusterOrder& order, int t, int* merge, double* height) {
            merge[2 * t - 2] = order.label(k);
            merge[2 * t - 1] = order.label(r);
            order.merge(k, r, t);
            height[t - 1] = choice.score;
        };
        if (choice.rowflag == 1) {
            record(rows, row_step++, out.rowmerge, out.rowheight);
            search.merge_rows(k, r);
        } else {
            record(cols, col_step++, out.colmerge, out.colheight);
            search.merge_cols(k, r);
        }
        ++done;
        if (out.steprows != nullptr) out.steprows[done - 1] = choice.rowflag == 1 ? 1 : 0;
        observe(rows, cols);
        if (progress == Progress::lines) {
            host::print_progress(session, rows.count(), cols.count());
        } else if (progress == Progress::status) {
            const Clock::time_point now = Clock::now();
            if (done == total_steps || now - last_status >= std::chrono::milliseconds(100)) {
                last_status = now;
                host::print_status(session, done, total_steps,
                                   std::chrono::duration<double>(now - start).count());
            }
        }
    }
}

// Settings of a run beyond the specified driver (used by the R interface's
// entry point; the specified entry points take the defaults).
struct RunSettings {
    Progress progress = Progress::lines;
    // Starting clusters: consecutive runs of these sizes over the units and
    // over the columns in their given order. A count of 0: every unit (or
    // column) starts alone. The trees' leaves are then these clusters,
    // labelled -1 .. -count by position.
    const int* start_rowsizes = nullptr;
    int start_nrowclust = 0;
    const int* start_colsizes = nullptr;
    int start_ncolclust = 0;
    Ranking ranking = Ranking::log_ml;  // what ranks the candidates of a step
    const int* observed = nullptr;      // per data value, 0 where missing; null: all observed
    // Interrupt checks by elapsed time (every few milliseconds of work and
    // at least once per step) instead of one per candidate pair, and the
    // threads of the engine (any count gives the same run).
    bool checks_by_time = false;
    int threads = 1;
    // The block-variance model with this prior; null: the shared model.
    const model::VariancePrior* block_variance = nullptr;
    bool portable_kernel = false;  // the portable kernel on any CPU
};

// A full run on the engine. Starting sizes that do not add up to the units
// (or columns), or that hold a size below 1, end the call with an error.
void biclustering(host::Session& session, const double* data, int nrow, int ncol, const int* repno,
                  int nunits, const double* hyper, const RunOutputs& out,
                  const RunSettings& settings);

// The same run from cells given by their sums (MergeEngine::GivenCells):
// settings.observed is not read, the other settings are.
void biclustering_from_cells(host::Session& session, const MergeEngine::GivenCells& cells,
                             const double* hyper, const RunOutputs& out,
                             const RunSettings& settings);

// One search step on a given biclustering; writes the three outputs unless
// both phases ran and a best score is NaN.
void best_merge(host::Session& session, const double* data, int nrow, int ncol, const int* repno,
                int nunits, const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                const double* hyper, double* bestscore, int* bestpair, int* rowflag);

}  // namespace zelmo::search
