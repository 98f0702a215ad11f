// The fuzz harness's driver: decodes the layout of an input and runs the
// families on it in order.
#include "fuzz/harness.h"

#include <cstdio>

#include "fuzz/families.h"
#include "support/stand_in_host.h"

namespace zelmo::fuzz {

using test::stand_in;

// Takes one input from raw bytes to a finished report. The layout is decoded from the front of the
// byte stream, and the families then share it read-only while drawing their own decisions from
// where the previous one stopped. Reordering the families therefore changes what an existing input
// exercises. Failures gather in a single report, and the loop ends after the first family that
// leaves one.
Report run_input(const std::uint8_t* bytes, std::size_t size, const Options& options) {
    Bytes in(bytes, size);
    Report rep;
    const Layout L = decode_layout(in);
    if (options.verbose) {
        // Seventeen significant digits are enough to recover each finite double exactly from the
        // printed text.
        std::printf("layout: nunits %d, nrow %d, ncol %d, moderate %d, finite %d\n  repno",
                    L.nunits, L.nrow, L.ncol, L.moderate, L.finite);
        for (int n : L.repno) std::printf(" %d", n);
        std::printf("\n  rowsizes");
        for (int n : L.rowsizes) std::printf(" %d", n);
        std::printf("\n  colsizes");
        for (int n : L.colsizes) std::printf(" %d", n);
        std::printf("\n  hyper");
        for (double h : L.hyper) std::printf(" %.17g", h);
        std::printf("\n  data");
        for (double v : L.data) std::printf(" %.17g", v);
        std::printf("\n");
    }
    // Families in order; the first that finds a fault ends the input, before a
    // corrupted heap can take the process down.
    const auto families = {
        +[](Bytes& b, const Layout& l, Report& r, const Options&) { fuzz_cells(b, l, r); },
        +[](Bytes& b, const Layout& l, Report& r, const Options&) { fuzz_oneside_sums(b, l, r); },
        +[](Bytes& b, const Layout& l, Report& r, const Options&) { fuzz_twoside(b, l, r); },
        +[](Bytes& b, const Layout& l, Report& r, const Options&) { fuzz_models(b, l, r); },
        +[](Bytes& b, const Layout& l, Report& r, const Options&) { fuzz_numerics(b, l, r); },
        +[](Bytes& b, const Layout& l, Report& r, const Options&) { fuzz_covariance(b, l, r); },
        +[](Bytes& b, const Layout&, Report& r, const Options&) { fuzz_ldirich(b, r); },
        +[](Bytes& b, const Layout& l, Report& r, const Options&) { fuzz_reorder(b, l, r); },
        +[](Bytes& b, const Layout&, Report& r, const Options&) { fuzz_runs(b, r); },
        +[](Bytes& b, const Layout& l, Report& r, const Options&) { fuzz_labels(b, l, r); },
        +[](Bytes& b, const Layout& l, Report& r, const Options& o) { fuzz_search(b, l, r, o); },
        +[](Bytes& b, const Layout& l, Report& r, const Options& o) { fuzz_driver(b, l, r, o); },
        +[](Bytes& b, const Layout& l, Report& r, const Options& o) { fuzz_observed(b, l, r, o); },
    };
    // The unary plus turns each captureless lambda into a plain function pointer, which gives the
    // list a single element type; the wrappers also hide that some families take no layout or
    // options.
    for (auto family : families) {
        family(in, L, rep, options);
        // Must come before the test for failures, so that a host error alone also ends the input.
        if (stand_in().failed_calls > 0)
            rep.fail("a call ended in a host error: " + stand_in().last_error);
        if (!rep.failures.empty()) break;
    }
    test::reset_stand_in();
    return rep;
}

}  // namespace zelmo::fuzz
