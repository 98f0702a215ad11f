// A probe, not part of the package: the greedy search of zelmoclust() (logml
// ranking, the block-variance model, the best state by log posterior) written
// plainly for small data, with one addition: a unit effect within each block,
// alpha_(u,K) ~ N(0, tau s^2) shared by the columns of column cluster K for
// unit u, integrated out (per unit and column cluster, a = W/(1 + tau W),
// b = Z/(1 + tau W), q = Q - tau Z^2/(1 + tau W) and -1/2 ln(1 + tau W) added
// to the block). tau = 0 is the package's model: the probe then gives the
// package's path state. Used by unit_effect.R; see RESULTS-real.md.
// Built with Rcpp::sourceCpp(); O(n^2 m) memory and time per step, for the
// benchmark's small sets only.
#include "unit_effect_model.h"

using namespace Rcpp;

// z: units x columns offsets (NA allowed), one value per cell; w cell weight 1/(a+b);
// merge_cols = false: every column stays its own cluster (only rows merge).
// [[Rcpp::export]]
List ue_search(NumericMatrix z, double w, double c, double p, double alpha, double beta, double tau,
               bool merge_cols = true) {
    int n = z.nrow(), m = z.ncol();
    Hyp h{c, std::log(p), std::log1p(-p), alpha, beta, tau};
    std::vector<std::vector<Raw>> raw(n, std::vector<Raw>(m));
    for (int u = 0; u < n; u++)
        for (int j = 0; j < m; j++) {
            double v = z(u, j);
            if (!ISNAN(v)) {
                raw[u][j] = Raw{1, w, w * v, w * v * v};
            }
        }
    std::vector<int> rowof(n), colof(m);
    for (int i = 0; i < n; i++) rowof[i] = i;
    for (int j = 0; j < m; j++) colof[j] = j;
    std::vector<std::vector<int>> rmem(n), cmem(m);
    for (int i = 0; i < n; i++) rmem[i] = {i};
    for (int j = 0; j < m; j++) cmem[j] = {j};
    std::vector<char> ralive(n, 1), calive(m, 1);
    std::vector<std::vector<S5>> blk(n, std::vector<S5>(m));
    std::vector<std::vector<double>> bt(n, std::vector<double>(m));
    for (int i = 0; i < n; i++)
        for (int j = 0; j < m; j++) {
            blk[i][j] = tr(h, raw[i][j]);
            bt[i][j] = term(h, blk[i][j].D, blk[i][j].Q, blk[i][j].A, blk[i][j].B, blk[i][j].E);
        }
    auto value = [&](const S5& t) { return term(h, t.D, t.Q, t.A, t.B, t.E); };
    // Gain of row clusters a and b in column cluster k from merging them.
    auto pair_gain = [&](int a, int b, int k) {
        S5 t = blk[a][k];
        t.add(blk[b][k]);
        return value(t) - bt[a][k] - bt[b][k];
    };
    // Gain of row cluster r from merging column clusters k1 and k2 (the
    // unit effects make the merged block's sums unit by unit).
    auto joined_gain = [&](int r, int k1, int k2) {
        S5 t;
        for (int u : rmem[r]) {
            Raw q = raw[u][k1];
            q.add(raw[u][k2]);
            t.add(tr(h, q));
        }
        return value(t) - bt[r][k1] - bt[r][k2];
    };
    auto rowdelta = [&](int a, int b) {
        double s = 0;
        for (int k = 0; k < m; k++)
            if (calive[k]) s += pair_gain(a, b, k);
        return s;
    };
    auto coldelta = [&](int k1, int k2) {
        double s = 0;
        for (int r = 0; r < n; r++)
            if (ralive[r]) s += joined_gain(r, k1, k2);
        return s;
    };
    std::vector<double> dr((size_t)n * n, R_NegInf), dc((size_t)m * m, R_NegInf);
    for (int a = 0; a < n; a++)
        for (int b = a + 1; b < n; b++) dr[(size_t)a * n + b] = rowdelta(a, b);
    for (int a = 0; a < m; a++)
        for (int b = a + 1; b < m; b++)
            dc[(size_t)a * m + b] = merge_cols ? coldelta(a, b) : R_NegInf;
    double total = 0;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < m; j++) total += bt[i][j];
    std::vector<int> rsz(n, 1), csz(m, 1);
    double bestpost = total + ldir(rsz, n) + ldir(csz, m);
    IntegerVector bestr(n), bestc(m);
    for (int i = 0; i < n; i++) bestr[i] = i + 1;
    for (int j = 0; j < m; j++) bestc[j] = j + 1;
    int nr = n, nc = m;
    std::vector<double> posts;
    std::vector<int> hist(rowof.begin(), rowof.end());
    std::vector<int> nks{n}, cks{m};
    posts.push_back(bestpost);
    while (nr > 1 || (merge_cols && nc > 1)) {
        double best = R_NegInf;
        int ba = -1, bb = -1;
        bool isrow = true;
        for (int a = 0; a < n; a++)
            if (ralive[a])
                for (int b = a + 1; b < n; b++)
                    if (ralive[b] && dr[(size_t)a * n + b] > best) {
                        best = dr[(size_t)a * n + b];
                        ba = a;
                        bb = b;
                        isrow = true;
                    }
        for (int a = 0; a < m; a++)
            if (calive[a])
                for (int b = a + 1; b < m; b++)
                    if (calive[b] && dc[(size_t)a * m + b] > best) {
                        best = dc[(size_t)a * m + b];
                        ba = a;
                        bb = b;
                        isrow = false;
                    }
        total += best;
        if (isrow) {
            // subtract old contributions of ba, bb from column pair deltas, then add merged
            for (int k1 = 0; k1 < m && merge_cols; k1++)
                if (calive[k1])
                    for (int k2 = k1 + 1; k2 < m; k2++)
                        if (calive[k2]) {
                            dc[(size_t)k1 * m + k2] -=
                                joined_gain(ba, k1, k2) + joined_gain(bb, k1, k2);
                        }
            for (int u : rmem[bb]) {
                rmem[ba].push_back(u);
                rowof[u] = ba;
            }
            rmem[bb].clear();
            ralive[bb] = 0;
            nr--;
            rsz[ba] += rsz[bb];
            rsz[bb] = 0;
            for (int k = 0; k < m; k++)
                if (calive[k]) {
                    blk[ba][k].add(blk[bb][k]);
                    S5& t = blk[ba][k];
                    bt[ba][k] = term(h, t.D, t.Q, t.A, t.B, t.E);
                }
            for (int k1 = 0; k1 < m && merge_cols; k1++)
                if (calive[k1])
                    for (int k2 = k1 + 1; k2 < m; k2++)
                        if (calive[k2]) {
                            dc[(size_t)k1 * m + k2] += joined_gain(ba, k1, k2);
                        }
            for (int o = 0; o < n; o++)
                if (ralive[o] && o != ba) {
                    int a = std::min(o, ba), b = std::max(o, ba);
                    dr[(size_t)a * n + b] = rowdelta(a, b);
                }
        } else {
            int k1 = ba, k2 = bb;
            // old per-column-cluster pair contributions to subtract
            for (int a = 0; a < n; a++)
                if (ralive[a])
                    for (int b = a + 1; b < n; b++)
                        if (ralive[b]) {
                            dr[(size_t)a * n + b] -= pair_gain(a, b, k1) + pair_gain(a, b, k2);
                        }
            for (int u = 0; u < n; u++) raw[u][k1].add(raw[u][k2]);
            for (int j : cmem[k2]) {
                cmem[k1].push_back(j);
                colof[j] = k1;
            }
            cmem[k2].clear();
            calive[k2] = 0;
            nc--;
            csz[k1] += csz[k2];
            csz[k2] = 0;
            for (int r = 0; r < n; r++)
                if (ralive[r]) {
                    S5 t;
                    for (int u : rmem[r]) t.add(tr(h, raw[u][k1]));
                    blk[r][k1] = t;
                    bt[r][k1] = value(t);
                }
            for (int a = 0; a < n; a++)
                if (ralive[a])
                    for (int b = a + 1; b < n; b++)
                        if (ralive[b]) {
                            dr[(size_t)a * n + b] += pair_gain(a, b, k1);
                        }
            for (int o = 0; o < m; o++)
                if (calive[o] && o != k1) {
                    int a = std::min(o, k1), b = std::max(o, k1);
                    dc[(size_t)a * m + b] = coldelta(a, b);
                }
        }
        double post = total + ldir(rsz, n) + ldir(csz, m);
        posts.push_back(post);
        hist.insert(hist.end(), rowof.begin(), rowof.end());
        nks.push_back(nr);
        cks.push_back(nc);
        if (post > bestpost) {
            bestpost = post;
            for (int i = 0; i < n; i++) bestr[i] = rowof[i] + 1;
            for (int j = 0; j < m; j++) bestc[j] = colof[j] + 1;
        }
    }
    return List::create(_["rows"] = bestr, _["cols"] = bestc, _["log_post"] = bestpost,
                        _["posts"] = posts, _["hist"] = hist, _["nk"] = nks, _["ck"] = cks);
}
