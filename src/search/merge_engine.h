// The best-merge engine: per-block sufficient statistics of the closed-form
// block-effect model and, per candidate pair of clusters, the change that
// merging the pair makes to the log marginal likelihood.
//
// The log marginal likelihood of a biclustering is K + H: K is the sum of all
// cell scores (the same for every biclustering of the data), H the sum over
// blocks of h = ln((1 - pi) + pi e^g), g the closed-form gain of the block
// from its sums A = sum w and B = sum w z. Merging row clusters k and r
// changes H by
//   sum over column clusters j of h(A_kj + A_rj, B_kj + B_rj) - (h_kj + h_rj)
// and mirror-wise for columns. The engine keeps these changes for every
// candidate pair and updates them after each merge, so one step costs about
// n m + m^2 (row merge) or n m + n^2 (column merge) block terms instead of a
// full rescoring of every candidate.
//
// Waiting pairs. While a bound shows that no pair of one side can beat the
// other side's best merge, that side's pairs are not updated after each merge
// but scored afresh once they may win (merge_engine_defer.cpp); the choices
// are those of an engine that updates every pair.
//
// Exactness. Every per-block term of a pair is rounded once to a fixed-point
// integer and the pair's change is the integer sum of its terms. Integer sums
// are exact and independent of the order and history of the updates: a term
// removed after a merge is recomputed from the same inputs, so it cancels
// exactly. A pair's change is therefore a function of its current blocks
// alone, and candidates built from identical values get bitwise identical
// scores, as in a full rescoring. The fixed-point unit is chosen per run from
// a bound on the terms of any pair (see the constructor): 2^-60 of that
// bound, which is itself a small multiple of the size of the score, so the
// rounding stays near the last bits of a double score. A pair keeps only its
// fixed-point sum (8 bytes); its double (ranking key) is formed from it when
// needed. Every block term comes from one kernel (block_terms.h).
//
// Threads. The long phases (the first scoring of all pairs, the other side's
// pair updates after a merge, the merged cluster's pairs and row bests, the
// merged cluster's blocks) are split into pieces over a WorkPool. A piece
// writes its own pairs, rows and blocks only, and every value it writes is a
// function of the current blocks alone (integer sums, one kernel for every
// term), so the split cannot change a bit: any thread count gives the run of
// one thread. Only the calling thread calls the host.
//
// Ranking. With Ranking::log_posterior a candidate is ranked by its change of
// log ML plus the exact change of the partition term (the Dirichlet-
// multinomial log probability of the row-unit and of the column cluster
// sizes). For a merge of sizes n1, n2 among k clusters of N members that
// change is ln C(n1 + n2, n1) + ln(k - 1 + N) - ln(k - 1): a size part per
// pair plus a constant per dimension. The fixed-point pair sums stay pure
// log ML changes; the size part is added where a pair's double (its ranking
// key) is formed from its sum (ranking_key), and the dimension constant where
// keys become scores (scan). Heights stay minus the log ML after the merge.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/host.h"
#include "base/hyper.h"
#include "model/variance_model.h"
#include "search/block_terms.h"
#include "search/pair_array.h"
#include "search/work_pool.h"

namespace zelmo::search {

namespace engine_detail {
struct BlockRow;
}

// Exact accumulator of rounded terms.
using Fixed = std::int64_t;

// A pair's fixed-point sum is kept below 2^60 by the choice of scale, so an
// update (the sum plus three terms) stays below 2^62; a single term of 2^61
// or more means the bound failed (overflow in the inputs), and the run is
// treated as degenerate.
constexpr double kFixedTermLimit = 2305843009213693952.0;  // 2^61

// What ranks the candidates of a step.
enum class Ranking {
    log_ml,         // the log marginal likelihood after the merge
    log_posterior,  // log ML plus the partition term after the merge
};

// What one search step reports, following the choice between the phases.
struct StepChoice {
    bool written = false;  // false: both phases ran and a best score is NaN
    int rowflag = 0;       // 1: merge two row clusters, 0: two column clusters
    int k = 1;             // 1-based positions, k < r
    int r = 2;
    double score = 0.0;  // minus the log ML after the merge (the height)
};

// Best pair of one phase.
struct PhaseBest {
    double score;  // the ranking score (with log_ml ranking, -log ML after)
    int k;         // 1-based positions
    int r;
    double height;  // minus the log ML after the merge
};

// How the engine checks for interrupts and how many threads it uses.
struct EngineSettings {
    // false: with a session, one check per candidate pair of the first step,
    // made while the constructor scores the pairs (the specified search; one
    // thread). true: a check whenever `check_period` of work has passed, in
    // the constructor and in every merge (the R interface's run).
    bool checks_by_time = false;
    std::chrono::steady_clock::duration check_period = std::chrono::milliseconds(2);
    int threads = 1;  // used only with checks_by_time
    // The portable kernel for every term, on any CPU (to check the vector
    // kernel against it); else the kernel of this process.
    bool portable_kernel = false;
    // With checks by time: leave one side's pairs out of date while a bound
    // shows that none of them can be the best merge (merge_engine_defer.cpp).
    // The merges are the same either way.
    bool defer_pairs = true;
};

class MergeEngine {
  public:
    // Clusters are consecutive runs of the given sizes over data in its
    // current order (rows: units counted by rowsizes; columns by colsizes).
    // With a session, the constructor also makes the interrupt checks of the
    // first search step (one per candidate pair) while it scores the pairs,
    // so that a large run can be stopped before its first step is done.
    // With `observed` (one entry per data value, 0 where it is missing) only
    // the observed values are scored: a cell's weight and score use its count
    // of observed values, and a cell with none drops out. Without it, or with
    // every value observed, the arithmetic is that of complete data.
    // `settings` chooses checks by time and threads instead. With
    // `block_variance` the blocks are scored under the block-variance model
    // with that prior (model/variance_model.h): K is then the sum of the
    // cells' constants and a block's term is its T, from the sums D, Q, A, B.
    MergeEngine(const double* data, int nrow, int ncol, const int* repno, int nunits,
                const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                const Hyper& hyper, host::Session* session = nullptr,
                Ranking ranking = Ranking::log_ml, const int* observed = nullptr,
                const EngineSettings& settings = EngineSettings{},
                const model::VariancePrior* block_variance = nullptr);

    // The same from cells given by their sums (per cell, unit + column *
    // nunits): w = sum of n / (a + n b), wz = sum of w z, n = values, q =
    // sum of S / a + w z^2 (an upper bound of the sum of w z^2 under the
    // shared model, its Q under the block-variance one), and the constant
    // part K of the log ML. A cell may stand for the cells of a start
    // cluster in one column.
    struct GivenCells {
        int nunits = 0;
        int ncol = 0;
        const double* w = nullptr;
        const double* wz = nullptr;
        const double* n = nullptr;
        const double* q = nullptr;
        double constant = 0.0;
    };
    MergeEngine(const GivenCells& cells, const int* rowsizes, int nrowclust, const int* colsizes,
                int ncolclust, const Hyper& hyper, host::Session* session, Ranking ranking,
                const EngineSettings& settings, const model::VariancePrior* block_variance);

    int row_clusters() const { return static_cast<int>(rows_.order.size()); }
    int col_clusters() const { return static_cast<int>(cols_.order.size()); }

    // The step's choice by the scan order, tie and NaN rules of the search.
    StepChoice best() const;

    // Score of the current biclustering, -(K + H).
    double score() const { return -total_; }

    // Applies a merge of clusters at 1-based positions k < r; the merged
    // cluster comes first (members of k, then of r), the others follow.
    void merge_rows(int k, int r) { merge(rows_, cols_, true, k, r); }
    void merge_cols(int k, int r) { merge(cols_, rows_, false, k, r); }

    // Steps (the start counts as one) after which a side's pairs were left
    // to wait, and times a side's pairs were scored afresh after waiting.
    std::int64_t waited_merges() const { return waited_merges_; }
    std::int64_t rescored_sides() const { return rescored_sides_; }

  private:
    // One dimension. Clusters live in slots that never move; `order` lists
    // the live slots by current position. Pair sums are kept over slots in
    // a triangle, pair (s1 < s2) at s2 (s2 - 1) / 2 + s1. Block statistics
    // are kept laid out with this side's slot as the major index,
    // [s * other.capacity + o], so that both sides read their rows
    // contiguously.
    struct Side {
        int capacity = 0;
        std::vector<int> order;                 // live slots by position
        std::vector<int> position;              // 0-based position per slot, -1 dead
        std::vector<int> live;                  // live slots, ascending
        std::vector<std::vector<int>> members;  // per slot, in current order
        std::vector<int> size;                  // per slot, members.size() (read per pair)
        PairArray change_fixed;                 // per pair, exact
        std::vector<double> row_best;           // per slot s2: largest key of a
                                                // pair (s1 < s2) in its triangle row
        std::vector<char> stale;                // per slot: row_best only bounds its row
        std::vector<double> a, b, h;            // per block, this side major
        std::vector<double> d, q;               // the same, block-variance model only
        std::size_t member_total = 0;           // N: units (rows) or columns
        // Deferred pairs only: per block, the term of the block with its sums
        // doubled less twice its term (>= 0), and per slot the sums over the
        // live clusters of the other side of that slack and of the terms'
        // sizes. `behind`: the pair sums and row bests are out of date.
        std::vector<double> slack, size_of_terms;
        std::vector<long double> slack_sum, magnitude_sum;
        bool behind = false;
        // The block rows over the live clusters of the other side only, per
        // slot a, b, h (d, q) each of `packed_width` entries, so that a
        // pair's inputs are read contiguously; valid while packed_width > 0.
        std::vector<double> packed;
        std::size_t packed_width = 0;
        // The last scan of this side's pairs, while nothing it reads has
        // changed (see scan()); the largest row best of the live rows, as
        // settle() leaves it, while no row best and no live row changed.
        mutable bool scanned = false;
        mutable PhaseBest last_scan{};
        bool settled = false;
        double settled_largest = 0.0;
        void changed() {
            scanned = false;
            settled = false;
        }
    };

    static std::int64_t pair_index(int s1, int s2) {
        const int lo = s1 < s2 ? s1 : s2;
        const int hi = s1 < s2 ? s2 : s1;
        return static_cast<std::int64_t>(hi) * (hi - 1) / 2 + lo;
    }

    // Per-thread scratch of the kernels.
    struct Scratch {
        std::vector<double> a, b, h, t, d, q;
        std::vector<int> partners;  // slots of a batch of pairs
        std::vector<Fixed> sums;    // their sums
    };

    // Sums of w and w z^2 (and of n and q) over all cells, for the bound of
    // the fixed point.
    struct CellTotals {
        long double weight = 0.0L;
        long double quad = 0.0L;
        long double values = 0.0L;
        long double quad_q = 0.0L;
        long double cells = 0.0L;  // the cells' own terms, summed
    };

    // The members without cells; the public constructors then read them.
    MergeEngine(int nunits, int ncol, const Hyper& hyper, host::Session* session, Ranking ranking,
                const EngineSettings& settings, const model::VariancePrior* block_variance);
    void set_up(const CellTotals& totals, const int* rowsizes, int nrowclust, const int* colsizes,
                int ncolclust);
    CellTotals read_given_cells(const GivenCells& cells);

    // Set-up steps of the constructor, in order.
    CellTotals read_cells(const double* data, int nrow, const int* repno);
    CellTotals read_observed_cells(const double* data, int nrow, const int* repno,
                                   const int* observed);
    void add_cell(std::size_t at, double w, double n, double z, double css, double constant,
                  CellTotals& totals);
    static void set_up_side(Side& side, const int* sizes, int count);
    void set_up_partition_term();
    void set_up_variance(const CellTotals& totals);
    void choose_scale(const CellTotals& totals, int most_clusters);
    long double variance_pair_bound(const CellTotals& totals, int most_clusters) const;
    void fill_blocks();
    void score_all_pairs(Side& side, const Side& other);
    void score_first_pairs();

    // Deferred pairs (merge_engine_defer.cpp).
    bool deferring() const;
    void doubled_terms(std::size_t n, Scratch& scratch) const;
    void all_slack();
    void block_slack(std::size_t row, std::size_t col, double term, double doubled_term);
    void slot_slack(Side& side, const Side& other, int slot);
    void drop_slack(const Side& side, Side& other, int keep, int gone);
    void add_slack(const Side& side, Side& other, int keep);
    bool pairs_can_wait(const Side& waiting, const Side& merging) const;
    void rescore_all_pairs(Side& side, const Side& other);
    void follow_other_side(Side& side, Side& other, int keep);

    // Packed block rows (merge_engine_pairs.cpp).
    void pack_rows(Side& side, const Side& other);
    void pack_slot(Side& side, const Side& other, int slot);
    engine_detail::BlockRow packed_row(const Side& side, int slot) const;

    // Steps of a merge, in order.
    void save_block_rows(const Side& side, const Side& other, int keep, int gone);
    static void join_members(Side& side, int keep, int gone);
    void merged_blocks(bool is_rows, int keep);
    void rescore_merged_pairs(Side& side, const Side& other, int keep, int gone, int keep_size,
                              int gone_size);
    void update_other_pairs(const Side& side, Side& other, int keep);
    void settle(Side& side);

    // Runs task(first, last, scratch) over [0, count) in pieces of about
    // `grain` cost each over the pool; between(first, last) after each piece
    // the calling thread did.
    template <class Cost, class Task, class Between>
    void parallel(int count, double grain, Cost&& cost, Task&& task, Between&& between);
    void poll();
    void after_phase();

    // Terms of n blocks (d and q read under the block-variance model only),
    // and of n blocks each shifted by one more block.
    void compute_terms(std::size_t n, const double* a, const double* b, const double* d,
                       const double* q, double* out) const;
    void compute_shifted(std::size_t n, const double* a, double a_add, const double* b,
                         double b_add, const double* d, double d_add, const double* q, double q_add,
                         double* out) const;

    // Rounds toward zero. Called on worker threads: a term out of range only
    // raises the overflow flag.
    Fixed to_fixed(double value) const {
        const double scaled = value * scale_;  // a power of two: exact
        if (!(std::fabs(scaled) < kFixedTermLimit)) {
            overflow_.store(true, std::memory_order_relaxed);
            return 0;
        }
        return static_cast<Fixed>(scaled);
    }
    double to_double(Fixed value) const { return static_cast<double>(value) * unscale_; }
    double ranking_key(const Side& side, int s1, int s2, Fixed sum) const;
    double key_for_sizes(Fixed sum, int n1, int n2) const;
    double key(const Side& side, int s1, int s2) const {
        return ranking_key(side, s1, s2, side.change_fixed[pair_index(s1, s2)]);
    }
    double dimension_term(const Side& side) const;

    void block_stats(int row_slot, int col_slot);
    Fixed pair_sum(const Side& side, const Side& other, int s1, int s2, Scratch& scratch) const;
    void first_pair_sums(const Side& side, const Side& other, int s2, Fixed* row,
                         Scratch& scratch) const;
    void pair_sums(const Side& side, const Side& other, int s, const int* partners,
                   std::size_t count, Fixed* out, Scratch& scratch) const;
    void rescan_row(Side& side, int s2) const;
    void row_total(int row_slot);
    void refresh_total();
    PhaseBest scan(const Side& side, bool first_wins) const;
    PhaseBest scan_pairs(const Side& side, bool first_wins) const;
    void merge(Side& side, Side& other, bool is_rows, int k, int r);

    int nunits_ = 0;
    int ncol_ = 0;
    Hyper hyper_{};
    std::vector<double> unit_weight_;      // w per unit (complete data)
    std::vector<double> cell_w_;           // w per cell, only with missing values
    std::vector<double> cell_wz_;          // w z per cell, unit + column * nunits
    bool missing_ = false;                 // a value is missing: A is summed per cell
    bool variance_ = false;                // the block-variance model
    model::VariancePrior prior_{};         // its prior
    std::vector<double> cell_q_;           // q per cell (block-variance model)
    std::vector<double> cell_n_;           // observed n per cell (block-variance, missing)
    std::vector<double> unit_count_;       // replicates per unit, as doubles
    std::vector<long double> row_count_;   // sum of n over each row slot's units
    std::vector<double> norm_;             // block norm per count of values
    std::vector<long double> row_weight_;  // sum of w over each row slot's units
    std::vector<long double> row_h_;       // per row slot: sum of h over live columns
    long double cells_total_ = 0.0L;       // K
    double total_ = 0.0;                   // K + H as a double (NaN when degenerate)
    TermModel model_{};
    BlockTermsFn block_terms_ = nullptr;        // one kernel for every term of the run
    ShiftedTermsFn shifted_terms_ = nullptr;    // the same kernel on sums it forms
    VarianceTermsFn variance_terms_ = nullptr;  // the block-variance model's kernel
    ShiftedVarianceTermsFn shifted_variance_terms_ = nullptr;
    double scale_ = 1.0;  // fixed-point units per 1.0
    double unscale_ = 1.0;
    bool degenerate_ = false;                    // non-finite input or overflow: every score NaN
    mutable std::atomic<bool> overflow_{false};  // a term out of range, seen by a piece
    Ranking ranking_ = Ranking::log_ml;
    std::vector<double> log_factorial_;  // ln n! for n = 0 .. max members (posterior)
    host::Session* session_ = nullptr;
    EngineSettings settings_{};
    InterruptClock clock_{};
    WorkPool pool_;
    std::vector<Scratch> scratch_;  // one per thread
    Side rows_;
    Side cols_;
    std::vector<double> saved_;    // scratch: old block rows during a merge
    std::vector<double> compact_;  // scratch: block rows over the live clusters
    std::vector<int> bounds_;      // scratch: pieces of a parallel phase
    std::vector<int> stale_rows_;  // scratch: stale rows of a side (settle)
    std::int64_t waited_merges_ = 0;
    std::int64_t rescored_sides_ = 0;
};

}  // namespace zelmo::search
