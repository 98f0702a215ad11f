// Block-effect score of one block of D values: the closed form
// (logmarg1dataG) against the dense route (covmaker + dmvnorm), time and
// peak memory of each. Then the largest square matrix that sumlogmargdataG
// scores as one block in under a second.
//
// Every case runs in a forked child, so that it starts from a fresh heap; the
// child resets its peak resident size (/proc/self/clear_refs), runs the case
// and reports the time and the growth of the peak over its starting size.
//
// Usage: bench_block_model [max_D]   (default 3000)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/zelmo_api.h"
#include "support/dense_block_model.h"
#include "support/stand_in_host.h"

namespace {

struct Measure {
    double seconds = -1;
    double peak_mb = -1;  // growth of the peak resident size during the case
    double value = 0;
};

// Reads a field of /proc/self/status in kB, with no heap allocation, so
// that the reading itself does not move the peak.
long status_kb(const char* field) {
    char buffer[8192];
    const int fd = open("/proc/self/status", O_RDONLY);
    if (fd < 0) return -1;
    const ssize_t got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (got <= 0) return -1;
    buffer[got] = '\0';
    const char* at = std::strstr(buffer, field);
    return at ? std::atol(at + std::strlen(field)) : -1;
}

// Sets the peak resident size back to the current one.
void reset_peak() {
    const int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0) return;
    const ssize_t written = write(fd, "5", 1);
    (void)written;
    close(fd);
}

// One matrix of nrow x ncol values, two replicates per unit, as one block.
struct OneBlock {
    std::vector<double> data;
    std::vector<int> repno;
    int nrow, ncol;
    OneBlock(int nrow_, int ncol_) : nrow(nrow_), ncol(ncol_) {
        std::mt19937 rng(42);
        std::normal_distribution<double> noise(0.0, 1.0);
        data.resize(static_cast<std::size_t>(nrow) * ncol);
        for (auto& v : data) v = 0.5 + noise(rng);
        repno.assign(static_cast<std::size_t>(nrow / 2), 2);
        if (nrow % 2) repno.push_back(1);
    }
    int nunits() const { return static_cast<int>(repno.size()); }
};

const double kHyper[5] = {-0.5, -1.0, 0.0, 0.2, 0.0};

enum class Route { none, closed, dense, mixture };

// Runs fn in a forked child; the child sends its Measure back through a pipe.
template <class Fn>
Measure in_child(Fn&& fn) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Measure m = fn();
        const ssize_t written = write(fds[1], &m, sizeof m);
        _exit(written == sizeof m ? 0 : 1);
    }
    close(fds[1]);
    Measure m;
    if (read(fds[0], &m, sizeof m) != sizeof m) m = Measure{};
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return m;
}

void run_route(Route route, const OneBlock& b, double* out) {
    const int rowsizes[] = {b.nunits()};
    const int colsizes[] = {b.ncol};
    switch (route) {
        case Route::none:
            break;
        case Route::closed:
            logmarg1dataG(b.data.data(), b.nrow, b.ncol, b.repno.data(), b.nunits(), rowsizes, 1,
                          colsizes, 1, kHyper, out);
            break;
        case Route::dense:
            zelmo::test::dense_block_effect(b.data.data(), b.nrow, b.ncol, b.repno.data(),
                                            b.nunits(), rowsizes, 1, colsizes, 1, kHyper, out);
            break;
        case Route::mixture:
            sumlogmargdataG(b.data.data(), b.nrow, b.ncol, b.repno.data(), b.nunits(), rowsizes, 1,
                            colsizes, 1, kHyper, out);
            break;
    }
}

// Time per call (mean over `repeat` calls) and peak memory of one case.
Measure run_case(Route route, int nrow, int ncol, int repeat = 1) {
    return in_child([&] {
        const OneBlock b(nrow, ncol);
        double out = 0;
        run_route(route, OneBlock(2, 1), &out);  // touch the code before measuring
        reset_peak();
        const long start_kb = status_kb("VmRSS:");
        const auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < repeat; ++k) run_route(route, b, &out);
        const auto t1 = std::chrono::steady_clock::now();
        Measure m;
        m.seconds = std::chrono::duration<double>(t1 - t0).count() / repeat;
        m.peak_mb = (status_kb("VmHWM:") - start_kb) / 1024.0;
        m.value = out;
        return m;
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int max_d = argc > 1 ? std::atoi(argv[1]) : 3000;
    zelmo::test::reset_stand_in();  // the host the library runs in
    const double floor_mb = run_case(Route::none, 2, 1).peak_mb;
    std::printf("One block of D values (ncol = 10, two replicates per unit)\n");
    std::printf(
        "peak memory is the growth of the peak resident size; a case doing nothing"
        " shows %.3f MB\n",
        floor_mb);
    std::printf("%6s %12s %12s %10s %12s %12s %10s %10s\n", "D", "closed_s", "dense_s", "time_x",
                "closed_MB", "dense_MB", "mem_x", "rel_diff");
    for (int d : {100, 250, 500, 1000, 2000, 3000}) {
        if (d > max_d) break;
        const int ncol = 10, nrow = d / ncol;
        // The closed form is repeated so that its time is well above the
        // clock's resolution.
        const Measure closed = run_case(Route::closed, nrow, ncol, 2000000 / d);
        const Measure dense = run_case(Route::dense, nrow, ncol);
        const double rel = std::abs(closed.value - dense.value) / std::abs(dense.value);
        std::printf("%6d %12.3e %12.3e %10.0f %12.3f %12.1f %10.0f %10.1e\n", d, closed.seconds,
                    dense.seconds, dense.seconds / closed.seconds, closed.peak_mb, dense.peak_mb,
                    dense.peak_mb / std::max(closed.peak_mb, 0.004), rel);
    }

    // Largest n x n matrix (two replicates per unit) that the mixture score
    // handles as one block in under a second: double n, then bisect.
    std::printf("\nsumlogmargdataG, one block, n x n matrix\n");
    std::printf("%8s %12s %12s\n", "n", "seconds", "peak_MB");
    int good = 0, bad = 0;
    for (int n = 1000; n <= 32000; n *= 2) {
        const Measure m = run_case(Route::mixture, n, n);
        std::printf("%8d %12.3f %12.1f\n", n, m.seconds, m.peak_mb);
        if (m.seconds < 0) break;
        if (m.seconds < 1.0) {
            good = n;
        } else {
            bad = n;
            break;
        }
    }
    while (bad > 0 && bad - good > good / 50) {
        const int mid = (good + bad) / 2;
        const Measure m = run_case(Route::mixture, mid, mid);
        std::printf("%8d %12.3f %12.1f\n", mid, m.seconds, m.peak_mb);
        (m.seconds < 1.0 ? good : bad) = mid;
    }
    std::printf("largest under one second: about %d x %d (%.1f million values)\n", good, good,
                static_cast<double>(good) * good / 1e6);
    return 0;
}
