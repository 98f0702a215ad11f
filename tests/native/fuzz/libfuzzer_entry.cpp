// libFuzzer entry point over the fuzz harness (clang, -DZELMO_LIBFUZZER=ON).
#include <cstdio>
#include <cstdlib>

#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const zelmo::fuzz::Report report = zelmo::fuzz::run_input(data, size);
    if (!report.failures.empty()) {
        for (const auto& f : report.failures) std::fprintf(stderr, "%s\n", f.c_str());
        std::abort();
    }
    return 0;
}
