// A probe, not part of the package: exact local moves under the unit-effect
// block model of unit_effect.cpp, from a given state, while the log posterior
// rises: single units between row clusters, single columns between column
// clusters, then the best merge of two clusters of one dimension, in rounds.
// No splits (the package's refinement also splits column clusters), and no
// move empties a cluster (merges do that). Used by unit_effect_center.R.
#include "unit_effect_model.h"

using namespace Rcpp;

// Data and current partition for the refinement. h is a reference, so the Hyp must outlive the
// State, while row and col are own copies that the moves rewrite freely. Labels run from 0, and R
// and C bound them: each label in row is below R and each in col is below C.
struct State {
    const Hyp& h;
    int n, m;
    NumericMatrix z;
    double w;
    std::vector<int> row, col;
    int R, C;
    State(const Hyp& h_, NumericMatrix z_, double w_, IntegerVector r, IntegerVector c)
        : h(h_), n(z_.nrow()), m(z_.ncol()), z(z_), w(w_) {
        row.assign(r.begin(), r.end());
        col.assign(c.begin(), c.end());
        // R labels start at 1 and become 0-based indices here; ue_refine adds the 1 back on
        // return.
        for (auto& v : row) v--;
        for (auto& v : col) v--;
        // The largest label plus one, not the count of distinct labels: rows 1 and 3 give R = 3
        // with cluster 1 empty, until compact closes the gap.
        R = *std::max_element(row.begin(), row.end()) + 1;
        C = *std::max_element(col.begin(), col.end()) + 1;
    }
    Raw cell(int u, int j) const {
        double v = z(u, j);
        // A missing value yields all-zero sums, so it adds nothing to its unit, and a unit with
        // nothing observed in a column cluster gets a zero S5 from tr.
        if (ISNAN(v)) return Raw();
        return Raw{1, w, w * v, w * v * v};
    }
    // unit sums by column cluster
    std::vector<Raw> unit_raw(int u, const std::vector<int>& cl, int K) const {
        std::vector<Raw> out(K);
        for (int j = 0; j < m; j++) out[cl[j]].add(cell(u, j));
        return out;
    }
    // Log posterior of any labelling, computed from the cells with no use of cached sums. Each
    // unit is pooled over a column cluster first, passed through tr, and only then added to its
    // block, because the effect is shared by the unit's columns in that cluster.
    double score(const std::vector<int>& rw, int RR, const std::vector<int>& cl, int K) const {
        std::vector<std::vector<S5>> blk(RR, std::vector<S5>(K));
        for (int u = 0; u < n; u++) {
            auto ru = unit_raw(u, cl, K);
            for (int k = 0; k < K; k++) blk[rw[u]][k].add(tr(h, ru[k]));
        }
        double t = 0;
        for (int r = 0; r < RR; r++)
            for (int k = 0; k < K; k++)
                t += term(h, blk[r][k].D, blk[r][k].Q, blk[r][k].A, blk[r][k].B, blk[r][k].E);
        std::vector<int> rs(RR), cs(K);
        for (int v : rw) rs[v]++;
        for (int v : cl) cs[v]++;
        // Both partitions carry their own prior term; ldir skips empty clusters, so gaps in the
        // labels do not change the score.
        return t + ldir(rs, n) + ldir(cs, m);
    }
};
// Renumbers labels in order of first appearance and drops unused ones, in place. With K = 3, {2,
// 0, 2} becomes {0, 1, 0} and K becomes 2. Labels must be below K on entry, since they index map.
static void compact(std::vector<int>& a, int& K) {
    std::vector<int> map(K, -1);
    int k = 0;
    for (auto& v : a) {
        if (map[v] < 0) map[v] = k++;
        v = map[v];
    }
    K = k;
}

// [[Rcpp::export]]
List ue_refine(NumericMatrix z, double w, double c, double p, double alpha, double beta, double tau,
               IntegerVector rows, IntegerVector cols, int max_rounds = 30) {
    Hyp h{c, std::log(p), std::log1p(-p), alpha, beta, tau};
    State s(h, z, w, rows, cols);
    int n = s.n, m = s.m;
    // From here on every cluster has a member, which the merge step relies on when it takes R or C
    // as the cluster count in the prior.
    compact(s.row, s.R);
    compact(s.col, s.C);
    double cur = s.score(s.row, s.R, s.col, s.C);
    double start = cur;
    int moves = 0;
    for (int round = 0; round < max_rounds; round++) {
        bool changed = false;
        // unit moves: block sums by (row cluster, column cluster)
        {
            std::vector<std::vector<Raw>> ur(n);
            // Block sums are additive over units once tr is applied, so moving a unit is one
            // subtraction and one addition per column cluster. Column labels stay put during this
            // pass, so ur remains valid throughout.
            std::vector<std::vector<S5>> blk(s.R, std::vector<S5>(s.C));
            for (int u = 0; u < n; u++) {
                ur[u] = s.unit_raw(u, s.col, s.C);
                for (int k = 0; k < s.C; k++) blk[s.row[u]][k].add(tr(h, ur[u][k]));
            }
            std::vector<int> rs(s.R);
            for (int v : s.row) rs[v]++;
            std::vector<int> cs(s.C);
            for (int v : s.col) cs[v]++;
            auto bterm = [&](const S5& t) { return term(h, t.D, t.Q, t.A, t.B, t.E); };
            for (int u = 0; u < n; u++) {
                int from = s.row[u];
                // The gain below also assumes an unchanged number of clusters, which moving a sole
                // member would break.
                if (rs[from] == 1) continue;  // keep clusters (merges handle that)
                std::vector<S5> tu(s.C);
                for (int k = 0; k < s.C; k++) tu[k] = tr(h, ur[u][k]);
                // Change in the old cluster's terms when u leaves. It does not depend on the
                // destination, so it is computed once and reused for each candidate.
                double leave = 0;
                for (int k = 0; k < s.C; k++) {
                    S5 t = blk[from][k];
                    // D is a sum of whole counts, so it returns to exactly 0 when u held the
                    // block's only observed values, and term then gives 0 whatever rounding is
                    // left in the other sums.
                    t.add(tu[k], -1);
                    leave += bterm(t) - bterm(blk[from][k]);
                }
                // A move must gain more than this small margin, so rounding noise cannot shuttle
                // units back and forth; on equal gains the lower-numbered cluster wins.
                double best = 1e-7;
                int bto = -1;
                for (int to = 0; to < s.R; to++)
                    if (to != from && rs[to] > 0) {
                        double g = leave;
                        for (int k = 0; k < s.C; k++) {
                            S5 t = blk[to][k];
                            t.add(tu[k]);
                            g += bterm(t) - bterm(blk[to][k]);
                        }
                        // Change of the size factors in ldir, which reduces to ln(size of to + 1)
                        // - ln(size of from). Moving from a cluster of 3 to one of 5 adds ln 6 -
                        // ln 3 = 0.693.
                        g += std::lgamma(rs[to] + 2.0) - std::lgamma(rs[to] + 1.0) +
                             std::lgamma(rs[from] + 0.0) - std::lgamma(rs[from] + 1.0);
                        if (g > best) {
                            best = g;
                            bto = to;
                        }
                    }
                if (bto >= 0) {
                    // Sums, sizes and label change together, so the units still to come in this
                    // pass are judged against the updated state.
                    for (int k = 0; k < s.C; k++) {
                        blk[from][k].add(tu[k], -1);
                        blk[bto][k].add(tu[k]);
                    }
                    rs[from]--;
                    rs[bto]++;
                    s.row[u] = bto;
                    moves++;
                    changed = true;
                }
            }
            // Renumbering waits until the pass is over because blk and rs are indexed by the
            // labels in use.
            compact(s.row, s.R);
        }
        // column moves, then merges: from unit sums by column cluster
        auto bterm = [&](const S5& t) { return term(h, t.D, t.Q, t.A, t.B, t.E); };
        // Rebuilds a block from its units' raw sums. Changing a column cluster needs this, since
        // tr is not additive over columns: with tau = 1, two parts of W = 1 give A = 0.5 each, but
        // joined, W = 2 gives A = 2/3.
        auto block_of = [&](const std::vector<std::vector<Raw>>& ur,
                            const std::vector<std::vector<int>>& mem, int r, int k) {
            S5 t;
            for (int u : mem[r]) t.add(tr(h, ur[u][k]));
            return t;
        };
        {
            // Row labels are fixed during the column pass, so this member list holds for all of
            // it.
            std::vector<std::vector<int>> mem(s.R);
            for (int u = 0; u < n; u++) mem[s.row[u]].push_back(u);
            std::vector<std::vector<Raw>> ur(n);
            for (int u = 0; u < n; u++) ur[u] = s.unit_raw(u, s.col, s.C);
            std::vector<std::vector<double>> bt(s.R, std::vector<double>(s.C));
            for (int r = 0; r < s.R; r++)
                for (int k = 0; k < s.C; k++) bt[r][k] = bterm(block_of(ur, mem, r, k));
            std::vector<int> cs(s.C);
            for (int v : s.col) cs[v]++;
            for (int j = 0; j < m; j++) {
                int from = s.col[j];
                if (cs[from] == 1) continue;
                double leave = 0;
                std::vector<double> nfrom(s.R);
                for (int r = 0; r < s.R; r++) {
                    S5 t;
                    for (int u : mem[r]) {
                        Raw q = ur[u][from];
                        // The column is removed from the raw sums before tr is applied;
                        // subtracting transformed sums would give a wrong block.
                        q.add(s.cell(u, j), -1);
                        t.add(tr(h, q));
                    }
                    nfrom[r] = bterm(t);
                    leave += nfrom[r] - bt[r][from];
                }
                double best = 1e-7;
                int bto = -1;
                for (int to = 0; to < s.C; to++)
                    if (to != from && cs[to] > 0) {
                        double g = leave;
                        for (int r = 0; r < s.R; r++) {
                            S5 t;
                            for (int u : mem[r]) {
                                Raw q = ur[u][to];
                                q.add(s.cell(u, j));
                                t.add(tr(h, q));
                            }
                            g += bterm(t) - bt[r][to];
                        }
                        g += std::lgamma(cs[to] + 2.0) - std::lgamma(cs[to] + 1.0) +
                             std::lgamma(cs[from] + 0.0) - std::lgamma(cs[from] + 1.0);
                        if (g > best) {
                            best = g;
                            bto = to;
                        }
                    }
                if (bto >= 0) {
                    // ur must be updated before the terms below are refreshed, because block_of
                    // reads it. Only the two column clusters involved change, so other entries of
                    // bt stay valid.
                    for (int u = 0; u < n; u++) {
                        Raw q = s.cell(u, j);
                        ur[u][from].add(q, -1);
                        ur[u][bto].add(q);
                    }
                    for (int r = 0; r < s.R; r++) {
                        bt[r][from] = bterm(block_of(ur, mem, r, from));
                        bt[r][bto] = bterm(block_of(ur, mem, r, bto));
                    }
                    cs[from]--;
                    cs[bto]++;
                    s.col[j] = bto;
                    moves++;
                    changed = true;
                }
            }
            compact(s.col, s.C);
        }
        // merges of two row clusters, then of two column clusters, best first while they gain
        for (int side = 0; side < 2; side++) {
            // Everything is rebuilt for each merge, since compact renumbers the clusters
            // afterwards. The loop ends because each merge removes one cluster.
            for (;;) {
                std::vector<std::vector<int>> mem(s.R);
                for (int u = 0; u < n; u++) mem[s.row[u]].push_back(u);
                std::vector<std::vector<Raw>> ur(n);
                for (int u = 0; u < n; u++) ur[u] = s.unit_raw(u, s.col, s.C);
                std::vector<std::vector<S5>> blk(s.R, std::vector<S5>(s.C));
                std::vector<std::vector<double>> bt(s.R, std::vector<double>(s.C));
                for (int r = 0; r < s.R; r++)
                    for (int k = 0; k < s.C; k++) {
                        blk[r][k] = block_of(ur, mem, r, k);
                        bt[r][k] = bterm(blk[r][k]);
                    }
                std::vector<int> rs(s.R), cs(s.C);
                for (int v : s.row) rs[v]++;
                for (int v : s.col) cs[v]++;
                int K = side == 0 ? s.R : s.C;
                int N = side == 0 ? n : m;
                const std::vector<int>& sz = side == 0 ? rs : cs;
                double best = 1e-7;
                int ba = -1, bb = -1;
                for (int a = 0; a < K; a++)
                    for (int b = a + 1; b < K; b++) {
                        // The prior part added below can favour a merge by itself: for K = 2, N =
                        // 3 and sizes 1 and 2 it comes to ln 4 + ln 3 = ln 12, about 2.485.
                        double g = 0;
                        if (side == 0) {
                            // Row clusters hold different units, so their transformed sums simply
                            // add.
                            for (int k = 0; k < s.C; k++) {
                                S5 t = blk[a][k];
                                t.add(blk[b][k]);
                                g += bterm(t) - bt[a][k] - bt[b][k];
                            }
                        } else {
                            for (int r = 0; r < s.R; r++) {
                                S5 t;
                                // Here the same unit appears in both clusters with a separate
                                // effect in each; merging gives it one shared effect, so its raw
                                // sums are joined before tr.
                                for (int u : mem[r]) {
                                    Raw q = ur[u][a];
                                    q.add(ur[u][b]);
                                    t.add(tr(h, q));
                                }
                                g += bterm(t) - bt[r][a] - bt[r][b];
                            }
                        }
                        // partition term: one cluster less, sizes a + b
                        g += std::lgamma(K - 1.0) - std::lgamma((double)K) -
                             std::lgamma(K - 1.0 + N) + std::lgamma((double)K + N) +
                             std::lgamma(sz[a] + sz[b] + 1.0) - std::lgamma(sz[a] + 1.0) -
                             std::lgamma(sz[b] + 1.0);
                        if (g > best) {
                            best = g;
                            ba = a;
                            bb = b;
                        }
                    }
                // Reached when no pair gains enough, and also when only one cluster exists and
                // there is no pair to try.
                if (ba < 0) break;
                auto& t = side == 0 ? s.row : s.col;
                int& KK = side == 0 ? s.R : s.C;
                // bb is absorbed into ba, leaving a gap that compact must close before the tables
                // are sized and indexed again.
                for (auto& v : t)
                    if (v == bb) v = ba;
                compact(t, KK);
                moves++;
                changed = true;
                if (KK < 2) break;
            }
        }
        // Scored afresh from the labels instead of adding up the gains, so rounding from the
        // incremental updates does not build up in the reported value.
        cur = s.score(s.row, s.R, s.col, s.C);
        // A round without any move or merge would repeat itself identically, so the search has
        // converged; otherwise max_rounds ends it.
        if (!changed) break;
    }
    // Labels follow first appearance, so they can differ from the input even with zero moves: rows
    // 3, 1, 3 come back as 1, 2, 1.
    IntegerVector r(n), cc(m);
    for (int i = 0; i < n; i++) r[i] = s.row[i] + 1;
    for (int j = 0; j < m; j++) cc[j] = s.col[j] + 1;
    return List::create(_["rows"] = r, _["cols"] = cc, _["log_post"] = cur, _["start"] = start,
                        _["moves"] = moves);
}
