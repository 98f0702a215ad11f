// Full biclusterings of generated data (planted blocks of shifted means plus
// noise, 1 to 3 replicates per unit): wall time, peak memory and merges per
// size, and for small sizes the literal search's time and the ratio.
//
// Each size runs in a child process, so that its peak memory (VmHWM) is its
// own. Usage: bench_search [--quick] [--threads N] [--units N,N,...]
// (--units: only the engine at these sizes x 50 columns, 1-3 replicates).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "api/zelmo_api.h"
#include "support/literal_search.h"
#include "support/random_inputs.h"
#include "support/stand_in_host.h"

namespace {

using Clock = std::chrono::steady_clock;
// Starting cluster count 0: every unit and every column starts alone.
const int kAlone = 0;
int g_threads = 1;
const int kLogMl = 0;     // RzelmoclustG_report ranks by log ML alone
const int kComplete = 0;  // RzelmoclustG_report: every value observed, no mask

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
    return -1;
}

struct Outputs {
    std::vector<int> rowmerge, colmerge, steprows;
    std::vector<double> rowheight, colheight;
    explicit Outputs(const zelmo::test::Problem& p)
        : rowmerge(2 * static_cast<std::size_t>(p.nunits - 1)),
          colmerge(2 * static_cast<std::size_t>(p.ncol - 1)),
          steprows(static_cast<std::size_t>(p.nunits - 1 + p.ncol - 1)),
          rowheight(static_cast<std::size_t>(p.nunits - 1)),
          colheight(static_cast<std::size_t>(p.ncol - 1)) {}
};

double engine_seconds(const zelmo::test::Problem& p, Outputs& out) {
    const int report = 0;
    const Clock::time_point start = Clock::now();
    RzelmoclustG_report(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits, p.hyper.data(),
                        out.rowmerge.data(), out.colmerge.data(), out.rowheight.data(),
                        out.colheight.data(), out.steprows.data(), &report, &kAlone, nullptr,
                        &kAlone, nullptr, &kLogMl, &kComplete, nullptr, &g_threads);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

zelmo::test::Problem problem(int nunits, int ncol, int max_reps) {
    std::mt19937_64 rng(1000003u * nunits + ncol);
    zelmo::test::Problem p = zelmo::test::planted_problem(rng, nunits, ncol, max_reps);
    // Fixed hyperparameters near the generator's scales.
    p.hyper = {std::log(0.25), std::log(0.1), std::log(2.0), 0.0, 0.0};
    return p;
}

// Runs one size in a child; prints one line.
void run_size(int nunits, int ncol, int max_reps, bool literal) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const zelmo::test::Problem p = problem(nunits, ncol, max_reps);
        const long data_kb = static_cast<long>(p.data.size() * sizeof(double) / 1024);
        const long base_kb = status_kb("VmHWM:");
        Outputs out(p);
        const double seconds = engine_seconds(p, out);
        const long peak_kb = status_kb("VmHWM:") - base_kb;
        // Small runs are timed again over repeats for a stable figure.
        double per_run = seconds;
        if (seconds < 0.05) {
            const int repeats = static_cast<int>(0.2 / (seconds + 1e-6)) + 1;
            const Clock::time_point start = Clock::now();
            for (int i = 0; i < repeats; ++i) engine_seconds(p, out);
            per_run = std::chrono::duration<double>(Clock::now() - start).count() / repeats;
        }
        std::printf("%6d %5d %4d %7d %10.4f %9.1f %9.1f", p.nunits, p.ncol, max_reps, p.nrow,
                    per_run, data_kb / 1024.0, peak_kb / 1024.0);
        std::printf(" %7d", p.nunits - 1 + p.ncol - 1);
        if (literal) {
            Outputs lit(p);
            const Clock::time_point start = Clock::now();
            zelmo::test::literal_zelmoclust(p.data.data(), p.nrow, p.ncol, p.repno.data(), p.nunits,
                                            p.hyper.data(), lit.rowmerge.data(),
                                            lit.colmerge.data(), lit.rowheight.data(),
                                            lit.colheight.data());
            const double literal_seconds =
                std::chrono::duration<double>(Clock::now() - start).count();
            const bool same = lit.rowmerge == out.rowmerge && lit.colmerge == out.colmerge;
            std::printf(" %10.3f %10.0f %5s", literal_seconds, literal_seconds / per_run,
                        same ? "yes" : "NO");
        }
        std::printf("\n");
        std::fflush(stdout);
        std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    zelmo::test::reset_stand_in();  // the stand-in host serves the library here
    bool quick = false;
    std::vector<int> only_units;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            g_threads = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--units") == 0 && i + 1 < argc) {
            for (char* p = argv[++i]; *p != '\0';) {
                only_units.push_back(static_cast<int>(std::strtol(p, &p, 10)));
                if (*p == ',') ++p;
            }
        }
    }
    std::printf(
        "Full biclustering runs (%d thread%s). time = engine wall time per run;\n"
        "peak = peak resident memory of the run above the process before it;\n"
        "literal = the literal search (rearrange + dense rescoring of every candidate).\n\n",
        g_threads, g_threads == 1 ? "" : "s");
    std::printf("%6s %5s %4s %7s %10s %9s %9s %7s %10s %10s %5s\n", "units", "cols", "reps", "rows",
                "time_s", "data_MB", "peak_MB", "merges", "literal_s", "ratio", "same");
    if (!only_units.empty()) {
        for (int n : only_units) run_size(n, 50, 3, false);
        return 0;
    }
    // Against the literal search.
    const int literal_sizes[][2] = {{10, 6},  {16, 8},  {24, 8}, {32, 10},
                                    {40, 10}, {48, 12}, {56, 12}};
    for (const auto& s : literal_sizes) {
        if (quick && s[0] > 16) break;
        run_size(s[0], s[1], 2, true);
    }
    // Scaling in the number of units.
    const int units[] = {250, 500, 1000, 2000};
    for (int n : units) {
        if (quick && n > 250) break;
        run_size(n, 50, 3, false);
    }
    return 0;
}
